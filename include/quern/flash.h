/* Raw NOR flash through the MTD partitions, addressed in one window from 0x2000000. */
#ifndef QUERN_FLASH_H
#define QUERN_FLASH_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

/* First address of the flash window. */
#define QUERN_FLASH_BASE 0x2000000u
/* The descriptor's mode that asks for the co-processor mode (product type 23). */
#define QUERN_RAWFLASH_MODE_COPROCESSOR 1u

/* Erase-sector size: 0x20000 until flash_init reads the erase size of mtd0. */
QUERN_API extern uint32_t CFG_FLASH_SEC_SIZE;
/* Boot sector size, for the application. */
QUERN_API extern uint32_t CFG_BOOT_SEC_SIZE;
/* The last level read from GPIO 9 before a write (boards with storage interface 3). */
QUERN_API extern int32_t idestatus;

typedef struct RawFlashDesc {
  uint32_t mode; /* QUERN_RAWFLASH_MODE_COPROCESSOR, else 0 */
} RawFlashDesc;

typedef struct RawFlashCaps {
  uint32_t count;  /* always 1 */
  uint32_t size;   /* 0x1000000, or 0x800000 in co-processor mode */
  uint32_t sector; /* CFG_FLASH_SEC_SIZE, or half of it in co-processor mode */
} RawFlashCaps;

typedef struct RawFlash RawFlash;
struct RawFlash {
  void *priv;
  int32_t (*addRef)(RawFlash *thiz);
  int32_t (*release)(RawFlash *thiz);
  int32_t (*getCaps)(RawFlash *thiz, RawFlashCaps *caps);
  /* Reads len bytes inside one partition: len, or -1. */
  int32_t (*read)(RawFlash *thiz, void *buf, unsigned long addr, int32_t len);
  /* Writes len bytes from a sector boundary, erasing and rewriting only the sectors whose
   * content changes, each read back: len, 0 for len 0, or -1. */
  int32_t (*write)(RawFlash *thiz, const void *src, unsigned long addr, int32_t len);
  /* Erases the whole sectors of len bytes from a sector boundary, inside one partition: 0 or -1. */
  int32_t (*erase)(RawFlash *thiz, unsigned long addr, uint32_t len);
  /* From now on the final release leaves no marker in CMOS. */
  int32_t (*skipSync)(RawFlash *thiz);
};

/* Builds the partition table from "/proc/mtd" once: the number of partitions, or -1. */
QUERN_API int32_t flash_init(void) QUERN_NOEXCEPT;
/* 1 from the first erase or write until the flash object is created anew or finally released. */
QUERN_API int32_t flash_upgrade_start(void) QUERN_NOEXCEPT;
/* Creates the one RawFlash object: 0, or -1 (the object pointer then NULL). */
QUERN_API int32_t createRawFlash(const RawFlashDesc *desc, RawFlash **flash) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
