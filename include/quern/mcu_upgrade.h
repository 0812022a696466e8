/* Reprogramming the front-panel MCUs from a firmware image. Every procedure stores in *progress
 * (when not null), after each accepted packet, the number of image bytes sent so far. */
#ifndef QUERN_MCU_UPGRADE_H
#define QUERN_MCU_UPGRADE_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

/* One block of an upgrade file handed over in pieces. */
typedef struct UpgradeDataBlock {
  const uint8_t *data;
  int32_t length;
} UpgradeDataBlock;

/* The header an upgrade file begins with; on QLM750A it is 32 bytes, the target chip's name
 * ("EFM32" or "STM8L") at offset 8. */
#define MCU_UPGRADE_MAGIC "MW-UPMCU"

/* The MCU on the MCU link, in blocks of 128 bytes (types 8, 9, 10); 0 or -1. */
QUERN_API int32_t SPI_upgradeMcu(const uint8_t *image, int32_t length, int32_t *progress) QUERN_NOEXCEPT;
/* The 433 MHz MCU's packet protocol (type 86), driven by the MCU's requests, on link 0 (the MCU
 * link) or 1 (the second MCU link); device is carried in every command. 0 or -1. */
QUERN_API int32_t UPGRADE_upgradeMcu(int32_t link, int32_t device, const uint8_t *image, int32_t length,
                                     int32_t *progress) QUERN_NOEXCEPT;

/* The system object's entry points: the procedure is chosen by product model. thiz is unused.
 * The block form takes one block holding the upgrade file, header included. 0 or -1. */
QUERN_API int32_t upgradeMCUWrapper(void *thiz, const uint8_t *image, int32_t length,
                                    int32_t *progress) QUERN_NOEXCEPT;
QUERN_API int32_t upgradeMCUVWrapper(void *thiz, const UpgradeDataBlock *blocks, int32_t count,
                                     int32_t *progress) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
