// Watchdog "/dev/misc/wdt": ioctl 5 sets the timeout (milliseconds), 7 starts, 4 feeds. A started
// watchdog that is not fed within its timeout bites: the board resets and the watchdog stops.
#pragma once

#include <functional>

#include "host.h"

namespace quern::sim {

class WatchdogDevice final : public Device {
 public:
  WatchdogDevice();
  bool running();
  int timeout() const;
  int feeds() const;
  // Bites so far; a bite is noticed when the board's clock has passed the deadline.
  int bites();
  // Checks the deadline now; the board calls it as its clock runs.
  void check();
  void on_bite(std::function<void(int64_t when_ns)> fn);

 protected:
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;
  Result on_ioctl_value(Session&, uint64_t request, uint64_t value) override;
  std::string explain(const Record& r) const override;

 private:
  void check_locked(std::function<void(int64_t)>& fire, int64_t& when);
  mutable std::mutex mu_;
  int timeout_ms_ = 60000;
  bool running_ = false;
  int64_t last_feed_ns_ = 0;
  int feeds_ = 0;
  int bites_ = 0;
  std::function<void(int64_t)> bite_;
};

}  // namespace quern::sim
