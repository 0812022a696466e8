// The sound device "/dev/dsp" as the face boards use it: request 0x4004500C with the microphone
// number as its value chooses the microphone. Any number of descriptors may be open at once.
#pragma once

#include <optional>

#include "host.h"

namespace quern::sim {

class DspDevice final : public Device {
 public:
  static constexpr const char* kPath = "/dev/dsp";
  static constexpr uint64_t kMicChoose = 0x4004500C;

  DspDevice();
  // The microphone last chosen; none before the first request.
  std::optional<uint32_t> microphone() const;

 protected:
  Result on_ioctl_value(Session&, uint64_t request, uint64_t value) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  std::optional<uint32_t> mic_;
};

}  // namespace quern::sim
