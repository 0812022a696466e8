// The battery charger "/dev/BQ24295": each request carries one int32. 0x80044200 voltage,
// 0x80044201 charge status, 0x80044202 capacity (read); 0x80044203 powers the board off.
#pragma once

#include "host.h"

namespace quern::sim {

class BatteryDevice final : public Device {
 public:
  BatteryDevice();
  // What the charger reports (millivolts, the chip's status code, percent).
  void set(int32_t voltage, int32_t status, int32_t capacity);
  int32_t voltage() const;
  int32_t status() const;
  int32_t capacity() const;
  // Power-offs asked for.
  int shutdowns() const;

 protected:
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  int32_t voltage_ = 4100, status_ = 2, capacity_ = 87;
  int shutdowns_ = 0;
};

}  // namespace quern::sim
