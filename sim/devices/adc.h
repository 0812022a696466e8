// The analog-input device "/dev/dm365_ad": request 0xC0042B00 with a u32 channel number enables
// that channel; a read gives one byte per channel, 0 to 5 (6 bytes). Opened non-blocking, a read
// finds nothing while the converter has no reading ready (EAGAIN).
#pragma once

#include <array>
#include <set>

#include "host.h"

namespace quern::sim {

class AdcDevice final : public Device {
 public:
  static constexpr const char* kPath = "/dev/dm365_ad";
  static constexpr uint64_t kRequest = 0xC0042B00;
  static constexpr size_t kChannels = 6;

  AdcDevice();
  // The reading of a channel (0 to 5); every channel reads 0xFF (no input active) at first.
  void set_channel(size_t channel, uint8_t value);
  std::array<uint8_t, kChannels> values() const;
  // With ready false, reads fail with EAGAIN until it is set again.
  void set_ready(bool ready);
  // Channels the library enabled.
  std::set<uint32_t> enabled() const;

 protected:
  Result on_read(Session&, std::vector<uint8_t>& buf) override;
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  std::array<uint8_t, kChannels> values_;
  bool ready_ = true;
  std::set<uint32_t> enabled_;
};

}  // namespace quern::sim
