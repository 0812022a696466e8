// The clock of the seam: the machine's own, or one that tests install.
#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/platform.h"

namespace quern::platform {

class SystemClock final : public Clock {
 public:
  int64_t monotonic_ns() override { return read(CLOCK_MONOTONIC); }
  int64_t realtime_ns() override { return read(CLOCK_REALTIME); }
  void sleep_ns(int64_t ns) override {
    if (ns <= 0) return;
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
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
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : system_clock();
}

void set_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

void sleep_ms(uint32_t ms) { clock().sleep_ns(int64_t(ms) * 1'000'000); }
void sleep_us(uint64_t us) { clock().sleep_ns(static_cast<int64_t>(us) * 1'000); }
int64_t monotonic_ms() { return clock().monotonic_ns() / 1'000'000; }
int64_t realtime_s() { return clock().realtime_ns() / 1'000'000'000; }

}  // namespace quern::platform
