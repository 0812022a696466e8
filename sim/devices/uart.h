// The SoC's UART "/dev/ttyS0" (a pty: termios is the kernel's own) with the far end of its line,
// and the boot-parameter node "/proc/merrow/bootpara" through which the console's line is handed
// over. On the products whose port 0 is an RS-485 line, the UART watches the direction output on
// the GPIO model: bytes the library writes while the driver is off would never reach the line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host.h"
#include "pty_device.h"

namespace quern::sim {

class Board;
class GpioDevice;

class UartDevice final : public PtyDevice {
 public:
  explicit UartDevice(std::string name = "ttyS0");
  ~UartDevice() override;
  // The line starts as the console's: 115200 baud, canonical mode with echo.
  using PtyDevice::attach;
  void attach(Host& host, const std::string& path) override;

  // ---- The far end of the line ----
  bool far_send(std::span<const uint8_t> bytes);
  // Answers every byte the library sends with the same byte.
  void set_loopback(bool on);
  bool loopback() const;

  // ---- What reached the line ----
  // Bytes written by the library, in order; with a direction line, those written while the
  // driver was on.
  std::vector<uint8_t> received() const;
  bool wait_received(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Bytes written while the RS-485 driver was off (lost on a real line).
  std::vector<uint8_t> undriven() const;
  // Times the driver was switched on (transmit) and off again.
  int transmissions() const;
  void clear();

  // RS-485: `lines` on the GPIO model drive the line's direction (1 transmit); the driver is
  // off until they are all 1.
  void watch_direction(GpioDevice& gpio, std::vector<int> lines);
  bool has_direction() const;
  bool driving() const;

  // Speed and modes as the library set them; the character size and parity are the library's
  // own business on a pty (the seam keeps them).
  struct Settings {
    bool attached = false;
    uint32_t baud = 0;
    bool raw = false;  // no echo, no canonical mode, no output processing
    bool two_stop_bits = false;
  };
  Settings settings() const;

 protected:
  void on_bytes(std::span<const uint8_t> bytes) override;

 private:
  void direction_changed(int line, int level);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<uint8_t> received_, undriven_;
  bool loopback_ = false;
  std::vector<int> lines_;
  std::vector<int> levels_;
  int transmissions_ = 0;
};

// "/proc/merrow/bootpara": reads give its text ("ID:..." lines), writes of "fd N" hand the
// console's line to the descriptor N of the application (N of -1: back to the console).
class BootParaDevice final : public Device {
 public:
  explicit BootParaDevice(std::string text = "");
  // -1 while the console has its line.
  int console_taken_by() const;
  // Every "fd N" text written, in order.
  std::vector<std::string> handovers() const;

 protected:
  Result on_read(Session&, std::vector<uint8_t>& buf) override;
  Result on_write(Session&, std::span<const uint8_t> data) override;
  Result on_lseek(Session&, int64_t offset, int whence) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  std::string text_;
  int taken_by_ = -1;
  std::vector<std::string> handovers_;
};

// Serves "/dev/ttyS0" and "/proc/merrow/bootpara" on every board; the RS-485 products' UART
// watches its direction lines.
void add_uart_devices(Board& board);
// The direction lines of the model's port 0 on this board (empty when it is no RS-485 line).
std::vector<int> rs485_direction_lines(const std::string& model, unsigned hd_ver);

}  // namespace quern::sim
