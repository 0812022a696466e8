/* Peripheral upgrade (a placeholder object) and the co-processor upgrade link: a firmware image
 * sent to the DM365 co-processor over "/dev/misc/spi0" in checksummed chunks. */
#ifndef QUERN_PERIPHERAL_UPGRADE_H
#define QUERN_PERIPHERAL_UPGRADE_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

#define QUERN_PERUPGRADE_CAPS_SIZE 128

typedef struct PeripheralUpgrade PeripheralUpgrade;
struct PeripheralUpgrade {
  void *priv;
  int32_t (*addRef)(PeripheralUpgrade *thiz);
  int32_t (*release)(PeripheralUpgrade *thiz);
  /* Copies the 128-byte capability block (all zero). */
  int32_t (*getCaps)(PeripheralUpgrade *thiz, int32_t which, void *caps);
  int32_t (*begin)(PeripheralUpgrade *thiz, void *info);
  int32_t (*end)(PeripheralUpgrade *thiz, void *info);
  /* Always -1. */
  int32_t (*read)(PeripheralUpgrade *thiz, void *info, void *buf, void *len);
  int32_t (*write)(PeripheralUpgrade *thiz, void *info, void *buf, void *len);
  void *reserved[120];
};

/* The one instance: created, or shared (count unchanged) when it exists. 0 or -1. */
QUERN_API int32_t createPeripheralUpgrade(void *desc, PeripheralUpgrade **upgrade) QUERN_NOEXCEPT;
QUERN_API int32_t PERUPGRADE_addref(PeripheralUpgrade *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t PERUPGRADE_release(PeripheralUpgrade *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t PERUPGRADE_getcaps(PeripheralUpgrade *thiz, int32_t which, void *caps) QUERN_NOEXCEPT;
QUERN_API int32_t PERUPGRADE_begin(PeripheralUpgrade *thiz, void *info) QUERN_NOEXCEPT;
QUERN_API int32_t PERUPGRADE_end(PeripheralUpgrade *thiz, void *info) QUERN_NOEXCEPT;
QUERN_API int32_t PERUPGRADE_read(PeripheralUpgrade *thiz, void *info, void *buf, void *len) QUERN_NOEXCEPT;
QUERN_API int32_t PERUPGRADE_write(PeripheralUpgrade *thiz, void *info, void *buf, void *len) QUERN_NOEXCEPT;

/* The co-processor link. */
#define DM6446_DEVICE "/dev/misc/spi0"
/* Commands of dm6446_write: send a chunk, or do nothing. */
#define DM6446_CMD_SEND 0x2468
#define DM6446_CMD_NONE 0x1357
/* Most data bytes of one chunk. */
#define DM6446_CHUNK_MAX 0x10000
/* A chunk whose data begins with these 11 bytes ends the image. */
#define DM6446_END_MARK "upgrade-end"

/* Header of every block written to the device (native byte order); the data follow. */
typedef struct Dm6446Block {
  uint32_t offset; /* of the chunk in the image */
  uint32_t length; /* data bytes, at most DM6446_CHUNK_MAX */
  uint32_t crc;    /* IEEE CRC-32 of the data (crc32_table); 0 in the end block */
  uint32_t flag;   /* 0 for data, 0x1234 for the end of the image */
} Dm6446Block;

/* Answers of the link. */
#define DM6446_ACK 0x55AA
#define DM6446_RESEND 0x7788
#define DM6446_FINISHED 0x99BB
#define DM6446_ALIVE 0x6984

/* Opens the link on the first call (the arguments are not used): the descriptor, or -1. */
QUERN_API int32_t dm6446_open(const char *dev, int32_t flags, int32_t mode) QUERN_NOEXCEPT;
/* Sends one chunk of len bytes (the first DM6446_CHUNK_MAX) at offset of the image, or the end
 * block, and waits for its answer: the data bytes sent (16 for the end block), 0 for
 * DM6446_CMD_NONE, or -1. The first call of the process probes the link first. */
QUERN_API int32_t dm6446_write(int32_t fd, const void *data, int32_t len, uint32_t offset,
                               int32_t cmd) QUERN_NOEXCEPT;
/* Not supported: -1. */
QUERN_API int32_t dm6446_read(int32_t fd, void *buf, int32_t len) QUERN_NOEXCEPT;
/* Closes the link and frees its buffer; 0. */
QUERN_API int32_t dm6446_close(void) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
