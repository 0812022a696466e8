// GPIO controller "/dev/misc/gpio" and the I2C expander's two nodes.
#pragma once

#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "host.h"

namespace quern::sim {

// Who is told of each write of a line (GPIO lines, the expander's outputs): called with the level
// before the write returns, outside the device's lock.
class LineWatchers {
 public:
  using Watcher = std::function<void(int line, int level)>;
  void add(int line, Watcher fn);
  void tell(int line, int level) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, Watcher>> list_;
};

class GpioDevice final : public Device {
 public:
  static constexpr int kLines = 104;  // lines reached by read/write
  static constexpr int kModes = 112;  // lines that take a mode

  GpioDevice();
  // Level a line reads (an input driven from outside, or what was last written); lines 104 to
  // 111 are the second bank's bits.
  void set_level(int line, int level);
  int level(int line) const;
  // The second bank's word that ioctl 10 returns; ioctl 12 sets and clears its bits.
  void set_bank2(uint32_t word);
  uint32_t bank2() const;
  int mode(int line) const;
  int vclk() const;
  // Called with the level each time the library writes the line, before its write returns.
  using Watcher = LineWatchers::Watcher;
  void watch(int line, Watcher fn) { watchers_.add(line, std::move(fn)); }

 protected:
  Result on_read(Session&, std::vector<uint8_t>& buf) override;
  std::string explain(const Record& r) const override;
  Result on_write(Session&, std::span<const uint8_t> data) override;
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;

 private:
  mutable std::mutex mu_;
  std::array<uint8_t, kLines> levels_{};
  std::array<uint8_t, kModes> modes_{};
  uint32_t bank2_ = 0;
  int vclk_ = -1;
  LineWatchers watchers_;
};

// "/dev/misc/gio_expd_in": a read of one byte gives the eight input levels.
class ExpanderInputDevice final : public Device {
 public:
  ExpanderInputDevice();
  void set_levels(uint8_t levels);
  uint8_t levels() const;

 protected:
  Result on_read(Session&, std::vector<uint8_t>& buf) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  uint8_t levels_ = 0;
};

// "/dev/misc/gio_expander": a write of {line, value} drives one output.
class ExpanderOutputDevice final : public Device {
 public:
  ExpanderOutputDevice();
  uint8_t levels() const;
  void watch(int line, LineWatchers::Watcher fn) { watchers_.add(line, std::move(fn)); }

 protected:
  Result on_write(Session&, std::span<const uint8_t> data) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  uint8_t levels_ = 0;
  LineWatchers watchers_;
};

}  // namespace quern::sim
