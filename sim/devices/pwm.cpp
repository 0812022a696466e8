#include "devices/pwm.h"

#include <cerrno>
#include <cstring>

namespace quern::sim {

PwmDevice::PwmDevice() : Device("pwm_gpio") {}

std::optional<PwmSetting> PwmDevice::channel(uint32_t ch) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = channels_.find(ch);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

Result PwmDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  if (request != kRequest) return Result::fail(ENOTTY);
  uint32_t rec[3];
  if (arg.size() != sizeof rec) return Result::fail(EINVAL);
  std::memcpy(rec, arg.data(), sizeof rec);
  if (rec[2] > rec[1]) return Result::fail(EINVAL);  // duty beyond the period
  std::lock_guard<std::mutex> g(mu_);
  channels_[rec[0]] = {rec[1], rec[2]};
  return Result::ok();
}

}  // namespace quern::sim
