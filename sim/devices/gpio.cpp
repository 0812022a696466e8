/*
 * Keeps the levels of GPIO lines and of an I2C expander's inputs and outputs in memory, and
 * answers the library's reads, writes and ioctls from them. Tests or other devices set inputs
 * through the setters, while the library's writes change the stored level and are then passed to
 * the watchers of that line. Each device guards its state with its own mutex and releases it
 * before telling watchers, so that order must be kept. The explain methods turn recorded calls
 * into short text and use the record alone.
 */
#include "devices/gpio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quern::sim {

GpioDevice::GpioDevice() : Device("gpio") {}

void GpioDevice::set_level(int line, int level) {
  // A line outside the first bank is ignored; the second bank is set as a whole word by set_bank2.
  // Watchers aren't told here, as they follow the library's writes.
  if (line < 0 || line >= kLines) return;
  std::lock_guard<std::mutex> g(mu_);
  levels_[line] = level ? 1 : 0;
}

int GpioDevice::level(int line) const {
  if (line < 0 || line >= kModes) return -1;
  std::lock_guard<std::mutex> g(mu_);
  if (line >= kLines) return (bank2_ >> (line - kLines)) & 1;  // the second bank's bits
  return levels_[line];
}

void GpioDevice::set_bank2(uint32_t word) {
  std::lock_guard<std::mutex> g(mu_);
  bank2_ = word;
}

uint32_t GpioDevice::bank2() const {
  std::lock_guard<std::mutex> g(mu_);
  return bank2_;
}

int GpioDevice::mode(int line) const {
  if (line < 0 || line >= kModes) return -1;
  std::lock_guard<std::mutex> g(mu_);
  return modes_[line];
}

int GpioDevice::vclk() const {
  std::lock_guard<std::mutex> g(mu_);
  return vclk_;
}

Result GpioDevice::on_read(Session&, std::vector<uint8_t>& buf) {
  if (buf.empty()) return Result::ok(0);
  // The one buffer serves both ways: its first byte names the line on entry and holds the level on
  // return. An empty buffer therefore names no line and reads nothing.
  int line = buf[0];
  if (line >= kLines) return Result::fail(EINVAL);
  std::lock_guard<std::mutex> g(mu_);
  buf[0] = levels_[line];
  return Result::ok(1);
}

void LineWatchers::add(int line, Watcher fn) {
  std::lock_guard<std::mutex> g(mu_);
  list_.emplace_back(line, std::move(fn));
}

// The matching watchers are copied under the lock and called after it is released, so a watcher
// may add another one without deadlock. One added during the calls is first told of the next
// write.
void LineWatchers::tell(int line, int level) const {
  std::vector<Watcher> told;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [l, fn] : list_)
      if (l == line) told.push_back(fn);
  }
  for (auto& fn : told) fn(line, level);
}

Result GpioDevice::on_write(Session&, std::span<const uint8_t> data) {
  if (data.size() != 2 || data[0] >= kLines) return Result::fail(EINVAL);
  const int line = data[0], level = data[1] ? 1 : 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    levels_[line] = static_cast<uint8_t>(level);
  }
  // The level is stored and mu_ released by now, so a watcher can call level() and sees the new
  // value. It is told even when the write left the level unchanged.
  watchers_.tell(line, level);
  return Result::ok(2);
}

Result GpioDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  switch (request) {
    case 1: {  // {line, mode, 0}
      if (arg.size() != 3 || arg[0] >= kModes) return Result::fail(EINVAL);
      std::lock_guard<std::mutex> g(mu_);
      // The mode byte is kept as given, and the third byte is not looked at.
      modes_[arg[0]] = arg[1];
      return Result::ok();
    }
    case 10: {  // read the second bank into an int
      if (arg.size() != sizeof(int32_t)) return Result::fail(EINVAL);
      std::lock_guard<std::mutex> g(mu_);
      // The size check above makes this copy fit exactly, since bank2_ is four bytes like the int
      // asked for.
      std::memcpy(arg.data(), &bank2_, sizeof bank2_);
      return Result::ok();
    }
    case 12: {  // {index, value} as two uint32
      uint32_t cmd[2];
      if (arg.size() != sizeof cmd) return Result::fail(EINVAL);
      std::memcpy(cmd, arg.data(), sizeof cmd);
      if (cmd[0] > 7) return Result::fail(EINVAL);
      std::lock_guard<std::mutex> g(mu_);
      if (cmd[1])
        bank2_ |= 1u << cmd[0];
      else
        bank2_ &= ~(1u << cmd[0]);
      return Result::ok();
    }
    case 13: {  // video clock, one byte
      if (arg.size() != 1) return Result::fail(EINVAL);
      std::lock_guard<std::mutex> g(mu_);
      vclk_ = arg[0];
      return Result::ok();
    }
    default:
      return Result::fail(ENOTTY);
  }
}

std::string GpioDevice::explain(const Record& r) const {
  // Takes the i-th 32-bit word of a buffer, or 0 when the buffer is too short, so a record with
  // little or no output can still be explained.
  auto word = [](const std::vector<uint8_t>& b, size_t i) {
    uint32_t v = 0;
    if (b.size() >= 4 * (i + 1)) std::memcpy(&v, b.data() + 4 * i, sizeof v);
    return v;
  };
  char s[64] = "";
  if (r.op == Op::Read && !r.in.empty() && !r.out.empty()) {
    std::snprintf(s, sizeof s, "line %d is %d", r.in[0], r.out[0]);
  } else if (r.op == Op::Write && r.in.size() == 2) {
    std::snprintf(s, sizeof s, "line %d := %d", r.in[0], r.in[1] ? 1 : 0);
  } else if (r.op == Op::IoctlPtr && r.request == 1 && r.in.size() == 3) {
    std::snprintf(s, sizeof s, "line %d mode %d", r.in[0], r.in[1]);
  } else if (r.op == Op::IoctlPtr && r.request == 10) {
    std::snprintf(s, sizeof s, "lines 104-111 are 0x%02x", word(r.out, 0));
  } else if (r.op == Op::IoctlPtr && r.request == 12 && r.in.size() == 8) {
    std::snprintf(s, sizeof s, "line %u := %d", 104 + word(r.in, 0), word(r.in, 1) ? 1 : 0);
  } else if (r.op == Op::IoctlPtr && r.request == 13 && r.in.size() == 1) {
    std::snprintf(s, sizeof s, "video clock %d", r.in[0]);
  }
  return s;
}

ExpanderInputDevice::ExpanderInputDevice() : Device("gio_expd_in") {}

void ExpanderInputDevice::set_levels(uint8_t levels) {
  std::lock_guard<std::mutex> g(mu_);
  levels_ = levels;
}

uint8_t ExpanderInputDevice::levels() const {
  std::lock_guard<std::mutex> g(mu_);
  return levels_;
}

Result ExpanderInputDevice::on_read(Session&, std::vector<uint8_t>& buf) {
  if (buf.empty()) return Result::ok(0);
  std::lock_guard<std::mutex> g(mu_);
  buf[0] = levels_;
  return Result::ok(1);
}

std::string ExpanderInputDevice::explain(const Record& r) const {
  char s[32] = "";
  if (r.op == Op::Read && !r.out.empty()) std::snprintf(s, sizeof s, "inputs are 0x%02x", r.out[0]);
  return s;
}

ExpanderOutputDevice::ExpanderOutputDevice() : Device("gio_expander") {}

uint8_t ExpanderOutputDevice::levels() const {
  std::lock_guard<std::mutex> g(mu_);
  return levels_;
}

Result ExpanderOutputDevice::on_write(Session&, std::span<const uint8_t> data) {
  // Output numbers above 7 are refused, as levels_ has one bit for each of the eight outputs.
  if (data.size() != 2 || data[0] > 7) return Result::fail(EINVAL);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (data[1])
      levels_ |= 1u << data[0];
    else
      levels_ &= ~(1u << data[0]);
  }
  watchers_.tell(data[0], data[1] ? 1 : 0);
  return Result::ok(2);
}

std::string ExpanderOutputDevice::explain(const Record& r) const {
  char s[32] = "";
  if (r.op == Op::Write && r.in.size() == 2) std::snprintf(s, sizeof s, "output %d := %d", r.in[0], r.in[1] ? 1 : 0);
  return s;
}

}  // namespace quern::sim
