// The pause of a loop that reads a device which keeps failing: none while reads succeed; after a
// failed read a short pause, doubled after each further failure up to a ceiling, so that a board
// gone away costs one log line and one read per pause instead of a core and the disk.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/platform.h"

namespace quern {

class FailureBackoff {
 public:
  constexpr FailureBackoff(uint32_t first_ms, uint32_t max_ms) : first_(first_ms), max_(max_ms) {}

  // After a failed read: sleeps the current pause on the seam's clock.
  void failed() {
    const uint32_t pause = next_ ? next_ : first_;
    platform::sleep_ms(pause);
    next_ = std::min(max_, pause > max_ / 2 ? max_ : pause * 2);
  }
  // After a good read: the next failure pauses the shortest time again.
  void succeeded() { next_ = 0; }

 private:
  uint32_t first_, max_;
  uint32_t next_ = 0;
};

}  // namespace quern
