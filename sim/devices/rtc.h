// The RTC's CMOS "/dev/misc/rtc" and the board's power node "/dev/.board/power".
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "host.h"

namespace quern::sim {

class Board;

// 256 battery-backed bytes. A write carries the start offset in its first byte, then the bytes
// to store; a read is handed the start offset in the first byte of its buffer and gets the bytes
// from there in the same buffer. Both return the number of CMOS bytes transferred (fewer at the
// end of the memory). The bytes are kept in a file of the root so they survive a restart.
class RtcDevice final : public Device {
 public:
  static constexpr size_t kSize = 256;
  // Board path of the file that keeps the bytes (under the board's root).
  static constexpr const char* kStore = "/flash/cmos.bin";

  // Loads the bytes from `store_file` (a host path; zeros when it does not exist yet).
  explicit RtcDevice(std::string store_file);
  uint8_t byte(size_t offset) const;
  std::vector<uint8_t> bytes(size_t offset, size_t length) const;
  // Sets bytes as the battery-backed memory holds them (kept in the file too).
  void set_bytes(size_t offset, const std::vector<uint8_t>& data);

 protected:
  Result on_read(Session&, std::vector<uint8_t>& buf) override;
  Result on_write(Session&, std::span<const uint8_t> data) override;

 private:
  size_t store_locked(size_t offset, const uint8_t* data, size_t length);
  std::string file_;
  mutable std::mutex mu_;
  std::array<uint8_t, kSize> mem_{};
};

// Writing "reset" resets the board: the device counts it and tells its listeners.
class PowerDevice final : public Device {
 public:
  PowerDevice();
  int resets() const;
  void on_reset(std::function<void()> fn);

 protected:
  Result on_write(Session&, std::span<const uint8_t> data) override;

 private:
  mutable std::mutex mu_;
  int resets_ = 0;
  std::vector<std::function<void()>> listeners_;
};

// Serves the RTC CMOS and the power node on a board (called from Board::start).
void add_system_devices(Board& board);

}  // namespace quern::sim
