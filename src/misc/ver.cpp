// Library start-up.
#include <cstdio>

#include <quern/gpio.h>
#include <quern/misc.h>

#include "module/log.h"

extern "C" void libquern_init(void) noexcept {
  if (pg_gpio) {
    QERROR(stderr, "init pg_gpio");
    return;
  }
  int32_t ret = createGPIO(&pg_gpio);
  if (ret != 0)
    QERROR(stderr, "create pg_gpio ret");
  else if (!pg_gpio)
    QERROR(stderr, "create pg_gpio");
}
