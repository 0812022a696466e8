/* Hardware watchdog. */
#ifndef QUERN_WATCHDOG_H
#define QUERN_WATCHDOG_H

#include <quern/defs.h>
#include <quern/module.h>

QUERN_BEGIN_DECLS

typedef struct Watchdog Watchdog;
struct Watchdog {
  void *priv;
  int32_t (*addRef)(Watchdog *thiz);
  int32_t (*release)(Watchdog *thiz);
  /* Opens the device, sets the timeout and starts the watchdog. */
  int32_t (*open)(Watchdog *thiz, int32_t timeout);
  int32_t (*reserved)(Watchdog *thiz);
  int32_t (*feed)(Watchdog *thiz);
};

/* The private record behind `priv`. */
typedef struct priv_watchdog {
  struct priv_common common;
  int32_t timeout; /* 5000 until set; the value the driver left at the last open */
} priv_watchdog;

QUERN_API int32_t createWatchdog(Watchdog **watchdog) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
