/*
 * Remembers the last period and duty set for each PWM channel by ioctl, so that channel() can
 * report them.
 */
#include "devices/pwm.h"

#include <cerrno>
#include <cstring>

namespace quern::sim {

PwmDevice::PwmDevice() : Device("pwm_gpio") {}

// An empty result means the channel was never set, which differs from one set to a duty of 0.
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
  // Equal values pass, such as 1000 of 1000, and so does 0 of 0. A refused record leaves the
  // channel's earlier setting in place.
  if (rec[2] > rec[1]) return Result::fail(EINVAL);  // duty beyond the period
  std::lock_guard<std::mutex> g(mu_);
  channels_[rec[0]] = {rec[1], rec[2]};
  return Result::ok();
}

std::string PwmDevice::explain(const Record& r) const {
  uint32_t rec[3];
  if (r.op != Op::IoctlPtr || r.request != kRequest || r.in.size() != sizeof rec) return {};
  std::memcpy(rec, r.in.data(), sizeof rec);
  return "channel " + std::to_string(rec[0]) + " period " + std::to_string(rec[1]) + " duty " +
         std::to_string(rec[2]);
}

}  // namespace quern::sim
