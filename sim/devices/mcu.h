// The front-panel MCU on "/dev/spi_mcu" (and the alarm panel's second MCU on "/dev/spi_mcu2"):
// a pty carrying the framed byte stream. It answers the version request and the alarm-input
// count, reports what happens on the panel and checks the checksum of every frame it receives.
// The faults of every model (silent, slow, damage ...) act on its answers; damage_answers picks
// how a damaged answer looks.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "pty_device.h"

namespace quern::sim {

class Board;
class McuFingerprint;

// One frame the MCU received from the library.
struct McuFrame {
  int64_t time_ns = 0;  // the board's clock
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

class McuDevice final : public PtyDevice {
 public:
  explicit McuDevice(std::string name = "spi_mcu");
  ~McuDevice() override;

  // The bytes of a frame: magic, type, length, payload, checksum.
  static std::vector<uint8_t> frame_bytes(uint8_t type, std::span<const uint8_t> payload);
  // Frames in hex, the card key masked.
  std::string bytes_text(std::span<const uint8_t> bytes) const override;

  // ---- What the panel reports ----------------------------------------------------------------
  bool send_frame(uint8_t type, std::span<const uint8_t> payload);
  bool send_frame(uint8_t type, std::initializer_list<uint8_t> payload) {
    return send_frame(type, std::span<const uint8_t>(payload.begin(), payload.size()));
  }
  bool key(uint8_t code, uint8_t state) { return send_frame(4, {code, state}); }
  bool alarm(std::span<const uint8_t> inputs) { return send_frame(1, inputs); }
  bool ic_card(std::span<const uint8_t> data) { return send_frame(6, data); }
  bool lock_state(uint8_t state) { return send_frame(7, {state}); }
  bool card(std::span<const uint8_t> data) { return send_frame(14, data); }
  bool adc(uint8_t channel, uint16_t value) {
    return send_frame(20, {channel, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
  }
  bool uart(std::span<const uint8_t> data) { return send_frame(2, data); }
  bool can(std::span<const uint8_t> data) { return send_frame(5, data); }
  // An answer through the MCU's faults, `delay_ms` later on the board's clock (0: now).
  bool answer_frame(uint8_t type, std::span<const uint8_t> payload, int64_t delay_ms = 0);
  // Type 19: the port byte, then the data.
  bool extend_port(uint8_t port, std::span<const uint8_t> data);
  // Type 15: {1} for a short press, {2} for a long one.
  bool reset_button(bool long_press) { return send_frame(15, {static_cast<uint8_t>(long_press ? 2 : 1)}); }
  // The MCU asks for the card key (type 25) and its settings (type 34) after its own restart.
  bool ask_card_key() { return send_frame(25, {0}); }
  bool ask_card_settings() { return send_frame(34, {0}); }

  // ---- A faulty line --------------------------------------------------------------------------
  bool send_raw(std::span<const uint8_t> bytes) { return send(bytes); }
  // Noise that holds no magic byte, from a fixed seed.
  bool send_noise(size_t count, uint32_t seed = 1);
  bool send_bad_checksum(uint8_t type, std::span<const uint8_t> payload);
  // A frame with a length byte of 248 or more (followed by that many bytes and a checksum).
  bool send_overlong(uint8_t type, uint8_t length);
  // The first `keep` bytes of a frame only.
  bool send_cut(uint8_t type, std::span<const uint8_t> payload, size_t keep);

  // ---- How it answers ------------------------------------------------------------------------
  void set_version(std::array<uint8_t, 4> version);
  void set_alarm_inputs(uint8_t count);
  // Also answer LED (type 11) and lock (type 7) frames with their own payload.
  void set_echo(uint8_t type, bool on);
  enum class AnswerFault { None, Noise, BadChecksum, OverLong, UnknownType };
  // The next `count` answers (-1: all) go out damaged this way (None: no more damage). A damage
  // fault injected without a way damages the checksum.
  void damage_answers(AnswerFault fault, int count = -1);
  // Serial channels (1 CAN, 2 the MCU's UART, 3 and 4 the extension ports): send every byte the
  // library writes on the channel back on it.
  void set_loopback(uint8_t port, bool on);
  // The last settings (type 3) the library gave each channel: {baud code, data-bit code, stop
  // bits, parity, ...} by port.
  std::map<uint8_t, std::vector<uint8_t>> serial_settings() const;
  // Replaces the built-in answer to frames of `type`.
  using Responder = std::function<void(McuDevice&, const McuFrame&)>;
  void on_frame(uint8_t type, Responder responder);
  // The fingerprint module behind the MCU: it answers the frames of type 64 (made at first use).
  std::shared_ptr<McuFingerprint> fingerprint();
  bool has_fingerprint() const;

  // ---- What it received ----------------------------------------------------------------------
  std::vector<McuFrame> frames() const;
  std::vector<McuFrame> frames(uint8_t type) const;
  // Frames from the library taken and handled (answered, when they get an answer), bad ones too.
  size_t frames_handled() const;
  bool wait_handled(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Well-formed frames sent to the library (reports and answers).
  size_t frames_sent() const;
  // Frames whose checksum did not match.
  size_t bad_frames() const;
  void clear();
  // Waits (real time) until `count` good frames have been received in all.
  bool wait_frames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_until(const std::function<bool(const std::vector<McuFrame>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Payload bytes of every type-2 frame, and of every type-19 frame to `port` (the port byte
  // taken off), in order.
  std::vector<uint8_t> uart_bytes() const;
  std::vector<uint8_t> extend_bytes(uint8_t port) const;
  // The last LED state set per LED.
  std::map<uint8_t, uint8_t> leds() const;

 protected:
  void on_bytes(std::span<const uint8_t> bytes) override;
  void answered(std::span<const uint8_t> bytes, bool intact) override;
  void damage(std::vector<uint8_t>& frame) override;

 private:
  void received(const McuFrame& f);
  void reply(uint8_t type, std::vector<uint8_t> payload);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Decoder state of the bytes from the library: any type, lengths up to 255.
  std::vector<uint8_t> partial_;
  std::vector<McuFrame> frames_;
  size_t bad_ = 0;
  size_t sent_ = 0;
  size_t handled_ = 0;
  std::array<uint8_t, 4> version_{1, 2, 3, 4};
  uint8_t alarm_inputs_ = 8;
  bool echo_led_ = false, echo_lock_ = false;
  AnswerFault damage_ = AnswerFault::BadChecksum;
  uint32_t noise_seed_ = 7;
  std::map<uint8_t, Responder> responders_;
  std::shared_ptr<McuFingerprint> fingerprint_;
  std::map<uint8_t, uint8_t> leds_;
  std::map<uint8_t, std::vector<uint8_t>> serial_settings_;
  std::set<uint8_t> loopback_;
};

// Serves the MCUs a board of this model has: "/dev/spi_mcu" for the models whose face board sits
// behind the MCU, "/dev/spi_mcu2" on the alarm panel.
void add_mcu_devices(Board& board);
bool has_mcu(const std::string& model);
bool has_mcu2(const std::string& model);

}  // namespace quern::sim
