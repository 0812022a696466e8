/*
 * Two clocks for running code in virtual time. ManualClock moves only when told to, or by the
 * sleeps themselves under auto-advance; ScaledClock follows the host's monotonic clock times a
 * factor. In both, sleepers wait on a condition variable under the clock's mutex, and a change of
 * time or a ring notifies them to check again. A sleep with a Wakeup returns 0 when its time ran
 * out, otherwise the time left, or kForever for an endless one.
 */
#include "clock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace quern::sim {

ManualClock::ManualClock(int64_t start_ns) : now_(start_ns) {}

int64_t ManualClock::monotonic_ns() {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

int64_t ManualClock::realtime_ns() {
  // A fixed date: 2026-01-01 00:00:00 UTC plus the clock's time.
  std::lock_guard<std::mutex> g(mu_);
  // The product is about 1.77e18, which fits int64_t (about 9.22e18).
  return 1'767'225'600LL * 1'000'000'000 + now_;
}

void ManualClock::sleep_ns(int64_t ns) {
  std::unique_lock<std::mutex> lk(mu_);
  // The length is recorded as asked, even when negative; only the deadline is clamped.
  sleeps_.push_back(ns);
  int64_t deadline = now_ + std::max<int64_t>(ns, 0);
  if (auto_advance_) {
    now_ = std::max(now_, deadline);
    cv_.notify_all();
    return;
  }
  // Publishing the deadline and notifying lets wait_for_sleepers() see that this thread is asleep.
  deadlines_.push_back(deadline);
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= deadline; });
  // Sleepers may share a deadline; the entries are equal, so removing the first one found is
  // enough.
  deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
  cv_.notify_all();
}

int64_t ManualClock::sleep_ns(int64_t ns, platform::Wakeup& w) {
  std::unique_lock<std::mutex> lk(mu_);
  const bool forever = ns == kForever;
  ns = std::max<int64_t>(ns, 0);
  if (!forever) sleeps_.push_back(ns);
  const int64_t deadline = forever ? kForever : now_ + ns;
  // An endless sleep can only end by a ring. A timed one ignores rings unless early wake is on,
  // and this is read once, so set_early_wake() affects later sleeps only.
  const bool early = forever || early_wake_;
  // A ring that came before the sleep is used up here. The result is at least 1, because 0 means
  // the time ran out.
  if (early && w.rung) {
    w.rung = false;
    return std::max<int64_t>(ns, 1);
  }
  if (auto_advance_ && !forever) {
    now_ = std::max(now_, deadline);
    cv_.notify_all();
    w.rung = false;
    return 0;
  }
  deadlines_.push_back(deadline);
  cv_.notify_all();
  cv_.wait(lk, [&] { return (early && w.rung.load()) || now_ >= deadline; });
  deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
  cv_.notify_all();
  const bool rung = w.rung.exchange(false);
  // A sleep of 100 from time 0, rung at 30, returns 70. If the deadline has been reached as well,
  // it wins and the result is 0.
  if (!rung || now_ >= deadline) return 0;
  return forever ? kForever : deadline - now_;
}

void ManualClock::set_early_wake(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  early_wake_ = on;
}

void ManualClock::ring(platform::Wakeup& w) {
  std::lock_guard<std::mutex> g(mu_);
  // Set under the mutex, so a sleeper between its check and its wait cannot miss it. Without a
  // sleeper the ring stays pending.
  w.rung = true;
  cv_.notify_all();
}

int64_t ManualClock::latest_deadline_locked() const {
  int64_t latest = now_;
  for (int64_t d : deadlines_)
    if (d != kForever) latest = std::max(latest, d);
  return latest;
}

void ManualClock::advance(int64_t ns) {
  std::lock_guard<std::mutex> g(mu_);
  now_ += ns;
  cv_.notify_all();
}

void ManualClock::advance_to_next() {
  std::lock_guard<std::mutex> g(mu_);
  int64_t next = kForever;
  for (int64_t d : deadlines_) next = std::min(next, d);
  if (next == kForever) return;
  // A woken thread may not have removed its deadline yet, so next can lie in the past; max keeps
  // time from going back.
  now_ = std::max(now_, next);
  cv_.notify_all();
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  auto_advance_ = on;
  // Threads already asleep do not look at auto_advance_, so time jumps to release them: with
  // deadlines 50 and 200 it becomes 200. Endless sleeps stay asleep.
  if (on) now_ = latest_deadline_locked();
  cv_.notify_all();
}

std::vector<int64_t> ManualClock::sleeps() const {
  std::lock_guard<std::mutex> g(mu_);
  return sleeps_;
}

std::vector<int64_t> ManualClock::sleeps_ms() const {
  std::vector<int64_t> ms = sleeps();
  for (auto& v : ms) v /= 1'000'000;
  return ms;
}

void ManualClock::clear_sleeps() {
  std::lock_guard<std::mutex> g(mu_);
  sleeps_.clear();
}

bool ManualClock::wait_for_sleepers(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return deadlines_.size() >= count; });
}

bool ManualClock::wait_for_sleepers_ahead(const std::function<size_t()>& count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t ahead = 0;
    // Skips sleepers whose time has come but who have not yet run. count() is called with mu_
    // held, so it must not call into this clock.
    for (int64_t d : deadlines_) ahead += d > now_;
    return ahead >= count();
  });
}

void ManualClock::notify() {
  { std::lock_guard<std::mutex> g(mu_); }
  cv_.notify_all();
}

namespace {
int64_t read_clock(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

// Each base uses the one before it, so the members must be declared in this order. A negative
// start_ns starts at the host's monotonic time.
ScaledClock::ScaledClock(double factor, int64_t start_ns)
    : factor_(factor > 0 ? factor : 1),
      real_base_(read_clock(CLOCK_MONOTONIC)),
      virtual_base_(start_ns >= 0 ? start_ns : real_base_),
      wall_offset_(read_clock(CLOCK_REALTIME) - virtual_base_) {}

int64_t ScaledClock::real_now() const { return read_clock(CLOCK_MONOTONIC); }

int64_t ScaledClock::now_locked() const {
  return virtual_base_ + static_cast<int64_t>((real_now() - real_base_) * factor_);
}

int64_t ScaledClock::monotonic_ns() {
  std::lock_guard<std::mutex> g(mu_);
  return now_locked();
}

int64_t ScaledClock::realtime_ns() { return monotonic_ns() + wall_offset_; }

void ScaledClock::sleep_ns(int64_t ns) {
  if (ns <= 0) return;
  std::unique_lock<std::mutex> lk(mu_);
  const int64_t deadline = now_locked() + ns;
  for (int64_t left; (left = deadline - now_locked()) > 0;)
    changed_.wait_for(lk, std::chrono::nanoseconds(static_cast<int64_t>(left / factor_) + 1));
}

int64_t ScaledClock::sleep_ns(int64_t ns, platform::Wakeup& w) {
  std::unique_lock<std::mutex> lk(mu_);
  if (ns == kForever) {
    changed_.wait(lk, [&] { return w.rung.load(); });
    w.rung = false;
    return kForever;
  }
  const int64_t deadline = now_locked() + std::max<int64_t>(ns, 0);
  for (int64_t left; !w.rung && (left = deadline - now_locked()) > 0;)
    changed_.wait_for(lk, std::chrono::nanoseconds(static_cast<int64_t>(left / factor_) + 1));
  if (!w.rung) return 0;
  w.rung = false;
  // Here a ring wins even when the deadline has just passed, hence the minimum of 1.
  return std::max<int64_t>(deadline - now_locked(), 1);
}

void ScaledClock::ring(platform::Wakeup& w) {
  std::lock_guard<std::mutex> g(mu_);
  w.rung = true;
  changed_.notify_all();
}

void ScaledClock::set_factor(double factor) {
  if (factor <= 0) return;
  std::lock_guard<std::mutex> g(mu_);
  int64_t r = real_now();
  // Time so far is banked at the old factor, so the clock does not jump: 3 s at factor 2 give 6 s,
  // and one more at factor 10 gives 16 s.
  virtual_base_ += static_cast<int64_t>((r - real_base_) * factor_);
  real_base_ = r;
  factor_ = factor;
  changed_.notify_all();
}

void ScaledClock::advance(int64_t ns) {
  if (ns <= 0) return;
  std::lock_guard<std::mutex> g(mu_);
  virtual_base_ += ns;
  changed_.notify_all();
}

double ScaledClock::factor() const {
  std::lock_guard<std::mutex> g(mu_);
  return factor_;
}

}  // namespace quern::sim
