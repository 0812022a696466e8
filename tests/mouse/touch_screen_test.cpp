// The touch screen through the real tslib: the virtual panel speaks the touchkit protocol on a pty
// and tslib's own touchkit module reads it; the input-device requests on the panel's descriptor are
// answered by the panel's model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "touch_fixture.h"

namespace quern::test {
namespace {

// Runs the mouse object from createMouseDevice to getData against reports the virtual panel writes
// to its pty. The panel's name, axes and environment are arranged before the object is created,
// because creation reads them. After that, two close samples become one touch-down and a release
// becomes its touch-up. The failure tests look for the library's coloured error lines in the
// captured output, and expect an object even when the set-up fails.
std::string error_line(const std::string& m) {
  return "\033[0;32;31m[libquern] ERROR  (../src/mouse/mouse.cpp|";  // function, line, then m
}
// Matches from the end of the line number to the colour reset, so the message must be complete,
// with its newline where the library prints one.
bool has_error(const std::string& out, const std::string& m) { return contains(out, "): " + m + "\033[m"); }

class TouchScreen : public TouchTest {};

TEST_F(TouchScreen, TouchDownAndUpOnAnFt5x0xPanel) {
  MouseDevice* m = create();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->slot1, nullptr);
  // The event lies at the mean of the two samples: (100 + 110) / 2 = 105.
  press(100, 100, 110, 110);
  std::string out;
  TouchEvent e = read(m, &out);
  EXPECT_EQ(e.type, 0xC1);
  EXPECT_EQ(e.x, 105);
  EXPECT_EQ(e.y, 105);
  EXPECT_EQ(out, "[libquern] down (105, 105) c1\n");
  // Moves while pressed report nothing; the release gives the touch-down's place.
  press(120, 120, 121, 121);
  panel().release(300, 300);
  e = read(m, &out);
  EXPECT_EQ(e.type, 0xC0);
  EXPECT_EQ(e.x, 105);
  EXPECT_EQ(e.y, 105);
  EXPECT_EQ(out, "[libquern] up (105, 105) c0\n");
}

TEST_F(TouchScreen, EachChipScalesAndCodesItsEvents) {
  // The tsc2007 rows scale by 65535 / maximum in whole numbers: 2047 gives 32, 1023 gives 64 and
  // 4095 gives 16. The mean is cut before it is scaled: (100 + 103) / 2 = 101, then 32 * 101 =
  // 3232, where scaling first would give 3248. The other chips report the mean as it is. A name
  // the library does not know logs an error but still works like ft5x0x.
  struct Case {
    const char* name;
    int32_t xmax, ymax;
    int x, y;  // the event for samples (100, 200) and (103, 203)
    uint8_t down, up;
    bool name_error;
  } cases[] = {
      {"tsc2007", 2047, 1023, 32 * 101, 64 * 201, 0x81, 0x80, false},
      {"tsc2007", 4095, 4095, 16 * 101, 16 * 201, 0x81, 0x80, false},
      {"ft5x0x", 1023, 599, 101, 201, 0xC1, 0xC0, false},
      {"ilitek", 1023, 599, 101, 201, 0xC1, 0xC0, false},
      {"gt911", 1023, 599, 101, 201, 0xC1, 0xC0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel().input().set_device_name(c.name);
    sim::InputDevice::Axis x, y;
    x.maximum = c.xmax;
    y.maximum = c.ymax;
    panel().input().set_axes(x, y);
    std::string out;
    MouseDevice* m = create(&out);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(has_error(out, "can not get touch screen name.\n"), c.name_error) << out;
    press(100, 200, 103, 203);
    TouchEvent e = read(m);
    EXPECT_EQ(e.type, c.down);
    EXPECT_EQ(e.x, c.x);
    EXPECT_EQ(e.y, c.y);
    panel().release(0, 0);
    e = read(m);
    EXPECT_EQ(e.type, c.up);
    EXPECT_EQ(e.x, c.x);
  }
}

// A squared distance of 761 passes and 900 does not. The first pair gives no event, so the first
// one read is the second pair's mean, with y = (100 + 119) / 2 cut to 109.
TEST_F(TouchScreen, SamplesTooFarApartAreNoTouch) {
  MouseDevice* m = create();
  press(100, 100, 130, 100);  // squared distance 900
  press(200, 100, 220, 119);  // 400 + 361 = 761: close enough
  TouchEvent e = read(m);
  EXPECT_EQ(e.x, 210);
  EXPECT_EQ(e.y, 109);
}

TEST_F(TouchScreen, AReleaseWithNothingDownIsDropped) {
  MouseDevice* m = create();
  panel().release(5, 5);
  press(40, 40, 42, 42);
  // The dropped release does not end getData: it reads on until the touch-down.
  TouchEvent e = read(m);
  EXPECT_EQ(e.type, 0xC1);
  EXPECT_EQ(e.x, 41);
}

TEST_F(TouchScreen, AFailedReadEndsTheRead) {
  MouseDevice* m = create();
  ASSERT_TRUE(board_->cut("/dev/event0"));
  TouchEvent e{};
  int32_t r = 0;
  // Called directly, since the fixture's read() expects success. r starts at 0, so the -1 must
  // come from getData.
  Output o = capture([&] { r = m->getData(m, &e); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(o.out, "\033[0;32;32m[libquern] pTSDev read error\n\033[m");
  EXPECT_EQ(m->getData(nullptr, &e), -1);
}

TEST_F(TouchScreen, TheNamedDeviceIsTakenUnderTheRoot) {
  ::setenv("TSLIB_TSDEVICE", "/dev/event0", 1);
  // TSLIB_TSDEVICE holds the path as the board knows it, while TSLIB_CONFFILE in the next test
  // holds a host path.
  MouseDevice* m = create();
  press(10, 10, 10, 10);
  EXPECT_EQ(read(m).x, 10);
  ::setenv("TSLIB_TSDEVICE", "/dev/event3", 1);
  std::string out;
  create(&out);
  EXPECT_TRUE(has_error(out, "can't open pTSDev dev\n")) << out;
}

TEST_F(TouchScreen, TslibSettingsOfTheUserStay) {
  write_file("/conf/other.conf", "module_raw nosuchmodule\n");
  ::setenv("TSLIB_CONFFILE", host_path("/conf/other.conf").c_str(), 1);
  std::string out;
  MouseDevice* m = create(&out);
  // The failure shows that the user's file was used, as it names a module that does not exist. The
  // two variables the test left unset are filled in with paths under the board's root.
  EXPECT_TRUE(has_error(out, "can't config pTSDev dev")) << out;
  EXPECT_TRUE(has_error(out, "TP_getDataNull!\n")) << out;
  EXPECT_EQ(std::string(std::getenv("TSLIB_CONFFILE")), host_path("/conf/other.conf"));
  EXPECT_EQ(std::string(std::getenv("TSLIB_PLUGINDIR")), host_path("/usr/lib/ts"));
  EXPECT_EQ(std::string(std::getenv("TSLIB_CALIBFILE")), host_path("/mnt/mtd/Config/pointercal"));
  EXPECT_NE(m, nullptr);
}

// Whatever fails, the object is made and its read idles in 100 s sleeps.
TEST_F(TouchScreen, SetUpFailuresLeaveAnIdleObject) {
  // Each case gets one step further than the one before: loading the library, finding its symbols,
  // opening the panel, checking its range. The order matters, because the last case restores the
  // panel that the third one cut.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {"no library", [] { mouse::set_library_names({"libts-none.so.0"}); }, "can't open libts\n"},
      {"no entry points", [] { mouse::set_library_names({"libm.so.6"}); }, "can't find symbol\n"},
      {"no panel", [this] { board_->cut("/dev/event0"); }, "can't open pTSDev dev\n"},
      {"an axis maximum of 0",
       [this] {
         board_->restore("/dev/event0");
         sim::InputDevice::Axis x, y;
         x.maximum = 1023;
         // Only x has a maximum set, so y stays at 0.
         panel().input().set_axes(x, y);
       },
       "touch screen range 1023 x 0 is invalid\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    std::string out;
    MouseDevice* m = create(&out);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(has_error(out, c.error)) << out;
    EXPECT_TRUE(has_error(out, "Create Mouse failed!\n")) << out;
    EXPECT_TRUE(has_error(out, "TP_getDataNull!\n")) << out;
    // The output begins with an error line, so nothing else is printed before the first failure.
    EXPECT_EQ(out.find(error_line("")), 0u) << out;
    // Back to the default library names, or the next case would fail at loading again.
    mouse::set_library_names({});
  }
}

TEST_F(TouchScreen, BadArguments) {
  int desc = 0, two = 2;
  MouseDevice* m = nullptr;
  EXPECT_EQ(createMouseDevice(nullptr, &m), -1);
  EXPECT_EQ(createMouseDevice(&desc, nullptr), -1);
  // The number passed in is checked too: 2 is refused where create() succeeds with 0. No refusal
  // touches the caller's pointer.
  EXPECT_EQ(createMouseDevice(&two, &m), -1);
  EXPECT_EQ(m, nullptr);
}

TEST_F(TouchScreen, TheIdleReadSleepsForever) {
  mouse::set_library_names({"libts-none.so.0"});
  MouseDevice* m = create();
  ASSERT_NE(m, nullptr);
  // The thread never ends: its clock outlives the test.
  static sim::ManualClock* idle_clock = new sim::ManualClock();
  // Set before the thread starts, so that its first sleep is already on this clock.
  platform::set_clock(idle_clock);
  // The pointer is captured by value because the thread outlives this function's variables.
  std::thread([m] {
    TouchEvent e;
    m->getData(m, &e);
  }).detach();
  ASSERT_TRUE(idle_clock->wait_for_sleepers(1));
  idle_clock->advance_to_next();
  // Waking the first sleep must lead to a second one, which shows that the read loops instead of
  // returning after 100 s.
  ASSERT_TRUE(idle_clock->wait_for_sleepers_ahead([] { return size_t{1}; }));
  EXPECT_EQ(idle_clock->sleeps_ms(), (std::vector<int64_t>{100000, 100000}));
  // The fixture's clock is put back for the teardown, while the idle thread stays asleep on its
  // own.
  platform::set_clock(&clock_);
}

}  // namespace
}  // namespace quern::test
