/*
 * Plays an I2C bus whose chips are plain register memory. An ioctl brings a whole combined
 * transfer in one flat buffer: a header, the message heads, then the data of all messages in the
 * same order. The sizes are checked before any chip is touched; the messages then run in turn
 * under one lock, reads filling their part of the buffer in place, and the transfer is logged.
 */
#include "devices/i2c.h"

#include <cerrno>
#include <cstring>

#include "platform/i2c.h"

namespace quern::sim {

I2cBusDevice::I2cBusDevice(std::string name) : Device(std::move(name)) {}

void I2cBusDevice::add_chip(uint16_t addr, int pointer_bytes) {
  std::lock_guard<std::mutex> g(mu_);
  // Adding an address again changes the pointer width but keeps the chip's registers and pointer.
  chips_[addr].pointer_bytes = pointer_bytes == 2 ? 2 : 1;
}

std::vector<std::vector<I2cBusDevice::Message>> I2cBusDevice::transfers() const {
  std::lock_guard<std::mutex> g(mu_);
  return transfers_;
}

Result I2cBusDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  if (request != platform::kI2cRdwr) return Result::fail(ENOTTY);
  platform::I2cFlatHeader head;
  if (arg.size() < sizeof head) return Result::fail(EINVAL);
  std::memcpy(&head, arg.data(), sizeof head);
  if (head.count == 0 || head.count > platform::kI2cMaxMessages) return Result::fail(EINVAL);
  size_t at = sizeof head + head.count * sizeof(platform::I2cFlatMessage);
  if (arg.size() < at) return Result::fail(EINVAL);
  std::vector<platform::I2cFlatMessage> heads(head.count);
  std::memcpy(heads.data(), arg.data() + sizeof head, head.count * sizeof heads[0]);
  size_t total = at;
  for (auto& m : heads) total += m.len;
  if (arg.size() != total) return Result::fail(EINVAL);

  std::lock_guard<std::mutex> g(mu_);
  std::vector<Message> seen;
  Result res = Result::ok(head.count);
  for (auto& m : heads) {
    uint8_t* data = arg.data() + at;
    at += m.len;
    auto it = chips_.find(m.addr);
    if (it == chips_.end()) {
      std::vector<uint8_t> sent;
      if (!(m.flags & I2C_M_RD)) sent.assign(data, data + m.len);
      seen.push_back({m.addr, m.flags, std::move(sent)});
      // Messages before this one have already taken effect and stay in the log; later ones are not
      // run.
      res = Result::fail(ENXIO);
      break;
    }
    Chip& c = it->second;
    if (m.flags & I2C_M_RD) {
      // The 16-bit pointer wraps from 0xFFFF to 0, so it stays inside the 64 KiB of registers.
      for (uint16_t i = 0; i < m.len; ++i) data[i] = c.regs[c.pointer++];
    } else {
      uint16_t i = 0;
      if (m.len >= c.pointer_bytes) {
        // Two pointer bytes come high byte first: {0x01, 0x20, 0xAA} stores 0xAA in register
        // 0x0120 and leaves the pointer at 0x0121.
        c.pointer = c.pointer_bytes == 2 ? uint16_t(data[0] << 8 | data[1]) : data[0];
        i = static_cast<uint16_t>(c.pointer_bytes);
      }
      for (; i < m.len; ++i) c.regs[c.pointer++] = data[i];
    }
    seen.push_back({m.addr, m.flags, std::vector<uint8_t>(data, data + m.len)});
  }
  transfers_.push_back(std::move(seen));
  return res;
}

}  // namespace quern::sim
