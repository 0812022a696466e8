// Waits of the loops that take from FIFOs a receive thread fills: a put of data into a watched
// FIFO rings the watch, so the loop looks at once instead of at the end of its sleep.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include <quern/fifo.h>

#include "platform/platform.h"

namespace quern {

class FifoWatch {
 public:
  // Watches up to four FIFOs (null ones are left out) from now on.
  explicit FifoWatch(std::initializer_list<fifo*> fifos);
  ~FifoWatch();
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

  // Forgets the rings of data put so far: the loop is about to look at its FIFOs itself.
  void arm() { wake_.arm(); }

  // Sleeps `ms` on the seam's clock, the loop's polling period. Whenever a watched FIFO
  // receives data meanwhile, `look` runs; the sleep ends when it returns true. True when a look
  // found what it wanted, false when the time ran out (the loop then looks as it always does).
  template <class Look>
  bool sleep_ms(uint32_t ms, Look&& look) {
    return sleep_ns(int64_t{ms} * 1'000'000, look);
  }
  // The same without a time limit: until a look returns true.
  template <class Look>
  void sleep_until(Look&& look) {
    sleep_ns(platform::Clock::kForever, look);
  }

 private:
  template <class Look>
  bool sleep_ns(int64_t ns, Look& look) {
    for (int64_t left = ns; left > 0;) {
      left = wake_.sleep_ns(left);
      if (left > 0 && look()) return true;
    }
    return false;
  }
  friend void notify_fifo_put(const fifo* f);
  friend void ring_fifo_watches();

  platform::Wakeup wake_;
  std::array<const fifo*, 4> fifos_{};
};

// Rings the watches of f; every put that stored data calls it.
void notify_fifo_put(const fifo* f);
// Rings every watch (tests ending the waits of blocked readers).
void ring_fifo_watches();

}  // namespace quern
