// PWM outputs "/dev/pwm_gpio": request 0xC0041801 with a 12-byte {channel, period, duty} record
// sets one channel.
#pragma once

#include <map>
#include <optional>

#include "host.h"

namespace quern::sim {

struct PwmSetting {
  uint32_t period = 0;
  uint32_t duty = 0;
};

class PwmDevice final : public Device {
 public:
  static constexpr uint64_t kRequest = 0xC0041801;
  PwmDevice();
  std::optional<PwmSetting> channel(uint32_t ch) const;

 protected:
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, PwmSetting> channels_;
};

}  // namespace quern::sim
