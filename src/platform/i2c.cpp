/*
 * Runs a combined I2C transfer: on a real descriptor through the kernel's own ioctl, on a virtual
 * one by packing message heads and bytes into one record, which the same buffer brings back with
 * the read bytes.
 */
#include "platform/i2c.h"

#include <cerrno>
#include <cstring>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <vector>

#include "platform/platform.h"
#include "platform/vdev_protocol.h"

namespace quern::platform {

int i2c_rdwr(int fd, struct i2c_msg* msgs, uint32_t count) {
  if (!is_virtual(fd)) {
    i2c_rdwr_ioctl_data data{msgs, count};
    return ::ioctl(fd, I2C_RDWR, &data);
  }
  if (count > kI2cMaxMessages || (count && !msgs)) {
    errno = EINVAL;
    return -1;
  }
  size_t total = sizeof(I2cFlatHeader) + count * sizeof(I2cFlatMessage);
  for (uint32_t i = 0; i < count; ++i) total += msgs[i].len;
  if (total > vdev::kMaxPayload) {
    errno = EINVAL;
    return -1;
  }
  std::vector<uint8_t> rec(total);
  I2cFlatHeader head{count, 0};
  std::memcpy(rec.data(), &head, sizeof head);
  size_t at = sizeof head;
  for (uint32_t i = 0; i < count; ++i, at += sizeof(I2cFlatMessage)) {
    I2cFlatMessage m{msgs[i].addr, msgs[i].flags, msgs[i].len, 0};
    std::memcpy(rec.data() + at, &m, sizeof m);
  }
  // For a 2-byte write and a 4-byte read, the heads fill bytes 8 to 23, the written bytes 24 and
  // 25, and the read's zeroed room 26 to 29.
  for (uint32_t i = 0; i < count; ++i) {
    if (msgs[i].len && !(msgs[i].flags & I2C_M_RD)) std::memcpy(rec.data() + at, msgs[i].buf, msgs[i].len);
    at += msgs[i].len;
  }
  int r = ioctl(fd, kI2cRdwr, rec.data(), rec.size());
  if (r < 0) return r;
  // Back to the first data byte; written messages are stepped over, not copied.
  at = sizeof head + count * sizeof(I2cFlatMessage);
  for (uint32_t i = 0; i < count; ++i) {
    if (msgs[i].len && (msgs[i].flags & I2C_M_RD)) std::memcpy(msgs[i].buf, rec.data() + at, msgs[i].len);
    at += msgs[i].len;
  }
  return r;
}

}  // namespace quern::platform
