// The door stations' face board on a virtual GSU310A (variant 0) and GSU310B (variant 1).
#include <gtest/gtest.h>

#include <quern/mcu_spi.h>

#include "door_fixture.h"

namespace quern::test {
namespace {

using sim::Op;


class Gsu310 : public DoorStationTest, public ::testing::WithParamInterface<const char*> {
 protected:
  Gsu310() : DoorStationTest(GetParam()) {}
  int variant() const { return sim::panel_board(model_)->version; }
};

// The B boards' own paths: the backlight through the PWM device, the light level from the video
// process's segment (the A boards switch the backlight by GPIO and sample the expander).
class Gsu310B : public Gsu310 {};

// An application as the face board expects one: read, readAlarm and readCard each blocked on
// a thread of its own while the panel's events happen.
TEST_P(Gsu310, EventsComeOutOfTheThreeBlockingReaders) {
  FaceBoard* fb = create_board();
  ASSERT_NE(fb, nullptr);
  FaceBoardInput in{};
  uint32_t alarms = 0;
  FaceBoardCard card{};
  auto read = workers_.launch([&] { return fb->read(fb, &in); });
  auto alarm = workers_.launch([&] { return fb->readAlarm(fb, &alarms); });
  auto cardf = workers_.launch([&] { return fb->readCard(fb, &card); });
  ASSERT_TRUE(steps(3));  // all three wait; nothing to report
  EXPECT_FALSE(ready(read) || ready(alarm) || ready(cardf));

  // The call button (active low), an alarm byte and a card, all at once; the readers print as
  // soon as they have them, so the capture starts first.
  std::vector<uint8_t> number = variant() == 1 ? bytes({0x12, 0x34, 0x56, 0x78, 0x9a})
                                               : bytes({0xde, 0xad, 0xbe, 0xef});
  Output o = capture([&] {
    board_->gpio().set_level(52, 0);
    mcu_->set_alarm(0x0C);
    mcu_->show_card(number);
    ASSERT_TRUE(pump([&] { return ready(read) && ready(alarm) && ready(cardf); }));
  });
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_EQ(alarm.get(), 1);
  EXPECT_EQ(alarms, 0x81u);  // alarm byte bits 2 and 3 are bitmap bits 0 and 7
  EXPECT_EQ(cardf.get(), 0);
  EXPECT_STREQ(card.number, variant() == 1 ? "123456789a" : "deadbeef");
  EXPECT_TRUE(contains(o.out, "\033[0;32;32m[libquern] alarm: 00000081\n\033[m")) << o.out;
  EXPECT_TRUE(contains(o.out, variant() == 1
                                  ? "[libquern] card number:31  32  33  34  35  36  37  38  39  61  \n"
                                  : "[libquern] card number:64  65  61  64  62  65  65  66  \n"))
      << o.out;

  // A key from the MCU's keypad, then the button's release.
  o = capture([&] {
    read = workers_.launch([&] { return fb->read(fb, &in); });
    mcu_->press_key(0x35, true);
    ASSERT_TRUE(pump_until_ready(read));
  });
  EXPECT_EQ(in.code, 0x35u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_TRUE(contains(o.out, "[libquern] key code: 35, key state: 1\n\n")) << o.out;

  board_->gpio().set_level(52, 1);
  read = workers_.launch([&] { return fb->read(fb, &in); });
  ASSERT_TRUE(pump_until_ready(read));
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(in.state, 0u);
  EXPECT_EQ(fb->release(fb), 0);
}

// With rings ending the sleeps at once: the MCU's key, alarm byte and card reach the readers
// blocked in read, readAlarm and readCard as they arrive, the clock standing still and no GPIO
// request made for them; the call button still waits for read's 50 ms poll.
TEST_P(Gsu310, McuInputsReachTheReadersAsTheyArrive) {
  clock_.set_early_wake(true);
  FaceBoard* fb = create_board();
  ASSERT_NE(fb, nullptr);
  FaceBoardInput in{};
  uint32_t alarms = 0;
  FaceBoardCard card{};
  auto read = workers_.launch([&] { return fb->read(fb, &in); });
  auto alarm = workers_.launch([&] { return fb->readAlarm(fb, &alarms); });
  auto cardf = workers_.launch([&] { return fb->readCard(fb, &card); });
  ASSERT_TRUE(steps(2));
  const int64_t t0 = clock_.monotonic_ns();
  const size_t gpio_reads = board_->gpio().records(Op::Read).size();
  capture([&] {
    mcu_->press_key(0x35, true);
    mcu_->set_alarm(0x0C);
    mcu_->show_card(bytes({0xde, 0xad, 0xbe, 0xef}));
    for (auto* f : {&read, &alarm, &cardf}) ASSERT_EQ(f->wait_for(std::chrono::seconds(60)), std::future_status::ready);
  });
  EXPECT_EQ(read.get(), 0);
  EXPECT_EQ(in.code, 0x35u);
  EXPECT_EQ(alarm.get(), 1);
  EXPECT_EQ(alarms, 0x81u);
  EXPECT_EQ(cardf.get(), 0);
  EXPECT_STREQ(card.number, "deadbeef");
  EXPECT_EQ(clock_.monotonic_ns(), t0);
  EXPECT_EQ(board_->gpio().records(Op::Read).size(), gpio_reads);
  for (int64_t s : clock_.sleeps_ms()) EXPECT_EQ(s, 50);

  read = workers_.launch([&] { return fb->read(fb, &in); });
  ASSERT_TRUE(settle([] { return 1; }));
  board_->gpio().set_level(52, 0);
  ASSERT_TRUE(pump_until_ready(read));
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(clock_.monotonic_ns() - t0, 50'000'000);
}

TEST_P(Gsu310, KeyStateIsBitZeroAndEachMessageIsReported) {
  FaceBoard* fb = create_board();
  FaceBoardInput in{};
  struct Case {
    uint8_t code, state;
    uint32_t want_state;
  } cases[] = {{0x31, 0x01, 1}, {0x31, 0x01, 1}, {0x31, 0x00, 0}, {0x2A, 0x03, 1}, {0x2A, 0x02, 0}};
  for (const auto& c : cases) mcu_->send(4, {c.code, c.state});
  for (const auto& c : cases) {
    auto r = workers_.launch([&] { return fb->read(fb, &in); });
    capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
    EXPECT_EQ(in.code, c.code);
    EXPECT_EQ(in.state, c.want_state);
  }
}

// The alarm bitmap from the expander's input word and the MCU's alarm byte, by variant. Every
// step changes the bitmap; the alarm byte's bits stay until the next byte.
TEST_P(Gsu310, AlarmBitmapFollowsTheVariantsWiring) {
  FaceBoard* fb = create_board();
  struct Step {
    uint32_t expander;
    int alarm_byte;  // -1: none
    uint32_t want;
  };
  const std::vector<Step> v0 = {
      {0x03, -1, 0x08},    // input on bit 0 (active high)
      {0x00, -1, 0x10},    // input on bit 1 (active low)
      {0x02, 0x02, 0x02},  // the byte's bit 1
      {0x02, 0x0C, 0x81},  // the byte's bits 2 and 3
      {0x06, 0x00, 0x00},  // bit 2 is the light sensor, no alarm
  };
  const std::vector<Step> v1 = {
      {0x1E, -1, 0x08},     // five active-low inputs on bits 0 to 4
      {0x00, -1, 0x31A},
      {0x1F, 0x02, 0x00},   // the byte's bit 1 is not an input here
      {0x1F, 0x0C, 0x81},
      {0x1B, 0x02, 0x02},   // bit 2 is input 1
  };
  for (const Step& s : variant() == 1 ? v1 : v0) {
    board_->gpio().set_bank2(s.expander);
    if (s.alarm_byte >= 0) mcu_->set_alarm(static_cast<uint8_t>(s.alarm_byte));
    ASSERT_TRUE(mcu_->wait_idle());
    uint32_t got = 0xdeadbeef;
    // The reader starts inside the capture: its line may come before the first step.
    std::shared_future<int32_t> r;
    Output o = capture([&] {
      r = workers_.launch([&] { return fb->readAlarm(fb, &got); });
      ASSERT_TRUE(pump_until_ready(r));
    });
    EXPECT_EQ(r.get(), 1);
    EXPECT_EQ(got, s.want) << std::hex << "expander " << s.expander << " byte " << s.alarm_byte;
    char line[64];
    std::snprintf(line, sizeof line, "[libquern] alarm: %08x\n", s.want);
    EXPECT_TRUE(contains(o.out, line)) << o.out;
  }
  // No change: the reader keeps waiting.
  uint32_t got = 0;
  auto r = workers_.launch([&] { return fb->readAlarm(fb, &got); });
  ASSERT_TRUE(steps(5));
  EXPECT_FALSE(ready(r));
  mcu_->set_alarm(0x04);
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(got & 0x1u, 0x1u);
}

// A failed read of the expander word is no reading: its -1 would look like every input
// switching at once.
TEST_P(Gsu310, FailedExpanderReadsRaiseNoAlarm) {
  FaceBoard* fb = create_board();
  board_->gpio().inject(sim::Fault::fail_ioctl(10, 5, -1));
  uint32_t got = 0;
  auto r = workers_.launch([&] { return fb->readAlarm(fb, &got); });
  ASSERT_TRUE(steps(5));
  EXPECT_FALSE(ready(r));
  mcu_->set_alarm(0x04);
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(got, 0x01u);
}

std::vector<std::vector<uint8_t>> gpio_writes(sim::GpioDevice& g) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& r : g.records(Op::Write)) out.push_back(r.in);
  return out;
}

std::vector<uint8_t> pwm_record(uint32_t channel, uint32_t period, uint32_t duty) {
  std::vector<uint8_t> b(12);
  uint32_t v[3] = {channel, period, duty};
  std::memcpy(b.data(), v, sizeof v);
  return b;
}

// The display backlight: a GPIO switch on variant 0, a PWM level and the latch on variant 1.
TEST_P(Gsu310, BacklightReachesItsDevicesWithTheExactBytes) {
  FaceBoard* fb = create_board();
  clock_.set_auto_advance(true);
  struct Case {
    uint32_t state;
    int32_t result;
    std::vector<std::vector<uint8_t>> gpio;
    std::vector<std::vector<uint8_t>> pwm;
  };
  const std::vector<Case> v0 = {
      {1, 0, {bytes({70, 1})}, {}},
      {0, 0, {bytes({70, 0})}, {}},
      {255, 0, {bytes({70, 1})}, {}},
  };
  const std::vector<Case> v1 = {
      {50, 0, {bytes({67, 1}), bytes({66, 0}), bytes({67, 1}), bytes({66, 1})}, {pwm_record(3, 480, 240)}},
      {100, 0, {}, {pwm_record(3, 480, 480)}},  // the latch is on already
      {101, -1, {}, {}},                          // refused before the device is touched
      {0, 0, {bytes({67, 0}), bytes({66, 1}), bytes({67, 1}), bytes({66, 1})}, {pwm_record(3, 480, 0)}},
      {1, 0, {bytes({67, 1}), bytes({66, 0}), bytes({67, 1}), bytes({66, 1})}, {pwm_record(3, 480, 4)}},
  };
  for (const Case& c : variant() == 1 ? v1 : v0) {
    board_->gpio().clear_records();
    pwm_->clear_records();
    clock_.clear_sleeps();
    FaceBoardOutput out{0x200, c.state, 0, 0};
    int32_t r = 0;
    Output o = capture([&] { r = fb->write(fb, &out); });
    EXPECT_EQ(r, c.result) << c.state;
    EXPECT_EQ(gpio_writes(board_->gpio()), c.gpio) << c.state;
    std::vector<std::vector<uint8_t>> pwm;
    for (auto& rec : pwm_->records(Op::IoctlPtr)) {
      EXPECT_EQ(rec.request, 0xC0041801u);
      pwm.push_back(rec.in);
    }
    EXPECT_EQ(pwm, c.pwm) << c.state;
    EXPECT_EQ(clock_.sleeps_ms(), c.gpio.size() == 4 ? std::vector<int64_t>{100} : std::vector<int64_t>{});
    if (c.result < 0) {
      EXPECT_EQ(o.out, "\033[0;32;32m[libquern] set bcaklight error\n\033[m");
    }
  }
}

TEST_P(Gsu310B, BacklightWithoutThePwmDeviceFails) {
  FaceBoard* fb = create_board();
  board_->cut("/dev/pwm_gpio");
  FaceBoardOutput out{0x200, 30, 0, 0};
  int32_t r = 0;
  Output o = capture([&] { r = fb->write(fb, &out); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(o.out, "\033[0;32;32m[libquern] Open /dev/pwm error\n\033[m");
  EXPECT_TRUE(gpio_writes(board_->gpio()).empty());
}

TEST_P(Gsu310, OutputsDoorAndAlarmOutput) {
  FaceBoard* fb = create_board();
  // Call-status LED: only remembered.
  FaceBoardOutput led{0x201, 2, 300, 700};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &led), 0); });
  EXPECT_EQ(std::memcmp(&blink.output, &led, sizeof led), 0);
  EXPECT_EQ(o.out,
            "\033[0;32;32m[libquern] output code=0x201, state=2, onCycle=300, offCycle=700\n\033[m"
            "\033[0;32;32m[libquern] output code=513, state=2.\n\033[m");
  // Key backlight: an LED message to the MCU.
  FaceBoardOutput key{0x24, 1, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &key), 0); });
  auto leds = mcu_->frames(11);
  ASSERT_EQ(leds.size(), 1u);
  EXPECT_EQ(leds[0].payload, bytes({0x24, 1}));
  EXPECT_EQ(leds[0].trailer, 0);
  // Unknown codes do nothing.
  board_->gpio().clear_records();
  FaceBoardOutput other{0x77, 1, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &other), 0); });
  EXPECT_TRUE(board_->gpio().records().empty());

  // The door lock.
  EXPECT_EQ(fb->openDoor(fb, 0, 1), 0);
  EXPECT_EQ(fb->openDoor(fb, 3, 0), 0);
  EXPECT_EQ(gpio_writes(board_->gpio()), (std::vector<std::vector<uint8_t>>{bytes({57, 1}), bytes({57, 0})}));
  EXPECT_EQ(board_->gpio().level(57), 0);

  // The alarm output exists on variant 1 only.
  board_->gpio().clear_records();
  struct Case {
    uint32_t value;
    int32_t v0, v1;
  } cases[] = {{1, 1, 1}, {0, 1, 1}, {2, 1, -1}};
  for (const auto& c : cases) {
    uint32_t v = c.value;
    int32_t r = 0;
    o = capture([&] { r = fb->writeAlarm(fb, &v); });
    EXPECT_EQ(r, variant() == 1 ? c.v1 : c.v0) << c.value;
    if (r < 0) {
      EXPECT_TRUE(contains(o.out, "): Not support alarmOutChn:0x0002\n")) << o.out;
    }
  }
  EXPECT_EQ(gpio_writes(board_->gpio()), variant() == 1
                                             ? (std::vector<std::vector<uint8_t>>{bytes({61, 1}), bytes({61, 0})})
                                             : std::vector<std::vector<uint8_t>>{});
  EXPECT_EQ(fb->probe(fb), 0);
  FaceBoardCaps caps{};
  EXPECT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_EQ(caps.alarmInNum, variant() == 1 ? 10 : 8);
  EXPECT_EQ(caps.alarmOutNum, variant() == 1 ? 1 : 0);
}

// A door or alarm output that the GPIO driver refuses is reported, not taken as done.
TEST_P(Gsu310, RefusedGpioWritesFail) {
  FaceBoard* fb = create_board();
  board_->gpio().inject(sim::Fault::fail(Op::Write, 5, -1));
  EXPECT_EQ(fb->openDoor(fb, 0, 1), -1);
  EXPECT_EQ(fb->openDoor(fb, 0, 2), -1);  // not a lock state
  uint32_t v = 1;
  EXPECT_EQ(fb->writeAlarm(fb, &v), variant() == 1 ? -1 : 1);
}

TEST_P(Gsu310, BadArguments) {
  FaceBoard* fb = create_board();
  FaceBoard no_priv{};
  Output o = capture([&] {
    EXPECT_EQ(fb->read(nullptr, nullptr), -1);
    EXPECT_EQ(fb->read(&no_priv, nullptr), -1);
    EXPECT_EQ(fb->read(fb, nullptr), -1);
    EXPECT_EQ(fb->write(nullptr, nullptr), -1);
  });
  EXPECT_TRUE(contains(o.err, "): : thiz\033[m")) << o.err;
  EXPECT_TRUE(contains(o.err, "): : thiz->priv\033[m")) << o.err;
  o = capture([&] { EXPECT_EQ(fb->write(fb, nullptr), -1); });
  EXPECT_TRUE(contains(o.err, "faceboard_gsu310ax.cpp|faceboard_write_gsu310|")) << o.err;
  EXPECT_TRUE(contains(o.err, "): output == null\n\033[m")) << o.err;
  o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, nullptr), -1); });
  EXPECT_TRUE(contains(o.out, "): pData is null\n\033[m")) << o.out;
  // Null objects and records are caller errors: the ASSERT line, then -1.
  o = capture([&] {
    EXPECT_EQ(fb->readCard(nullptr, nullptr), -1);
    EXPECT_EQ(fb->openDoor(nullptr, 0, 1), -1);
    EXPECT_EQ(fb->readAlarm(fb, nullptr), -1);
  });
  EXPECT_TRUE(contains(o.out, "\033[0;32;31m[libquern] ASSERT (../src/board/KX/faceboard_gsu310ax.cpp|faceboard_readcard_gsu310|"))
      << o.out;
  EXPECT_TRUE(contains(o.out, "|faceboard_opendoor_gsu310|")) << o.out;
  EXPECT_TRUE(contains(o.out, "|faceboard_readalarm_gsu310|")) << o.out;
  EXPECT_EQ(fb->readCard(fb, nullptr), -1);

  // Without the process's GPIO object nothing that needs a line runs.
  pg_gpio = nullptr;
  FaceBoardInput in{};
  uint32_t v = 0;
  o = capture([&] {
    EXPECT_EQ(fb->read(fb, &in), -1);
    EXPECT_EQ(fb->readAlarm(fb, &v), -1);
    EXPECT_EQ(fb->writeAlarm(fb, &v), -1);
    EXPECT_EQ(fb->openDoor(fb, 0, 1), -1);
  });
  pg_gpio = gpio_;
  EXPECT_EQ(count(o.out + o.err, "pg_gpio==NULL\n"), 4u) << o.out << o.err;
}

// Light level: five once-a-second samples averaged, from the expander's light sensor (A boards)
// or the video process's shared memory (B boards, at most 255).
TEST_P(Gsu310, LightLevelIsTheAverageOfFiveSamples) {
  FaceBoard* fb = create_board();
  struct Case {
    std::vector<uint32_t> samples;  // A: light on or off; B: the video process's level
    uint32_t want;
  };
  const bool a = model_ == "GSU310A";
  const std::vector<Case> cases = a ? std::vector<Case>{{{1, 0, 1, 0, 1}, 60}, {{0, 0, 0, 0, 0}, 0}, {{1, 1, 1, 1, 1}, 100}}
                                    : std::vector<Case>{{{10, 20, 30, 40, 52}, 30}, {{300, 300, 300, 300, 300}, 255}};
  if (!a) {
    // The first pass attaches the shared memory; sampling starts a second later.
    FaceBoardInput in{};
    auto r = workers_.launch([&] { return fb->read(fb, &in); });
    capture([&] { ASSERT_TRUE(steps(2)); });
    board_->gpio().set_level(52, 0);
    capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
    ASSERT_EQ(in.code, 0xE9u);
  }
  for (const Case& c : cases) {
    FaceBoardInput in{};
    auto set = [&](uint32_t v) {
      if (a)
        board_->gpio().set_bank2(v ? 0x06 : 0x02);
      else
        video_->set_level(v);
    };
    set(c.samples[0]);
    clock_.advance_ms(1000);  // a new second: the first pass samples
    auto r = workers_.launch([&] { return fb->read(fb, &in); });
    Output o = capture([&] {
      for (size_t i = 1; i < c.samples.size(); ++i) {
        ASSERT_TRUE(settle([&] { return workers_.running(); }));
        ASSERT_FALSE(ready(r)) << "reported after " << i << " samples";
        set(c.samples[i]);
        clock_.advance_ms(1000);
      }
      ASSERT_TRUE(pump_until_ready(r, 50, 2));
    });
    EXPECT_EQ(in.code, 0x200u);
    EXPECT_EQ(in.state, c.want);
    EXPECT_EQ(o.out, "");  // nothing is printed for a light report
  }
}

TEST_P(Gsu310, KeyBacklightIsMirroredIntoTheAttachedSharedMemory) {
  FaceBoard* fb = create_board();
  FaceBoardOutput key{0x24, 1, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &key), 0); });
  EXPECT_EQ(video_->backlight(), 0u);  // not attached yet
  EXPECT_FALSE(contains(o.out, "backlight on."));
  if (model_ == "GSU310A") return;  // the A boards never attach it

  FaceBoardInput in{};
  auto r = workers_.launch([&] { return fb->read(fb, &in); });
  capture([&] { ASSERT_TRUE(steps(2)); });
  o = capture([&] { EXPECT_EQ(fb->write(fb, &key), 0); });
  EXPECT_EQ(video_->backlight(), 1u);
  EXPECT_TRUE(contains(o.out, "[libquern] backlight on.\n")) << o.out;
  key.state = 0;
  o = capture([&] { EXPECT_EQ(fb->write(fb, &key), 0); });
  EXPECT_EQ(video_->backlight(), 0u);
  EXPECT_TRUE(contains(o.out, "[libquern] backlight off.\n")) << o.out;
  EXPECT_EQ(mcu_->frames(11).size(), 3u);
  board_->gpio().set_level(52, 0);
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
}

// Without the video process's segment, six attempts to attach it, then none.
TEST_P(Gsu310B, MissingSharedMemoryIsTriedSixTimes) {
  video_->remove();
  FaceBoard* fb = create_board();
  FaceBoardInput in{};
  std::shared_future<int32_t> r;
  Output o = capture([&] {
    r = workers_.launch([&] { return fb->read(fb, &in); });
    ASSERT_TRUE(steps(20));
  });
  EXPECT_EQ(count(o.out, "): create shm err\n"), 6u) << o.out;
  EXPECT_EQ(count(o.err, "shmget error: "), 6u) << o.err;
  board_->gpio().set_level(52, 0);
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  uint32_t level = 0;
  o = capture([&] { EXPECT_EQ(get_brightness_bx(&level), -1); });
  EXPECT_EQ(o.out + o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Variants, Gsu310, ::testing::Values("GSU310A", "GSU310B"));
INSTANTIATE_TEST_SUITE_P(Variants, Gsu310B, ::testing::Values("GSU310B"));

}  // namespace
}  // namespace quern::test
