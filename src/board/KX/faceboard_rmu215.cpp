// Indoor monitors, access terminals, the home gateway, the alarm panel and GSU740D: their face
// board's alarm-input count, which their MCU reports.
#include <quern/spi.h>

#include "faceboard/families.h"
#include "module/log.h"

namespace quern::faceboard {

void rmu215_refresh_caps(priv_module* priv) {
  int32_t n = SPI_GetMcuAlarmNum();
  if (n >= 0) {
    priv->caps.alarmInNum = static_cast<uint8_t>(n);
    QINFO("SPI_GetMcuAlarmNum:%d\n", n);
  } else {
    QINFO("default AlarmInNum:%d\n", priv->caps.alarmInNum);
  }
}

}  // namespace quern::faceboard
