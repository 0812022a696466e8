// Internals of the terminals' face board: BXU810's LED records, and the reset hook for the tests.
#pragma once

#include <cstdint>
#include <mutex>

namespace quern::faceboard {

// A LED that BXU810 blinks itself. State 2 marks a steady state already sent; the thread sets it
// only when no write came since it read the record, so a write is never lost.
class LedBlink {
 public:
  explicit LedBlink(uint8_t led) : led_(led) {}
  struct Snapshot {
    uint32_t state;
    int16_t on, off;
    uint64_t seq;
  };
  void write(uint32_t state, int16_t on, int16_t off) {
    std::lock_guard<std::mutex> g(mu_);
    state_ = state;
    on_ = on;
    off_ = off;
    ++seq_;
  }
  Snapshot read() const {
    std::lock_guard<std::mutex> g(mu_);
    return {state_, on_, off_, seq_};
  }
  void mark_sent(uint64_t seq) {
    std::lock_guard<std::mutex> g(mu_);
    if (seq_ == seq) state_ = 2;
  }
  void reset() { write(1, 0, 0); }
  uint8_t led() const { return led_; }

 private:
  const uint8_t led_;
  mutable std::mutex mu_;
  uint32_t state_ = 1;
  int16_t on_ = 0, off_ = 0;
  uint64_t seq_ = 0;
};

// What LXU830A's reset button does once held long enough, after its LED message: erase the
// network settings and reboot. Tests replace it; null restores the board's own.
using ResetAction = void (*)();
void set_bxu_reset_action(ResetAction action);

}  // namespace quern::faceboard
