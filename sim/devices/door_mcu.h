// The door stations' MCU behind the message device "/dev/mcu_spi": every read returns one whole
// frame (head 0x5A, type, length n, n payload bytes, trailer) and blocks until one is there;
// every write is one frame from the library. All descriptors reach the same MCU.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "frames.h"
#include "host.h"

namespace quern::sim {

struct DoorFrame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  uint8_t trailer = 0;
};

class DoorMcuDevice final : public Device {
 public:
  DoorMcuDevice();

  // ---- Events towards the library (each one frame) ----
  void send(uint8_t type, std::vector<uint8_t> payload);
  // Exactly these bytes as the result of one read (malformed frames).
  void send_raw(std::vector<uint8_t> bytes);
  void press_key(uint8_t code, bool pressed) { send(4, {code, static_cast<uint8_t>(pressed)}); }
  void set_alarm(uint8_t byte) { send(1, {byte}); }
  void show_card(std::vector<uint8_t> number) { send(6, std::move(number)); }

  // ---- How the MCU answers ----
  void set_version(uint32_t version);
  // Answer `answered` requests of the type, then ignore the next `ignored` (-1: all later ones).
  void ignore(uint8_t type, int answered, int ignored = -1);
  // Sends the serial tunnel's (type 2) or the CAN bus's (type 5) data back as it came.
  void set_loopback(uint8_t type, bool on);
  // The state byte the upgrade status request is answered with.
  void set_upgrade_status(uint8_t status);

  // ---- What the library sent ----
  std::vector<DoorFrame> frames() const;
  std::vector<DoorFrame> frames(uint8_t type) const;
  void clear_frames();
  // Last state written for each LED code (type 11).
  std::map<uint8_t, uint8_t> leds() const;
  // The firmware as assembled from the upgrade packets, and the length the start announced.
  std::vector<uint8_t> image() const;
  uint32_t announced_length() const;
  int upgrades_started() const;

  // Called once, when the device is first opened.
  void on_first_open(std::function<void()> fn);
  // Called with every frame the library sends (after the MCU's own handling).
  void on_frame(std::function<void(const DoorFrame&)> fn);

  // True when nothing is queued and a reader waits: the library has taken and handled every
  // frame sent so far. Waits in real time at most `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Frames queued and not yet read.
  size_t pending() const;

  void shutdown() override;

 protected:
  Result on_open(Session&, int flags) override;
  Result on_read(Session&, std::vector<uint8_t>& buf) override;
  Result on_write(Session&, std::span<const uint8_t> data) override;
  std::string explain(const Record& r) const override;
  std::string bytes_text(std::span<const uint8_t> bytes) const override { return frame_text(bytes); }

 private:
  struct Ignore {
    int answered;
    int ignored;
  };
  bool answers_locked(uint8_t type);
  void queue_locked(uint8_t type, std::vector<uint8_t> payload);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  int readers_waiting_ = 0;
  bool shut_ = false;
  uint32_t version_ = 0x01020304;
  uint8_t upgrade_status_ = 0;
  std::map<uint8_t, Ignore> ignore_;
  std::vector<DoorFrame> frames_;
  std::map<uint8_t, uint8_t> leds_;
  std::vector<uint8_t> image_;
  uint32_t announced_ = 0;
  int upgrades_ = 0;
  bool loop_uart_ = false, loop_can_ = false;
  std::function<void(const DoorFrame&)> on_frame_;
  std::function<void()> first_open_;
  bool opened_ = false;
};

}  // namespace quern::sim
