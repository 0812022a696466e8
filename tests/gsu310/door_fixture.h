// A virtual door station of the gsu310 family for tests: the board with its MCU message device,
// PWM and the video process's shared memory, the library's GPIO object and identity, and the
// board test's manual clock, stepped while the library's threads wait on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/ver.h>

#include "board/KX/faceboard_gsu310ax.h"
#include "devices/door_mcu.h"
#include "devices/pwm.h"
#include "devices/video_shm.h"
#include "families/family.h"
#include "faceboard/faceboard_priv.h"
#include "faceboard/panel.h"
#include "fixtures.h"

namespace quern::test {

// Operations of the library that block, each on a thread of its own.
class Workers {
 public:
  explicit Workers(sim::ManualClock& clock) : clock_(clock) {}
  ~Workers() { join(); }
  template <class F>
  std::shared_future<int32_t> launch(F fn) {
    std::promise<int32_t> p;
    std::shared_future<int32_t> f = p.get_future().share();
    std::lock_guard<std::mutex> g(mu_);
    futures_.push_back(f);
    threads_.emplace_back([this, fn, p = std::move(p)]() mutable {
      p.set_value(fn());
      clock_.notify();
    });
    return f;
  }
  size_t running() {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (auto& f : futures_) n += f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    return n;
  }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  sim::ManualClock& clock_;
  std::mutex mu_;
  std::vector<std::shared_future<int32_t>> futures_;
  std::vector<std::thread> threads_;
};

inline bool ready(const std::shared_future<int32_t>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The identity the library works with: the model and the hardware version.
inline void set_identity(const std::string& model, int hd_ver) {
  std::memset(&dev_hwinfo, 0, sizeof dev_hwinfo);
  std::strncpy(dev_hwinfo.product_model, model.c_str(), sizeof dev_hwinfo.product_model - 1);
  dev_hwinfo.hd_ver = static_cast<uint16_t>(hd_ver);
}

class DoorStationTest : public BoardTest {
 protected:
  explicit DoorStationTest(std::string model) : BoardTest(std::move(model)) {}

  void SetUp() override {
    BoardTest::SetUp();
    if (HasFatalFailure()) return;
    const sim::PanelBoard* w = sim::panel_of(*board_);
    ASSERT_NE(w, nullptr) << model_;
    set_identity(model_, w->version);
    sim::serve_panel(*board_);
    mcu_ = board_->device<sim::DoorMcuDevice>("/dev/mcu_spi");
    pwm_ = board_->device<sim::PwmDevice>("/dev/pwm_gpio");
    video_ = board_->device<sim::VideoShmDevice>(sim::VideoShmDevice::kPath);
    ASSERT_TRUE(mcu_ && pwm_ && video_);
    ASSERT_EQ(createGPIO(&gpio_), 0);
    pg_gpio = gpio_;
    board_->gpio().clear_records();
  }

  // The waiting operations the workers are blocked in return once the reset began.
  void unblock() override {
    BoardTest::unblock();
    workers_.join();
  }

  FaceBoard* create_board() {
    FaceBoard* fb = nullptr;
    int desc = 0;
    capture([&] {
      EXPECT_EQ(createFaceBoard(&desc, &fb), 0);
      // The receive thread has opened the device and waits for frames.
      EXPECT_TRUE(mcu_->wait_idle());
    });
    return fb;
  }

  // Lets the workers run and the clock move `step_ms` at a time (each time the MCU's frames
  // have been taken and every worker sleeps) until `done` holds; false after `max_steps`.
  // `sleepers` counts the workers that sleep between steps (by default every running one).
  bool pump(const std::function<bool()>& done, int64_t step_ms = 50, int max_steps = 4000,
            std::function<size_t()> sleepers = nullptr) {
    if (!sleepers) sleepers = [&] { return workers_.running(); };
    for (int i = 0; i < max_steps; ++i) {
      if (!mcu_->wait_idle()) return false;
      if (!settle(sleepers)) return false;
      if (done()) return true;
      clock_.advance_ms(step_ms);
    }
    return done();
  }
  // Waits until every worker that runs sleeps with its deadline ahead (or the given count).
  bool settle(const std::function<size_t()>& count) {
    bool ok = clock_.wait_for_sleepers_ahead(count);
    if (!ok) ADD_FAILURE() << count() << " sleepers expected, fewer came";
    return ok;
  }

  // Steps the clock `n` times as pump() does.
  bool steps(int n, int64_t step_ms = 50) {
    for (int i = 0; i < n; ++i) {
      if (!mcu_->wait_idle() || !settle([&] { return workers_.running(); })) return false;
      clock_.advance_ms(step_ms);
    }
    return mcu_->wait_idle() && settle([&] { return workers_.running(); });
  }
  bool pump_until_ready(const std::shared_future<int32_t>& f, int64_t step_ms = 50,
                        int max_steps = 4000) {
    return pump([&] { return ready(f); }, step_ms, max_steps);
  }

  // Runs one blocking call to its end on a worker, the clock stepped to each sleeper's deadline.
  // With wait_mcu false the MCU's frames are not waited for (no receive thread reads them).
  template <class F>
  int32_t drive(F fn, int max_steps = 20000, bool wait_mcu = true) {
    auto f = workers_.launch(fn);
    for (int i = 0; i < max_steps && !ready(f); ++i) {
      if (wait_mcu && !mcu_->wait_idle()) break;
      if (!settle([&] { return workers_.running(); })) break;
      if (ready(f)) break;
      clock_.advance_to_next();
    }
    EXPECT_TRUE(ready(f)) << "the call did not end";
    return ready(f) ? f.get() : -999;
  }

  Workers workers_{clock_};
  std::shared_ptr<sim::DoorMcuDevice> mcu_;
  std::shared_ptr<sim::PwmDevice> pwm_;
  std::shared_ptr<sim::VideoShmDevice> video_;
  GPIO* gpio_ = nullptr;
};

}  // namespace quern::test
