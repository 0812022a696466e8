// Indoor monitors RMU275 (touch keys of its own table, six analog alarm inputs, LEDs and the
// alarm output on GPIO lines, two blink threads) and RMU270W (the key device "i2ckey").
#include <gtest/gtest.h>

#include <cerrno>

#include <quern/mouse.h>

#include "devices/input.h"
#include "panel_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

class Rmu275 : public McuPanelTest {
 protected:
  Rmu275() : McuPanelTest("RMU275") {}
  FaceBoard* create() {
    FaceBoard* fb = nullptr;
    int desc = 0;
    Output o = capture([&] {
      EXPECT_EQ(createFaceBoard(&desc, &fb), 0);
      extra_sleepers_ = 2;
      EXPECT_TRUE(steps(1, 100));
    });
    EXPECT_TRUE(contains(o.out, "\033[0;32;32m[libquern] blink_thread create success,pid[")) << o.out;
    EXPECT_TRUE(contains(o.out, "\033[0;32;32m[libquern] blink_thread led call create success,pid[")) << o.out;
    clock_.clear_sleeps();
    return fb;
  }
  void touch(uint8_t key, uint8_t state) {
    const uint8_t m[2] = {key, state};
    ASSERT_EQ(TP_putTouchKey(m, 2), 0);
  }
};

TEST_F(Rmu275, TouchKeysOfItsOwnTableOnceEach) {
  FaceBoard* fb = create();
  EXPECT_TRUE(mcu().frames().empty());  // no MCU on this panel
  touch('3', 1);
  touch('3', 1);
  touch('1', 1);
  touch('1', 0);
  for (auto [code, state] : {std::pair{0x12u, 1u}, {0x82u, 1u}, {0x82u, 0u}}) {
    FaceBoardInput in{};
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
    EXPECT_EQ(in.code, code);
    EXPECT_EQ(in.state, state);
  }
  FaceBoardInput in{};
  auto r = workers_.launch([&] { return fb->read(fb, &in); });
  capture([&] { ASSERT_TRUE(steps(3)); });
  EXPECT_FALSE(ready(r));
  touch('1', 0);  // the same as the last one
  capture([&] { ASSERT_TRUE(steps(3)); });
  EXPECT_FALSE(ready(r));
  touch('4', 1);
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(in.code, 0x81u);
}

// Channels 0 to 5 enabled once; bit i is channel i non-zero; 6 when it changes. A converter with
// no reading ready is waited for in 100 ms steps; a device that will not open gives -1 each call.
TEST_F(Rmu275, AnalogAlarmInputs) {
  FaceBoard* fb = create();
  uint32_t bitmap = 0;
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 6); });
  EXPECT_EQ(bitmap, 0x3Fu);  // every channel reads 0xFF at rest
  EXPECT_EQ(o.out, info("alarm in state : 3f\n"));
  EXPECT_EQ(adc_->enabled(), (std::set<uint32_t>{0, 1, 2, 3, 4, 5}));
  adc_->set_channel(2, 0);
  adc_->set_ready(false);
  clock_.clear_sleeps();
  auto r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
  capture([&] { ASSERT_TRUE(steps(3, 100)); });
  EXPECT_FALSE(ready(r));
  adc_->set_ready(true);
  capture([&] { ASSERT_TRUE(pump_until_ready(r, 100)); });
  EXPECT_EQ(r.get(), 6);
  EXPECT_EQ(bitmap, 0x3Bu);
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 100);  // the reader's and the blink threads' passes
  adc_->inject(sim::Fault::fail(Op::Read, EIO));
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), -1); });
  EXPECT_EQ(adc_->records(Op::Open).size(), 1u);
}

TEST_F(Rmu275, AMissingAnalogDeviceFailsEachCall) {
  board_->cut(sim::AdcDevice::kPath);
  FaceBoard* fb = create();
  uint32_t bitmap = 0;
  for (int i = 0; i < 2; ++i) {
    Output o = capture([&] { EXPECT_EQ(fb->readAlarm(fb, &bitmap), -1); });
    EXPECT_TRUE(contains(o.out, "): open /dev/dm365_ad: No such file or directory\n")) << o.out;
  }
}

TEST_F(Rmu275, LedsAndAlarmOutputOnLines) {
  FaceBoard* fb = create();
  struct Case {
    uint32_t code, state;
    int line, level;
  } cases[] = {{0x25, 1, 68, 1}, {0x201, 4, 73, 1}, {0x25, 0, 68, 0}, {0x201, 0, 73, 0}};
  for (const Case& c : cases) {
    FaceBoardOutput out{c.code, c.state, 0, 0};
    capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
    EXPECT_EQ(board_->gpio().level(c.line), c.level);
  }
  FaceBoardOutput out{0x23, 1, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, info("faceboard write invalid output code!\n") +
                       info("output code=0x23, state=1, onCycle=0, offCycle=0\n"));
  uint32_t v = 1;
  // Line 109: bit 5 of the second bank.
  o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), 1); });
  EXPECT_EQ(board_->gpio().bank2() & 0x20, 0x20u);
  v = 2;
  capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), 0); });
  EXPECT_EQ(board_->gpio().bank2() & 0x20, 0x20u);
  v = 0;
  capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), 1); });
  EXPECT_EQ(board_->gpio().bank2() & 0x20, 0u);
}

// Line 73 blinks from output 0x201; release stops both threads.
TEST_F(Rmu275, CallLedBlinksUntilTheTeardown) {
  FaceBoard* fb = create();
  FaceBoardOutput out{0x201, 1, 100, 100};
  capture([&] { fb->write(fb, &out); });
  board_->gpio().clear_records();
  capture([&] { ASSERT_TRUE(steps(8, 50)); });
  size_t toggles = 0;
  for (auto& r : board_->gpio().records(Op::Write)) toggles += r.in.size() >= 2 && r.in[0] == 73;
  EXPECT_GE(toggles, 3u);
  clock_.set_auto_advance(true);
  EXPECT_EQ(fb->release(fb), 0);
  clock_.set_auto_advance(false);
  extra_sleepers_ = 0;
  board_->gpio().clear_records();
  ASSERT_TRUE(steps(4, 50));
  EXPECT_TRUE(board_->gpio().records(Op::Write).empty());
}

// ---- RMU270W -----------------------------------------------------------------------------------

class Rmu270w : public McuPanelTest {
 protected:
  Rmu270w() : McuPanelTest("RMU270W") {}
};

TEST_F(Rmu270w, KeysOfTheInputDevice) {
  FaceBoard* fb = create_board();
  auto keys = board_->device<sim::InputDevice>("/dev/event1");
  ASSERT_TRUE(keys);
  keys->key(1, 1);  // not a panel key
  keys->push(2, 0, 5);  // not a key event
  keys->key(3, 1);
  keys->key(6, 0);
  for (auto [code, state] : {std::pair{0x82u, 1u}, {0x81u, 0u}}) {
    FaceBoardInput in{};
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
    EXPECT_EQ(in.code, code);
    EXPECT_EQ(in.state, state);
    char want[64];
    std::snprintf(want, sizeof want, "[libquern] input code: %x, state: %x.\n", code, state);
    EXPECT_EQ(o.out, want);
  }
  EXPECT_EQ(keys->records(Op::Open).size(), 1u);  // found once, kept
}

// No key device: looked for again every 20 ms without a word, found once it comes.
TEST_F(Rmu270w, AKeyDeviceThatComesLater) {
  board_->cut("/dev/event1");
  FaceBoard* fb = create_board();
  FaceBoardInput in{};
  auto r = workers_.launch([&] { return fb->read(fb, &in); });
  Output o = capture([&] { ASSERT_TRUE(steps(5, 20)); });
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(ready(r));
  board_->restore("/dev/event1");
  board_->device<sim::InputDevice>("/dev/event1")->key(4, 1);
  capture([&] { ASSERT_TRUE(pump_until_ready(r, 20)); });
  EXPECT_EQ(in.code, 0xE8u);
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 20);
}

}  // namespace
}  // namespace quern::test
