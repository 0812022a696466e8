// Door station GSU740D of the rmu215 family: its buttons and light level, the PWM backlight with
// the latch, the PWM call-status LED, infrared presence in the alarm bitmap, the radio-card
// reader, the lock and the MCU's alarm output.
#include <gtest/gtest.h>

#include "devices/mfrc522.h"
#include "panel_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

class Gsu740d : public McuPanelTest {
 protected:
  Gsu740d() : McuPanelTest("GSU740D") {}
  void SetUp() override {
    McuPanelTest::SetUp();
    cards_ = board_->device<sim::RadioCardDevice>(sim::RadioCardDevice::kPath);
    ASSERT_TRUE(cards_);
  }
  // The PWM LED thread and the infrared thread sleep on the clock too.
  FaceBoard* create(Output* out = nullptr) {
    FaceBoard* fb = nullptr;
    int desc = 0;
    Output o = capture([&] {
      step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
      extra_sleepers_ = 2;
      EXPECT_TRUE(steps(1, 5));
    });
    if (out) *out = o;
    clock_.clear_sleeps();
    return fb;
  }
  std::vector<std::vector<uint8_t>> pwm_requests(uint32_t channel) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& r : pwm_->records(Op::IoctlPtr))
      if (r.in.size() == 12 && r.in[0] == channel) out.push_back(r.in);
    return out;
  }
  std::shared_ptr<sim::RadioCardDevice> cards_;
};

// The infrared emitter is on for 5 ms around each reading of line 59, then off for 250 ms;
// a new face board after the last release finds the threads running.
TEST_F(Gsu740d, ThreadsStartOnceAndTheEmitterPulses) {
  Output o;
  FaceBoard* fb = create(&o);
  EXPECT_TRUE(contains(o.out, "\033[0;32;32m[libquern] blink_thread_pwm create success,pid[")) << o.out;
  pwm_->clear_records();
  board_->gpio().clear_records();
  capture([&] { ASSERT_TRUE(steps(60, 5)); });
  auto ir = pwm_requests(1);
  ASSERT_GE(ir.size(), 2u);
  EXPECT_EQ(ir[0], pwm_bytes(1, 631, 100));
  EXPECT_EQ(ir[1], pwm_bytes(1, 631, 0));
  std::vector<int64_t> s = clock_.sleeps_ms();
  EXPECT_NE(std::find(s.begin(), s.end(), 5), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), 250), s.end());
  EXPECT_EQ(fb->release(fb), 0);
  fb = nullptr;
  int desc = 0;
  capture([&] { step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); }); });
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(pwm_->records(Op::Open).size(), 0u);  // no second thread opened the device
}

TEST_F(Gsu740d, BacklightByPwmWithTheLatchPulse) {
  FaceBoard* fb = create();
  board_->gpio().clear_records();
  FaceBoardOutput out{0x200, 50, 0, 0};
  auto r = workers_.launch([&] { return fb->write(fb, &out); });
  capture([&] { ASSERT_TRUE(pump_until_ready(r, 100)); });
  EXPECT_EQ(r.get(), 0);
  EXPECT_EQ(pwm_->channel(3)->duty, 240u);
  // The first level after 0: line 66 low for 100 ms with 67 high, then both high.
  std::vector<std::pair<int, int>> w;
  std::vector<int64_t> at;
  for (auto& rec : board_->gpio().records(Op::Write))
    if (rec.in.size() >= 2 && (rec.in[0] == 66 || rec.in[0] == 67)) {
      w.push_back({rec.in[0], rec.in[1]});
      at.push_back(rec.time_ns / 1000000);
    }
  EXPECT_EQ(w, (std::vector<std::pair<int, int>>{{67, 1}, {66, 0}, {67, 1}, {66, 1}}));
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[2] - at[1], 100);
  // Another level leaves the latch alone; above 100 is refused before the device.
  board_->gpio().clear_records();
  pwm_->clear_records();
  out.state = 80;
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_TRUE(board_->gpio().records(Op::Write).empty());
  out.state = 101;
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
  EXPECT_EQ(o.out, info("set bcaklight error\n"));
  EXPECT_EQ(pwm_->records(Op::Open).size(), 1u);  // only the 80
  board_->cut("/dev/pwm_gpio");
  out.state = 10;
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
  EXPECT_EQ(o.out, info("Open /dev/pwm error\n"));
}

// The call-status LED blinks on PWM channel 0 from the record: the percent's duty, then 0.
TEST_F(Gsu740d, CallLedBlinksOnPwmChannel0) {
  FaceBoard* fb = create();
  FaceBoardOutput out{0x201, 50, 100, 200};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  pwm_->clear_records();
  capture([&] { ASSERT_TRUE(steps(40, 25)); });
  auto led = pwm_requests(0);
  ASSERT_GE(led.size(), 4u);
  for (size_t i = 0; i < led.size(); ++i) EXPECT_EQ(led[i], pwm_bytes(0, 480, i % 2 == 0 ? 240 : 0)) << i;
  out = {0x201, 150, 100, 200};
  capture([&] { fb->write(fb, &out); });
  Output o = capture([&] { ASSERT_TRUE(steps(12, 25)); });
  EXPECT_TRUE(contains(o.out, "): set CallStatusLed error ,val [0,100]\n")) << o.out;
}

// Expander bits 0 to 2 active low; the infrared receiver reading 0 (someone there) sets bit 7.
TEST_F(Gsu740d, AlarmsFromTheExpanderAndInfrared) {
  FaceBoard* fb = create();
  uint32_t bitmap = 0;
  struct Step {
    std::function<void()> act;
    uint32_t bitmap;
  } steps_[] = {
      {[&] { board_->gpio().set_level(59, 0); }, 0x80},
      {[&] { board_->gpio().set_bank2(0x06); }, 0x90},
      {[&] { board_->gpio().set_bank2(0x01); }, 0x8A},
      {[&] { board_->gpio().set_level(59, 1); }, 0x0A},
  };
  for (const Step& s : steps_) {
    s.act();
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
    EXPECT_EQ(bitmap, s.bitmap);
  }
  from_mcu(1, {0x40});
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(bitmap, 0x40u);
  uint32_t v = 1;
  capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), 1); });
  EXPECT_EQ(sent(1), (std::vector<std::vector<uint8_t>>{{1}}));
}

TEST_F(Gsu740d, ButtonsCardsAndTheLock) {
  FaceBoard* fb = create();
  board_->gpio().set_level(51, 0);
  FaceBoardInput in{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x83u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_EQ(o.out, "[libquern] key code: 83, key state: 1\n\n");
  board_->gpio().set_level(37, 0);
  capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0xE9u);

  ASSERT_TRUE(cards_->present(std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
  FaceBoardCard card{};
  o = capture([&] { EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), 0); });
  EXPECT_STREQ(card.number, "1234abcd");
  EXPECT_EQ(o.out, "[libquern] get card: 1234abcd\n");
  Output bad = capture([&] { EXPECT_EQ(fb->readCard(nullptr, &card), -1); });
  EXPECT_TRUE(contains(bad.out, "): param card or thiz is invalid\n")) << bad.out;

  EXPECT_EQ(fb->openDoor(fb, 3, 1), 0);
  EXPECT_EQ(board_->gpio().level(57), 1);
}

// Without the PWM device both threads say so and end; the board goes on without infrared.
TEST_F(Gsu740d, WithoutPwmItsThreadsEnd) {
  board_->cut("/dev/pwm_gpio");
  FaceBoard* fb = nullptr;
  int desc = 0;
  capture([&] { step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); }); });
  ASSERT_NE(fb, nullptr);
  // Neither thread is left to sleep on the clock.
  EXPECT_FALSE(clock_.wait_for_sleepers(1, std::chrono::milliseconds(300)));
  uint32_t bitmap = 0;
  board_->gpio().set_bank2(0x03);
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(bitmap, 0x02u);
}

// Without the reader: -1 five times, then the sixth call parks its thread.
TEST_F(Gsu740d, AMissingReaderParksTheSixthCall) {
  FaceBoard* fb = create();
  board_->cut(sim::RadioCardDevice::kPath);
  FaceBoardCard card{};
  Output o = capture([&] {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fb->readCard(fb, &card), -1);
  });
  EXPECT_EQ(count(o.out, "): open /dev/mfrc522 No such file or directory\n"), 5u) << o.out;
  clock_.clear_sleeps();
  auto parked = workers_.launch([&] { return fb->readCard(fb, &card); });
  capture([&] { ASSERT_TRUE(steps(3, 100000)); });
  EXPECT_FALSE(ready(parked));
  std::vector<int64_t> s = clock_.sleeps_ms();
  EXPECT_GE(std::count(s.begin(), s.end(), 100000), 3);
}

}  // namespace
}  // namespace quern::test
