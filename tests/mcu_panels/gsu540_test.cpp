// Door station GSU540: the MCU's keys, key backlight, alarm bytes and IC cards, GPIO outputs, the
// expander and analog-input alarms, the light level over four samples.
#include <gtest/gtest.h>

#include "panel_fixture.h"

namespace quern::test {
namespace {

using sim::Op;
using Payloads = std::vector<std::vector<uint8_t>>;

class Gsu540 : public McuPanelTest {
 protected:
  Gsu540() : McuPanelTest("GSU540") {}
};

TEST_F(Gsu540, AlarmsFromTheExpanderTheAnalogInputsAndTheMcu) {
  FaceBoard* fb = create_board();
  FaceBoardCaps caps{};
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_EQ(caps.alarmInNum, 8);
  EXPECT_EQ(caps.alarmOutNum, 1);
  uint32_t bitmap = 0;
  board_->gpio().set_bank2(0x00);  // bits 3 and 4 low: both inputs active
  adc_->set_channel(0, 0);
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 6); });
  EXPECT_EQ(bitmap, 0x98u);
  EXPECT_EQ(o.out, info("alarm in state : 0x98\n"));
  EXPECT_EQ(adc_->enabled(), (std::set<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(adc_->records(Op::Open).size(), 1u);

  // An MCU alarm byte's bit 3 is bit 7 whatever channel 0 reads.
  board_->gpio().set_bank2(0x18);
  adc_->set_channel(0, 0x80);
  from_mcu(1, {0x08});
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 6); });
  EXPECT_EQ(bitmap, 0x80u);
  // Waits of 100 ms between passes; the device is opened once.
  clock_.clear_sleeps();
  from_mcu(1, {0x00});
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 6); });
  EXPECT_EQ(bitmap, 0x00u);
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 100);
  EXPECT_EQ(adc_->records(Op::Open).size(), 1u);
}

// The running value starts from the last report: an MCU alarm the MCU has not cleared is not
// reported as cleared when another input changes.
TEST_F(Gsu540, AnMcuAlarmStaysUntilTheMcuClearsIt) {
  FaceBoard* fb = create_board();
  uint32_t bitmap = 0;
  from_mcu(1, {0x04});
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 6); });
  EXPECT_EQ(bitmap, 0x01u);
  adc_->set_channel(0, 0);
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 6); });
  EXPECT_EQ(bitmap, 0x81u);
}

TEST_F(Gsu540, AnalogInputsMissingOrWithNothingReady) {
  FaceBoard* fb = create_board();
  uint32_t bitmap = 0;
  board_->cut(sim::AdcDevice::kPath);
  Output o = capture([&] { EXPECT_EQ(fb->readAlarm(fb, &bitmap), -1); });
  EXPECT_TRUE(contains(o.out, "): open /dev/dm365_ad: No such file or directory\n")) << o.out;
  // Tried again on the next call; a channel the driver refuses is reported and skipped.
  board_->restore(sim::AdcDevice::kPath);
  adc_->inject(sim::Fault::fail_ioctl(sim::AdcDevice::kRequest, 5, 1));
  adc_->set_ready(false);
  o = capture([&] { EXPECT_EQ(fb->readAlarm(fb, &bitmap), -1); });
  EXPECT_EQ(count(o.out, "): ADC ioctl.\n"), 1u) << o.out;
  EXPECT_TRUE(ends_with(o.out, info("read /dev/dm365_ad, ret=-1\n"))) << o.out;
  EXPECT_EQ(adc_->enabled(), (std::set<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(adc_->records(Op::Open).size(), 1u);
}

// Four once-a-second samples make a level: 100, 100, 200, 200 give 150.
TEST_F(Gsu540, LightLevelOverFourSamples) {
  FaceBoard* fb = create_board();
  FaceBoardInput in{};
  std::shared_future<int32_t> r;
  Output o = capture([&] {
    r = workers_.launch([&] { return fb->read(fb, &in); });
    ASSERT_TRUE(steps(0));
    for (uint32_t level : {100u, 100u, 200u, 200u}) {
      video_->set_level(level);
      clock_.advance_ms(1000);
      ASSERT_TRUE(settle([&] { return ready(r) ? 0u : 1u; }));
    }
  });
  ASSERT_TRUE(ready(r));
  EXPECT_EQ(in.code, 0x200u);
  EXPECT_EQ(in.state, 150u);
  EXPECT_EQ(o.out, info("brightness: 150\n"));
}

// Without the video shared memory every pass tries again, with its error line.
TEST_F(Gsu540, MissingVideoMemoryIsTriedEveryPass) {
  board_->cut(sim::VideoShmDevice::kPath);
  FaceBoard* fb = create_board();
  FaceBoardInput in{};
  std::shared_future<int32_t> r;
  Output o = capture([&] {
    r = workers_.launch([&] { return fb->read(fb, &in); });
    ASSERT_TRUE(steps(9));
  });
  EXPECT_EQ(count(o.out, "): create shm err\n"), 10u) << o.out;
}

TEST_F(Gsu540, OutputsDoorAndAlarmOutput) {
  FaceBoard* fb = create_board();
  // The key backlight reaches the shared memory only once a read has attached it.
  FaceBoardOutput out{0x24, 1, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(video_->backlight(), 0u);
  EXPECT_EQ(o.out, tx_dump(11, {0x24, 1}) + info("output code=0x24, state=0x1.\n"));
  FaceBoardInput in{};
  video_->set_level(10);
  capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(video_->backlight(), 1u);
  out = {0x24, 0, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(video_->backlight(), 0u);
  EXPECT_EQ(sent(11), (Payloads{{0x24, 1}, {0x24, 1}, {0x24, 0}}));

  out = {0x200, 5, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(board_->gpio().level(70), 1);
  out = {0x21, 1, 0, 0};
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, info("faceboard write invalid output code!\n") + info("output code=0x21, state=0x1.\n"));

  uint32_t v = 1;
  EXPECT_EQ(fb->writeAlarm(fb, &v), 1);
  EXPECT_EQ(board_->gpio().level(60), 1);
  v = 2;
  o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), -1); });
  EXPECT_TRUE(contains(o.out, "): Not support alarmChn:0x0002\n")) << o.out;
  EXPECT_EQ(fb->openDoor(fb, 7, 1), 0);
  EXPECT_EQ(board_->gpio().level(57), 1);
  // Writes the GPIO object refuses are failures.
  board_->gpio().inject(sim::Fault::fail(Op::Write, 5, -1));
  v = 0;
  capture([&] {
    EXPECT_EQ(fb->writeAlarm(fb, &v), -1);
    EXPECT_EQ(fb->openDoor(fb, 0, 0), -1);
  });
}

TEST_F(Gsu540, KeysAndCards) {
  FaceBoard* fb = create_board();
  from_mcu(4, {0x33});
  from_mcu(4, {0x33, 1});
  FaceBoardInput in{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x33u);
  EXPECT_TRUE(ends_with(o.out, info("input code: 0x33, key state: 0x1\n"))) << o.out;
  std::vector<uint8_t> ic(15, 0x11);
  from_mcu(6, ic);
  FaceBoardCard card{};
  o = capture([&] { EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), 0); });
  EXPECT_STREQ(card.number, std::string(30, '1').c_str());
  std::string echo;
  for (int i = 0; i < 30; ++i) echo += "31  ";
  EXPECT_EQ(o.out, info("card number:") + echo + "\n");
}

}  // namespace
}  // namespace quern::test
