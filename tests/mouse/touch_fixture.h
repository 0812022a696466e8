// A virtual indoor monitor with its touch panel on a pty (the touchkit protocol, read by tslib's
// own module), its MCU and its GPIO lines; the touch-key queue emptied after each test.
#pragma once

#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <vector>

#include <quern/gpio.h>
#include <quern/mouse.h>

#include "../spi/mcu_fixture.h"
#include "devices/touch.h"
#include "mouse/tslib.h"

namespace quern::test {

class TouchTest : public McuTest {
 protected:
  explicit TouchTest(std::string model = "RMU275") : McuTest(std::move(model)) {}

  void SetUp() override {
    McuTest::SetUp();
    ASSERT_EQ(createGPIO(&pg_gpio), 0);
    board_->gpio().clear_records();
    uint8_t none[2];
    ASSERT_EQ(TP_getTouchKey(none), 0);  // the queue exists before any reader thread
  }
  void TearDown() override {
    // Those the test set itself; the library's own go with the state reset.
    for (const char* v : {"TSLIB_CONFFILE", "TSLIB_TSDEVICE"}) ::unsetenv(v);
    McuTest::TearDown();
  }

  sim::TouchPanel& panel() { return *board_->device<sim::TouchPanel>("/dev/event0"); }

  MouseDevice* create(std::string* out = nullptr) {
    int desc = 0;
    MouseDevice* m = nullptr;
    Output o = capture([&] { EXPECT_EQ(createMouseDevice(&desc, &m), 0); });
    if (out) *out = o.out;
    return m;
  }
  // Two touching reports: one touch-down when they are close and the debounce is over.
  void press(int x0, int y0, int x1, int y1) {
    panel().touch(x0, y0);
    panel().touch(x1, y1);
  }
  // getData's event, with what it printed.
  TouchEvent read(MouseDevice* m, std::string* out = nullptr) {
    TouchEvent e{};
    int32_t r = -2;
    Output o = capture([&] { r = m->getData(m, &e); });
    EXPECT_EQ(r, 0) << o.out;
    if (out) *out = o.out;
    return e;
  }
  std::vector<std::vector<uint8_t>> touch_keys() {
    std::vector<std::vector<uint8_t>> keys;
    uint8_t k[2];
    for (int n; (n = TP_getTouchKey(k)) > 0;) keys.emplace_back(k, k + n);
    return keys;
  }
  // GPIO writes {line, value} the library made, in order.
  std::vector<std::vector<uint8_t>> line_writes() {
    std::vector<std::vector<uint8_t>> w;
    for (auto& r : board_->gpio().records(sim::Op::Write)) w.push_back(r.in);
    return w;
  }
};

// The stand-in for tslib: samples with the time stamps a test gives.
class TslibDouble {
 public:
  TslibDouble() {
    handle_ = ::dlopen(QUERN_TSLIB_DOUBLE, RTLD_NOW);
    push_ = reinterpret_cast<void (*)(int, int, unsigned, long, long)>(::dlsym(handle_, "tsdouble_push"));
    left_ = reinterpret_cast<unsigned (*)()>(::dlsym(handle_, "tsdouble_left"));
  }
  bool loaded() const { return push_ && left_; }
  // The next mouse devices take it for tslib (until the state reset).
  void use() { mouse::set_library_names({QUERN_TSLIB_DOUBLE}); }
  void sample(int x, int y, unsigned pressure, long ms) { push_(x, y, pressure, ms / 1000, ms % 1000 * 1000); }
  unsigned left() const { return left_(); }

 private:
  void* handle_ = nullptr;
  void (*push_)(int, int, unsigned, long, long) = nullptr;
  unsigned (*left_)() = nullptr;
};

}  // namespace quern::test
