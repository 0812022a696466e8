// A virtual door station of the gsu310 family for tests: the board with its MCU message device,
// PWM and the video process's shared memory, the library's GPIO object and identity, and a
// clock that the test steps while the library's threads wait on it.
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
#include "door_station.h"
#include "faceboard/faceboard_priv.h"
#include "faceboard/panel.h"
#include "fixtures.h"

namespace quern::test {

// A manual clock that knows which sleeps are still ahead: after the test moves it, the test can
// wait until every thread that had to wake has run and, if it sleeps again, says so. Sleeps
// block until the test moves the clock (or at once with auto-advance).
class StepClock final : public platform::Clock {
 public:
  int64_t monotonic_ns() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  int64_t realtime_ns() override { return 1'767'225'600LL * 1'000'000'000 + monotonic_ns(); }
  void sleep_ns(int64_t ns) override {
    std::unique_lock<std::mutex> lk(mu_);
    sleeps_.push_back(ns);
    int64_t deadline = now_ + std::max<int64_t>(ns, 0);
    if (auto_) {
      now_ = std::max(now_, deadline);
      cv_.notify_all();
      return;
    }
    auto it = deadlines_.insert(deadline);
    cv_.notify_all();
    cv_.wait(lk, [&] { return now_ >= deadline; });
    deadlines_.erase(it);
    cv_.notify_all();
  }
  void advance_ms(int64_t ms) {
    std::lock_guard<std::mutex> g(mu_);
    now_ += ms * 1'000'000;
    cv_.notify_all();
  }
  // To the earliest deadline still ahead.
  void advance_to_next() {
    std::lock_guard<std::mutex> g(mu_);
    auto it = deadlines_.upper_bound(now_);
    if (it != deadlines_.end()) now_ = *it;
    cv_.notify_all();
  }
  void set_auto_advance(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    auto_ = on;
    if (on && !deadlines_.empty()) now_ = std::max(now_, *deadlines_.rbegin());
    cv_.notify_all();
  }
  std::vector<int64_t> sleeps_ms() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int64_t> ms;
    for (int64_t v : sleeps_) ms.push_back(v / 1'000'000);
    return ms;
  }
  void clear_sleeps() {
    std::lock_guard<std::mutex> g(mu_);
    sleeps_.clear();
  }
  // Waits until `count()` threads sleep with their deadline still ahead (count is evaluated
  // again as threads finish). False after `timeout` of real time.
  bool settle(const std::function<size_t()>& count,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(mu_);
    auto ahead = [&] {
      size_t n = 0;
      for (int64_t d : deadlines_) n += d > now_;
      return n;
    };
    bool ok = cv_.wait_for(lk, timeout, [&] { return ahead() >= count(); });
    if (!ok) ADD_FAILURE() << ahead() << " threads sleep, " << count() << " expected";
    return ok;
  }
  // Wakes settle() to look again (a worker finished).
  void poke() {
    { std::lock_guard<std::mutex> g(mu_); }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t now_ = 1'000'000'000'000;
  bool auto_ = false;
  std::vector<int64_t> sleeps_;
  std::multiset<int64_t> deadlines_;
};

// Operations of the library that block, each on a thread of its own.
class Workers {
 public:
  explicit Workers(StepClock& clock) : clock_(clock) {}
  ~Workers() { join(); }
  template <class F>
  std::shared_future<int32_t> launch(F fn) {
    std::promise<int32_t> p;
    std::shared_future<int32_t> f = p.get_future().share();
    std::lock_guard<std::mutex> g(mu_);
    futures_.push_back(f);
    threads_.emplace_back([this, fn, p = std::move(p)]() mutable {
      p.set_value(fn());
      clock_.poke();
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
  StepClock& clock_;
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
    platform::set_clock(&clock_);
    saved_identity_ = dev_hwinfo;
    const sim::DoorStationWiring* w = sim::door_station_wiring(model_);
    ASSERT_NE(w, nullptr) << model_;
    set_identity(model_, w->variant);
    if (!board_->device<sim::DoorMcuDevice>("/dev/mcu_spi")) sim::serve_door_station(*board_);
    mcu_ = board_->device<sim::DoorMcuDevice>("/dev/mcu_spi");
    pwm_ = board_->device<sim::PwmDevice>("/dev/pwm_gpio");
    video_ = board_->device<sim::VideoShmDevice>(sim::VideoShmDevice::kPath);
    ASSERT_TRUE(mcu_ && pwm_ && video_);
    ASSERT_EQ(createGPIO(&gpio_), 0);
    pg_gpio = gpio_;
    board_->gpio().clear_records();
  }

  void TearDown() override {
    // Wake every sleeper for good, stop the board (it wakes the receive thread's read), then
    // end the library's threads and forget their state.
    clock_.set_auto_advance(true);
    faceboard::abort_waits_for_tests(true);
    workers_.join();
    faceboard::stop_process_threads_for_tests([&] { board_->stop(); });
    faceboard::abort_waits_for_tests(false);
    kx::gsu310_reset_for_tests();
    faceboard::reset_for_tests();
    if (gpio_) gpio_->release(gpio_);
    gpio_ = nullptr;
    pg_gpio = nullptr;
    dev_hwinfo = saved_identity_;
    BoardTest::TearDown();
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
      if (!clock_.settle(sleepers)) return false;
      if (done()) return true;
      clock_.advance_ms(step_ms);
    }
    return done();
  }
  // Steps the clock `n` times as pump() does.
  bool steps(int n, int64_t step_ms = 50) {
    for (int i = 0; i < n; ++i) {
      if (!mcu_->wait_idle() || !clock_.settle([&] { return workers_.running(); })) return false;
      clock_.advance_ms(step_ms);
    }
    return mcu_->wait_idle() && clock_.settle([&] { return workers_.running(); });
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
      if (!clock_.settle([&] { return workers_.running(); })) break;
      if (ready(f)) break;
      clock_.advance_to_next();
    }
    EXPECT_TRUE(ready(f)) << "the call did not end";
    return ready(f) ? f.get() : -999;
  }

  StepClock clock_;  // hides the board test's clock
  Workers workers_{clock_};
  std::shared_ptr<sim::DoorMcuDevice> mcu_;
  std::shared_ptr<sim::PwmDevice> pwm_;
  std::shared_ptr<sim::VideoShmDevice> video_;
  GPIO* gpio_ = nullptr;
  dev_hwinfo_t saved_identity_{};
};

}  // namespace quern::test
