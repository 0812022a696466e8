/*
 * Simulates an MCU on a pty: on_bytes gathers incoming bytes into checksummed frames, records the
 * good ones and hands each to received, which picks at most one way to answer. Answers go through
 * the inherited answer, where faults may call damage, while reports leave through send_frame. mu_
 * guards the recorded frames, counters and settings and is let go before responders run or answers
 * leave; cv_ wakes the waiting methods. The rest decides by model which boards get such devices
 * and offers them as the mcu and mcu2 control commands, in text and JSON.
 */
#include "devices/mcu.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "board.h"
#include "control.h"
#include "devices/mcu_fingerprint.h"
#include "frames.h"
#include "json.h"
#include "platform/platform.h"

namespace quern::sim {

namespace {

// First byte of every frame, and the only one the decoder accepts while it holds no partial frame.
constexpr uint8_t kMagic = 0x5A;

int64_t now_ns() { return platform::clock().monotonic_ns(); }

}  // namespace

McuDevice::McuDevice(std::string name) : PtyDevice(std::move(name)) {}

// The threads stop here, while this class's members and overrides still exist; the base destructor
// runs only after they are gone.
McuDevice::~McuDevice() { stop_threads(); }

std::string McuDevice::bytes_text(std::span<const uint8_t> bytes) const { return frame_text(bytes); }

// The checksum is the sum of all bytes before it, modulo 256. Type 12 with no payload gives 5A 0C
// 00 66, since 5A + 0C + 00 = 66 in hex. The length has one byte, so a payload may hold at most
// 255 bytes.
std::vector<uint8_t> McuDevice::frame_bytes(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f;
  f.reserve(payload.size() + 4);
  f.push_back(kMagic);
  f.push_back(type);
  f.push_back(static_cast<uint8_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  uint8_t sum = 0;
  for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
  f.push_back(sum);
  return f;
}

bool McuDevice::send_frame(uint8_t type, std::span<const uint8_t> payload) {
  note(frame_note("->", type, payload));
  // Sent before mu_ is taken, so a slow line does not hold up the decoder or the getters. A failed
  // send is noted but not counted.
  bool ok = send(frame_bytes(type, payload));
  std::lock_guard<std::mutex> g(mu_);
  if (ok) ++sent_;
  return ok;
}

size_t McuDevice::frames_handled() const {
  std::lock_guard<std::mutex> g(mu_);
  return handled_;
}

size_t McuDevice::frames_sent() const {
  std::lock_guard<std::mutex> g(mu_);
  return sent_;
}

bool McuDevice::extend_port(uint8_t port, std::span<const uint8_t> data) {
  std::vector<uint8_t> p{port};
  p.insert(p.end(), data.begin(), data.end());
  return send_frame(19, p);
}

// The same seed gives the same bytes: seed 1 becomes 0x41C67EA6, whose bits 16 to 23 make the
// first byte C6. The magic value is swapped for A5 so that no frame can seem to start within the
// noise.
bool McuDevice::send_noise(size_t count, uint32_t seed) {
  std::vector<uint8_t> n(count);
  for (auto& b : n) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
    if (b == kMagic) b = 0xA5;
  }
  return send(n);
}

bool McuDevice::send_bad_checksum(uint8_t type, std::span<const uint8_t> payload) {
  auto f = frame_bytes(type, payload);
  // One more than the right sum is wrong for every frame, also when FF wraps to 00. These faulty
  // sends use send directly, so sent_ does not count them.
  f.back() = static_cast<uint8_t>(f.back() + 1);
  return send(f);
}

// The checksum is correct, so the length is the only thing a receiver can object to. The length is
// not checked here: a small one makes an ordinary frame.
bool McuDevice::send_overlong(uint8_t type, uint8_t length) {
  std::vector<uint8_t> payload(length, 0x11);
  auto f = frame_bytes(type, payload);
  return send(f);
}

bool McuDevice::send_cut(uint8_t type, std::span<const uint8_t> payload, size_t keep) {
  auto f = frame_bytes(type, payload);
  // A whole frame is four bytes longer than its payload; a keep beyond that sends the frame uncut.
  f.resize(std::min(keep, f.size()));
  return send(f);
}

void McuDevice::set_version(std::array<uint8_t, 4> version) {
  std::lock_guard<std::mutex> g(mu_);
  version_ = version;
}

void McuDevice::set_alarm_inputs(uint8_t count) {
  std::lock_guard<std::mutex> g(mu_);
  alarm_inputs_ = count;
}

// Types other than 11 and 7 change nothing. An echo is the last choice in received, so a loopback
// or a responder for the same type wins over it.
void McuDevice::set_echo(uint8_t type, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  if (type == 11) echo_led_ = on;
  if (type == 7) echo_lock_ = on;
}

void McuDevice::damage_answers(AnswerFault fault, int count) {
  // Damage still pending from an earlier call is dropped first, so the counts of two calls do not
  // add up.
  clear_faults(Fault::Kind::Damage, Op::Read);
  {
    std::lock_guard<std::mutex> g(mu_);
    // None is stored as BadChecksum, so a damage fault injected by other means still has a form to
    // take. The form is set before the fault is injected, or an answer sent in between could go
    // out damaged in the old way.
    damage_ = fault == AnswerFault::None ? AnswerFault::BadChecksum : fault;
  }
  if (fault != AnswerFault::None) inject(Fault::damage(Op::Read, count));
}

void McuDevice::set_loopback(uint8_t port, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  if (on)
    loopback_.insert(port);
  else
    loopback_.erase(port);
}

std::map<uint8_t, std::vector<uint8_t>> McuDevice::serial_settings() const {
  std::lock_guard<std::mutex> g(mu_);
  return serial_settings_;
}

// A later responder for the same type replaces the earlier one. An empty one silences the type,
// because received finds the entry, calls nothing and does not fall back to the built-in answer.
void McuDevice::on_frame(uint8_t type, Responder responder) {
  std::lock_guard<std::mutex> g(mu_);
  responders_[type] = std::move(responder);
}

// Making the module also switches on the answers to type 64 frames, which is why has_fingerprint
// exists to ask without creating. The module refers back to this device, so a pointer kept by a
// caller must not be used after the device is gone.
std::shared_ptr<McuFingerprint> McuDevice::fingerprint() {
  std::lock_guard<std::mutex> g(mu_);
  if (!fingerprint_) fingerprint_ = std::make_shared<McuFingerprint>(*this);
  return fingerprint_;
}

bool McuDevice::has_fingerprint() const {
  std::lock_guard<std::mutex> g(mu_);
  return fingerprint_ != nullptr;
}

std::vector<McuFrame> McuDevice::frames() const {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

std::vector<McuFrame> McuDevice::frames(uint8_t type) const {
  std::vector<McuFrame> out;
  // Filters the copy that frames() returns. Taking mu_ here as well would deadlock, since frames()
  // locks it and the mutex is not recursive.
  for (auto& f : frames())
    if (f.type == type) out.push_back(f);
  return out;
}

size_t McuDevice::bad_frames() const {
  std::lock_guard<std::mutex> g(mu_);
  return bad_;
}

// Only the frame list and the bad count start again. handled_ and sent_ run on, so wait_frames
// counts from the last clear but wait_handled from construction.
void McuDevice::clear() {
  std::lock_guard<std::mutex> g(mu_);
  frames_.clear();
  bad_ = 0;
}

bool McuDevice::wait_frames(size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([count](const std::vector<McuFrame>& f) { return f.size() >= count; }, timeout);
}

// done runs with mu_ held, so it must look only at the list it is given; calling a locking method
// of this device from it would deadlock. The result is false when the time runs out with done
// still unmet.
bool McuDevice::wait_until(const std::function<bool(const std::vector<McuFrame>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return done(frames_); });
}

std::vector<uint8_t> McuDevice::uart_bytes() const {
  std::vector<uint8_t> out;
  for (auto& f : frames(2)) out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

std::vector<uint8_t> McuDevice::extend_bytes(uint8_t port) const {
  std::vector<uint8_t> out;
  for (auto& f : frames(19))
    if (!f.payload.empty() && f.payload[0] == port) out.insert(out.end(), f.payload.begin() + 1, f.payload.end());
  return out;
}

std::map<uint8_t, uint8_t> McuDevice::leds() const {
  std::lock_guard<std::mutex> g(mu_);
  return leds_;
}

// Bytes may come in pieces of any size: partial_ keeps an unfinished frame from one call to the
// next, and one call may also complete several frames.
void McuDevice::on_bytes(std::span<const uint8_t> bytes) {
  std::vector<McuFrame> done;
  size_t bad = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (uint8_t b : bytes) {
      if (partial_.empty() && b != kMagic) continue;  // resynchronise on the magic byte
      partial_.push_back(b);
      // The length byte is readable only from the third byte on. A frame is then complete at
      // length + 4 bytes, so a length of 2 means 6 bytes.
      if (partial_.size() < 3 || partial_.size() < 4u + partial_[2]) continue;
      uint8_t sum = 0;
      // Adds up everything but the last byte, which is the checksum to compare with.
      for (size_t i = 0; i + 1 < partial_.size(); ++i) sum = static_cast<uint8_t>(sum + partial_[i]);
      if (sum == partial_.back()) {
        McuFrame f{now_ns(), partial_[1], std::vector<uint8_t>(partial_.begin() + 3, partial_.end() - 1)};
        frames_.push_back(f);
        done.push_back(std::move(f));
      } else {
        ++bad_;
        ++bad;
      }
      // A bad frame is dropped whole. Its bytes are not searched for another magic byte; decoding
      // goes on with the byte after it.
      partial_.clear();
    }
  }
  // Wakes wait_frames and wait_until as soon as the frames are recorded, before any answer is
  // made.
  cv_.notify_all();
  // Runs without mu_, because received takes it again and responders may call back into the
  // device.
  for (auto& f : done) received(f);
  {
    std::lock_guard<std::mutex> g(mu_);
    // Counted only after received has returned for the whole batch, so when wait_handled returns,
    // the answers to the counted frames have been handed over. A delayed one may still be on its
    // way.
    handled_ += done.size() + bad;
  }
  cv_.notify_all();
}

bool McuDevice::wait_handled(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return handled_ >= count; });
}

// Records LED and serial settings whatever the answer, then takes the first match: loopback,
// responder, fingerprint module, version or alarm-input count, echo. A frame that matches none
// gets no answer.
void McuDevice::received(const McuFrame& f) {
  note(frame_note("<-", f.type, f.payload));
  Responder custom;
  std::shared_ptr<McuFingerprint> finger;
  std::vector<uint8_t> reply;
  bool answers = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The payload is a run of LED and state pairs: {1, 1, 4, 0} sets LED 1 to 1 and LED 4 to 0. An
    // odd byte at the end is ignored.
    if (f.type == 11)
      for (size_t i = 0; i + 1 < f.payload.size(); i += 2) leds_[f.payload[i]] = f.payload[i + 1];
    if (f.type == 3 && !f.payload.empty())
      serial_settings_[f.payload[0]] = std::vector<uint8_t>(f.payload.begin() + 1, f.payload.end());
    // A channel looped back: its data goes out again as it came.
    const int port = f.type == 5 ? 1 : f.type == 2 ? 2 : f.type == 19 && !f.payload.empty() ? f.payload[0] : -1;
    // The whole payload goes back under the same type, so a type 19 answer keeps its leading port
    // byte.
    if (port >= 0 && loopback_.count(static_cast<uint8_t>(port))) {
      reply = f.payload;
      answers = true;
    } else if (auto it = responders_.find(f.type); it != responders_.end()) {
      // Copied so that it can run after the lock is released, even if on_frame replaces the entry
      // meanwhile.
      custom = it->second;
    } else if (f.type == 64 && fingerprint_) {
      finger = fingerprint_;
    } else if (f.type == 12) {
      reply.assign(version_.begin(), version_.end());
      answers = true;
    } else if (f.type == 17) {
      reply = {alarm_inputs_};
      answers = true;
    } else if ((f.type == 11 && echo_led_) || (f.type == 7 && echo_lock_)) {
      reply = f.payload;
      answers = true;
    }
  }
  if (custom) {
    custom(*this, f);
    return;
  }
  if (finger) {
    finger->received(f.payload);
    return;
  }
  if (answers) this->reply(f.type, std::move(reply));
}

void McuDevice::reply(uint8_t type, std::vector<uint8_t> payload) {
  answer(frame_bytes(type, payload), frame_note("->", type, payload));
}

bool McuDevice::answer_frame(uint8_t type, std::span<const uint8_t> payload, int64_t delay_ms) {
  return answer(frame_bytes(type, payload), frame_note("->", type, payload), delay_ms);
}

// Answers are counted here and reports in send_frame. An answer that did not go out intact leaves
// sent_ alone.
void McuDevice::answered(std::span<const uint8_t>, bool intact) {
  std::lock_guard<std::mutex> g(mu_);
  if (intact) ++sent_;
}

// A damaged answer: noise, a bad checksum, an over-long length or a type the link does not know.
void McuDevice::damage(std::vector<uint8_t>& frame) {
  std::lock_guard<std::mutex> g(mu_);
  // The cases below read the type, the payload and the checksum by position, which takes at least
  // the four bytes of an empty frame.
  if (frame.size() < 4) {
    Model::damage(frame);
    return;
  }
  switch (damage_) {
    case AnswerFault::Noise:
      // Noise is 16 bytes long whatever the answer was. The seed carries over, so one noisy answer
      // differs from the next while a new device repeats the same series.
      frame.resize(16);
      for (auto& b : frame) {
        noise_seed_ = noise_seed_ * 1103515245u + 12345u;
        b = static_cast<uint8_t>(noise_seed_ >> 16);
        if (b == kMagic) b = 0xA5;
      }
      break;
    case AnswerFault::None:
    case AnswerFault::BadChecksum:
      frame.back() = static_cast<uint8_t>(frame.back() + 1);
      break;
    case AnswerFault::OverLong:
      // Keeps the type but replaces the payload with 248 filler bytes. The checksum is computed
      // anew and matches, so only the length is out of the ordinary.
      frame = frame_bytes(frame[1], std::vector<uint8_t>(248, 0x11));
      break;
    case AnswerFault::UnknownType:
      // The payload is lifted out from between the three header bytes and the checksum and framed
      // again under the other type, with a checksum that matches.
      frame = frame_bytes(0x25, std::vector<uint8_t>(frame.begin() + 3, frame.end() - 1));
      break;
  }
}

// ---- Which boards have them --------------------------------------------------------------------

bool has_mcu(const std::string& model) {
  static const char* const kModels[] = {
      // Indoor monitors, gateway, access terminals, alarm panel
      "RMU215", "RMU265", "ZGW500A", "RMU216", "RMU660D", "RMU270W", "RMU275", "TBC610D", "RMU670D",
      "QLM750A", "TAC620A", "GSU740D",
      // Door stations and indoor monitors whose panels sit behind the MCU
      "GSU480B", "GSU730D", "GSU470B", "GSU540", "GSU900A", "RMU660E", "RMU330A", "RMU280",
      // Master station, terminals and adapter
      "CSU100A", "BXU810", "BXU820C", "LXU830A"};
  return std::find(std::begin(kModels), std::end(kModels), model) != std::end(kModels);
}

bool has_mcu2(const std::string& model) { return model == "QLM750A"; }

// A node that already has its device is left as it is, so a second call adds nothing. QLM750A is
// in both lists and gets both nodes.
void add_mcu_devices(Board& board) {
  const std::string& model = board.profile().model;
  if (has_mcu(model) && !board.device<McuDevice>("/dev/spi_mcu"))
    board.add_device("/dev/spi_mcu", std::make_shared<McuDevice>("spi_mcu"));
  if (has_mcu2(model) && !board.device<McuDevice>("/dev/spi_mcu2"))
    board.add_device("/dev/spi_mcu2", std::make_shared<McuDevice>("spi_mcu2"));
}

// ---- Board control commands ("mcu ..." and "mcu2 ...") ------------------------------------------

namespace {

const char* const kMcuUsage =
    "key CODE STATE | alarm BYTE... | card BYTE... | ic BYTE... | lock STATE | adc CH VALUE | "
    "uart BYTE... | can BYTE... | extend PORT BYTE... | reset short|long | ask-key | ask-settings | "
    "frame TYPE BYTE... | raw BYTE... | noise COUNT | version B0 B1 B2 B3 | alarm-inputs N | "
    "echo 7|11 on|off | loopback PORT on|off | serial | card-key | "
    "damage none|noise|checksum|overlong|type [COUNT] | frames [TYPE] | leds | clear";

// Takes the words from first to the end; with none left the result is empty and the frame goes out
// without a payload.
std::vector<uint8_t> bytes_from(const Control::Args& a, size_t first) {
  std::vector<uint8_t> out;
  for (size_t i = first; i < a.size(); ++i) out.push_back(static_cast<uint8_t>(parse_long(a[i], 0, 255)));
  return out;
}

bool on_off(const std::string& w) {
  if (w == "on") return true;
  if (w == "off") return false;
  throw std::runtime_error("on or off, not " + w);
}

std::string mcu_command(McuDevice& m, const Control::Args& a) {
  // n counts the command and subcommand words too, so "mcu key CODE STATE" needs 4. It has to run
  // before the arguments are read, hence the comma expressions below.
  auto need = [&](size_t n, bool exact = true) {
    if (exact ? a.size() != n : a.size() < n) throw std::runtime_error("usage: " + a[0] + " " + kMcuUsage);
  };
  auto b = [&](size_t i, long max = 255) { return parse_long(a.at(i), 0, max); };
  // Turns a failed send into an error for the operator; a successful one prints nothing.
  auto sent = [](bool ok) {
    if (!ok) throw std::runtime_error("nobody reads the MCU line");
    return std::string();
  };
  need(2, false);
  const std::string& what = a[1];
  if (what == "key") return need(4), sent(m.key(uint8_t(b(2)), uint8_t(b(3))));
  if (what == "alarm") return sent(m.alarm(bytes_from(a, 2)));
  if (what == "card") return sent(m.card(bytes_from(a, 2)));
  if (what == "ic") return sent(m.ic_card(bytes_from(a, 2)));
  if (what == "lock") return need(3), sent(m.lock_state(uint8_t(b(2))));
  // The value goes out high byte first: 300 becomes 01 2C after the channel byte.
  if (what == "adc") return need(4), sent(m.adc(uint8_t(b(2)), uint16_t(b(3, 65535))));
  if (what == "uart") return sent(m.uart(bytes_from(a, 2)));
  if (what == "can") return sent(m.can(bytes_from(a, 2)));
  if (what == "extend") return need(3, false), sent(m.extend_port(uint8_t(b(2)), bytes_from(a, 3)));
  if (what == "reset") {
    need(3);
    if (a[2] != "short" && a[2] != "long") throw std::runtime_error("reset short or reset long");
    return sent(m.reset_button(a[2] == "long"));
  }
  if (what == "ask-key") return sent(m.ask_card_key());
  if (what == "ask-settings") return sent(m.ask_card_settings());
  if (what == "frame") return need(3, false), sent(m.send_frame(uint8_t(b(2)), bytes_from(a, 3)));
  if (what == "raw") return sent(m.send_raw(bytes_from(a, 2)));
  // The seed stays at its default, so the same COUNT sends the same noise each time.
  if (what == "noise") return need(3), sent(m.send_noise(static_cast<size_t>(b(2, 65536))));
  if (what == "version") {
    // Exactly four bytes must follow, as v[0] to v[3] are read without a further check.
    need(6);
    auto v = bytes_from(a, 2);
    m.set_version({v[0], v[1], v[2], v[3]});
    return "";
  }
  if (what == "alarm-inputs") return need(3), m.set_alarm_inputs(uint8_t(b(2))), "";
  if (what == "echo") {
    need(4);
    long type = b(2);
    if (type != 7 && type != 11) throw std::runtime_error("echo 7 (lock) or echo 11 (LED)");
    m.set_echo(uint8_t(type), on_off(a[3]));
    return "";
  }
  if (what == "loopback") {
    need(4);
    m.set_loopback(uint8_t(b(2)), on_off(a[3]));
    return "";
  }
  if (what == "card-key") {
    // The key itself stays a secret: its type and length only.
    auto keys = m.frames(25);
    // Reports the latest type 25 frame still recorded; after a clear the answer is none until
    // another arrives. The first byte is the type, so a payload of 7 bytes counts as a key of 6.
    if (keys.empty() || keys.back().payload.empty()) return "none\n";
    const auto& k = keys.back().payload;
    return "key type " + std::to_string(k[0]) + ", " + std::to_string(k.size() - 1) + " bytes\n";
  }
  if (what == "serial") {
    std::string out;
    for (auto& [port, cfg] : m.serial_settings()) out += "port " + std::to_string(port) + ": " + hex(cfg) + "\n";
    return out;
  }
  if (what == "damage") {
    need(3, false);
    using F = McuDevice::AnswerFault;
    static const std::map<std::string, F> kinds = {{"none", F::None},
                                                   {"noise", F::Noise},
                                                   {"checksum", F::BadChecksum},
                                                   {"overlong", F::OverLong},
                                                   {"type", F::UnknownType}};
    auto it = kinds.find(a[2]);
    if (it == kinds.end()) throw std::runtime_error("damage none|noise|checksum|overlong|type [COUNT]");
    // Without a COUNT the damage lasts for all further answers, until "damage none".
    m.damage_answers(it->second, a.size() > 3 ? static_cast<int>(b(3, 1000000)) : -1);
    return "";
  }
  if (what == "frames") {
    need(2, false);
    // -1 stands for no filter, which is free to use because types run from 0 to 255.
    long only = a.size() > 2 ? b(2) : -1;
    std::string out;
    for (auto& f : m.frames()) {
      if (only >= 0 && f.type != only) continue;
      out += "type " + std::to_string(f.type) + ": " + payload_text(f.type, f.payload) + "\n";
    }
    return out;
  }
  if (what == "leds") {
    std::string out;
    for (auto& [led, state] : m.leds()) out += "led " + std::to_string(led) + ": " + std::to_string(state) + "\n";
    return out;
  }
  if (what == "clear") return m.clear(), "";
  throw std::runtime_error("usage: " + a[0] + " " + kMcuUsage);
}

// The queries' answers in JSON: the frames the MCU received, the LEDs it was asked to drive.
std::string mcu_json(McuDevice& m, const Control::Args& a) {
  tools::Json j;
  j.object();
  if (a.size() >= 2 && a.size() <= 3 && a[1] == "frames") {
    long only = a.size() > 2 ? parse_long(a[2], 0, 255) : -1;
    j.key("frames").array();
    for (auto& f : m.frames()) {
      if (only >= 0 && f.type != only) continue;
      j.object().field("type", static_cast<unsigned>(f.type)).field("payload", payload_text(f.type, f.payload)).end();
    }
  } else if (a.size() == 2 && a[1] == "serial") {
    j.key("serial").array();
    for (auto& [port, cfg] : m.serial_settings()) {
      j.object().field("port", static_cast<unsigned>(port)).key("settings").array();
      for (uint8_t v : cfg) j.value(static_cast<unsigned>(v));
      // Closes the settings array, then this port's object; the enclosing array stays open for the
      // next port.
      j.end().end();
    }
  } else if (a.size() == 2 && a[1] == "leds") {
    j.key("leds").array();
    for (auto& [led, state] : m.leds()) j.object().field("led", static_cast<unsigned>(led)).field("state", static_cast<unsigned>(state)).end();
  } else {
    throw std::runtime_error("usage: --json " + a[0] + " frames [TYPE] | serial | leds");
  }
  // The two ends close the list opened in the chosen branch and the outer object, so each branch
  // must leave exactly one array open.
  return j.end().end().str();
}

ControlExtension mcu_commands([](Control& c) {
  for (const char* name : {"mcu", "mcu2"}) {
    const std::string node = std::string("/dev/spi_") + name;
    const std::string usage = std::string(name) + " " + kMcuUsage +
                              (node.back() == '2' ? " (the alarm panel's second MCU)" : " (the front-panel MCU)");
    c.add(name, usage, [&c, node](const Control::Args& a) -> std::string {
      // The device is looked up on each call, so the commands can be registered whether or not the
      // board has the MCU, and its absence is reported only on use. node is captured by value
      // because the loop variable is gone by then.
      auto m = c.board().device<McuDevice>(node);
      if (!m) throw std::runtime_error("no MCU on " + node + " on this board");
      return mcu_command(*m, a);
    });
    c.add_json(name, [&c, node](const Control::Args& a) {
      auto m = c.board().device<McuDevice>(node);
      if (!m) throw std::runtime_error("no MCU on " + node + " on this board");
      return mcu_json(*m, a);
    });
  }
});

}  // namespace

}  // namespace quern::sim
