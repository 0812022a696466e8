// The access terminals TBC610D and TAC620A of the rmu215 family: raw MCU keys, alarm bits of the
// MCU, the expander and line 51, the two-line alarm output, cards with the reader nibbles, the
// lock on GPIO 57.
#include <gtest/gtest.h>

#include "panel_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

class Terminal : public McuPanelTest, public ::testing::WithParamInterface<const char*> {
 protected:
  Terminal() : McuPanelTest(GetParam()) {}
};

TEST_P(Terminal, KeysComeAsTheMcuSendsThem) {
  FaceBoard* fb = create_board();
  for (uint8_t key : {uint8_t{0x35}, uint8_t{0x0D}, uint8_t{0xE9}}) from_mcu(4, {key, 3});
  for (uint32_t want : {0x35u, 0x0Du, 0xE9u}) {
    FaceBoardInput in{};
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
    EXPECT_EQ(in.code, want);
    EXPECT_EQ(in.state, 1u);
    char line[64];
    std::snprintf(line, sizeof line, "intput code: 0x%02x, key state: 0x01\n", want);
    EXPECT_EQ(o.out, info(line));
  }
}

// From lastAlarmIn 0: the expander at rest gives nothing; each input sets its bit; the MCU's two
// bits land in bits 9 and 10; the bits stay between passes.
TEST_P(Terminal, AlarmBitsOfTheExpanderLine51AndTheMcu) {
  FaceBoard* fb = create_board();
  struct Step {
    std::function<void()> act;
    uint32_t bitmap;
  } steps_[] = {
      {[&] { board_->gpio().set_bank2(0x00); }, 0x008},   // bit 1 low: input 3
      {[&] { board_->gpio().set_bank2(0x05); }, 0x01A},   // bits 0 and 2 high: inputs 4 and 1
      {[&] { board_->gpio().set_level(51, 0); }, 0x11A},  // line 51 low: input 8
      {[&] { from_mcu(1, {0x03}); }, 0x71A},
      {[&] { from_mcu(1, {0x02}); }, 0x51A},
      {[&] { board_->gpio().set_bank2(0x02); board_->gpio().set_level(51, 1); }, 0x400},
  };
  for (const Step& s : steps_) {
    s.act();
    uint32_t bitmap = 0;
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
    EXPECT_EQ(bitmap, s.bitmap);
    EXPECT_EQ(faceboard::priv_of(fb)->lastAlarmIn, s.bitmap);
    char line[32];
    std::snprintf(line, sizeof line, "alarm in: 0x%x\n", s.bitmap);
    EXPECT_TRUE(ends_with(o.out, info(line))) << o.out;
  }
  // Nothing new: it waits in 50 ms passes; a failed read of the word changes no bit.
  board_->gpio().inject(sim::Fault::fail_ioctl(10, 5, -1));
  clock_.clear_sleeps();
  uint32_t bitmap = 0;
  auto r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
  capture([&] { ASSERT_TRUE(steps(5)); });
  EXPECT_FALSE(ready(r));
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 50);
  board_->gpio().set_level(51, 0);
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(bitmap, 0x500u);
}

TEST_P(Terminal, AlarmOutputOnBothLines) {
  FaceBoard* fb = create_board();
  uint32_t v = 3;
  Output o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), 0); });
  EXPECT_TRUE(contains(o.out, "): Not support alarmOutChn:0x00000003\n")) << o.out;
  EXPECT_TRUE(board_->gpio().records(Op::Write).empty());
  v = 1;
  o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), 1); });
  EXPECT_EQ(o.out, info("alarm out state : 01\n"));
  EXPECT_EQ(board_->gpio().level(56), 1);
  EXPECT_EQ(board_->gpio().level(60), 1);
  EXPECT_TRUE(sent(1).empty());  // not the MCU's
  board_->gpio().inject(sim::Fault::fail(Op::Write, 5, 1));
  v = 0;
  capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), -1); });
}

TEST_P(Terminal, CardsWithTheirReaderNibblesAndTheLock) {
  FaceBoard* fb = create_board();
  from_mcu(14, {0x52, 0x0A, 0xBC, 0xDE, 0xF0});
  FaceBoardCard card;
  std::memset(&card, 0x77, sizeof card);
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), 0); });
  EXPECT_STREQ(card.number, "0ABCDEF0");
  EXPECT_EQ(card.attr0, 2u);
  EXPECT_EQ(card.attr1, 5u);
  EXPECT_EQ(card.attr2, 0x77777777u);
  EXPECT_EQ(o.out, info("card number:") + "0  A  B  C  D  E  F  0  \n");
  // Waits in 50 ms polls until a card comes.
  clock_.clear_sleeps();
  auto r = workers_.launch([&] { return fb->readCard(fb, &card); });
  capture([&] { ASSERT_TRUE(steps(3)); });
  EXPECT_FALSE(ready(r));
  from_mcu(14, {0x01, 0x11});
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_STREQ(card.number, "11");
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 50);

  EXPECT_EQ(fb->openDoor(fb, 7, 1), 0);
  EXPECT_EQ(board_->gpio().level(57), 1);
  EXPECT_EQ(fb->openDoor(fb, 0, 0), 0);
  EXPECT_EQ(board_->gpio().level(57), 0);
  EXPECT_EQ(fb->openDoor(fb, 0, 2), -1);  // the GPIO object refuses a level of 2
  EXPECT_EQ(board_->gpio().level(57), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, Terminal, ::testing::Values("TBC610D", "TAC620A"));

}  // namespace
}  // namespace quern::test
