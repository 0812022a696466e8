// The indoor monitors' touch panel: a serial controller speaking the touchkit protocol on a pty
// ("/dev/event0"), five bytes a report {0x80 | touching, x bits 7-10, x bits 0-6, y bits 7-10,
// y bits 0-6}, at 9600 baud. Its input-device answers (name, event types, axis ranges) stand at
// the pty's answers node. Reports wait until the line is set to 9600 baud: tslib flushes the line
// when it sets it up, so what came before would be lost. The key device "i2ckey" ("/dev/event1").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/input.h"
#include "pty_device.h"

namespace quern::sim {

class Board;

class TouchPanel final : public PtyDevice {
 public:
  static constexpr int kMaxCoordinate = 2047;  // 11 bits
  static constexpr int kKeyX = 2000;           // touch keys: x 2000, the key code in y

  // chip: the name the panel reports ("tsc2007", "ft5x0x", "ilitek").
  TouchPanel(std::string chip, int32_t xmax, int32_t ymax);
  ~TouchPanel() override;

  // One report each; throws std::invalid_argument for a coordinate out of 0..2047.
  void touch(int x, int y);
  void release(int x, int y);
  // A key report: touching for a press, not for a release.
  void key(int code, bool pressed) { pressed ? touch(kKeyX, code) : release(kKeyX, code); }
  static std::vector<uint8_t> report(bool touching, int x, int y);

  InputDevice& input() { return *input_; }
  // Reports not yet sent (the line is not set up).
  size_t waiting() const;
  // True once the line runs at the controller's rate.
  bool line_ready() const;

 protected:
  void on_bytes(std::span<const uint8_t>) override {}  // the controller takes no commands

 private:
  void queue(std::vector<uint8_t> bytes);
  void sender_loop();

  std::shared_ptr<InputDevice> input_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> reports_;
  bool stop_ = false;
  std::thread sender_;
};

// The touch panel, its tslib configuration and plug-ins under the root, and the key device, on
// the models that have them.
void add_touch_devices(Board& board);

}  // namespace quern::sim
