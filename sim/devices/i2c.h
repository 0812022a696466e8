// I2C bus "/dev/i2c-N": combined transfers (I2C_RDWR) to chips that acknowledge their address.
// A chip has a register pointer of one or two bytes (sent first in a write message) and 64 KiB
// of registers; reads continue from the pointer. A message to an address without a chip is not
// acknowledged: the transfer fails with ENXIO.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "host.h"

namespace quern::sim {

class I2cBusDevice final : public Device {
 public:
  explicit I2cBusDevice(std::string name = "i2c-0");

  void add_chip(uint16_t addr, int pointer_bytes = 1);

  struct Message {
    uint16_t addr;
    uint16_t flags;
    std::vector<uint8_t> data;  // written bytes, or the bytes read (none when not acknowledged)
  };
  // Every transfer the bus was asked for, in order.
  std::vector<std::vector<Message>> transfers() const;

 protected:
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;

 private:
  struct Chip {
    int pointer_bytes = 1;
    uint16_t pointer = 0;
    std::vector<uint8_t> regs = std::vector<uint8_t>(0x10000, 0);
  };
  mutable std::mutex mu_;
  std::map<uint16_t, Chip> chips_;
  std::vector<std::vector<Message>> transfers_;
};

}  // namespace quern::sim
