/*
 * Serves one byte per analog channel from a small array that the setter fills and a client's read
 * copies out. An ioctl adds a channel to a set that can be asked for later; reads do not consult
 * that set, so a channel that was not enabled is still returned. One mutex guards the readings,
 * the ready flag and the set.
 */
#include "devices/adc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quern::sim {

AdcDevice::AdcDevice() : Device("dm365_ad") { values_.fill(0xFF); }

void AdcDevice::set_channel(size_t channel, uint8_t value) {
  std::lock_guard<std::mutex> g(mu_);
  if (channel < kChannels) values_[channel] = value;
}

std::array<uint8_t, AdcDevice::kChannels> AdcDevice::values() const {
  std::lock_guard<std::mutex> g(mu_);
  return values_;
}

void AdcDevice::set_ready(bool ready) {
  std::lock_guard<std::mutex> g(mu_);
  ready_ = ready;
}

std::set<uint32_t> AdcDevice::enabled() const {
  std::lock_guard<std::mutex> g(mu_);
  return enabled_;
}

Result AdcDevice::on_read(Session&, std::vector<uint8_t>& buf) {
  std::lock_guard<std::mutex> g(mu_);
  if (!ready_) return Result::fail(EAGAIN);
  // A read of 16 bytes is cut to 6, and a read of 4 gets channels 0 to 3.
  size_t n = std::min(buf.size(), kChannels);
  std::memcpy(buf.data(), values_.data(), n);
  buf.resize(n);
  return Result::ok(static_cast<int64_t>(n));
}

Result AdcDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  if (request != kRequest) return Result::fail(ENOTTY);
  uint32_t channel;
  if (arg.size() != sizeof channel) return Result::fail(EINVAL);
  std::memcpy(&channel, arg.data(), sizeof channel);
  if (channel >= kChannels) return Result::fail(EINVAL);
  std::lock_guard<std::mutex> g(mu_);
  // Enabling a channel twice leaves one entry.
  enabled_.insert(channel);
  return Result::ok();
}

std::string AdcDevice::explain(const Record& r) const {
  uint32_t channel;
  if (r.op != Op::IoctlPtr || r.request != kRequest || r.in.size() != sizeof channel) return {};
  std::memcpy(&channel, r.in.data(), sizeof channel);
  return "enable channel " + std::to_string(channel);
}

}  // namespace quern::sim
