/* The fingerprint module: one object whatever the module is. It collects finger images into the
 * module's character buffers, merges them into a template, stores it under an index, reads back
 * or writes in raw templates, deletes them and waits for the module to recognise a finger. */
#ifndef QUERN_FINGERPRINT_H
#define QUERN_FINGERPRINT_H

#include <quern/defs.h>
#include <quern/fifo.h>

QUERN_BEGIN_DECLS

#define FINGERPRINT_TEMPLATE_SIZE 810     /* bytes of one template */
#define FINGERPRINT_IMAGE_WIDTH 256
#define FINGERPRINT_IMAGE_HEIGHT 288
#define FINGERPRINT_IMAGE_SIZE 0x12000    /* one byte a pixel */

/* The application's argument to several operations. */
typedef struct FingerPrintData {
  uint8_t *data;    /* template or image buffer */
  int32_t length;   /* bytes in data */
  int32_t reserved; /* not used by the library */
  int32_t id;       /* template index; negative in insertData: the first free index */
} FingerPrintData;

/* Slot 18: what the module says of itself. */
typedef struct FingerPrintDevInfo {
  char name[20];
  uint8_t reserved0[12];
  char version[20];
  uint8_t reserved1[12];
  uint8_t sn[4];
} FingerPrintDevInfo;

/* Slot 19: whether the model has a module that gives images, and their size. */
typedef struct FingerPrintImageInfo {
  uint8_t present;
  uint8_t reserved;
  uint16_t width;
  uint16_t height;
} FingerPrintImageInfo;

/* The object: 64 pointer slots, zero-filled; the private record in the first. A module leaves
 * the slots it does not offer null. */
typedef struct FingerPrint FingerPrint;
struct FingerPrint {
  void *priv;
  int32_t (*addRef)(FingerPrint *thiz);
  int32_t (*release)(FingerPrint *thiz);
  /* Waits for a finger and fills the character buffer of sample n; 0 or -1. */
  int32_t (*collect)(FingerPrint *thiz, int32_t sample);
  /* Merges the character buffers into one template; 0 or -1. */
  int32_t (*compose)(FingerPrint *thiz);
  /* Stores the merged template under the first free index, written to data->id. */
  int32_t (*insert)(FingerPrint *thiz, FingerPrintData *data);
  int32_t (*remove)(FingerPrint *thiz, int32_t index);
  int32_t (*removeAll)(FingerPrint *thiz);
  /* Reads the stored template of an index into buf (size bytes at least 810); its length. */
  int32_t (*find)(FingerPrint *thiz, int32_t index, int32_t size, uint8_t *buf);
  int32_t (*getCapacity)(FingerPrint *thiz, int32_t *capacity);
  int32_t (*getSize)(FingerPrint *thiz, int32_t *size);
  /* Blocks until the module recognises a finger; 0 with its index in data->id. */
  int32_t (*read)(FingerPrint *thiz, FingerPrintData *data);
  /* Writes a raw template (data->data, data->length) under data->id. */
  int32_t (*insertData)(FingerPrint *thiz, FingerPrintData *data);
  int32_t (*isFingerPresent)(FingerPrint *thiz);
  /* Reads the template of character buffer 1. */
  int32_t (*getChar)(FingerPrint *thiz, int32_t size, uint8_t *buf);
  /* Ends a wait for a finger that another thread is in. */
  int32_t (*stopOperation)(FingerPrint *thiz);
  void *slot16;
  /* Copies the last finger image (FINGERPRINT_IMAGE_SIZE bytes). */
  int32_t (*getFingerImage)(FingerPrint *thiz, uint8_t *buf, int32_t size);
  int32_t (*getDevinfo)(FingerPrint *thiz, FingerPrintDevInfo *info);
  int32_t (*getImageInfo)(FingerPrint *thiz, FingerPrintImageInfo *info);
  void *reserved[44];
};

/* A new object for the model's module ("GSU900A": behind the front-panel MCU); -1 on a model
 * without one. Every call makes a new object. */
QUERN_API int32_t createFingerPrint(void *desc, FingerPrint **fingerPrint) QUERN_NOEXCEPT;

/* ---- The module behind the front-panel MCU (message type 64) ------------------------------ */

/* Uses the MCU link the face board started. */
QUERN_API int32_t createFingerPrint_spi(void *desc, FingerPrint **fingerPrint) QUERN_NOEXCEPT;

/* The module's answers, each queue holding entries {length, packet}; made by the first
 * createFingerPrint_spi and kept for the life of the process. */
QUERN_API extern struct fifo *gpFifoDetectFinger;
QUERN_API extern struct fifo *gpFifogetRedressImage;
QUERN_API extern struct fifo *gpFifoGenChar;
QUERN_API extern struct fifo *gpFifoStoreChar;
QUERN_API extern struct fifo *gpFifoSearchChar;
QUERN_API extern struct fifo *gpFifoDeleteChar;
QUERN_API extern struct fifo *gpFifoEmptyChar;
QUERN_API extern struct fifo *gpFifoGetChar;
QUERN_API extern struct fifo *gpFifoReadParaTable;
QUERN_API extern struct fifo *gpFifoMergeChar;
QUERN_API extern struct fifo *gpFifoStoreCharDirect;
QUERN_API extern struct fifo *gpFifoReadCharDirect;
QUERN_API extern struct fifo *gpFifoGetFirstValidAdd;

/* The MCU receive thread's hand-off of every type-64 message: queues it by its command id.
 * Always 0. */
QUERN_API int32_t PINGERPRINT_parseMsg(const uint8_t *packet, int32_t length) QUERN_NOEXCEPT;
/* Takes the answer of command `cmd` into buf, waiting up to timeout_ms; its length or -1. */
QUERN_API int32_t PINGERPRINT_getData(int32_t cmd, uint8_t *buf, int32_t size, int32_t timeout_ms) QUERN_NOEXCEPT;
/* Tells the module to go back to matching fingers by itself. */
QUERN_API int32_t FINGERPRINT_changeStatus(void) QUERN_NOEXCEPT;
/* Asks until a finger is on the sensor, for up to timeout_ms; 0 or -1. */
QUERN_API int32_t FINGERPRINT_detectFinger(int32_t timeout_ms) QUERN_NOEXCEPT;
/* The module's first free template index, or -1. */
QUERN_API int32_t FINGERPRINT_getIndex(void) QUERN_NOEXCEPT;

/* The slots of the module behind the MCU. */
QUERN_API int32_t FINGERPRINT_addRef(FingerPrint *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t FINGERPRINT_release(FingerPrint *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t FINGERPRINT_collect(FingerPrint *thiz, int32_t sample) QUERN_NOEXCEPT;
QUERN_API int32_t FINGERPRINT_compose(FingerPrint *thiz) QUERN_NOEXCEPT;
/* 0, -2 when the module refused the store with status 0x12 (data->id still set), or -1. */
QUERN_API int32_t FINGERPRINT_storeChar(FingerPrint *thiz, FingerPrintData *data) QUERN_NOEXCEPT;
QUERN_API int32_t FINGERPRINT_remove(FingerPrint *thiz, int32_t index) QUERN_NOEXCEPT;
QUERN_API int32_t FINGERPRINT_removeAll(FingerPrint *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t FINGERPRINT_find(FingerPrint *thiz, int32_t index, int32_t size, uint8_t *buf) QUERN_NOEXCEPT;
/* Slots 9 and 10: the count of the module's parameter table. */
QUERN_API int32_t FINGERPRINT_getCaps(FingerPrint *thiz, int32_t *capacity) QUERN_NOEXCEPT;
QUERN_API int32_t FINGERPRINT_read(FingerPrint *thiz, FingerPrintData *data) QUERN_NOEXCEPT;
/* 0, -3 when a finger is on the sensor, or -1 (a template of 1 to 810 bytes only). */
QUERN_API int32_t FINGERPRINT_insertData(FingerPrint *thiz, FingerPrintData *data) QUERN_NOEXCEPT;
/* Not offered by this module: always -1. */
QUERN_API int32_t FINGERPRINT_isFingerPresent(FingerPrint *thiz) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
