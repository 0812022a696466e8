/* Serial ports: port 0 on the SoC's UART "/dev/ttyS0", the other ports on the door stations' MCU
 * link or on channels of the front-panel MCU (CAN, RS-485, extension ports). */
#ifndef QUERN_COMM_H
#define QUERN_COMM_H

#include <quern/defs.h>
#include <quern/module.h>

QUERN_BEGIN_DECLS

typedef struct CommPortDesc {
  int32_t port;
} CommPortDesc;

/* Handed out whole by getCaps. */
typedef struct CommPortCaps {
  int32_t serialized; /* reads and writes of the port hold its lock */
  int32_t reserved1;
  int32_t rs485; /* an RS-485 line */
  int32_t reserved[29];
} CommPortCaps;

typedef struct CommAttribute {
  int32_t baudrate;
  uint8_t databits; /* 5 to 8 */
  uint8_t parity;   /* 0 none, 1 odd, 2 even */
  uint8_t stopbits; /* 0 one stop bit, 2 two */
} CommAttribute;

/* purge flags */
#define COMM_PURGE_TXABORT 1u /* suspend output */
#define COMM_PURGE_RXABORT 2u /* send the stop character */
#define COMM_PURGE_TXCLEAR 4u /* discard pending output */
#define COMM_PURGE_RXCLEAR 8u /* discard pending input */

typedef struct CommPort CommPort;
struct CommPort {
  void *priv;
  int32_t (*addRef)(CommPort *thiz);
  int32_t (*release)(CommPort *thiz);
  int32_t (*open)(CommPort *thiz);
  int32_t (*close)(CommPort *thiz);
  int32_t (*getCaps)(CommPort *thiz, CommPortCaps *caps);
  int32_t (*setAttribute)(CommPort *thiz, const CommAttribute *attributes);
  /* Byte counts: what arrived when at least one byte did, else negative. */
  int32_t (*read)(CommPort *thiz, void *buffer, uint32_t length);
  int32_t (*write)(CommPort *thiz, const void *buffer, uint32_t length);
  int32_t (*purge)(CommPort *thiz, uint32_t flags);
  /* MCU channels only (null on local ports): timeout in ms, 0 for 300 ms, negative for none. */
  int32_t (*readWithTimeOut)(CommPort *thiz, void *buffer, int64_t length, int32_t timeout);
};

/* The private record of a local port. */
typedef struct priv_comm_local {
  struct priv_common common;
  CommPortCaps caps;
  void *pmutex; /* pthread_mutex_t*, null unless the port is serialised */
} priv_comm_local;

/* The private record of an MCU channel. */
typedef struct priv_comm {
  int32_t port;
} priv_comm;

/* One record per port, filled by getCommMapInfoList: the kind of line and its number. */
typedef struct CommMapInfo {
  int32_t type; /* 0 RS-485, 1 RS-232, 2 the door stations' CAN, 16 the extension port */
  int32_t port;
  uint8_t reserved[48];
} CommMapInfo;

/* Descriptors of ports 0 and 1, -1 (their last release writes -1 again). */
QUERN_API extern int32_t g_mw_comm_fd[2];

/* Chooses the local or the MCU implementation of the port for this product. */
QUERN_API int32_t createCommPort(CommPortDesc *desc, CommPort **commPort) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_createDm36x(CommPortDesc *desc, CommPort **commPort) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_createMcu(CommPortDesc *desc, CommPort **commPort) QUERN_NOEXCEPT;

/* Ports of the product (-1 for a product without an entry). */
QUERN_API int32_t getCommPortNum(void) QUERN_NOEXCEPT;
QUERN_API int32_t getCommPortCount(void) QUERN_NOEXCEPT;
/* Fills one record per port; 0, or -1. */
QUERN_API int32_t getCommMapInfoList(CommMapInfo *list) QUERN_NOEXCEPT;

/* Baud rate, parity, character size and stop bits of a terminal; 0, or -1 with nothing changed. */
QUERN_API int32_t SetAttribute(int32_t fd, const CommAttribute *attributes) QUERN_NOEXCEPT;
/* Raw mode of terminal `id` (0-3) on fd, and back to the settings saved before it. */
QUERN_API int32_t tty_raw(int32_t id, int32_t fd) QUERN_NOEXCEPT;
QUERN_API int32_t tty_exit(int32_t id) QUERN_NOEXCEPT;
/* Takes the console's line (status 0, writing "fd <fd>") or gives it back (status 1, "fd -1")
 * through "/proc/merrow/bootpara"; the write's result. */
QUERN_API int32_t shell_tty(int32_t id, int32_t status, int32_t fd) QUERN_NOEXCEPT;

/* Local ports' operations. */
QUERN_API int32_t comm_addref(CommPort *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t comm_release(CommPort *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t comm_open(CommPort *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t comm_getcaps(CommPort *thiz, CommPortCaps *caps) QUERN_NOEXCEPT;
QUERN_API int32_t comm_read(CommPort *thiz, void *buffer, uint32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t comm_write(CommPort *thiz, const void *buffer, uint32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t comm_purge(CommPort *thiz, uint32_t flags) QUERN_NOEXCEPT;

/* MCU channels' operations. */
QUERN_API int32_t COMM_addRef(CommPort *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_release(CommPort *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_open(CommPort *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_close(CommPort *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_getCaps(CommPort *thiz, CommPortCaps *caps) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_setAttribute(CommPort *thiz, const CommAttribute *attributes) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_read(CommPort *thiz, void *buffer, uint32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_write(CommPort *thiz, const void *buffer, uint32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_purge(CommPort *thiz, uint32_t flags) QUERN_NOEXCEPT;
QUERN_API int32_t COMM_readWithTimeOut(CommPort *thiz, void *buffer, int64_t length,
                                       int32_t timeout) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
