// Infrared presence detection (GSU730D, GSU740D): a thread keeps "/dev/pwm_gpio" open, drives
// the emitter on PWM channel 1 and puts each reading of the receiver (GPIO line 59) as one byte
// into a 32-byte FIFO, which the alarm reader takes from. Made once for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>

#include <quern/fifo.h>

namespace quern::faceboard {

class InfraredReader {
 public:
  enum class Emitter {
    Continuous,  // period 100, duty 25 set once; a reading every 100 ms (GSU730D)
    Pulsed,      // on (631, 100) for 5 ms around each reading, off, 250 ms (GSU740D)
  };
  static constexpr int kReceiverLine = 59;
  static constexpr uint32_t kFifoSize = 32;

  // The FIFO, allocated once; false when it cannot be had.
  bool alloc();
  // The thread, started once; false when it cannot be started (a later call tries again).
  bool start(Emitter emitter);
  // One reading, if one is queued.
  bool take(uint8_t* reading);
  // Frees the FIFO and clears the started mark, once the thread has ended (state reset).
  void forget();

 private:
  void run(Emitter emitter, const std::atomic<bool>& stop);
  std::atomic<fifo*> fifo_{nullptr};
  std::atomic<bool> started_{false};
};

}  // namespace quern::faceboard
