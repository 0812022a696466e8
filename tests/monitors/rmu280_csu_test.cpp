// Indoor monitor RMU280 and master station CSU100A: keys from the MCU, RMU280's LED with its
// answer wait and its alarm inputs, CSU100A's GPIO outputs.
#include <gtest/gtest.h>

#include "monitor_fixture.h"

namespace quern::test {
namespace {

using sim::Op;
using Payloads = std::vector<std::vector<uint8_t>>;

class Rmu280 : public MonitorTest {
 protected:
  Rmu280() : MonitorTest("RMU280") {}
};

class Csu100a : public MonitorTest {
 protected:
  Csu100a() : MonitorTest("CSU100A") {}
};

// Key characters '0' to '4' are the five keys; the state is bit 0 of the state byte; other key
// characters are passed over.
TEST_F(Rmu280, KeysByTheFiveKeyTable) {
  FaceBoard* fb = create();
  FaceBoardCaps caps{};
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_EQ(caps.alarmInNum, 8);
  EXPECT_EQ(caps.alarmOutNum, 0);
  uint32_t v = 1;
  EXPECT_EQ(fb->writeAlarm(fb, &v), 0);
  EXPECT_EQ(fb->readCard, nullptr);
  EXPECT_EQ(fb->openDoor, nullptr);
  struct Case {
    uint8_t key, state;
    uint32_t code, pressed;
  } cases[] = {{'0', 1, 0xE8, 1}, {'1', 0, 0x12, 0}, {'2', 3, 0x80, 1}, {'3', 2, 0x82, 0}, {'4', 1, 0x81, 1}};
  for (const Case& c : cases) {
    from_mcu(4, {c.key, c.state});
    FaceBoardInput in{};
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
    EXPECT_EQ(in.code, c.code);
    EXPECT_EQ(in.state, c.pressed);
    char want[64];
    std::snprintf(want, sizeof want, "intput code: %x, key state: %x\n", c.code, c.pressed);
    EXPECT_EQ(o.out, info(want));
  }
  from_mcu(4, {'5', 1});
  from_mcu(4, {'1', 1});
  FaceBoardInput in{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x12u);
  EXPECT_TRUE(has_located(o.out, "WARN", "faceboard_rmu280.cpp", "take_key", "key code 0x35 is invalid.\n")) << o.out;
  o = capture([&] { EXPECT_EQ(fb->read(fb, nullptr), -1); });
  EXPECT_TRUE(contains(o.out, "): param is invalid.\n")) << o.out;
}

// The LED message (1, state) waits for the MCU's answer: with one, 0; without, three sends each
// followed by six 50 ms polls, about 0.9 s, and -1.
TEST_F(Rmu280, LedWaitsForTheMcusAnswer) {
  FaceBoard* fb = create();
  FaceBoardOutput out{0x25, 1, 0, 0};
  Output o;
  step([&] { o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); }); });
  EXPECT_EQ(sent(11), (Payloads{{1, 1}}));
  EXPECT_TRUE(ends_with(o.out, info("output code=0x25, state=0x1.\n"))) << o.out;

  mcu().set_echo(11, false);
  mcu().clear();
  clock_.clear_sleeps();
  out.state = 0;
  step([&] { o = capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); }); });
  EXPECT_EQ(sent(11), (Payloads{{1, 0}, {1, 0}, {1, 0}}));
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(18, 50));
  EXPECT_TRUE(has_located(o.out, "WARN", "faceboard_rmu280.cpp", "faceboard_write_rmu280",
                          "mcu can't response CMD_LED_DATA.\n"))
      << o.out;

  out = {0x23, 1, 0, 0};
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, info("faceboard write invalid output code!\n") + info("output code=0x23, state=0x1.\n"));
}

TEST_F(Rmu280, AlarmInputsAsTheOtherMonitors) {
  FaceBoard* fb = create();
  uint32_t bitmap = 0;
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 6); });
  EXPECT_EQ(bitmap, 0u);
  board_->gpio().set_bank2(0x10);
  adc_->set_channel(3, 1);
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 6); });
  EXPECT_EQ(bitmap, 0x22u);
  EXPECT_EQ(o.out, info("alarm in state : 22\n"));
  // Its own descriptor, opened once.
  EXPECT_EQ(adc_->records(Op::Open).size(), 1u);
  pg_gpio = nullptr;
  o = capture([&] { EXPECT_EQ(fb->readAlarm(fb, &bitmap), -1); });
  EXPECT_TRUE(contains(o.out, "): param is invalid.\n")) << o.out;
}

TEST_F(Csu100a, KeysAsTheMcuSendsThem) {
  FaceBoard* fb = create();
  EXPECT_EQ(fb->readAlarm, nullptr);
  EXPECT_EQ(fb->writeAlarm, nullptr);
  EXPECT_EQ(fb->readCard, nullptr);
  EXPECT_EQ(fb->probe, nullptr);
  FaceBoardCaps caps{};
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_EQ(caps.alarmInNum, 8);
  from_mcu(4, {0x37, 0x81});
  FaceBoardInput in{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x37u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_EQ(o.out, info("intput code: 37, key state: 1\n"));
}

// 0x25, 0x23 lit high, 0x2E lit low (above 1 is off), 0x202 as given; a level the GPIO object
// refuses is a failure.
TEST_F(Csu100a, OutputsOnGpioLines) {
  FaceBoard* fb = create();
  struct Case {
    uint32_t code, state;
    int line, level;
    int32_t result;
  } cases[] = {
      {0x25, 5, 53, 1, 0}, {0x25, 0, 53, 0, 0}, {0x23, 1, 54, 1, 0},  {0x2E, 1, 56, 0, 0},
      {0x2E, 0, 56, 1, 0}, {0x2E, 7, 56, 0, 0}, {0x202, 1, 55, 1, 0}, {0x202, 2, 55, 1, -1},
  };
  for (const Case& c : cases) {
    FaceBoardOutput out{c.code, c.state, 0, 0};
    Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), c.result) << c.code << " " << c.state; });
    EXPECT_EQ(board_->gpio().level(c.line), c.level) << c.code << " " << c.state;
    if (c.result == 0) {
      char want[64];
      std::snprintf(want, sizeof want, "output code=0x%x, state=0x%x.\n", c.code, c.state);
      EXPECT_EQ(o.out, info(want));
    }
  }
  FaceBoardOutput out{0x21, 1, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, info("faceboard write invalid output code 0x21!\n") + info("output code=0x21, state=0x1.\n"));
}

}  // namespace
}  // namespace quern::test
