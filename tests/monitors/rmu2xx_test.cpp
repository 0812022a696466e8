// Indoor monitors of the GPIO panel: keys by model, the key device, the hook switch with its
// debounce and ring, LEDs and the microphone switch, RMU340D's blinking LED and its teardown, the
// alarm inputs and the alarm output.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "monitor_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

// ---- Keys and capabilities, by model ----------------------------------------------------------

struct ModelCase {
  const char* model;
  int version;
  uint32_t expander;  // the expander word when the board is created
  uint8_t alarm_in, alarm_out;
  // The codes the first reads report (each remembered state starts unknown), in order.
  std::vector<uint32_t> first;
  const char* pressed;  // a button pressed, and its code
  uint32_t pressed_code;
  uint32_t key_device_2;  // the code of the key device's key 2 (0: no key device)
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.model << " version " << c.version; }

class ByModel : public MonitorTest, public ::testing::WithParamInterface<ModelCase> {
 protected:
  ByModel() : MonitorTest(GetParam().model, GetParam().version) {}
};

TEST_P(ByModel, CapsThenEachKeyReleasedThenAPress) {
  const ModelCase& c = GetParam();
  board_->gpio().set_bank2(c.expander);
  FaceBoard* fb = create();
  ASSERT_NE(fb, nullptr);
  FaceBoardCaps caps{};
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_EQ(caps.alarmInNum, c.alarm_in);
  EXPECT_EQ(caps.alarmOutNum, c.alarm_out);
  EXPECT_EQ(fb->probe(fb), 0);
  FaceBoardCard card{};
  EXPECT_EQ(fb->readCard(fb, &card), -1);
  EXPECT_EQ(fb->openDoor(fb, 0, 1), -1);

  for (uint32_t code : c.first) {
    FaceBoardInput in = read_one(fb);
    EXPECT_EQ(in.code, code);
    EXPECT_EQ(in.state, 0u) << std::hex << code;
  }
  ASSERT_TRUE(!HasFailure());
  press(c.pressed);
  FaceBoardInput in{};
  Output o;
  for (int i = 0; i < 5; ++i) {
    o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
    if (in.code != FB_IN_HOOK_HIGH) break;
  }
  EXPECT_EQ(in.code, c.pressed_code);
  EXPECT_EQ(in.state, 1u);
  char line[64];
  std::snprintf(line, sizeof line, "[libquern] input code: %x, state: 1.\n", c.pressed_code);
  EXPECT_EQ(o.out, line);

  if (c.key_device_2) {
    auto keys = board_->device<sim::InputDevice>("/dev/event1");
    ASSERT_TRUE(keys);
    keys->key(2, 1);
    in = read_one(fb);
    EXPECT_EQ(in.code, c.key_device_2);
    EXPECT_EQ(in.state, 1u);
    keys->key(7, 1);  // not a key of the table: passed over
    keys->key(6, 0);
    in = read_one(fb);
    EXPECT_EQ(in.state, 0u);
    EXPECT_EQ(in.code, c.model == std::string("RMU330C") ? 0xE8u : 0x81u);
  }
}

std::string ByModelName(const ::testing::TestParamInfo<ModelCase>& p) {
  return std::string(p.param.model) + "_v" + std::to_string(p.param.version) + "_" + std::to_string(p.param.expander) + "_" +
         p.param.pressed;
}

INSTANTIATE_TEST_SUITE_P(
    Monitors, ByModel,
    ::testing::Values(
        ModelCase{"RMU210", 0, 0, 8, 0, {0xE8, 0x12, 0x80, 0x82, 0x81}, "key1", 0xE8, 0},
        ModelCase{"RMU205A", 0, 0, 8, 0, {0xE8, 0x25, 0x27, 0x0D, 0x1B}, "key2", 0x25, 0},
        ModelCase{"RMU205H", 0, 0, 8, 0, {0xE8, 0x25, 0x27, 0x0D, 0x1B}, "key5", 0x1B, 0},
        ModelCase{"RMU330A", 0, 0, 8, 1, {0x82, 0x80, 0x12, 0xE8, 0x81}, "key4", 0xE8, 0x12},
        ModelCase{"RMU330A", 8, 0, 8, 1, {0x82, 0x80, 0x12, 0xE8, 0x81}, "key1", 0x82, 0x12},
        ModelCase{"RMU330C", 0, 0, 8, 1, {0x82, 0x80, 0x12, 0xE8, 0x81}, "key3", 0x12, 0x81},
        ModelCase{"RMU330C", 4, 0, 6, 1, {0x82, 0x80, 0x12, 0xE8, 0x81}, "key2", 0x80, 0x81},
        ModelCase{"RMU340D", 0, 0, 4, 1, {0xE9, 0x82, 0x28, 0x26, 0xE8, 0x81}, "call", 0xE9, 0},
        ModelCase{"RMU340D", 0, 0, 4, 1, {0xE9, 0x82, 0x28, 0x26, 0xE8, 0x81}, "key2", 0x28, 0},
        ModelCase{"RMU660E", 0, 0, 8, 1, {0xE8, 0x12, 0x80, 0x82, 0x81}, "key4", 0x82, 0},
        ModelCase{"RMU660E", 0, 0x40, 6, 1, {0xE8, 0x12, 0x80, 0x82, 0x81}, "key4", 0x82, 0}),
    ByModelName);

// ---- The hook switch --------------------------------------------------------------------------

class HookSwitch : public MonitorTest {
 protected:
  HookSwitch() : MonitorTest("RMU210") {}
  // The line at `level` for `polls` polls of the audio thread.
  void hold(int level, int polls) {
    board_->gpio().set_level(60, level);
    for (int i = 0; i < polls; ++i) {
      clock_.advance_to_next();
      ASSERT_TRUE(settle([&] { return sleepers(); }));
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> queued() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    FaceBoardInput in{};
    while (faceboard::take_hook_event(&in)) out.emplace_back(in.code, in.state);
    return out;
  }
  using Events = std::vector<std::pair<uint32_t, uint32_t>>;
  using Sleeps = std::vector<int64_t>;
};

// The line's level at start is queued after four polls 10 ms apart; then it is watched every
// 20 ms, a change shorter than four polls is not taken, and the ring keeps the last three.
TEST_F(HookSwitch, DebouncedOnTheClockIntoARingOfThree) {
  FaceBoard* fb = create();
  ASSERT_NE(fb, nullptr);
  hold(1, 3);
  EXPECT_EQ(clock_.sleeps_ms(), (Sleeps{10, 10, 10, 10}));
  EXPECT_EQ(queued(), (Events{{0x84, 1}}));
  EXPECT_EQ(audio_input_queue[0].code, 0x84u);
  EXPECT_EQ(audio_input_queue[0].state, 1u);

  clock_.clear_sleeps();
  hold(1, 2);
  hold(0, 3);  // a bounce of three polls
  hold(1, 1);
  EXPECT_EQ(clock_.sleeps_ms(), (Sleeps{20, 20, 10, 10, 10, 20}));
  EXPECT_EQ(queued(), Events{});

  // Five changes without a read: the oldest two are gone.
  for (int level : {0, 1, 0, 1, 0}) hold(level, 4);
  EXPECT_EQ(queued(), (Events{{0x85, 0}, {0x84, 1}, {0x85, 0}}));

  // Failed reads are no reading: the line is looked at again 20 ms later.
  clock_.clear_sleeps();
  board_->gpio().inject(sim::Fault::fail(Op::Read, EIO, 4));
  hold(1, 4);
  EXPECT_EQ(clock_.sleeps_ms(), (Sleeps{20, 20, 20, 20}));
  EXPECT_EQ(queued(), Events{});
  hold(1, 4);
  EXPECT_EQ(queued(), (Events{{0x84, 1}}));
}

// read hands the oldest event over first, before the panel keys.
TEST_F(HookSwitch, ReadReportsTheQueuedEventsFirst) {
  FaceBoard* fb = create();
  hold(1, 3);
  hold(0, 4);
  FaceBoardInput in{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x84u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_EQ(o.out, "[libquern] input code: 84, state: 1.\n");
  o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
  EXPECT_EQ(in.code, 0x85u);
  EXPECT_EQ(in.state, 0u);
  in = read_one(fb, true);
  EXPECT_EQ(in.code, 0xE8u);  // then the keys
}

// A face board made again after its release keeps the one audio thread.
TEST_F(HookSwitch, CreatedAgainAfterReleaseKeepsOneThread) {
  FaceBoard* fb = create();
  EXPECT_EQ(fb->release(fb), 0);
  fb = create();
  ASSERT_NE(fb, nullptr);
  hold(1, 3);
  EXPECT_EQ(queued(), (Events{{0x84, 1}}));
  EXPECT_EQ(clock_.sleeps_ms(), (Sleeps{10, 10, 10, 10}));
}

// ---- Outputs -------------------------------------------------------------------------------

struct MicCase {
  const char* model;
  std::vector<std::vector<uint8_t>> writes[2];  // GPIO writes {line, level} for states 0 and 1
  uint32_t mic[2];
};

class Microphone : public MonitorTest, public ::testing::WithParamInterface<MicCase> {
 protected:
  Microphone() : MonitorTest(GetParam().model) {}
  std::vector<std::vector<uint8_t>> gpio_writes() {
    std::vector<std::vector<uint8_t>> w;
    for (auto& r : board_->gpio().records(Op::Write)) w.push_back(r.in);
    board_->gpio().clear_records();
    return w;
  }
};

void PrintTo(const MicCase& c, std::ostream* os) { *os << c.model; }

TEST_P(Microphone, LedsAndTheMicrophoneSwitch) {
  const MicCase& c = GetParam();
  FaceBoard* fb = create();
  ASSERT_TRUE(dsp_);
  board_->gpio().clear_records();
  struct Led {
    uint32_t code;
    int line;
  } leds[] = {{0x25, 53}, {0x23, 54}, {0x2E, 55}};
  for (const Led& l : leds) {
    FaceBoardOutput out{l.code, 7, 0, 0};
    Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
    EXPECT_EQ(board_->gpio().level(l.line), 1) << l.line;
    char want[64];
    std::snprintf(want, sizeof want, "output code=0x%x, state=0x7.\n", l.code);
    EXPECT_EQ(o.out, info(want));
  }
  gpio_writes();
  for (uint32_t state : {1u, 0u}) {
    FaceBoardOutput out{0x202, state, 0, 0};
    Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
    EXPECT_EQ(gpio_writes(), c.writes[state]) << state;
    EXPECT_EQ(dsp_->microphone(), c.mic[state]);
    EXPECT_EQ(o.out, info("output code=0x202, state=0x" + std::to_string(state) + ".\n"));
  }
  // The choice goes as the request's value; the device is opened once, read-write.
  auto opens = dsp_->records(Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].request & O_ACCMODE, static_cast<uint64_t>(O_RDWR));
  EXPECT_EQ(dsp_->records(Op::IoctlVal).size(), 2u);

  FaceBoardOutput out{0x202, 2, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, "[libquern] faceboard write audio output state is invalid.\n" +
                       info("output code=0x202, state=0x2.\n"));
  EXPECT_EQ(gpio_writes(), std::vector<std::vector<uint8_t>>{});
  out = {0x21, 1, 0, 0};
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, "[libquern] faceboard write invalid output code!\n" + info("output code=0x21, state=0x1.\n"));

  // A refused microphone request and a refused GPIO write are failures.
  dsp_->inject(sim::Fault::fail(Op::IoctlVal, EINVAL));
  out = {0x202, 1, 0, 0};
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
  EXPECT_EQ(o.out, "[libquern] SNDCTL_MIC_CHOOSE ioctl error\n");
  board_->gpio().inject(sim::Fault::fail(Op::Write, EIO));
  out = {0x23, 1, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
}

INSTANTIATE_TEST_SUITE_P(Monitors, Microphone,
                         ::testing::Values(MicCase{"RMU210", {{{58, 0}}, {{58, 1}}}, {0, 1}},
                                           MicCase{"RMU660E", {{{61, 1}, {51, 0}}, {{61, 0}, {51, 1}}}, {0, 2}}),
                         [](const auto& p) { return std::string(p.param.model); });

class Rmu210 : public MonitorTest {
 protected:
  Rmu210() : MonitorTest("RMU210") {}
};

// Without "/dev/dsp" every write fails before its code is looked at; the next one tries again.
TEST_F(Rmu210, WritesNeedTheSoundDevice) {
  FaceBoard* fb = create();
  board_->cut(sim::DspDevice::kPath);
  FaceBoardOutput out{0x23, 1, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
  EXPECT_EQ(o.out, "[libquern] open /dev/dsp failed: No such file or directory\n");
  EXPECT_EQ(board_->gpio().level(54), 0);
  board_->restore(sim::DspDevice::kPath);
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(board_->gpio().level(54), 1);
  o = capture([&] {
    EXPECT_EQ(fb->write(fb, nullptr), -1);
    EXPECT_EQ(faceboard_write_rmu2xx(nullptr, &out), -1);
  });
  EXPECT_TRUE(contains(o.out, "): param output is invalid\n")) << o.out;
  EXPECT_TRUE(contains(o.out, "): param FaceBoard is invalid\n")) << o.out;
}

// Expander bits 3 and 4 are bits 0 and 1, channel i is bit 2 + i; every change is reported with
// 6, the reads 100 ms apart.
TEST_F(Rmu210, AlarmInputsFromTheExpanderAndTheAnalogInputs) {
  FaceBoard* fb = create();
  extra_sleepers_ = 1;
  uint32_t bitmap = 99;
  // All bits set at first: the inputs at rest are a change.
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 6); });
  EXPECT_EQ(bitmap, 0u);
  EXPECT_EQ(o.out, info("alarm in state : 0\n"));
  EXPECT_EQ(adc_->enabled(), (std::set<uint32_t>{0, 1, 2, 3, 4, 5}));
  struct Case {
    uint32_t expander;
    std::vector<uint8_t> channels;
    uint32_t bitmap;
  } cases[] = {
      {0x18, {1, 0, 0, 0, 0, 0}, 0x07},
      {0x08, {0, 0, 0, 0, 0, 0x80}, 0x81},
      {0xE7, {0, 9, 9, 9, 9, 0}, 0x78},
  };
  for (const Case& c : cases) {
    board_->gpio().set_bank2(c.expander);
    for (size_t i = 0; i < 6; ++i) adc_->set_channel(i, c.channels[i]);
    clock_.clear_sleeps();
    o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 6); });
    EXPECT_EQ(bitmap, c.bitmap);
    char want[32];
    std::snprintf(want, sizeof want, "alarm in state : %x\n", c.bitmap);
    EXPECT_EQ(o.out, info(want));
  }
  // Nothing changes: the reads go on every 100 ms.
  auto r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
  clock_.clear_sleeps();
  capture([&] { ASSERT_TRUE(steps(3, 100)); });
  EXPECT_FALSE(ready(r));
  std::vector<int64_t> alarm_waits;
  for (int64_t ms : clock_.sleeps_ms())
    if (ms == 100) alarm_waits.push_back(ms);
  EXPECT_GE(alarm_waits.size(), 3u);
  adc_->set_channel(1, 0);
  capture([&] { ASSERT_TRUE(pump_until_ready(r, 100)); });
  EXPECT_EQ(r.get(), 6);
  EXPECT_EQ(bitmap, 0x70u);
  EXPECT_EQ(adc_->records(Op::Open).size(), 1u);
}

TEST_F(Rmu210, AlarmInputsMissingOrFailing) {
  FaceBoard* fb = create();
  uint32_t bitmap = 0;
  board_->cut(sim::AdcDevice::kPath);
  Output o = capture([&] { EXPECT_EQ(fb->readAlarm(fb, &bitmap), -1); });
  EXPECT_TRUE(contains(o.out, "): open /dev/dm365_ad: No such file or directory\n")) << o.out;
  board_->restore(sim::AdcDevice::kPath);
  adc_->set_ready(false);  // a failing read
  capture([&] { EXPECT_EQ(fb->readAlarm(fb, &bitmap), -1); });
  EXPECT_EQ(adc_->records(Op::Open).size(), 1u);
}

TEST_F(Rmu210, AlarmOutputZeroOrOne) {
  FaceBoard* fb = create();
  struct Case {
    uint32_t value;
    int32_t result;
    int level;
  } cases[] = {{1, 1, 1}, {0, 1, 0}, {2, -1, 0}};
  for (const Case& c : cases) {
    uint32_t v = c.value;
    Output o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), c.result) << c.value; });
    EXPECT_EQ(board_->gpio().level(109), c.level);
    if (c.result < 0) {
      EXPECT_TRUE(contains(o.out, "): Not support alarmOutChn:0x00000002\n")) << o.out;
    }
  }
  board_->gpio().inject(sim::Fault::fail_ioctl(12, EIO));
  uint32_t v = 1;
  EXPECT_EQ(fb->writeAlarm(fb, &v), -1);
}

// ---- RMU330A and RMU340D: the LED of code 0x25 on line 68 ------------------------------------

class Rmu330a : public MonitorTest {
 protected:
  Rmu330a() : MonitorTest("RMU330A") {}
};

TEST_F(Rmu330a, OneLedAndNoMicrophone) {
  FaceBoard* fb = create();
  EXPECT_EQ(fb->write, &faceboard_write_rmu330a);
  FaceBoardOutput out{0x25, 3, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(board_->gpio().level(68), 1);
  EXPECT_EQ(o.out, info("output code=0x25, state=0x3.\n"));
  out = {0x202, 1, 0, 0};
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(o.out, info("faceboard write invalid output code!\n") + info("output code=0x202, state=0x1.\n"));
  EXPECT_EQ(board_->node("/dev/dsp"), nullptr);
}

class Rmu340d : public MonitorTest {
 protected:
  Rmu340d() : MonitorTest("RMU340D") {}
  // Line 68's writes as {level, board time in ms}.
  std::vector<std::pair<int, int64_t>> led_writes() {
    std::vector<std::pair<int, int64_t>> w;
    for (auto& r : board_->gpio().records(Op::Write))
      if (r.in.size() == 2 && r.in[0] == 68) w.emplace_back(r.in[1], r.time_ns / 1000000);
    return w;
  }
};

// State 1 with both cycles: on for onCycle, off for offCycle, in turn; without cycles the
// thread leaves the level write set and looks again every 100 ms.
TEST_F(Rmu340d, LedBlinksFromItsRecord) {
  FaceBoard* fb = create();
  capture([&] { ASSERT_TRUE(steps(2, 100)); });
  EXPECT_TRUE(led_writes().empty());
  FaceBoardOutput out{0x25, 1, 300, 700};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  board_->gpio().clear_records();
  clock_.clear_sleeps();
  capture([&] { ASSERT_TRUE(pump([&] { return led_writes().size() >= 5; }, 100)); });
  auto w = led_writes();
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].first, i % 2 ? 0 : 1) << i;
  for (size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w[i].second - w[i - 1].second, i % 2 ? 300 : 700) << i;

  // Stopped: the level stays as written.
  out = {0x25, 0, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  board_->gpio().clear_records();
  capture([&] { ASSERT_TRUE(steps(20, 100)); });
  EXPECT_TRUE(led_writes().empty());
  EXPECT_EQ(board_->gpio().level(68), 0);
}

TEST_F(Rmu340d, ABadStateWarnsEachCycle) {
  FaceBoard* fb = create();
  struct Case {
    uint32_t state;
    std::string warning;
  } cases[] = {{0, "blink state is invalid.\n"},
               {2, "blink state is invalid\xEF\xBC\x8C" "code=37, state=2, onCycle=40, offCycle=60\n"}};
  for (const Case& c : cases) {
    FaceBoardOutput out{0x25, c.state, 40, 60};
    capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
    board_->gpio().clear_records();
    clock_.clear_sleeps();
    Output o = capture([&] {
      for (int i = 0; i < 6; ++i) {
        clock_.advance_to_next();
        ASSERT_TRUE(settle([&] { return sleepers(); }));
      }
    });
    EXPECT_GE(count(o.out, c.warning), 2u) << o.out;
    EXPECT_TRUE(has_located(o.out, "WARN", "faceboard_rmu210.cpp", "blink_thread", c.warning)) << o.out;
    EXPECT_TRUE(led_writes().empty());
    // 50 ms after each warning, then the cycle's own wait.
    auto sleeps = clock_.sleeps_ms();
    auto first = std::find(sleeps.begin(), sleeps.end(), 50);
    ASSERT_GE(sleeps.end() - first, 4);
    EXPECT_EQ(std::vector<int64_t>(first, first + 4), (std::vector<int64_t>{50, 60, 50, 60}));
  }
}

// release stops and joins the blink thread (it ends at its next wake); a new face board starts
// another.
TEST_F(Rmu340d, ReleaseStopsTheBlinkThread) {
  FaceBoard* fb = create();
  FaceBoardOutput out{0x25, 1, 30, 30};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  clock_.set_auto_advance(true);
  EXPECT_EQ(fb->release(fb), 0);
  clock_.set_auto_advance(false);
  extra_sleepers_ = 0;
  board_->gpio().clear_records();
  ASSERT_TRUE(steps(5, 30));
  EXPECT_TRUE(led_writes().empty());

  fb = create();
  ASSERT_NE(fb, nullptr);
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  board_->gpio().clear_records();
  capture([&] { ASSERT_TRUE(pump([&] { return led_writes().size() >= 2; }, 30)); });
}

}  // namespace
}  // namespace quern::test
