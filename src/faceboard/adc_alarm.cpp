#include "faceboard/adc_alarm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "module/log.h"
#include "platform/platform.h"

namespace quern::faceboard {

bool AdcAlarmReader::open() {
  if (fd_.load() >= 0) return true;
  int fd = platform::open(kDevice, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    QERROR(stdout, "open /dev/dm365_ad: %s\n", std::strerror(errno));
    return false;
  }
  for (uint32_t ch = 0; ch < kChannels; ++ch)
    if (platform::ioctl(fd, kEnable, &ch, sizeof ch) < 0) QERROR(stdout, "ADC ioctl.\n");
  fd_.store(fd);
  return true;
}

int AdcAlarmReader::read(uint8_t (&channels)[kChannels]) {
  return static_cast<int>(platform::read(fd_.load(), channels, sizeof channels));
}

void AdcAlarmReader::forget() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) platform::close(fd);
}

}  // namespace quern::faceboard
