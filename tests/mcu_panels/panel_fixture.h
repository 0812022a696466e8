// A face board behind the front-panel MCU on a virtual board of its family: the MCU on a pty,
// the GPIO object, PWM, the video shared memory and the analog inputs as the family description
// serves them, the identity with the board's hardware version, and the manual clock stepped while
// the application's blocking calls run on workers.
#pragma once

#include <quern/faceboard.h>
#include <quern/gpio.h>

#include "../gsu310/door_fixture.h"
#include "../spi/mcu_fixture.h"
#include "devices/adc.h"
#include "families/family.h"

namespace quern::test {

class McuPanelTest : public McuTest {
 protected:
  McuPanelTest(std::string model, int hw_version = -1) : McuTest(std::move(model), hw_version) {}

  void SetUp() override {
    McuTest::SetUp();
    if (HasFatalFailure()) return;
    panel_ = sim::panel_of(*board_);
    ASSERT_NE(panel_, nullptr) << model_;
    set_identity(model_, panel_->version);
    pwm_ = board_->device<sim::PwmDevice>("/dev/pwm_gpio");
    video_ = board_->device<sim::VideoShmDevice>(sim::VideoShmDevice::kPath);
    adc_ = board_->device<sim::AdcDevice>(sim::AdcDevice::kPath);
    ASSERT_EQ(createGPIO(&gpio_), 0);
    pg_gpio = gpio_;
    board_->gpio().clear_records();
  }

  // The blocking calls the workers are in return once the reset began.
  void unblock() override {
    McuTest::unblock();
    workers_.join();
  }

  // createFaceBoard with the MCU answering the link's start.
  FaceBoard* create_board(int32_t want = 0) {
    FaceBoard* fb = nullptr;
    int desc = 0;
    capture([&] { step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), want); }); });
    clock_.clear_sleeps();
    return fb;
  }

  // Waits until `count()` threads sleep with their deadline ahead (so what they sent before
  // is counted) and the line is quiet; a frame that reached a FIFO meanwhile wakes its reader,
  // so both are waited for again until they hold together.
  bool settle(const std::function<size_t()>& count) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (!clock_.wait_for_sleepers_ahead(count)) {
        ADD_FAILURE() << count() << " sleepers expected, fewer came";
        return false;
      }
      if (quiet() && clock_.wait_for_sleepers_ahead(count)) return true;
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the MCU line never went quiet";
        return false;
      }
      std::this_thread::yield();
    }
  }
  size_t sleepers() { return workers_.running() + extra_sleepers_; }

  // Steps the clock `step_ms` at a time, once everything sleeps, until `done` holds.
  bool pump(const std::function<bool()>& done, int64_t step_ms = 50, int max_steps = 4000) {
    for (int i = 0; i < max_steps; ++i) {
      if (!settle([&] { return sleepers(); })) return false;
      if (done()) return true;
      clock_.advance_ms(step_ms);
    }
    return done();
  }
  bool pump_until_ready(const std::shared_future<int32_t>& f, int64_t step_ms = 50, int max_steps = 4000) {
    return pump([&] { return ready(f); }, step_ms, max_steps);
  }
  // Lets `n` steps of the clock pass.
  bool steps(int n, int64_t step_ms = 50) {
    for (int i = 0; i < n; ++i) {
      if (!settle([&] { return sleepers(); })) return false;
      clock_.advance_ms(step_ms);
    }
    return settle([&] { return sleepers(); });
  }
  // Runs one blocking call to its end, the clock moved to each sleeper's deadline.
  template <class F>
  int32_t drive(F fn, int max_steps = 20000) {
    auto f = workers_.launch(fn);
    for (int i = 0; i < max_steps && !ready(f); ++i) {
      if (!settle([&] { return sleepers(); })) break;
      if (ready(f)) break;
      clock_.advance_to_next();
    }
    EXPECT_TRUE(ready(f)) << "the call did not end";
    return ready(f) ? f.get() : -999;
  }

  // A frame from the MCU, dispatched into its FIFO before this returns.
  void from_mcu(uint8_t type, std::vector<uint8_t> payload) { report(type, payload); }

  const sim::PanelBoard* panel_ = nullptr;
  Workers workers_{clock_};
  size_t extra_sleepers_ = 0;  // process threads of the family that sleep on the clock
  std::shared_ptr<sim::PwmDevice> pwm_;
  std::shared_ptr<sim::VideoShmDevice> video_;
  std::shared_ptr<sim::AdcDevice> adc_;
  GPIO* gpio_ = nullptr;
};

// The link's dump of a frame it sent.
inline std::string tx_dump(uint8_t type, std::initializer_list<uint8_t> payload) {
  std::vector<uint8_t> f = sim::McuDevice::frame_bytes(type, std::vector<uint8_t>(payload));
  std::string s = info("spi tx msg: ");
  char b[8];
  for (uint8_t v : f) {
    std::snprintf(b, sizeof b, "0x%02x ", v);
    s += b;
  }
  return s + "\n";
}

inline std::vector<uint8_t> pwm_bytes(uint32_t channel, uint32_t period, uint32_t duty) {
  std::vector<uint8_t> b(12);
  uint32_t v[3] = {channel, period, duty};
  std::memcpy(b.data(), v, sizeof v);
  return b;
}

}  // namespace quern::test
