// Terminals BXU810 and BXU820C and the adapter LXU830A behind the front-panel MCU.
#include <gtest/gtest.h>

#include "board/KX/faceboard_bxu810.h"
#include "panel_fixture.h"

namespace quern::test {
namespace {

using Payloads = std::vector<std::vector<uint8_t>>;

class Bxu810 : public McuPanelTest {
 protected:
  explicit Bxu810(std::string model = "BXU810") : McuPanelTest(std::move(model)) {}
  // BXU810's two blink threads sleep on the clock too.
  FaceBoard* create() {
    FaceBoard* fb = nullptr;
    int desc = 0;
    capture([&] {
      step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
      extra_sleepers_ = model_ == "BXU810" ? 2 : 0;
      EXPECT_TRUE(steps(1));
    });
    clock_.clear_sleeps();
    return fb;
  }
  // LED frames the MCU got since the last call.
  Payloads leds() {
    Payloads all = sent(11);
    Payloads fresh(all.begin() + static_cast<long>(leds_seen_), all.end());
    leds_seen_ = all.size();
    return fresh;
  }
  size_t leds_seen_ = 0;
};

class Bxu820c : public Bxu810 {
 protected:
  Bxu820c() : Bxu810("BXU820C") {}
};

class Lxu830a : public Bxu810 {
 protected:
  Lxu830a() : Bxu810("LXU830A") {}
};

// Both LEDs start in state 1, sent once; release stops the threads and a new face board starts
// them again.
TEST_F(Bxu810, BlinkThreadsRunFromCreateToTeardown) {
  FaceBoard* fb = create();
  FaceBoardCaps caps{};
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_EQ(caps.alarmInNum, 12);
  EXPECT_EQ(caps.alarmOutNum, 2);
  Payloads first = leds();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (Payloads{{1, 1}, {2, 1}}));
  ASSERT_TRUE(steps(5));
  EXPECT_EQ(leds(), Payloads{});  // steady: sent once
  // The teardown joins the threads, each at the end of its sleep.
  clock_.set_auto_advance(true);
  EXPECT_EQ(fb->release(fb), 0);
  clock_.set_auto_advance(false);
  extra_sleepers_ = 0;
  FaceBoardOutput out{0x21, 0, 0, 0};
  ASSERT_TRUE(steps(3));
  EXPECT_EQ(leds(), Payloads{});  // no thread left

  fb = create();
  ASSERT_NE(fb, nullptr);
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  ASSERT_TRUE(steps(2));
  EXPECT_EQ(leds(), (Payloads{{1, 0}}));
}

// State 1 with both cycles blinks at those intervals on the clock; back to steady 0, one message.
TEST_F(Bxu810, LedBlinksFromItsRecord) {
  FaceBoard* fb = create();
  leds();
  FaceBoardOutput out{0x21, 1, 200, 800};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, info("output code=0x21, state=0x1.\n"));
  clock_.clear_sleeps();
  ASSERT_TRUE(pump([&] { return mcu().frames(11).size() >= 6; }));
  Payloads led1;
  for (auto& f : mcu().frames(11))
    if (f.payload[0] == 1) led1.push_back(f.payload);
  // The steady (1, 1) at start, then on and off in turn.
  ASSERT_GE(led1.size(), 5u);
  for (size_t i = 1; i < led1.size(); ++i) EXPECT_EQ(led1[i], (std::vector<uint8_t>{1, uint8_t(i % 2)})) << i;
  // The thread's waits: 200 ms on, 800 ms off (the other LED's thread waits 50 ms).
  std::vector<int64_t> waits;
  for (int64_t ms : clock_.sleeps_ms())
    if (ms != 50) waits.push_back(ms);
  ASSERT_GE(waits.size(), 4u);
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], i % 2 ? 800 : 200) << i;
  out = {0x21, 0, 0, 0};
  capture([&] { fb->write(fb, &out); });
  ASSERT_TRUE(steps(25));
  leds();
  ASSERT_TRUE(steps(5));
  EXPECT_EQ(leds(), Payloads{});
  Payloads led1_tail;
  for (auto& f : mcu().frames(11))
    if (f.payload[0] == 1) led1_tail.push_back(f.payload);
  EXPECT_EQ(led1_tail.back(), (std::vector<uint8_t>{1, 0}));
}

TEST_F(Bxu810, OutputsByCode) {
  FaceBoard* fb = create();
  leds();
  struct Case {
    uint32_t code, state;
    int32_t result;
    const char* line;
  } cases[] = {{0x26, 5, 0, "output code=0x26, state=0x5.\n"},
               {0x26, 3, 0, "output code=0x26, state=0x3.\n"},
               {0x200, 0x40, 0, "output code=0x200, state=0x40.\n"},
               {0x30, 1, -1, "faceboard write invalid output code 0x30!\n"},
               {0x201, 1, -1, "faceboard write invalid output code 0x201!\n"}};
  for (const Case& c : cases) {
    FaceBoardOutput out{c.code, c.state, 0, 0};
    Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), c.result) << c.code; });
    EXPECT_TRUE(ends_with(o.out, info(c.line))) << o.out;
  }
  EXPECT_EQ(sent(16), (Payloads{{2, 1}, {1, 1}}));
  EXPECT_EQ(leds(), (Payloads{{0, 0x40}}));
}

TEST_F(Bxu820c, LedsAreMessagesAndTheCallButtonIsOnLine37) {
  FaceBoard* fb = create();
  for (uint32_t code : {0x21u, 0x22u}) {
    FaceBoardOutput out{code, 1, 100, 100};
    capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  }
  EXPECT_EQ(leds(), (Payloads{{1, 1}, {0x22, 1}}));
  // The remembered state starts at -1: the first reading is reported, released.
  FaceBoardInput in{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(in.state, 0u);
  EXPECT_EQ(o.out, info("intput code: 0xe9, state: 0x0\n"));
  board_->gpio().set_level(37, 0);
  capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.state, 1u);
  // A key from the MCU with its own code; a message of one byte has no state: dropped.
  from_mcu(4, {0x41});
  from_mcu(4, {0x41, 3});
  o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x41u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_TRUE(contains(o.out, "): key message of 1 bytes is invalid.\n")) << o.out;
}

// The MCU's two bytes and the expander's input in bit 1, by model; 4 for a change.
TEST_F(Bxu820c, AlarmBitmapFromTheMcuAndTheExpander) {
  FaceBoard* fb = create();
  uint32_t bitmap = 0;
  from_mcu(1, {0x34, 0x12});
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 4); });
  EXPECT_EQ(bitmap, 0x1234u);  // bit 1 is the expander's, at rest
  EXPECT_EQ(o.out, info("0alarm in state : 0x00001234\n") + info("alarm in state : 0x00001234\n"));
  board_->gpio().set_bank2(0x00);  // BXU820C: bit 1 low is active
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 4); });
  EXPECT_EQ(bitmap, 0x1236u);
  // A one-byte alarm message carries no high byte: dropped.
  from_mcu(1, {0xFF});
  std::shared_future<int32_t> r;
  o = capture([&] {
    r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
    ASSERT_TRUE(steps(3));
  });
  EXPECT_FALSE(ready(r));
  EXPECT_TRUE(contains(o.out, "): alarm message of 1 bytes is invalid.\n")) << o.out;
  from_mcu(1, {0x00, 0x00});
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(r.get(), 4);
  EXPECT_EQ(bitmap, 0x2u);
}

TEST_F(Bxu810, AlarmOutputAndItsLimit) {
  FaceBoard* fb = create();
  uint32_t v = 31;
  Output o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), 1); });
  EXPECT_EQ(o.out, info("alarm out state : 0x001f\n"));
  v = 32;
  o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), 0); });
  EXPECT_TRUE(contains(o.out, "): Not support alarmOutChn:0x0020\n")) << o.out;
  EXPECT_EQ(sent(1), (Payloads{{31, 0}}));
}

// The lock message until the MCU answers: three sends of five 50 ms waits at most.
TEST_F(Bxu810, DoorWaitsForTheMcusAnswer) {
  FaceBoard* fb = create();
  mcu().set_echo(7, true);
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->openDoor(fb, 2, 1); }), 0); });
  EXPECT_EQ(sent(7), (Payloads{{5}}));
  EXPECT_TRUE(ends_with(o.out, info("door2 is 1 (0.close 1.open).\n"))) << o.out;

  mcu().set_echo(7, false);
  clock_.clear_sleeps();
  o = capture([&] { EXPECT_EQ(drive([&] { return fb->openDoor(fb, 15, 0); }), -1); });
  EXPECT_EQ(sent(7), (Payloads{{5}, {30}, {30}, {30}}));
  EXPECT_TRUE(contains(o.out, "): mcu can't response CMD_UNLOCK.\n")) << o.out;
  o = capture([&] { EXPECT_EQ(fb->openDoor(fb, 16, 1), -1); });
  EXPECT_TRUE(contains(o.out, "): door index 16 is invalid.\n")) << o.out;
  EXPECT_EQ(sent(7).size(), 4u);
}

TEST_F(Bxu810, NoCardReader) {
  FaceBoard* fb = create();
  FaceBoardCard card{};
  clock_.clear_sleeps();
  EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), -1);
  std::vector<int64_t> s = clock_.sleeps_ms();
  EXPECT_NE(std::find(s.begin(), s.end(), 5000), s.end());
}

// IC data of sixteen bytes: fifteen fit the number's text.
TEST_F(Bxu820c, CardsFromIcData) {
  FaceBoard* fb = create();
  std::vector<uint8_t> ic(16);
  for (size_t i = 0; i < ic.size(); ++i) ic[i] = static_cast<uint8_t>(0xa0 + i);
  from_mcu(6, ic);
  FaceBoardCard card;
  std::memset(&card, 0x55, sizeof card);
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), 0); });
  EXPECT_STREQ(card.number, "a0a1a2a3a4a5a6a7a8a9aaabacadae");
  EXPECT_EQ(card.attr0, 0x55555555u);  // no attributes here
  EXPECT_TRUE(ends_with(o.out, info("card number:") + "a  0  a  1  a  2  a  3  a  4  a  5  a  6  a  7  a  8  a  9  a  a  "
                                                      "a  b  a  c  a  d  a  e  \n"))
      << o.out;
}

// The alarm LED's record (code 0x22) blinks LED 2 from the other thread; LED 1 stays as it was.
TEST_F(Bxu810, AlarmLedBlinksLedTwo) {
  FaceBoard* fb = create();
  leds();
  FaceBoardOutput out{0x22, 1, 100, 300};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, info("output code=0x22, state=0x1.\n"));
  clock_.clear_sleeps();
  ASSERT_TRUE(pump([&] { return mcu().frames(11).size() >= 8; }));
  Payloads got = leds();
  ASSERT_GE(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], (std::vector<uint8_t>{2, uint8_t(i % 2 ? 0 : 1)})) << i;
  std::vector<int64_t> waits;
  for (int64_t ms : clock_.sleeps_ms())
    if (ms != 50) waits.push_back(ms);
  ASSERT_GE(waits.size(), 5u);
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], i % 2 ? 300 : 100) << i;
  // Steady off: one message, then nothing.
  out = {0x22, 0, 0, 0};
  capture([&] { fb->write(fb, &out); });
  ASSERT_TRUE(steps(10));
  got = leds();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (std::vector<uint8_t>{2, 0}));
  ASSERT_TRUE(steps(5));
  EXPECT_EQ(leds(), Payloads{});
}

// LXU830A: keys, IC cards, the lock and its LEDs as messages (no blink thread).
TEST_F(Lxu830a, KeysCardsDoorAndLeds) {
  FaceBoard* fb = create();
  leds();
  FaceBoardInput in{};
  struct Key {
    std::vector<uint8_t> message;
    uint32_t code, state;
  } keys[] = {{{0x31, 1}, 0x31, 1}, {{0x32, 2}, 0x32, 0}, {{0xE9, 3}, 0xE9, 1}};
  for (const Key& k : keys) {
    from_mcu(4, k.message);
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
    EXPECT_EQ(in.code, k.code);
    EXPECT_EQ(in.state, k.state);
    char line[64];
    std::snprintf(line, sizeof line, "intput code: 0x%x, state: 0x%x\n", k.code, k.state);
    EXPECT_EQ(o.out, info(line));
  }

  from_mcu(6, {0x12, 0xab, 0x00, 0x7f});
  FaceBoardCard card{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), 0); });
  EXPECT_STREQ(card.number, "12ab007f");
  EXPECT_TRUE(ends_with(o.out, info("card number:") + "1  2  a  b  0  0  7  f  \n")) << o.out;

  mcu().set_echo(7, true);
  o = capture([&] { EXPECT_EQ(drive([&] { return fb->openDoor(fb, 3, 1); }), 0); });
  EXPECT_EQ(sent(7), (Payloads{{7}}));
  EXPECT_TRUE(ends_with(o.out, info("door3 is 1 (0.close 1.open).\n"))) << o.out;

  struct Out {
    uint32_t code, state;
    int32_t result;
    std::vector<uint8_t> led;  // the LED message, none when empty
  } outs[] = {{0x21, 1, 0, {1, 1}},   {0x21, 0, 0, {1, 0}},    {0x22, 1, 0, {0x22, 1}},
              {0x22, 0, 0, {0x22, 0}}, {0x200, 7, 0, {0, 7}},   {0x26, 4, 0, {}},
              {0x201, 1, -1, {}},      {0x25, 1, -1, {}}};
  for (const Out& c : outs) {
    FaceBoardOutput out{c.code, c.state, 100, 100};
    o = capture([&] { EXPECT_EQ(fb->write(fb, &out), c.result) << c.code; });
    char line[64];
    if (c.result == 0)
      std::snprintf(line, sizeof line, "output code=0x%x, state=0x%x.\n", c.code, c.state);
    else
      std::snprintf(line, sizeof line, "faceboard write invalid output code 0x%x!\n", c.code);
    EXPECT_TRUE(ends_with(o.out, info(line))) << o.out;
    EXPECT_EQ(leds(), c.led.empty() ? Payloads{} : Payloads{c.led}) << c.code;
  }
  EXPECT_EQ(sent(16), (Payloads{{2, 0}}));
  // Cycles given with state 1 blink nothing: no thread sends more.
  ASSERT_TRUE(steps(20));
  EXPECT_EQ(leds(), Payloads{});
}

// The expander's alarm input is bit 1 of the bitmap: E bit 2 low on BXU810, E bit 1 low on
// BXU820C, E bit 1 high on LXU830A; the other bits of E do not count. The expander's bit
// stands over the MCU's bit 1.
class ExpanderAlarm : public Bxu810, public ::testing::WithParamInterface<std::tuple<const char*, uint32_t, uint32_t>> {
 protected:
  ExpanderAlarm() : Bxu810(std::get<0>(GetParam())) {}
};

TEST_P(ExpanderAlarm, BitOneFollowsTheModelsInput) {
  const auto [model, decoy, active] = GetParam();
  FaceBoard* fb = create();
  uint32_t bitmap = 0;
  std::shared_future<int32_t> r;
  capture([&] {
    r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
    ASSERT_TRUE(steps(3));
    board_->gpio().set_bank2(decoy);
    ASSERT_TRUE(steps(3));
  });
  EXPECT_FALSE(ready(r)) << "at rest and with the other bits moved";
  board_->gpio().set_bank2(active);
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(r.get(), 4);
  EXPECT_EQ(bitmap, 0x2u);
  from_mcu(1, {0x01, 0x08});
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 4); });
  EXPECT_EQ(bitmap, 0x0803u);
  board_->gpio().set_bank2(panel_->expander_idle);
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 4); });
  EXPECT_EQ(bitmap, 0x0801u);
  EXPECT_EQ(o.out, info("alarm in state : 0x00000801\n"));
}

INSTANTIATE_TEST_SUITE_P(Models, ExpanderAlarm,
                         ::testing::Values(std::make_tuple("BXU810", 0xFFu, 0xFBu), std::make_tuple("BXU820C", 0xFFu, 0xFDu),
                                           std::make_tuple("LXU830A", 0xFDu, 0x02u)),
                         [](const auto& info) { return std::string(std::get<0>(info.param)); });

// A write that comes while the thread sends the steady state it read is kept: the thread's
// "sent" mark does not overwrite it.
TEST(LedBlinkRecord, AWriteDuringTheSteadySendIsNotLost) {
  faceboard::LedBlink led(1);
  faceboard::LedBlink::Snapshot seen = led.read();
  EXPECT_EQ(seen.state, 1u);
  led.write(1, 200, 800);  // the application, while the thread sends (1, 1)
  led.mark_sent(seen.seq);
  faceboard::LedBlink::Snapshot now = led.read();
  EXPECT_EQ(now.state, 1u);
  EXPECT_EQ(now.on, 200);
  EXPECT_EQ(now.off, 800);
  led.mark_sent(now.seq);
  EXPECT_EQ(led.read().state, 2u);
}

int g_resets = 0;

// Held 200 passes the reset arms (LED 0x22 state 2), 200 passes later LED 0x22 state 1 and the
// network reset with the reboot; a shorter hold does nothing.
TEST_F(Lxu830a, HeldResetButtonErasesTheNetworkAndReboots) {
  faceboard::set_bxu_reset_action([] { ++g_resets; });
  g_resets = 0;
  board_->cut(sim::VideoShmDevice::kPath);  // no light level: read never returns
  FaceBoard* fb = create();
  leds();
  FaceBoardInput in{};
  auto r = workers_.launch([&] { return fb->read(fb, &in); });
  capture([&] {
    ASSERT_TRUE(steps(2));
    board_->gpio().set_level(37, 0);
    ASSERT_TRUE(steps(150));
    board_->gpio().set_level(37, 1);
    ASSERT_TRUE(steps(250));
  });
  EXPECT_EQ(leds(), Payloads{});
  // Passes from the press until the reset arms, then until the reset.
  board_->gpio().set_level(37, 0);
  int passes = 0;
  capture([&] {
    ASSERT_TRUE(pump([&] { return (!mcu().frames(11).empty() && mcu().frames(11).back().payload[1] == 2) || !++passes; }));
  });
  EXPECT_EQ(leds(), (Payloads{{0x22, 2}}));
  EXPECT_GE(passes, 200);
  EXPECT_LE(passes, 202);
  board_->gpio().set_level(37, 1);  // armed: letting go no longer matters
  passes = 0;
  capture([&] { ASSERT_TRUE(pump([&] { return g_resets > 0 || !++passes; })); });
  EXPECT_EQ(passes, 200);
  EXPECT_EQ(leds(), (Payloads{{0x22, 1}}));
  EXPECT_EQ(g_resets, 1);
  EXPECT_FALSE(ready(r));  // never reported as an input
  faceboard::set_bxu_reset_action(nullptr);
}

}  // namespace
}  // namespace quern::test
