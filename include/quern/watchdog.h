/* Hardware watchdog. */
#ifndef QUERN_WATCHDOG_H
#define QUERN_WATCHDOG_H

#include <quern/defs.h>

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

QUERN_API int32_t createWatchdog(Watchdog **watchdog) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
