// The base of every virtual device model, whatever serves its node (a socket of the device host,
// a pty): its name, its faults and its lines of the board's transcript.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vdev_protocol.h"

namespace quern::sim {

using vdev::Op;

class Host;

// A fault the model applies to its next matching requests (on a pty: its answers, or what the
// library wrote).
struct Fault {
  enum class Kind {
    Fail,    // the request fails with `error`
    Short,   // at most `length` bytes go through
    Silent,  // no answer: held until the model is healed
    Slow,    // the answer comes `delay_ms` later on the board's clock
    Damage,  // the answer's bytes are corrupted
    Ignore,  // written bytes are taken and dropped
  };
  Kind kind = Kind::Fail;
  Op op = Op::Read;
  int error = 5;        // Fail: errno (EIO by default)
  uint32_t length = 0;  // Short
  int64_t delay_ms = 0; // Slow
  int times = 1;        // how many requests it hits; -1 for all until healed
  std::optional<uint64_t> request;  // ioctl: only this request number

  static Fault fail(Op op, int error, int times = 1) { return {Kind::Fail, op, error, 0, 0, times, std::nullopt}; }
  static Fault fail_ioctl(uint64_t request, int error, int times = 1) {
    return {Kind::Fail, Op::IoctlPtr, error, 0, 0, times, request};
  }
  static Fault short_io(Op op, uint32_t length, int times = 1) {
    return {Kind::Short, op, 0, length, 0, times, std::nullopt};
  }
  static Fault silent(Op op = Op::Read, int times = -1) { return {Kind::Silent, op, 0, 0, 0, times, std::nullopt}; }
  static Fault slow(int64_t ms, Op op = Op::Read, int times = -1) {
    return {Kind::Slow, op, 0, 0, ms, times, std::nullopt};
  }
  static Fault damage(Op op = Op::Read, int times = -1) { return {Kind::Damage, op, 0, 0, 0, times, std::nullopt}; }
  static Fault ignore(Op op = Op::Write, int times = -1) { return {Kind::Ignore, op, 0, 0, 0, times, std::nullopt}; }

  // "fail", "short", ...; and back (false for an unknown word).
  static const char* name(Kind kind);
  static bool parse(std::string_view word, Kind& kind);
  // "slow read 120 ms (3 more)", as the control's fault list shows it.
  std::string text() const;
};

// "read", "write", "ioctl", ...; and back (false for an unknown word).
const char* op_name(Op op);
bool parse_op(std::string_view word, Op& op);

class Model : public std::enable_shared_from_this<Model> {
 public:
  explicit Model(std::string name);
  virtual ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const std::string& name() const { return name_; }
  // "socket" or "pty".
  virtual const char* transport() const = 0;

  // Makes the node `path` under the host's root and serves it; removes it again (the device
  // looks missing).
  virtual void attach(Host& host, const std::string& path) = 0;
  virtual void detach(Host& host, const std::string& path) = 0;

  // Faults. inject throws std::invalid_argument, with the reason, for a fault this kind of node
  // cannot carry; a fault of 0 times is no fault.
  void inject(const Fault& f);
  void refuse_open(int error);  // every open fails with it; 0 accepts opens again
  void clear_faults();          // also answers the requests held by a silent or slow fault
  void clear_faults(Fault::Kind kind, Op op);
  std::vector<Fault> faults() const;
  // Requests (on a pty: answers) a silent or slow fault holds now.
  size_t held() const { return held_; }

  // Receives a line for every exchange of the model (the board's transcript).
  void set_transcript(std::function<void(const std::string&)> sink);
  // Bytes as the transcript shows them: hex, with any secret masked.
  virtual std::string bytes_text(std::span<const uint8_t> bytes) const;

 protected:
  // Why this node cannot carry the fault; empty when it can.
  virtual std::string refuses(const Fault& f) const = 0;
  // Called after clear_faults(), for the answers a model holds itself.
  virtual void healed() {}
  // Corrupts an answer (or written bytes) for a damage fault: by default every bit flips.
  virtual void damage(std::vector<uint8_t>& bytes);

  // The first fault of the kind that matches, counted as used.
  std::optional<Fault> take_fault(Fault::Kind kind, Op op, uint64_t request = 0);
  // Waits in real time slices until `until_ns` on the board's clock (never, when negative), the
  // faults are cleared or `give_up()` holds. True when the wait ended by the clock or a clearing.
  bool hold(int64_t until_ns, const std::function<bool()>& give_up);

  // One line of the transcript headed by the board's time and the model's name.
  void note(const std::string& what) const;
  // One whole line.
  void transcript_line(const std::string& line) const;
  bool has_transcript() const;
  std::atomic<size_t> held_{0};

 private:
  std::string name_;
  mutable std::mutex fault_mu_;
  std::condition_variable healed_;
  std::vector<Fault> faults_;
  uint64_t heals_ = 0;
  mutable std::mutex note_mu_;
  std::function<void(const std::string&)> transcript_;
};

}  // namespace quern::sim
