// The rmu215 family: the slots and capabilities of every model, keys of the MCU, the GPIO keys and
// the touch keys, outputs, the alarm output, cards of the terminals, the door, the MCU's alarm
// bytes and the terminals' alarm lines, the blink thread from create to teardown.
#include <gtest/gtest.h>

#include <quern/mouse.h>

#include "faceboard/families.h"
#include "panel_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

class Rmu215Family : public McuPanelTest, public ::testing::WithParamInterface<std::pair<const char*, int>> {
 protected:
  Rmu215Family() : McuPanelTest(GetParam().first, GetParam().second) {}
};

struct SlotRow {
  const char* model;
  decltype(FaceBoard::read) read;
  decltype(FaceBoard::write) write;
  decltype(FaceBoard::readAlarm) readAlarm;
  decltype(FaceBoard::writeAlarm) writeAlarm;
  decltype(FaceBoard::readCard) readCard;
  decltype(FaceBoard::openDoor) openDoor;
  bool qlm;
  uint8_t alarm_out;
};

const SlotRow kSlotRows[] = {
    {"RMU215", FB_readRmu215, FB_writeRmu215, FB_readAlarmRmu215, FB_writeAlarmRmu215, FB_readCardRmu215, FB_openDoorRmu215, false, 1},
    {"RMU660D", FB_readRmu215, FB_writeRmu215, FB_readAlarmRmu215, FB_writeAlarmRmu215, FB_readCardRmu215, FB_openDoorRmu215, false, 1},
    {"RMU270W", faceboard_read_rmu270, FB_writeRmu215, FB_readAlarmRmu215, FB_writeAlarmRmu215, FB_readCardRmu215, FB_openDoorRmu215, false, 1},
    {"TBC610D", FB_readRmu215, FB_writeRmu215, FB_readAlarmRmu215, FB_writeAlarmRmu215, FB_readCardRmu215, FB_openDoorRmu215, false, 1},
    {"QLM750A", FB_readRmu215, FB_writeQLM750A, FB_readAlarmRmu215, FB_writeAlarmRmu215, FB_readCardRmu215, FB_openDoorRmu215, true, 1},
    {"GSU740D", FB_readGsu740d, FB_writeRmu215, FB_readAlarmRmu215, FB_writeAlarmRmu215, faceboard_readcard_gsu740d, FB_openDoorRmu215, false, 1},
    {"RMU275", FB_readRmu275, FB_writeRmu275, FB_readAlarmRmu275, FB_writeAlarmRmu275, nullptr, nullptr, false, 1},
};

// Every model's slots by its column; the MCU's alarm-input count replaces the default, RMU275
// keeps 6 and asks no MCU at creation; RMU215 of hardware version 12 has no alarm output.
TEST_P(Rmu215Family, SlotsAndCapabilities) {
  mcu().set_alarm_inputs(5);
  FaceBoard* fb = nullptr;
  int desc = 0;
  Output o = capture([&] { step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); }); });
  ASSERT_NE(fb, nullptr) << o.out;
  const SlotRow* row = nullptr;
  for (const SlotRow& r : kSlotRows)
    if (model_ == r.model) row = &r;
  if (row) {
    EXPECT_EQ(fb->read, row->read);
    EXPECT_EQ(fb->write, row->write);
    EXPECT_EQ(fb->readAlarm, row->readAlarm);
    EXPECT_EQ(fb->writeAlarm, row->writeAlarm);
    EXPECT_EQ(fb->readCard, row->readCard);
    EXPECT_EQ(fb->openDoor, row->openDoor);
    EXPECT_EQ(fb->powerMiscDevice != nullptr, row->qlm);
    EXPECT_EQ(fb->readAnalogCaptureByPercent != nullptr, row->qlm);
  }
  EXPECT_EQ(fb->probe, nullptr);
  faceboard::priv_module* p = faceboard::priv_of(fb);
  const bool rmu275 = model_ == "RMU275";
  EXPECT_EQ(p->caps.alarmInNum, rmu275 ? 6 : 5);
  EXPECT_EQ(p->caps.alarmOutNum, model_ == "RMU215" && hw_version_ == 12 ? 0 : 1);
  EXPECT_EQ(p->lastAlarmIn, 0u);
  EXPECT_EQ(contains(o.out, warn_plain("SPI_GetMcuAlarmNum:5\n")), !rmu275) << o.out;
  EXPECT_EQ(mcu().frames(17).size(), rmu275 ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, Rmu215Family,
                         ::testing::Values(std::make_pair("RMU215", 0), std::make_pair("RMU215", 12),
                                           std::make_pair("RMU265", 0), std::make_pair("ZGW500A", 0),
                                           std::make_pair("RMU216", 0), std::make_pair("RMU660D", 0),
                                           std::make_pair("RMU670D", 0), std::make_pair("RMU270W", 0),
                                           std::make_pair("RMU275", 0), std::make_pair("TBC610D", 0),
                                           std::make_pair("TAC620A", 0), std::make_pair("QLM750A", 0),
                                           std::make_pair("GSU740D", 0)),
                         [](const auto& info) {
                           return std::string(info.param.first) + "v" + std::to_string(info.param.second);
                         });

// ---- RMU215: MCU keys and GPIO keys ------------------------------------------------------------

class Rmu215 : public McuPanelTest {
 protected:
  explicit Rmu215(std::string model = "RMU215") : McuPanelTest(std::move(model)) {}
  int32_t read(FaceBoard* fb, FaceBoardInput* in, Output* o = nullptr) {
    int32_t r = 0;
    Output got = capture([&] { r = drive([&] { return fb->read(fb, in); }); });
    if (o) *o = got;
    return r;
  }
  // The GPIO keys at rest are reported released once, line by line.
  void drain_released_keys(FaceBoard* fb) {
    FaceBoardInput in{};
    for (uint32_t code : {0xE8u, 0x12u, 0x80u, 0x82u, 0x81u}) {
      ASSERT_EQ(read(fb, &in), 0);
      EXPECT_EQ(in.code, code);
      EXPECT_EQ(in.state, 0u);
    }
  }
};

TEST_F(Rmu215, ReleasedGpioKeysAreReportedOnceThenEdges) {
  FaceBoard* fb = create_board();
  drain_released_keys(fb);
  EXPECT_TRUE(clock_.sleeps().empty());  // each came at once
  FaceBoardInput in{};
  board_->gpio().set_level(67, 0);
  Output o;
  ASSERT_EQ(read(fb, &in, &o), 0);
  EXPECT_EQ(in.code, 0x80u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_EQ(o.out, info("intput code: 0x80, key state: 0x01\n"));
  // A failed read of a line is no reading, not a release.
  board_->gpio().inject(sim::Fault::fail(Op::Read, 5, 3));
  auto r = workers_.launch([&] { return fb->read(fb, &in); });
  capture([&] { ASSERT_TRUE(steps(4)); });
  EXPECT_FALSE(ready(r));
  board_->gpio().set_level(67, 1);
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(in.code, 0x80u);
  EXPECT_EQ(in.state, 0u);
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 50);
}

// MCU key bytes '0' to '4' through the five-key table; the reset button's 0xE9 as it is; other
// bytes are dropped with a warning, never read outside the table.
TEST_F(Rmu215, McuKeysThroughTheFiveKeyTable) {
  FaceBoard* fb = create_board();
  drain_released_keys(fb);
  struct Case {
    std::vector<uint8_t> message;
    uint32_t code, state;  // 0: dropped
  } cases[] = {
      {{'0', 1}, 0xE8, 1}, {{'1', 3}, 0x12, 1}, {{'2', 0}, 0x80, 0}, {{'3', 1}, 0x82, 1}, {{'4', 1}, 0x81, 1},
      {{'5', 1}, 0, 0},    {{'/', 1}, 0, 0},    {{0xE9, 1}, 0xE9, 1}, {{0xFF, 1}, 0, 0},
  };
  for (const Case& c : cases) from_mcu(4, c.message);
  from_mcu(15, {1});  // a short press of the reset button
  Output all;
  for (const Case& c : cases) {
    if (!c.code) continue;
    FaceBoardInput in{};
    Output o;
    ASSERT_EQ(read(fb, &in, &o), 0);
    all.out += o.out;
    EXPECT_EQ(in.code, c.code) << int(c.message[0]);
    EXPECT_EQ(in.state, c.state) << int(c.message[0]);
  }
  FaceBoardInput in{};
  Output o;
  ASSERT_EQ(read(fb, &in, &o), 0);
  all.out += o.out;
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(in.state, 1u);
  for (const char* bad : {"0x35", "0x2f", "0xff"})
    EXPECT_EQ(count(all.out, std::string("): key code ") + bad + " is invalid.\n"), 1u) << all.out;
  EXPECT_TRUE(contains(all.out, info("intput code: 0xe8, key state: 0x01\n"))) << all.out;
}

// The writes: LEDs through the MCU, 0x25 also on its line, the audio switch that no model has,
// codes the family does not know; the blink records are copied for 0x25 and 0x201.
TEST_F(Rmu215, OutputsAsLedMessagesAndTheirLine) {
  FaceBoard* fb = create_board();
  struct Case {
    uint32_t code, state;
    std::string message;  // printed before the summary line
  } cases[] = {
      {0x23, 1, ""},
      {0x2E, 0x102, ""},
      {0x25, 1, ""},
      {0x201, 3, ""},
      {0x200, 50, ""},
      {0x202, 1, info("###########faceBoardAudioSwitch######pOutput->state 1\n") +
                      "[libquern] SNDCTL_MIC_CHOOSE ioctl error\n"},
      {0x202, 7, info("###########faceBoardAudioSwitch######pOutput->state 7\n") +
                      "[libquern] faceboard write audio output state is invalid.\n"},
      {0x21, 1, info("faceboard write invalid output code!\n")},
  };
  for (const Case& c : cases) {
    FaceBoardOutput out{c.code, c.state, 200, 300};
    Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
    char line[96];
    std::snprintf(line, sizeof line, "output code=0x%x, state=%x, onCycle=200, offCycle=300\n", c.code, c.state);
    EXPECT_TRUE(ends_with(o.out, c.message + info(line))) << o.out;
  }
  EXPECT_EQ(sent(11), (std::vector<std::vector<uint8_t>>{{0x23, 1}, {0x2E, 0x02}, {0x25, 1}}));
  EXPECT_EQ(board_->gpio().level(72), 1);
  FaceBoardOutput off{0x25, 0, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &off), 0); });
  EXPECT_EQ(board_->gpio().level(72), 0);
  EXPECT_TRUE(pwm_ == nullptr);  // 0x200 is GSU740D's alone
  // A line the GPIO object refuses: -1, the MCU still told.
  board_->gpio().inject(sim::Fault::fail(Op::Write, 5, 1));
  capture([&] { EXPECT_EQ(fb->write(fb, &off), -1); });
  EXPECT_EQ(sent(11).back(), (std::vector<uint8_t>{0x25, 0}));
}

TEST_F(Rmu215, AlarmOutputThroughTheMcuAndOnlyZeroOrOne) {
  FaceBoard* fb = create_board();
  struct Case {
    uint32_t value;
    int32_t result;
    std::string out;
  } cases[] = {{1, 1, tx_dump(1, {1}) + info("alarm out state : 01\n")},
               {0, 1, tx_dump(1, {0}) + info("alarm out state : 00\n")},
               {2, 0, "): Not support alarmOutChn:0x00000002\n"}};
  for (const Case& c : cases) {
    uint32_t v = c.value;
    Output o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), c.result); });
    EXPECT_TRUE(ends_with(o.out, c.out + (c.result ? "" : "\033[m"))) << o.out;
  }
  EXPECT_EQ(sent(1), (std::vector<std::vector<uint8_t>>{{1}, {0}}));
}

// The MCU's alarm byte is reported as it is, whatever came before; lastAlarmIn stays.
TEST_F(Rmu215, AlarmBytesOfTheMcuAsTheyCome) {
  FaceBoard* fb = create_board();
  uint32_t bitmap = 0;
  auto r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
  capture([&] { ASSERT_TRUE(steps(3)); });
  EXPECT_FALSE(ready(r));
  from_mcu(1, {0x21});
  Output o = capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(r.get(), 1);
  EXPECT_EQ(bitmap, 0x21u);
  EXPECT_EQ(o.out, info("alarm in: 0x21\n"));
  from_mcu(1, {0x21});  // the same byte again is reported again
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(faceboard::priv_of(fb)->lastAlarmIn, 0u);
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 50);
}

TEST_F(Rmu215, NoCardReaderAndNoDoor) {
  FaceBoard* fb = create_board();
  FaceBoardCard card{};
  EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), -1);
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{5000}));
  EXPECT_EQ(fb->openDoor(fb, 0, 1), -1);
  EXPECT_TRUE(board_->gpio().records(Op::Write).empty());
}

// ---- RMU660D: touch keys and the blink thread --------------------------------------------------

class Rmu660d : public Rmu215 {
 protected:
  Rmu660d() : Rmu215("RMU660D") {}
  FaceBoard* create() {
    FaceBoard* fb = nullptr;
    int desc = 0;
    Output o = capture([&] {
      step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
      extra_sleepers_ = 1;
      EXPECT_TRUE(steps(1, 100));
    });
    clock_.clear_sleeps();
    EXPECT_TRUE(contains(o.out, "\033[0;32;32m[libquern] blink_thread create success,pid[")) << o.out;
    return fb;
  }
  void touch(uint8_t key, uint8_t state) {
    const uint8_t m[2] = {key, state};
    ASSERT_EQ(TP_putTouchKey(m, 2), 0);
  }
};

// Touch keys through the five-key table; one like the last is not reported again; keys outside
// '0' to '4' are dropped. MCU keys are not this model's.
TEST_F(Rmu660d, TouchKeysReportedWhenTheyChange) {
  FaceBoard* fb = create();
  touch('3', 1);
  touch('3', 1);
  touch('9', 1);
  touch('3', 0);
  from_mcu(4, {'0', 1});
  FaceBoardInput in{};
  Output o;
  ASSERT_EQ(read(fb, &in, &o), 0);
  EXPECT_EQ(in.code, 0x82u);
  EXPECT_EQ(in.state, 1u);
  ASSERT_EQ(read(fb, &in, &o), 0);
  EXPECT_EQ(in.code, 0x82u);
  EXPECT_EQ(in.state, 0u);
  EXPECT_TRUE(contains(o.out, "): key code 0x39 is invalid.\n")) << o.out;
  // The remembered key starts as code 1 state 1: nothing else is waiting.
  auto r = workers_.launch([&] { return fb->read(fb, &in); });
  capture([&] { ASSERT_TRUE(steps(3)); });
  EXPECT_FALSE(ready(r));
  touch('0', 1);
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(in.code, 0xE8u);
}

// Line 68 follows output 0x25: steady from the write and the thread; blinking on the clock;
// release stops the thread and a new face board starts it again.
TEST_F(Rmu660d, BlinkThreadFromCreateToTeardown) {
  FaceBoard* fb = create();
  auto writes68 = [&] {
    std::vector<std::pair<int64_t, int>> w;
    for (auto& r : board_->gpio().records(Op::Write))
      if (r.in.size() >= 2 && r.in[0] == 68) w.push_back({r.time_ns / 1000000, r.in[1]});
    return w;
  };
  FaceBoardOutput out{0x25, 1, 200, 300};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  board_->gpio().clear_records();
  int64_t t0 = clock_.monotonic_ns() / 1000000;
  capture([&] { ASSERT_TRUE(steps(6, 100)); });
  auto w = writes68();
  ASSERT_GE(w.size(), 2u);
  // On, 200 ms, off, 300 ms, on again.
  for (size_t i = 1; i < w.size(); ++i) {
    EXPECT_NE(w[i].second, w[i - 1].second);
    EXPECT_EQ(w[i].first - w[i - 1].first, w[i - 1].second ? 200 : 300) << i;
  }
  EXPECT_GE(w.front().first, t0);

  // A blinking record with state 0 warns every 50 ms.
  out = {0x25, 0, 200, 300};
  capture([&] { fb->write(fb, &out); });
  Output o = capture([&] { ASSERT_TRUE(steps(12, 50)); });
  EXPECT_GE(count(o.out, "): blink state is invalid.\n"), 2u) << o.out;
  out = {0x25, 2, 200, 300};
  capture([&] { fb->write(fb, &out); });
  o = capture([&] { ASSERT_TRUE(steps(12, 50)); });
  EXPECT_TRUE(contains(o.out, "): blink state is invalid\xEF\xBC\x8C" "code=37, state=2, onCycle=200, offCycle=300\n"))
      << o.out;

  clock_.set_auto_advance(true);
  EXPECT_EQ(fb->release(fb), 0);
  clock_.set_auto_advance(false);
  extra_sleepers_ = 0;
  board_->gpio().clear_records();
  ASSERT_TRUE(steps(3));
  EXPECT_TRUE(writes68().empty());  // no thread left
  fb = create();
  ASSERT_NE(fb, nullptr);
  out = {0x25, 1, 0, 0};
  capture([&] { fb->write(fb, &out); });
  board_->gpio().set_level(68, 0);
  capture([&] { ASSERT_TRUE(steps(2, 100)); });
  EXPECT_EQ(board_->gpio().level(68), 1);  // the new thread holds the steady state
}

}  // namespace
}  // namespace quern::test
