// Clocks for the virtual board and the tests: a manual clock that only moves when told (or by
// itself to each sleeper's deadline), and a clock that runs faster than real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace quern::sim {

class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(int64_t start_ns = 1'000'000'000'000);

  int64_t monotonic_ns() override;
  int64_t realtime_ns() override;
  // Blocks until the clock reaches now + ns; with auto-advance the clock jumps there at once.
  void sleep_ns(int64_t ns) override;
  // The same with a wakeup. A ring ends it at the deadline all the same, as a plain sleep
  // ends, so that the waits a test asserts stay those of the loops' periods; with early wake
  // on, a ring ends it at once (the clock stays where it is). A sleep without a limit ends at
  // a ring only: it is a sleeper whose deadline is always ahead, no move of the clock ends it,
  // and it is not in sleeps().
  int64_t sleep_ns(int64_t ns, platform::Wakeup& w) override;
  void ring(platform::Wakeup& w) override;
  void set_early_wake(bool on);

  void advance(int64_t ns);
  void advance_ms(int64_t ms) { advance(ms * 1'000'000); }
  // Moves to the earliest deadline of a sleeping thread (nothing when none sleeps).
  void advance_to_next();
  void set_auto_advance(bool on);

  // Every sleep with a limit asked for, in order, in nanoseconds.
  std::vector<int64_t> sleeps() const;
  std::vector<int64_t> sleeps_ms() const;
  void clear_sleeps();
  // Waits (in real time, at most `timeout`) until `count` threads sleep on this clock.
  bool wait_for_sleepers(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits (in real time, at most `timeout`) until `count()` threads sleep with their deadline
  // still ahead of the clock: after a move, every thread that had to wake has run and, if it
  // sleeps again, is counted. `count` is evaluated again whenever a sleeper comes or goes, and
  // on notify() (a thread it counts has ended).
  bool wait_for_sleepers_ahead(const std::function<size_t()>& count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void notify();

 private:
  int64_t latest_deadline_locked() const;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t now_;
  bool auto_advance_ = false;
  bool early_wake_ = false;
  std::vector<int64_t> sleeps_;
  std::vector<int64_t> deadlines_;
};

// Runs `factor` times faster than real time; a sleep lasts ns / factor of real time.
class ScaledClock final : public platform::Clock {
 public:
  // Starts at `start_ns` (by default the system's monotonic time).
  explicit ScaledClock(double factor, int64_t start_ns = -1);
  int64_t monotonic_ns() override;
  int64_t realtime_ns() override;
  void sleep_ns(int64_t ns) override;
  int64_t sleep_ns(int64_t ns, platform::Wakeup& w) override;
  void ring(platform::Wakeup& w) override;
  void set_factor(double factor);
  double factor() const;
  // Jumps ahead: deadlines that fall inside the jump are due at once.
  void advance(int64_t ns);

 private:
  int64_t real_now() const;
  int64_t now_locked() const;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a jump or a new speed: sleepers work out their wait again
  double factor_;
  int64_t real_base_;
  int64_t virtual_base_;
  int64_t wall_offset_;
};

}  // namespace quern::sim
