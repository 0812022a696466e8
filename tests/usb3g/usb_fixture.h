// A legacy 3G product on the virtual board: its identity loaded, the process-wide GPIO object,
// and its USB bus.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <string>

#include <quern/gpio.h>
#include <quern/usb3g.h>
#include <quern/ver.h>

#include "devices/usb.h"
#include "devices/uevent.h"
#include "fixtures.h"

namespace quern::test {

// True when `out` holds an ERROR line of the 3G unit with `message`.
inline bool has_usb_error(const std::string& out, const std::string& message) {
  const std::string head = "\033[0;32;31m[libquern] ERROR  (../src/misc/gpio_3g.cpp|";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    size_t colon = out.find("): ", at + head.size());
    if (colon != std::string::npos && out.compare(colon + 3, message.size() + 3, message + "\033[m") == 0) return true;
  }
  return false;
}

class UsbTest : public BoardTest {
 protected:
  explicit UsbTest(std::string model, int version = -1) : BoardTest(std::move(model)), version_(version) {}
  void SetUp() override {
    if (version_ < 0) {
      BoardTest::SetUp();
    } else {
      RootTest::SetUp();
      platform::set_clock(&clock_);
      auto p = sim::find_profile(model_, version_);
      ASSERT_TRUE(p) << model_ << " " << version_;
      board_ = std::make_unique<sim::Board>(*p, root_);
      board_->start();
    }
    capture([] { dvr_info_init(); });
    ASSERT_EQ(createGPIO(&pg_gpio), 0);
  }
  // Runs fn on a thread of its own, moving the manual clock 100 ms whenever that thread sleeps,
  // and calls at(n) before the n-th move (n from 0). Returns once fn has returned.
  void run_ticking(const std::function<void()>& fn, const std::function<void(size_t)>& at = nullptr) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
      clock_.notify();
    });
    for (size_t n = 0;; ++n) {
      ASSERT_TRUE(clock_.wait_for_sleepers_ahead([&] { return done ? size_t{0} : size_t{1}; }));
      if (done) break;
      if (at) at(n);
      clock_.advance_to_next();
    }
    t.join();
  }
  int version_;
  sim::UsbBusDevice& bus() { return *board_->device<sim::UsbBusDevice>("/proc/bus/usb/devices"); }
  sim::UeventDevice& events() { return *board_->device<sim::UeventDevice>("/dev/.board/uevent"); }
  // Replaces what is plugged in at the root port.
  void plug_only(const std::string& gadget) {
    for (const auto& p : bus().plugged())
      if (p.position == "1") bus().unplug("1");
    bus().plug("1", gadget);
  }
};

inline std::string text(const char* field) { return field; }
inline size_t count_of(const std::string& s, const std::string& part) { return count(s, part); }

}  // namespace quern::test
