/*
 * Remembers, under a mutex, the microphone number from the latest choice request.
 */
#include "devices/dsp.h"

#include <cerrno>

namespace quern::sim {

DspDevice::DspDevice() : Device("dsp") {}

std::optional<uint32_t> DspDevice::microphone() const {
  std::lock_guard<std::mutex> g(mu_);
  return mic_;
}

Result DspDevice::on_ioctl_value(Session&, uint64_t request, uint64_t value) {
  if (request != kMicChoose) return Result::fail(ENOTTY);
  std::lock_guard<std::mutex> g(mu_);
  // Any number is accepted, and its low 32 bits are kept.
  mic_ = static_cast<uint32_t>(value);
  return Result::ok();
}

std::string DspDevice::explain(const Record& r) const {
  if (r.op != Op::IoctlVal || r.request != kMicChoose) return {};
  return "choose microphone " + std::to_string(r.value);
}

}  // namespace quern::sim
