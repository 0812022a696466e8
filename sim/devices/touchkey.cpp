/*
 * Keeps the last byte written to the touch-key node under a mutex, and words one-byte writes as
 * the key light going on or off.
 */
#include "devices/touchkey.h"

#include <cerrno>

namespace quern::sim {

TouchKeyDevice::TouchKeyDevice() : Device("touchkey") {}

std::optional<uint8_t> TouchKeyDevice::last() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_;
}

Result TouchKeyDevice::on_write(Session&, std::span<const uint8_t> data) {
  if (data.size() != 1) return Result::fail(EINVAL);
  std::lock_guard<std::mutex> g(mu_);
  last_ = data[0];
  return Result::ok(1);
}

std::string TouchKeyDevice::explain(const Record& r) const {
  if (r.op != Op::Write || r.in.size() != 1) return {};
  // Other byte values are accepted and kept by on_write but get no text.
  return r.in[0] == kOn ? "key light on" : r.in[0] == 0 ? "key light off" : "";
}

}  // namespace quern::sim
