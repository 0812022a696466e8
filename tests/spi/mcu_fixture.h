// A virtual board with its front-panel MCU on a real pty, the links of the library on it, and a
// manual clock. Each test starts the links it needs; TearDown ends their receive threads and
// forgets their FIFOs, so the next test meets fresh links.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <quern/spi.h>
#include <quern/ver.h>

#include "board/KX/mcu_link.h"
#include "devices/mcu.h"
#include "fixtures.h"

namespace quern::test {

// Every frame the links dispatched, as the receive path reported it.
class Dispatched {
 public:
  static Dispatched& get() {
    static Dispatched d;
    return d;
  }
  static void observe(int link, bool tx, const uint8_t* frame, uint32_t size) {
    Dispatched& d = get();
    {
      std::lock_guard<std::mutex> g(d.mu_);
      if (tx)
        ++d.written_[link];
      else
        d.frames_.push_back({link, std::vector<uint8_t>(frame, frame + size)});
    }
    d.cv_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    frames_.clear();
    written_[1] = written_[2] = 0;
  }
  // Frames the library wrote to the link's device.
  size_t written(int link) const {
    std::lock_guard<std::mutex> g(mu_);
    return written_[link];
  }
  // Frames of `link` (of `type`, or all when -1).
  std::vector<std::vector<uint8_t>> frames(int link, int type = -1) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::vector<uint8_t>> out;
    for (auto& [l, f] : frames_)
      if (l == link && (type < 0 || f[1] == type)) out.push_back(f);
    return out;
  }
  size_t count(int link, int type = -1) const { return frames(link, type).size(); }
  bool wait(int link, int type, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t c = 0;
      for (auto& [l, f] : frames_) c += l == link && (type < 0 || f[1] == type);
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::vector<uint8_t>>> frames_;
  size_t written_[3] = {};
};

class McuTest : public RootTest {
 protected:
  // A version of -1 is the model's default hardware version.
  explicit McuTest(std::string model = "TBC610D", int hw_version = -1)
      : model_(std::move(model)), hw_version_(hw_version) {}

  void SetUp() override {
    RootTest::SetUp();
    set_model(model_);
    platform::set_clock(&clock_);
    std::optional<sim::Profile> p =
        hw_version_ < 0 ? std::optional<sim::Profile>(*sim::find_profile(model_)) : sim::find_profile(model_, hw_version_);
    ASSERT_TRUE(p) << model_ << " " << hw_version_;
    board_ = std::make_unique<sim::Board>(*p, root_);
    board_->start();
    Dispatched::get().clear();
    mcu::set_frame_observer(&Dispatched::observe);
    // The board's own long press ends in a reboot: never inside the test process.
    mcu::set_long_press_action([] { ADD_FAILURE() << "a long press of the reset button"; });
  }

  void TearDown() override {
    reset_library();
    board_.reset();
    platform::set_clock(nullptr);
    RootTest::TearDown();
  }
  // Sleepers left by a failed test must not hold the links up; a byte from each MCU wakes its
  // link's receive thread.
  void unblock() override {
    clock_.set_auto_advance(true);
    for (const char* path : {"/dev/spi_mcu", "/dev/spi_mcu2"}) {
      const uint8_t wake = 0;
      if (auto dev = board_->device<sim::McuDevice>(path)) dev->send_raw({&wake, 1});
    }
  }

  static void set_model(const std::string& model) {
    std::memset(dev_hwinfo.product_model, 0, sizeof dev_hwinfo.product_model);
    std::strncpy(dev_hwinfo.product_model, model.c_str(), sizeof dev_hwinfo.product_model - 1);
  }

  sim::McuDevice& mcu() { return *board_->device<sim::McuDevice>("/dev/spi_mcu"); }
  sim::McuDevice& mcu2() { return *board_->device<sim::McuDevice>("/dev/spi_mcu2"); }

  // True when nothing is on its way: each MCU has handled what the library wrote, and the library
  // has read and dispatched every well-formed frame the MCUs sent.
  bool quiet() {
    for (int n : {1, 2}) {
      auto dev = board_->device<sim::McuDevice>(n == 1 ? "/dev/spi_mcu" : "/dev/spi_mcu2");
      if (!dev || mcu::link(n)->fd() < 0) continue;
      // Counted in frames: bytes between the two ends of a pty are not visible while in flight.
      // Answers held for later are on their way once their time has come.
      if (dev->frames_handled() < Dispatched::get().written(n) || Dispatched::get().count(n) < dev->frames_sent() ||
          dev->due_answers() > 0)
        return false;
    }
    return true;
  }

  // Runs fn on a thread of its own and moves the clock to the end of each sleep of fn once the
  // line is quiet, so that every answer the MCU gives arrives before the next poll.
  void step(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    size_t stepped = clock_.sleeps().size();
    std::thread t([&] {
      fn();
      done = true;
    });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the call never ended";
        clock_.set_auto_advance(true);
        break;
      }
      // A sleep begun since the last step (a woken sleeper may not have left yet), then quiet.
      if (clock_.sleeps().size() <= stepped || !clock_.wait_for_sleepers(1, std::chrono::milliseconds(5)) ||
          !quiet()) {
        std::this_thread::yield();
        continue;
      }
      stepped = clock_.sleeps().size();
      clock_.advance_to_next();
    }
    t.join();
  }

  // Starts a link with the MCU answering; the clock then shows the polls it took.
  void start_link() {
    step([] { ASSERT_EQ(SPI_createRxThread(), 0); });
    clock_.clear_sleeps();
  }
  void start_link2() {
    step([] { ASSERT_EQ(SPI2_createRxThread(), 0); });
    clock_.clear_sleeps();
  }

  // The MCU sends a frame; returns once the link dispatched it.
  void report(uint8_t type, std::initializer_list<uint8_t> payload, int link = 1) {
    size_t before = Dispatched::get().count(link);
    auto& dev = link == 1 ? mcu() : mcu2();
    ASSERT_TRUE(dev.send_frame(type, std::span<const uint8_t>(payload.begin(), payload.size())));
    ASSERT_TRUE(Dispatched::get().wait(link, -1, before + 1)) << "type " << int(type);
  }
  void report(uint8_t type, const std::vector<uint8_t>& payload, int link = 1) {
    size_t before = Dispatched::get().count(link);
    auto& dev = link == 1 ? mcu() : mcu2();
    ASSERT_TRUE(dev.send_frame(type, payload));
    ASSERT_TRUE(Dispatched::get().wait(link, -1, before + 1)) << "type " << int(type);
  }

  // The payloads of the frames of `type` the MCU got, once it got all the library wrote.
  std::vector<std::vector<uint8_t>> sent(uint8_t type, int link = 1) {
    auto& dev = link == 1 ? mcu() : mcu2();
    EXPECT_TRUE(dev.wait_handled(Dispatched::get().written(link)));
    std::vector<std::vector<uint8_t>> out;
    for (auto& f : dev.frames(type)) out.push_back(f.payload);
    return out;
  }

  std::string model_;
  int hw_version_;
  std::unique_ptr<sim::Board> board_;
  sim::ManualClock clock_;
};

// The INFO, WARN and ERROR forms as the library prints them.
inline std::string info(const std::string& m) { return "\033[0;32;32m[libquern] " + m + "\033[m"; }
inline std::string warn_short(const std::string& m) { return "\033[1;33m[libquern] WARN  : " + m + "\033[m"; }
inline std::string warn_plain(const std::string& m) { return "\033[1;33m[libquern] " + m + "\033[m"; }
inline std::string located(const char* level, const char* file, const char* func, const std::string& m) {
  std::string head = std::string(level) == "ERROR" ? "\033[0;32;31m[libquern] ERROR  (" : "\033[1;33m[libquern] WARN  (";
  return head + "../src/board/KX/" + file + "|" + func + "|";  // the line number follows, then "): " + m
}
// True when `out` holds a located line of `func` with message m.
inline bool has_located(const std::string& out, const char* level, const char* file, const char* func,
                        const std::string& m) {
  std::string head = located(level, file, func, m);
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    size_t colon = out.find("): ", at + head.size());
    if (colon != std::string::npos && out.compare(colon + 3, m.size() + 3, m + "\033[m") == 0) return true;
  }
  return false;
}

}  // namespace quern::test
