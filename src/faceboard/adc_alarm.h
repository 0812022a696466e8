// Alarm inputs on the analog-input device "/dev/dm365_ad" (GSU540; RMU275, the rmu2xx, rmu280 and
// csu families later): opened read-only and non-blocking on first use, channels 0 to 5 enabled
// with request 0xC0042B00, then 6-byte reads, one byte per channel. The descriptor is kept for
// the life of the process.
#pragma once

#include <atomic>
#include <cstdint>

namespace quern::faceboard {

class AdcAlarmReader {
 public:
  static constexpr const char* kDevice = "/dev/dm365_ad";
  static constexpr unsigned long kEnable = 0xC0042B00;
  static constexpr int kChannels = 6;

  // Opens and enables the channels once; false after ERROR "open /dev/dm365_ad: %s" (the next
  // call tries again). A channel the driver refuses prints ERROR "ADC ioctl.".
  bool open();
  // One read of the six channel bytes: its result (6 when they all came).
  int read(uint8_t (&channels)[kChannels]);
  // Closes the device (state reset).
  void forget();

 private:
  std::atomic<int> fd_{-1};
};

}  // namespace quern::faceboard
