// Door stations GSU480B and GSU470B (hardware version 1) behind the front-panel MCU, and GSU730D
// with its buttons, PWM call-status LED, infrared presence and alarm output.
#include <gtest/gtest.h>

#include "faceboard/panel.h"
#include "panel_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

class Gsu480b : public McuPanelTest, public ::testing::WithParamInterface<std::pair<const char*, int>> {
 protected:
  Gsu480b() : McuPanelTest(GetParam().first, GetParam().second) {}
};

TEST_P(Gsu480b, CreatedOnTheMcuLinkWithItsSlotsAndCaps) {
  FaceBoard* fb = create_board();
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->read, &FB_readGsu480b);
  EXPECT_EQ(fb->readCard, &FB_readCardGsu480b);
  EXPECT_EQ(fb->probe, nullptr);
  FaceBoardCaps caps{};
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_EQ(caps.alarmInNum, 8);
  EXPECT_EQ(caps.alarmOutNum, 0);
  uint32_t v = 1;
  EXPECT_EQ(fb->writeAlarm(fb, &v), 0);
}

// Key '0' is the second key, 0xE9 the reset button; other bytes and messages of another
// length are dropped (a one-byte message has no state byte to read).
TEST_P(Gsu480b, KeysOfTheKeypadAndWhatIsDropped) {
  FaceBoard* fb = create_board();
  from_mcu(4, {0x35, 1});
  from_mcu(4, {'0'});
  from_mcu(4, {'0', 3});
  from_mcu(4, {0xE9, 0});
  FaceBoardInput in{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x83u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_TRUE(contains(o.out, "WARN  (../src/board/KX/faceboard_gsu480b.cpp|take_key|")) << o.out;
  EXPECT_TRUE(contains(o.out, "): key code 0x35 is invalid.\n")) << o.out;
  EXPECT_TRUE(contains(o.out, "): key message of 1 bytes is invalid.\n")) << o.out;
  EXPECT_TRUE(ends_with(o.out, info("input code: 0x83, key state: 0x1\n"))) << o.out;
  o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(in.state, 0u);
  EXPECT_EQ(o.out, info("input code: 0xe9, key state: 0x0\n"));
}

// The expander word is compared raw: the first reading differs from 255 and is reported at once;
// MCU alarm bytes come as they are. A failed read of the word is no reading.
TEST_P(Gsu480b, AlarmsFromTheExpanderWordAndTheMcu) {
  FaceBoard* fb = create_board();
  uint32_t bitmap = 0xdead;
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(bitmap, 0u);
  EXPECT_EQ(o.out, info("alarm in: 0x0\n"));
  EXPECT_TRUE(clock_.sleeps().empty());

  board_->gpio().set_bank2(0x00);  // bit 2 low: the input is active
  o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(bitmap, 0x2u);
  EXPECT_EQ(faceboard::priv_of(fb)->lastAlarmIn, 0u);

  board_->gpio().inject(sim::Fault::fail_ioctl(10, 5, -1));
  board_->gpio().set_bank2(0x04);
  auto r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
  capture([&] { ASSERT_TRUE(steps(4)); });
  EXPECT_FALSE(ready(r));
  from_mcu(1, {0x05});
  o = capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(r.get(), 1);
  EXPECT_EQ(bitmap, 0x05u);
  EXPECT_TRUE(ends_with(o.out, info("alarm in: 0x5\n"))) << o.out;
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 50);
}

// Card kinds: 3 with eight number bytes in upper case, others four bytes and two attributes;
// IC data in lower case. Messages too short for the fields they name are dropped.
TEST_P(Gsu480b, CardsOfEveryKind) {
  FaceBoard* fb = create_board();
  struct Case {
    uint8_t type;
    std::vector<uint8_t> message;
    const char* number;
    uint32_t attr0, attr1, attr2;
    const char* echo;
  } cases[] = {
      {14, {3, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789ABCDEF", 3, 0x77777777, 0x77777777,
       "0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F  \n"},
      {14, {1, 0xAA, 0xBB, 0xCC, 0xDD, 0x05, 0x06}, "AABBCCDD", 1, 5, 6, "A  A  B  B  C  C  D  D  \n"},
      {14, {2, 0x12, 0x34, 0x56, 0x78}, "12345678", 2, 0, 0, "1  2  3  4  5  6  7  8  \n"},
      {6, {0xde, 0xad, 0xbe, 0xef}, "deadbeef", 0x77777777, 0x77777777, 0x77777777, "64  65  61  64  62  65  65  66  \n"},
  };
  for (const Case& c : cases) {
    // A message too short for its kind comes first and is dropped.
    if (c.type == 14) from_mcu(14, {c.message[0], 0x11, 0x22, 0x33});
    from_mcu(c.type, c.message);
    FaceBoardCard card;
    std::memset(&card, 0x77, sizeof card);
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), 0); });
    EXPECT_STREQ(card.number, c.number);
    size_t len = std::strlen(c.number);
    if (c.type == 14) {
      for (size_t i = len; i < len + 4; ++i) EXPECT_EQ(card.number[i], 0) << i;  // the zero word
    }
    EXPECT_EQ(card.attr0, c.attr0) << c.number;
    EXPECT_EQ(card.attr1, c.attr1) << c.number;
    EXPECT_EQ(card.attr2, c.attr2) << c.number;
    EXPECT_TRUE(ends_with(o.out, info("card number:") + c.echo)) << o.out;
    if (c.type == 14) {
      EXPECT_TRUE(contains(o.out, "): card message of 4 bytes is short.\n")) << o.out;
    }
  }
  // The longest IC data, fifteen bytes, fills thirty digits.
  std::vector<uint8_t> ic(15);
  for (size_t i = 0; i < ic.size(); ++i) ic[i] = static_cast<uint8_t>(0xf0 + i);
  from_mcu(6, ic);
  FaceBoardCard card{};
  capture([&] { EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), 0); });
  EXPECT_STREQ(card.number, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfe");
}

TEST_P(Gsu480b, OutputsAndLocksAreMcuMessages) {
  FaceBoard* fb = create_board();
  struct Case {
    uint32_t code, state;
    std::string first;
  } cases[] = {{0x21, 1, tx_dump(11, {1, 1})},
               {0x200, 0x80, tx_dump(11, {0, 0x80})},
               {0x201, 2, info("faceboard write invalid output code!\n")}};
  for (const Case& c : cases) {
    FaceBoardOutput out{c.code, c.state, 0, 0};
    Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
    char want[64];
    std::snprintf(want, sizeof want, "output code=0x%x, state=0x%x.\n", c.code, c.state);
    EXPECT_EQ(o.out, c.first + info(want));
  }
  EXPECT_EQ(sent(11), (std::vector<std::vector<uint8_t>>{{1, 1}, {0, 0x80}}));

  Output o = capture([&] {
    EXPECT_EQ(fb->openDoor(fb, 2, 1), 0);
    EXPECT_EQ(fb->openDoor(fb, 15, 0), 0);
    EXPECT_EQ(fb->openDoor(fb, 0, 7), 0);
    EXPECT_EQ(fb->openDoor(fb, 16, 1), -1);
  });
  EXPECT_EQ(sent(7), (std::vector<std::vector<uint8_t>>{{5}, {30}, {1}}));
  EXPECT_TRUE(contains(o.out, tx_dump(7, {5}) + info("door 2 is 1(0. close 1 open).\n"))) << o.out;
  EXPECT_TRUE(contains(o.out, "): door index 16 is invalid.\n")) << o.out;
  EXPECT_TRUE(clock_.sleeps().empty());  // no answer is awaited
}

// Five once-a-second readings of the video process's level, at most 255.
TEST_P(Gsu480b, LightLevelFromTheVideoSharedMemory) {
  FaceBoard* fb = create_board();
  video_->set_level(300);
  FaceBoardInput in{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x200u);
  EXPECT_EQ(in.state, 255u);
  EXPECT_EQ(o.out, info("input code: 0x200, key state: 0xff\n"));
  // Passes of 50 ms until five once-a-second samples are in: between 4 and 5 s.
  std::vector<int64_t> s = clock_.sleeps_ms();
  EXPECT_GE(s.size(), 80u);
  EXPECT_LE(s.size(), 100u);
  for (int64_t ms : s) EXPECT_EQ(ms, 50);
}

INSTANTIATE_TEST_SUITE_P(Models, Gsu480b,
                         ::testing::Values(std::make_pair("GSU480B", 0), std::make_pair("GSU470B", 1)),
                         [](const auto& info) { return std::string(info.param.first); });

// ---- GSU730D -----------------------------------------------------------------------------------

class Gsu730d : public McuPanelTest {
 protected:
  Gsu730d() : McuPanelTest("GSU730D") {}
  // The infrared reader and the LED thread sleep on the clock too.
  FaceBoard* create() {
    FaceBoard* fb = nullptr;
    int desc = 0;
    // Both threads have started and printed what they print first.
    Output o = capture([&] {
      step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
      extra_sleepers_ = 2;
      EXPECT_TRUE(steps(1, 100));
    });
    clock_.clear_sleeps();
    EXPECT_TRUE(contains(o.out, "\033[0;32;32m[libquern] blink_thread create success,pid[")) << o.out;
    return fb;
  }
};

TEST_F(Gsu730d, CreateStartsItsThreadsOnce) {
  FaceBoard* fb = nullptr;
  int desc = 0;
  Output o = capture([&] { step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); }); });
  ASSERT_NE(fb, nullptr);
  extra_sleepers_ = 2;
  ASSERT_TRUE(steps(1));
  // The emitter runs continuously: period 100, duty 25, set once.
  std::vector<std::vector<uint8_t>> ir;
  for (auto& r : pwm_->records(Op::IoctlPtr)) ir.push_back(r.in);
  EXPECT_EQ(ir, (std::vector<std::vector<uint8_t>>{pwm_bytes(1, 100, 25)}));
  FaceBoardCaps caps{};
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_EQ(caps.alarmOutNum, 2);
  EXPECT_EQ(fb->release(fb), 0);

  // A new face board after the last release: its threads are the ones that run.
  capture([&] { step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); }); });
  ASSERT_NE(fb, nullptr);
  pwm_->clear_records();
  ASSERT_TRUE(steps(3, 100));
  EXPECT_EQ(pwm_->records(Op::IoctlPtr).size(), 0u);
  EXPECT_EQ(pwm_->records(Op::Open).size(), 0u);
}

TEST_F(Gsu730d, ButtonsAndLightLevel) {
  FaceBoard* fb = create();
  FaceBoardInput in{};
  struct Step {
    int line, level;
    uint32_t code, state;
  } steps_[] = {{37, 0, 0xE9, 1}, {51, 0, 0x83, 1}, {37, 1, 0xE9, 0}, {51, 1, 0x83, 0}};
  for (const Step& s : steps_) {
    board_->gpio().set_level(s.line, s.level);
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
    EXPECT_EQ(in.code, s.code);
    EXPECT_EQ(in.state, s.state);
    char want[64];
    std::snprintf(want, sizeof want, "[libquern] key code: %x, key state: %x\n\n", s.code, s.state);
    EXPECT_EQ(o.out, want);
  }
  video_->set_level(100);
  capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x200u);
  EXPECT_EQ(in.state, 100u);
}

// The bitmap starts from 127; the infrared receiver reading 1 sets bit 7.
TEST_F(Gsu730d, AlarmsFromTheExpanderAndTheInfraredReceiver) {
  FaceBoard* fb = create();
  uint32_t bitmap = 0;
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(bitmap, 0x65u);  // bits 1, 3 and 4 at rest, the others as 127 had them
  EXPECT_EQ(o.out, info("alarm: 00000065\n"));
  board_->gpio().set_level(59, 1);
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(bitmap, 0xE5u);
  board_->gpio().set_bank2(0x01);  // bit 0 high, bits 1 and 2 low
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(bitmap, 0xFFu);
}

TEST_F(Gsu730d, AlarmOutputLinesAndRefusedWrites) {
  FaceBoard* fb = create();
  struct Case {
    uint32_t value;
    int32_t result;
    int line57, line60;
  } cases[] = {{2, 1, 0, 1}, {1, 1, 1, 0}, {3, 1, 1, 1}, {0, 1, 0, 0}, {4, -1, 0, 0}};
  for (const Case& c : cases) {
    uint32_t v = c.value;
    Output o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), c.result) << c.value; });
    EXPECT_EQ(board_->gpio().level(57), c.line57) << c.value;
    EXPECT_EQ(board_->gpio().level(60), c.line60) << c.value;
    if (c.result == 1) {
      char want[32];
      std::snprintf(want, sizeof want, "alarm out: 0x%x\n", c.value);
      EXPECT_EQ(o.out, info(want));
    } else {
      EXPECT_TRUE(contains(o.out, "): Not support alarmOutChn:0x0004\n")) << o.out;
    }
  }
  Output o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, nullptr), -1); });
  EXPECT_TRUE(contains(o.out, "): pData is null\n")) << o.out;
  // A write the GPIO object refuses is no alarm output.
  board_->gpio().inject(sim::Fault::fail(Op::Write, 5, -1));
  uint32_t v = 1;
  capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), -1); });
  EXPECT_EQ(fb->openDoor(fb, 3, 1), 0);
}

TEST_F(Gsu730d, BacklightTakesOnlyOff) {
  FaceBoard* fb = create();
  pwm_->clear_records();
  FaceBoardOutput out{0x200, 80, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, "");
  out.state = 101;
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
  EXPECT_EQ(o.out, info("set bcaklight error\n"));
  out.state = 0;
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, info("output code=512, state=0.\n"));
  std::vector<std::vector<uint8_t>> got;
  for (auto& r : pwm_->records(Op::IoctlPtr))
    if (r.in.size() == 12 && r.in[0] == 3) got.push_back(r.in);
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{pwm_bytes(3, 480, 0)}));
}

// Codes the family does not drive are taken with their line and reach no device.
TEST_F(Gsu730d, OtherOutputCodesDoNothing) {
  FaceBoard* fb = create();
  pwm_->clear_records();
  const size_t mcu_before = mcu().frames().size();
  for (uint32_t code : {0x21u, 0x22u, 0x26u, 0x202u, 0x0u}) {
    FaceBoardOutput out{code, 1, 100, 100};
    Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0) << code; });
    EXPECT_EQ(o.out, info("output code=" + std::to_string(code) + ", state=1.\n")) << code;
  }
  ASSERT_TRUE(steps(5, 100));
  EXPECT_EQ(pwm_->records(Op::IoctlPtr).size(), 0u);
  EXPECT_EQ(mcu().frames().size(), mcu_before);
}

// No card reader: five seconds on the clock, then -1.
TEST_F(Gsu730d, ReadCardWaitsFiveSecondsForNothing) {
  FaceBoard* fb = create();
  FaceBoardCard card{};
  const int64_t t0 = clock_.monotonic_ns();
  EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), -1);
  EXPECT_EQ((clock_.monotonic_ns() - t0) / 1'000'000, 5000);
  std::vector<int64_t> s = clock_.sleeps_ms();
  EXPECT_EQ(std::count(s.begin(), s.end(), 5000), 1);
}

// Without the PWM device both threads end at once with their line; the backlight's off is
// refused; buttons and alarms still come.
TEST_F(Gsu730d, WithoutPwmTheThreadsEnd) {
  ASSERT_TRUE(board_->cut("/dev/pwm_gpio"));
  FaceBoard* fb = nullptr;
  int desc = 0;
  Output o = capture([&] {
    step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
    faceboard::stop_process_threads_for_tests([] {});  // both have ended: joined at once
  });
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(count(o.out, "): Open /dev/pwm error\n"), 2u) << o.out;
  FaceBoardOutput out{0x200, 0, 0, 0};
  Output w = capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
  EXPECT_EQ(w.out, info("Open /dev/pwm error\n"));
  board_->gpio().set_level(37, 0);
  FaceBoardInput in{};
  capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(in.state, 1u);
}

// The call-status LED: the percent's duty for onCycle ms, 0 for offCycle ms, on the clock.
TEST_F(Gsu730d, CallLedBlinksOnPwmChannelZero) {
  FaceBoard* fb = create();
  ASSERT_TRUE(steps(1, 100));
  pwm_->clear_records();
  FaceBoardOutput out{0x201, 50, 200, 800};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, info("output code=0x201, state=32, onCycle=200, offCycle=800\n") +
                       info("output code=513, state=50.\n"));
  ASSERT_TRUE(steps(30, 100));
  std::vector<std::pair<int64_t, uint32_t>> led;  // time, duty
  for (auto& r : pwm_->records(Op::IoctlPtr)) {
    uint32_t v[3];
    std::memcpy(v, r.in.data(), sizeof v);
    if (v[0] == 0) led.push_back({r.time_ns / 1'000'000, v[2]});
  }
  ASSERT_GE(led.size(), 4u);
  // After the first pass that saw the record: on 200 ms, off 800 ms, again.
  size_t first = 0;
  while (first < led.size() && led[first].second != 240) ++first;
  ASSERT_LT(first + 3, led.size());
  EXPECT_EQ(led[first + 1].second, 0u);
  EXPECT_EQ(led[first + 1].first - led[first].first, 200);
  EXPECT_EQ(led[first + 2].second, 240u);
  EXPECT_EQ(led[first + 2].first - led[first + 1].first, 800);

  // Steady and out of range.
  out = {0x201, 200, 0, 0};
  capture([&] { fb->write(fb, &out); });
  o = capture([&] { ASSERT_TRUE(steps(3, 100)); });
  EXPECT_TRUE(contains(o.out, "): set CallStatusLed error ,val [0,100]\n")) << o.out;
}

}  // namespace
}  // namespace quern::test
