/* The analogue telephone line interface behind "/dev/spi_pstn". */
#ifndef QUERN_PSTN_H
#define QUERN_PSTN_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

#define QUERN_PSTN_DEVICE "/dev/spi_pstn"
/* Room for a ring file's name, its terminating zero included. */
#define QUERN_PSTN_RING_NAME 64

typedef struct PstnDesc {
  int32_t index; /* line, 0 to count - 1 */
} PstnDesc;

/* What sendData and BellHangOn send: a mode (sendData: 0 or 1) and two values. */
typedef struct PstnData {
  int32_t mode;
  int32_t a;
  int32_t b;
} PstnData;

/* The ring record handed to the driver by SendBell (92 bytes). */
typedef struct PstnRing {
  char file[QUERN_PSTN_RING_NAME];
  int32_t value;
  int32_t reserved[6];
} PstnRing;

typedef struct Pstn Pstn;
struct Pstn {
  void *priv; /* the library's: reference count and descriptor */
  int32_t (*addRef)(Pstn *thiz);
  int32_t (*release)(Pstn *thiz);
  int32_t (*connectWithDet)(Pstn *thiz);
  int32_t (*sendData)(Pstn *thiz, const PstnData *data);
  int32_t (*ackCheck)(Pstn *thiz, int32_t flag);
  int32_t (*reserved)(Pstn *thiz);
  int32_t (*disConnect)(Pstn *thiz);
  int32_t (*BellHangOn)(Pstn *thiz, const PstnData *data);
  int32_t (*SendBell)(Pstn *thiz, const char *file, int32_t value);
  int32_t (*BellHangUp)(Pstn *thiz);
};

/* 1 on QLM750A and on LXU830A boards of hardware variant 1, else 0; always returns 0. */
QUERN_API int32_t getPstnChannelCount(int32_t *count) QUERN_NOEXCEPT;
/* The one Pstn of the process, the line open while it lives; each call hands out one
 * reference, the last release frees it. 0, or -1. */
QUERN_API int32_t createPstn(const PstnDesc *desc, Pstn **pstn) QUERN_NOEXCEPT;
QUERN_API int32_t PSTN_addRef(Pstn *thiz) QUERN_NOEXCEPT;
/* Each sends one request to the line: the driver's result, or -1. */
QUERN_API int32_t PSTN_connectWithDet(Pstn *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t PSTN_sendData(Pstn *thiz, const PstnData *data) QUERN_NOEXCEPT;
QUERN_API int32_t PSTN_ackCheck(Pstn *thiz, int32_t flag) QUERN_NOEXCEPT;
QUERN_API int32_t PSTN_disConnect(Pstn *thiz) QUERN_NOEXCEPT;
QUERN_API int32_t PSTN_BellHangOn(Pstn *thiz, const PstnData *data) QUERN_NOEXCEPT;
/* A file name of 64 characters or more is refused (-1) before the line is asked. */
QUERN_API int32_t PSTN_SendBell(Pstn *thiz, const char *file, int32_t value) QUERN_NOEXCEPT;
QUERN_API int32_t PSTN_BellHangUp(Pstn *thiz) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
