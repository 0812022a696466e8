// The touch-key device "/dev/touchkey" of GSU470B: each one-byte write switches the touch keys'
// backlight, 0x3F on and 0 off; other writes are refused (EINVAL).
#pragma once

#include <optional>

#include "host.h"

namespace quern::sim {

class TouchKeyDevice final : public Device {
 public:
  static constexpr const char* kPath = "/dev/touchkey";
  static constexpr uint8_t kOn = 0x3F;

  TouchKeyDevice();
  // The last byte written; none before the first write.
  std::optional<uint8_t> last() const;

 protected:
  Result on_write(Session&, std::span<const uint8_t> data) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  std::optional<uint8_t> last_;
};

}  // namespace quern::sim
