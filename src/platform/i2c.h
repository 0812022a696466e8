// I2C combined transfers (I2C_RDWR). The argument holds pointers to messages and their buffers,
// so a virtual bus gets the messages flattened into one record (docs/virtual-devices.md).
#pragma once

#include <cstdint>
#include <linux/i2c.h>

namespace quern::platform {

inline constexpr unsigned long kI2cRdwr = 0x0707;  // I2C_RDWR
inline constexpr uint32_t kI2cMaxMessages = 42;     // I2C_RDWR_IOCTL_MAX_MSGS

// Runs the messages as one transfer; the result of the ioctl (-1 and errno on failure).
int i2c_rdwr(int fd, struct i2c_msg* msgs, uint32_t count);

// Layout of the flattened record: this header, `count` message heads, then the bytes of every
// message in order (written bytes in, read bytes out).
struct I2cFlatHeader {
  uint32_t count;
  uint32_t reserved;
};
struct I2cFlatMessage {
  uint16_t addr;
  uint16_t flags;
  uint16_t len;
  uint16_t reserved;
};

}  // namespace quern::platform
