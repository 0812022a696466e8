/*
 * Samples the infrared receiver on a process thread and passes the readings on through a FIFO.
 * alloc() has to succeed before start(), because the thread puts into whatever fifo_ holds; take()
 * copes with a missing FIFO by reporting no reading. run() ends when its stop flag is set, or at
 * once without the PWM device.
 */
#include "faceboard/infrared.h"

#include <quern/gpio.h>

#include "faceboard/panel.h"
#include "module/log.h"
#include "platform/platform.h"

namespace quern::faceboard {

bool InfraredReader::alloc() {
  if (fifo_.load()) return true;
  fifo* f = fifo_alloc(kFifoSize);
  if (!f) return false;
  fifo_.store(f);
  return true;
}

bool InfraredReader::start(Emitter emitter) {
  if (started_.load()) return true;
  if (!start_process_thread([this, emitter](const std::atomic<bool>& stop) { run(emitter, stop); })) return false;
  started_ = true;
  return true;
}

bool InfraredReader::take(uint8_t* reading) {
  fifo* f = fifo_.load();
  return f && fifo_get(f, reading, 1) == 1;
}

void InfraredReader::forget() {
  // The exchange leaves null behind, so a second call cannot free the same FIFO again.
  fifo_free(fifo_.exchange(nullptr));
  started_ = false;
}

void InfraredReader::run(Emitter emitter, const std::atomic<bool>& stop) {
  int fd = pwm_open();
  if (fd < 0) {
    QERROR(stdout, "Open /dev/pwm error\n");
    return;
  }
  // A failed read of the receiver is no reading.
  auto read_receiver = [&] {
    int32_t level = gpio_read_bit(kReceiverLine);
    if (level < 0) return;
    uint8_t b = static_cast<uint8_t>(level);
    fifo_put(fifo_.load(), &b, 1);  // a full FIFO drops it
  };
  if (emitter == Emitter::Continuous) {
    pwm_request(fd, kPwmInfrared, 100, 25);
    while (!stop) {
      read_receiver();
      platform::sleep_ms(100);
    }
  } else {
    while (!stop) {
      // The last argument is a raw duty, not a percent: 100 of 631 is about 16 percent.
      pwm_request(fd, kPwmInfrared, kPwmPeriodInfrared, 100);
      platform::sleep_ms(5);
      read_receiver();
      pwm_request(fd, kPwmInfrared, kPwmPeriodInfrared, 0);
      platform::sleep_ms(250);
    }
  }
  platform::close(fd);
}

}  // namespace quern::faceboard
