// The radio-card reader "/dev/mfrc522": each card held to the antenna gives its UID (4, 7 or 10
// bytes) to one read, once; a read with no card waiting finds nothing (EAGAIN), as the driver
// does for a descriptor opened non-blocking. Open failures come from the common faults.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "host.h"

namespace quern::sim {

class RadioCardDevice final : public Device {
 public:
  static constexpr const char* kPath = "/dev/mfrc522";

  RadioCardDevice();
  // A card comes to the antenna; false for a UID that is not 4, 7 or 10 bytes long.
  bool present(std::span<const uint8_t> uid);
  // Cards presented and not yet read.
  size_t waiting() const;
  // Cards the library has read.
  size_t read_count() const;

 protected:
  Result on_read(Session&, std::vector<uint8_t>& buf) override;
  short on_poll(Session&, short events) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<uint8_t>> cards_;
  size_t read_ = 0;
};

}  // namespace quern::sim
