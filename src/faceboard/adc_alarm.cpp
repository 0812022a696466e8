/*
 * Merges two bits of an expander word with six analog channel bytes into one alarm bitmap, and
 * blocks until that bitmap changes. The polling function opens the device itself on first use, and
 * the descriptor stays open between calls. The caller keeps the last bitmap, so a change is
 * measured against what that caller saw before.
 */
#include "faceboard/adc_alarm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include <quern/gpio.h>

#include "faceboard/panel.h"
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
  // Stored after the enable requests, so whoever sees a valid descriptor finds the channels
  // already requested.
  fd_.store(fd);
  return true;
}

int AdcAlarmReader::read(uint8_t (&channels)[kChannels]) {
  return static_cast<int>(platform::read(fd_.load(), channels, sizeof channels));
}

void AdcAlarmReader::forget() {
  // Takes the descriptor and leaves -1 in one step, so two calls cannot close the same one.
  int fd = fd_.exchange(-1);
  if (fd >= 0) platform::close(fd);
}

int32_t read_monitor_alarms(AdcAlarmReader& adc, uint32_t& last, uint32_t* bitmap) {
  if (!adc.open()) return -1;
  constexpr int kExpanderWord = 104;
  *bitmap = 0;
  for (;;) {
    uint8_t ch[AdcAlarmReader::kChannels];
    int n = adc.read(ch);
    if (n < 0) return -1;
    int32_t e = gpio_read_bit(kExpanderWord);
    if (n == AdcAlarmReader::kChannels && e >= 0) {
      // An expander word of 0x18 gives 3 here; with channel 0 non-zero as well, bit 2 is added and
      // the bitmap is 7.
      uint32_t b = (static_cast<uint32_t>(e) >> 3) & 0x3;
      for (int i = 0; i < AdcAlarmReader::kChannels; ++i)
        if (ch[i] != 0) b |= 1u << (2 + i);
      if (b != last) {
        last = b;
        *bitmap = b;
        QINFO("alarm in state : %x\n", b);
        return 6;
      }
    }
    if (waits_aborted()) return -1;
    platform::sleep_ms(100);
  }
}

}  // namespace quern::faceboard
