// Door station GSU900A behind the front-panel MCU, both board variants.
#include <gtest/gtest.h>

#include "panel_fixture.h"

namespace quern::test {
namespace {

using Payloads = std::vector<std::vector<uint8_t>>;

// Runs the GSU900A face board against the simulated MCU, with every test repeated for both
// hardware versions. Frames queued by from_mcu feed the blocking calls, which run on workers while
// the manual clock is stepped; sent(type) then gives the payloads the MCU received.
class Gsu900a : public McuPanelTest, public ::testing::WithParamInterface<int> {
 protected:
  Gsu900a() : McuPanelTest("GSU900A", GetParam()) {}
};

// Its own capability query: the MCU's count is asked at creation and stored, never reported.
TEST_P(Gsu900a, CapsIgnoreTheMcusAlarmCount) {
  mcu().set_alarm_inputs(12);
  FaceBoard* fb = nullptr;
  int desc = 0;
  Output o = capture([&] { step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); }); });
  ASSERT_NE(fb, nullptr);
  EXPECT_TRUE(contains(o.out, warn_plain("SPI_GetMcuAlarmNum:12\n"))) << o.out;
  EXPECT_EQ(faceboard::priv_of(fb)->caps.alarmInNum, 12);
  EXPECT_EQ(fb->getCaps, &FB_getCapsGsu900a);
  FaceBoardCaps caps;
  // The 0xAB fill makes any compared byte that getCaps leaves unwritten fail the memcmp, the zero
  // ones included.
  std::memset(&caps, 0xAB, sizeof caps);
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  uint8_t want[128] = {};
  want[0] = 8;
  want[12] = 1;
  want[13] = 2;
  EXPECT_EQ(std::memcmp(&caps, want, sizeof want), 0);
  uint32_t v = 1;
  EXPECT_EQ(fb->writeAlarm(fb, &v), 0);
}

// Variant 1: the first expander reading is taken silently, the next change is reported; MCU
// messages come at once, on every variant.
TEST_P(Gsu900a, AlarmsFromTheMcuAndOnVariantOneTheExpander) {
  FaceBoard* fb = create_board();
  uint32_t bitmap = 7;
  std::shared_future<int32_t> r;
  capture([&] {
    r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
    ASSERT_TRUE(steps(3));
  });
  EXPECT_FALSE(ready(r));
  // Variant 1 has already stored its silent first reading, no input active; variant 0 still holds
  // 255 after the same steps.
  EXPECT_EQ(faceboard::priv_of(fb)->lastAlarmIn, GetParam() == 1 ? 0u : 255u);
  board_->gpio().set_bank2(0x00);  // bit 2 low: the input is active
  Output o = capture([&] { ASSERT_TRUE(steps(3)); });
  if (GetParam() == 1) {
    ASSERT_TRUE(ready(r));
    // The result is 4 here and for 0x8001 below, so it is no count of active inputs.
    EXPECT_EQ(r.get(), 4);
    EXPECT_EQ(bitmap, 0x2u);
    EXPECT_EQ(o.out, info("alarm in: 0x00000002\n"));
    // The first call has returned, so another must be waiting before the MCU part. The expander is
    // unchanged and does not end it.
    o = capture([&] {
      r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
      ASSERT_TRUE(steps(2));
    });
  }
  EXPECT_FALSE(ready(r));
  // Low byte first: 0x01 | 0x80 << 8 = 0x8001. The message replaces the bitmap, so variant 1's
  // still active 0x2 is not merged in.
  from_mcu(1, {0x01, 0x80});
  o = capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(r.get(), 4);
  EXPECT_EQ(bitmap, 0x8001u);
  EXPECT_TRUE(ends_with(o.out, info("alarm in: 0x00008001\n"))) << o.out;
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 50);
}

TEST_P(Gsu900a, OutputsKeysDoorAndCards) {
  FaceBoard* fb = create_board();
  struct Case {
    uint32_t code, state;
    int32_t result;
  } cases[] = {{0x26, 3, 0}, {0x200, 9, 0}, {0x21, 1, 0}, {0x22, 1, -1}};
  for (const Case& c : cases) {
    FaceBoardOutput out{c.code, c.state, 0, 0};
    Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), c.result) << c.code; });
    if (c.result < 0) {
      EXPECT_EQ(o.out, info("faceboard write invalid output code 0x22!\n"));
    }
  }
  // Code 0x26 goes out as type 16 with its state 3 sent as 1, while type 11 carries the 9 of code
  // 0x200 unchanged.
  EXPECT_EQ(sent(16), (Payloads{{1, 1}}));
  EXPECT_EQ(sent(11), (Payloads{{0, 9}, {1, 1}}));

  from_mcu(4, {0x2A, 3});
  FaceBoardInput in{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x2Au);
  EXPECT_EQ(in.state, 1u);
  EXPECT_EQ(o.out, info("intput code: 0x2a, state: 0x1\n"));

  // openDoor waits for the MCU's answer, so without the echo it would resend and end in -1.
  mcu().set_echo(7, true);
  o = capture([&] { EXPECT_EQ(drive([&] { return fb->openDoor(fb, 1, 0); }), 0); });
  // The byte holds door and state together: 1 * 2 + 0 = 2.
  EXPECT_EQ(sent(7), (Payloads{{2}}));
  EXPECT_TRUE(ends_with(o.out, info("door1 is 0 (0.close 1.open).\n"))) << o.out;

  from_mcu(6, {0x01, 0x02});
  FaceBoardCard card{};
  o = capture([&] { EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), 0); });
  EXPECT_STREQ(card.number, "0102");
  EXPECT_TRUE(ends_with(o.out, info("card number:") + "0  1  0  2  \n")) << o.out;
}


// No answer to the alarm-count query: five asks of one 50 ms wait, -1, the count stays 8.
TEST_P(Gsu900a, AlarmCountQueryWithoutAnswer) {
  // An empty handler takes the query and sends nothing back.
  mcu().on_frame(17, [](sim::McuDevice&, const sim::McuFrame&) {});
  FaceBoard* fb = nullptr;
  int desc = 0;
  clock_.clear_sleeps();
  Output o = capture([&] { step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); }); });
  ASSERT_NE(fb, nullptr);
  EXPECT_TRUE(contains(o.out, warn_plain("SPI_GetMcuAlarmNum:-1\n"))) << o.out;
  // The failed query's -1 is logged but must not overwrite the stored count.
  EXPECT_EQ(faceboard::priv_of(fb)->caps.alarmInNum, 8);
  EXPECT_EQ(sent(17), (Payloads(5, {0})));
  FaceBoardCaps caps{};
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_EQ(caps.alarmInNum, 8);
}

// Any value other than 1 would take the tests' variant 0 branches.
INSTANTIATE_TEST_SUITE_P(Variants, Gsu900a, ::testing::Values(0, 1));

}  // namespace
}  // namespace quern::test
