// The clock of the seam: the machine's own, or one that tests install.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/platform.h"

namespace quern::platform {

void Wakeup::ring() { clock_.ring(*this); }
int64_t Wakeup::sleep_ns(int64_t ns) { return clock_.sleep_ns(ns, *this); }

namespace {
// The exchange reads and clears the flag in one step, so one ring ends one sleep.
bool take_ring(Wakeup& w) { return w.rung.exchange(false); }
}  // namespace

int64_t Clock::sleep_ns(int64_t ns, Wakeup& w) {
  constexpr int64_t kSlice = 10'000'000;
  // A sleep of 25 ms runs as 10, 10 and 5 ms, with left going 25, 15, 5, -5. kForever is never
  // counted down. The ring is looked at before the time, so even a sleep of 0 takes a pending
  // ring.
  for (int64_t left = std::max<int64_t>(ns, 0);; left = left == kForever ? left : left - kSlice) {
    // At least 1, because 0 tells the caller that the time ran out.
    if (take_ring(w)) return std::max<int64_t>(left, 1);
    if (left <= 0) return 0;
    sleep_ns(std::min(left, kSlice));
  }
}

void Clock::ring(Wakeup& w) {
  std::lock_guard<std::mutex> g(w.mu);
  w.rung = true;
}

class SystemClock final : public Clock {
 public:
  int64_t monotonic_ns() override { return read(CLOCK_MONOTONIC); }
  int64_t realtime_ns() override { return read(CLOCK_REALTIME); }
  void sleep_ns(int64_t ns) override {
    if (ns <= 0) return;
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // nanosleep writes the unslept rest back into ts, so a signal does not lengthen the sleep.
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
  }
  // On the wakeup's own condition variable, against the monotonic clock.
  int64_t sleep_ns(int64_t ns, Wakeup& w) override {
    using std::chrono::steady_clock;
    std::unique_lock<std::mutex> lk(w.mu);
    // Handled apart because adding INT64_MAX nanoseconds to the present time would overflow.
    if (ns == kForever) {
      w.cv.wait(lk, [&] { return w.rung.load(); });
      w.rung = false;
      return kForever;
    }
    const auto due = steady_clock::now() + std::chrono::nanoseconds(std::max<int64_t>(ns, 0));
    if (!w.cv.wait_until(lk, due, [&] { return w.rung.load(); })) return 0;
    w.rung = false;
    return std::max<int64_t>(std::chrono::nanoseconds(due - steady_clock::now()).count(), 1);
  }
  void ring(Wakeup& w) override {
    {
      // Setting the flag under the mutex keeps a ring from falling between the sleeper's check and
      // its wait, where the notify would be lost.
      std::lock_guard<std::mutex> g(w.mu);
      w.rung = true;
    }
    w.cv.notify_one();
  }

 private:
  static int64_t read(clockid_t id) {
    timespec ts;
    ::clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
};

Clock& system_clock() {
  static SystemClock c;
  return c;
}

namespace {
std::atomic<Clock*> g_clock{nullptr};
}

Clock& clock() {
  // The acquire pairs with the release in set_clock, so a thread that sees the pointer also sees
  // the clock built before it was installed.
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : system_clock();
}

void set_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

void sleep_ms(uint32_t ms) { clock().sleep_ns(int64_t(ms) * 1'000'000); }
void sleep_us(uint64_t us) { clock().sleep_ns(static_cast<int64_t>(us) * 1'000); }
int64_t monotonic_ms() { return clock().monotonic_ns() / 1'000'000; }
int64_t realtime_s() { return clock().realtime_ns() / 1'000'000'000; }

}  // namespace quern::platform
