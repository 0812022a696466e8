// Alarm inputs on the analog-input device "/dev/dm365_ad" (GSU540, RMU275, the rmu2xx and rmu280
// families): opened read-only and non-blocking on first use, channels 0 to 5 enabled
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

// The indoor monitors' eight alarm inputs: bit 0 and bit 1 are the expander word's bits 3 and 4,
// bits 2 to 7 the six channels (active when non-zero). Reads every 100 ms until the bitmap
// differs from `last`, then stores it in both and returns 6 after INFO "alarm in state : %x";
// -1 when the device cannot be opened or a read fails. A short read or a failed expander read is
// no reading.
int32_t read_monitor_alarms(AdcAlarmReader& adc, uint32_t& last, uint32_t* bitmap);

}  // namespace quern::faceboard
