/*
 * Models a watchdog whose deadline is judged only when check runs, either called directly or from
 * the ioctls and the running and bites queries. A missed deadline stops the watchdog and counts a
 * bite under the mutex; the transcript line and the handler follow after it is released, so the
 * handler may call back into this object.
 */
#include "devices/watchdog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace quern::sim {

WatchdogDevice::WatchdogDevice() : Device("wdt") {}

// The caller holds mu_. `fire` and `when` change only on a bite, and clearing running_ makes one
// missed deadline count once.
void WatchdogDevice::check_locked(std::function<void(int64_t)>& fire, int64_t& when) {
  if (!running_) return;
  int64_t deadline = last_feed_ns_ + int64_t(timeout_ms_) * 1'000'000;
  // The deadline itself is still in time: fed at 0 ns with 60000 ms, the bite needs a clock above
  // 60,000,000,000 ns.
  if (platform::clock().monotonic_ns() <= deadline) return;
  running_ = false;
  ++bites_;
  fire = bite_;
  // Reports the deadline, not the later moment at which the miss was noticed.
  when = deadline;
}

void WatchdogDevice::check() {
  std::function<void(int64_t)> fire;
  int64_t when = -1;
  int timeout = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    check_locked(fire, when);
    timeout = timeout_ms_;
  }
  if (when < 0) return;
  char line[96];
  std::snprintf(line, sizeof line, "%10.3f %-12s bite  # not fed for %d ms", when / 1e9, name().c_str(), timeout);
  transcript_line(line);
  if (fire) fire(when);
}

bool WatchdogDevice::running() {
  check();
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

int WatchdogDevice::timeout() const {
  std::lock_guard<std::mutex> g(mu_);
  return timeout_ms_;
}

int WatchdogDevice::feeds() const {
  std::lock_guard<std::mutex> g(mu_);
  return feeds_;
}

int WatchdogDevice::bites() {
  check();
  std::lock_guard<std::mutex> g(mu_);
  return bites_;
}

void WatchdogDevice::on_bite(std::function<void(int64_t)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  bite_ = std::move(fn);
}

Result WatchdogDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  if (request != 5) return Result::fail(ENOTTY);
  int32_t t;
  if (arg.size() != sizeof t) return Result::fail(EINVAL);
  std::memcpy(&t, arg.data(), sizeof t);
  if (t <= 0) return Result::fail(EINVAL);
  // A deadline already missed under the old timeout must bite before a longer one could hide it.
  check();
  std::lock_guard<std::mutex> g(mu_);
  timeout_ms_ = t;
  return Result::ok();
}

Result WatchdogDevice::on_ioctl_value(Session&, uint64_t request, uint64_t) {
  if (request != 4 && request != 7) return Result::fail(ENOTTY);
  // A late feed bites first; it still counts as a feed, but only request 7 sets running_ again.
  check();
  std::lock_guard<std::mutex> g(mu_);
  if (request == 7) running_ = true;
  if (request == 4) ++feeds_;
  // Starting also sets the feed time, so a full timeout runs from the start.
  last_feed_ns_ = platform::clock().monotonic_ns();
  return Result::ok();
}

std::string WatchdogDevice::explain(const Record& r) const {
  if (r.op == Op::IoctlVal) return r.request == 4 ? "feed" : r.request == 7 ? "start" : "";
  int32_t t = 0;
  if (r.op != Op::IoctlPtr || r.request != 5 || r.in.size() != sizeof t) return {};
  std::memcpy(&t, r.in.data(), sizeof t);
  return "timeout " + std::to_string(t) + " ms";
}

}  // namespace quern::sim
