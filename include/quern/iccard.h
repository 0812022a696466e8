/* The card reader's settings behind the MCU: the sector key with which it reads protected cards,
 * the secret-enable settings and the reader status. The library keeps the last key and settings
 * and gives them to the MCU again whenever it asks (after its own restart). */
#ifndef QUERN_ICCARD_H
#define QUERN_ICCARD_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

#define IC_CARD_KEY_DATA_MAX 62 /* data bytes of one record */

/* A key record: type 0, 1 or 2 with at least 6 bytes (a card key), or type 10 (the secret-enable
 * settings). */
typedef struct ICCardKeyData {
  uint8_t type;
  uint8_t length;
  uint8_t data[IC_CARD_KEY_DATA_MAX];
} ICCardKeyData;

typedef struct ICCard ICCard;
struct ICCard {
  void *priv;
  int32_t (*addRef)(ICCard *thiz);
  int32_t (*release)(ICCard *thiz);
  int32_t (*reserved1)(ICCard *thiz);
  int32_t (*reserved2)(ICCard *thiz);
  int32_t (*reserved3)(ICCard *thiz);
  int32_t (*setCardStatus)(ICCard *thiz, int32_t status);
  int32_t (*setCardSecretKey)(ICCard *thiz, const ICCardKeyData *keyData);
};

/* One object per process, counted: a second create hands out the same object. */
QUERN_API int32_t createICCard(void *desc, ICCard **card) QUERN_NOEXCEPT;
QUERN_API int32_t IC_setCardStatus(ICCard *thiz, int32_t status) QUERN_NOEXCEPT;
QUERN_API int32_t IC_setCardSecretKey(ICCard *thiz, const ICCardKeyData *keyData) QUERN_NOEXCEPT;
/* The MCU's requests (message types 25 and 34): the stored key or settings go to it again; with
 * none stored, the default key of the setting "DEFAULT_KEY" in "/mnt/mtd/Config/iccard" (by default
 * the reader family's transport key) and the settings 1, 0. */
QUERN_API int32_t IC_putICCardKeyData(void) QUERN_NOEXCEPT;
QUERN_API int32_t IC_putICCardKeyEnable(void) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
