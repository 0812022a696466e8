// Door stations GSU460C, GSU450C, GSU725 and GSU470B of hardware version 0: the family's slots by
// model, buttons with their debounce, GSU470B's key device and touch-key light, GSU725's key
// queue, the two-colour and PWM call-status LED with its blink thread and teardown, the expander's
// alarm bits, the door, cards.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "../mcu_panels/panel_fixture.h"
#include "devices/input.h"
#include "devices/key_queue.h"
#include "devices/mfrc522.h"
#include "devices/touchkey.h"

namespace quern::test {
namespace {

using sim::Op;
using Sleeps = std::vector<int64_t>;
using Writes = std::vector<std::vector<uint8_t>>;

class DoorGpioTest : public McuPanelTest {
 protected:
  explicit DoorGpioTest(std::string model, int version = -1) : McuPanelTest(std::move(model), version) {}

  // The face board, created without moving the clock: the blink thread has begun its first wait.
  FaceBoard* create() {
    FaceBoard* fb = nullptr;
    int desc = 0;
    capture([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
    extra_sleepers_ = 1;  // the blink thread
    EXPECT_TRUE(settle([&] { return sleepers(); }));
    return fb;
  }
  void line(int n, int level) { board_->gpio().set_level(n, level); }
  // The waits of the family's operations (the blink thread's idle 100 ms left out).
  Sleeps waits() {
    Sleeps s;
    for (int64_t ms : clock_.sleeps_ms())
      if (ms != 100) s.push_back(ms);
    return s;
  }
  Writes gpio_writes(std::initializer_list<int> lines) {
    Writes w;
    for (auto& r : board_->gpio().records(Op::Write))
      if (r.in.size() == 2 && std::find(lines.begin(), lines.end(), r.in[0]) != lines.end()) w.push_back(r.in);
    return w;
  }
  FaceBoardInput read_one(FaceBoard* fb, Output* out = nullptr) {
    FaceBoardInput in{};
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
    if (out) *out = o;
    return in;
  }
};

// ---- Slots, capabilities and the create, by model ----------------------------------------------

struct SlotCase {
  const char* model;
  int version;
  decltype(FaceBoard::read) read;
  decltype(FaceBoard::write) write;
  Writes created;  // GPIO writes of the create
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.model; }

class Slots : public DoorGpioTest, public ::testing::WithParamInterface<SlotCase> {
 protected:
  Slots() : DoorGpioTest(GetParam().model, GetParam().version) {}
};

TEST_P(Slots, ChosenByModelWithEightAlarmInputs) {
  const SlotCase& c = GetParam();
  FaceBoard* fb = create();
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->read, c.read);
  EXPECT_EQ(fb->write, c.write);
  EXPECT_EQ(fb->probe(fb), -1);
  uint32_t v = 1;
  EXPECT_EQ(fb->writeAlarm(fb, &v), 0);
  EXPECT_EQ(fb->readCard, &faceboard_readcard_gsu4xx);
  EXPECT_EQ(fb->openDoor, &faceboard_opendoor_gsu4xx);
  FaceBoardCaps caps{};
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_EQ(caps.alarmInNum, 8);
  EXPECT_EQ(caps.alarmOutNum, 0);
  EXPECT_EQ(gpio_writes({50, 65}), c.created);
  // The first readAlarm reports at once: the remembered bits start all set.
  uint32_t bitmap = 99;
  EXPECT_EQ(fb->readAlarm(fb, &bitmap), 1);
  EXPECT_EQ(bitmap, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    DoorStations, Slots,
    ::testing::Values(SlotCase{"GSU460C", 0, faceboard_read_gsu4xx, faceboard_write_gsu4xx, {{65, 1}}},
                      SlotCase{"GSU450C", 0, faceboard_read_gsu4xx, faceboard_write_gsu4xx, {{65, 1}}},
                      SlotCase{"GSU470B", 0, faceboard_read_gsu4xx, faceboard_write_gsu4xx, {{50, 0}, {65, 1}}},
                      SlotCase{"GSU725", 0, FB_readGsu7xx, FB_writeGsu7xx, {}}),
    [](const auto& p) { return std::string(p.param.model); });

// ---- Buttons ------------------------------------------------------------------------------------

struct ButtonCase {
  const char* model;
  int second;  // the debounced button's line
};

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.model; }

class Buttons : public DoorGpioTest, public ::testing::WithParamInterface<ButtonCase> {
 protected:
  Buttons() : DoorGpioTest(GetParam().model) {}
};

// Each button is reported once at start; the call button on change; the second button only when
// three readings 20 ms apart all differ from its state.
TEST_P(Buttons, CallOnChangeSecondDebounced) {
  const int second = GetParam().second;
  FaceBoard* fb = create();
  Output o;
  FaceBoardInput in = read_one(fb, &o);
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(in.state, 0u);
  EXPECT_EQ(o.out, "[libquern] input code=e9, state=0\n");
  clock_.clear_sleeps();
  in = read_one(fb);
  EXPECT_EQ(in.code, 0x83u);
  EXPECT_EQ(in.state, 0u);
  EXPECT_EQ(waits(), (Sleeps{20, 20}));

  line(52, 0);
  in = read_one(fb);
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(in.state, 1u);

  // A press that lasts one reading.
  auto r = workers_.launch([&] { return fb->read(fb, &in); });
  capture([&] {
    line(second, 0);
    ASSERT_TRUE(steps(0));
    clock_.clear_sleeps();
    line(second, 1);
    clock_.advance_ms(20);
    ASSERT_TRUE(steps(4, 10));
  });
  EXPECT_FALSE(ready(r));
  Sleeps w = waits();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0], 50);  // the pass ended without an event
  // A press that holds three readings.
  clock_.clear_sleeps();
  line(second, 0);
  capture([&] { ASSERT_TRUE(pump_until_ready(r, 10)); });
  EXPECT_EQ(in.code, 0x83u);
  EXPECT_EQ(in.state, 1u);
  w = waits();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(Sleeps(w.end() - 2, w.end()), (Sleeps{20, 20}));
}

INSTANTIATE_TEST_SUITE_P(DoorStations, Buttons, ::testing::Values(ButtonCase{"GSU460C", 50}, ButtonCase{"GSU725", 51}),
                         [](const auto& p) { return std::string(p.param.model); });

class Gsu470b : public DoorGpioTest {
 protected:
  Gsu470b() : DoorGpioTest("GSU470B", 0) {}
};

// The second key through "i2ckey": key 2 with the event's value; without the device, expander
// bit 0 (active low) with a line each pass.
TEST_F(Gsu470b, SecondKeyFromTheKeyDeviceOrTheExpander) {
  FaceBoard* fb = create();
  EXPECT_EQ(read_one(fb).code, 0xE9u);
  auto keys = board_->device<sim::InputDevice>("/dev/event1");
  ASSERT_TRUE(keys);
  keys->key(3, 1);  // another key: passed over
  keys->key(2, 1);
  Output o;
  FaceBoardInput in = read_one(fb, &o);
  EXPECT_EQ(in.code, 0x83u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_EQ(o.out, "[libquern] input code=83, state=1\n");
  keys->key(2, 0);
  EXPECT_EQ(read_one(fb).state, 0u);
}

TEST_F(Gsu470b, WithoutTheKeyDeviceTheExpanderBit) {
  board_->cut("/dev/event1");
  FaceBoard* fb = create();
  EXPECT_EQ(read_one(fb).code, 0xE9u);
  Output o;
  FaceBoardInput in = read_one(fb, &o);  // at rest bit 0 is high: released, reported once
  EXPECT_EQ(in.code, 0x83u);
  EXPECT_EQ(in.state, 0u);
  EXPECT_EQ(o.out, info("Get event_fd fail! Read Gpio GPIO_PRCTSS\n") + "[libquern] input code=83, state=0\n");
  board_->gpio().set_bank2(0x02);
  in = read_one(fb);
  EXPECT_EQ(in.code, 0x83u);
  EXPECT_EQ(in.state, 1u);
}

// The touch-key light: one byte, 0x3F on and 0 off, on a descriptor of the object's own; after
// the last release a new object opens the device again and never writes to the old number.
TEST_F(Gsu470b, TouchKeyLightOnTheObjectsDescriptor) {
  FaceBoard* fb = create();
  auto keys = board_->device<sim::TouchKeyDevice>(sim::TouchKeyDevice::kPath);
  ASSERT_TRUE(keys);
  FaceBoardOutput out{0x21, 1, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(keys->last(), 0x3F);
  EXPECT_EQ(o.out, info("output code=0x21, state=1, onCycle=0, offCycle=0\n"));
  out.state = 0;
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(keys->last(), 0);
  int old_fd = static_cast<faceboard::priv_module*>(fb->priv)->common.fd;
  EXPECT_GT(old_fd, 0);
  auto opens = keys->records(Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].request & (O_ACCMODE | O_NONBLOCK), static_cast<uint64_t>(O_RDWR | O_NONBLOCK));

  clock_.set_auto_advance(true);
  EXPECT_EQ(fb->release(fb), 0);
  clock_.set_auto_advance(false);
  extra_sleepers_ = 0;
  // The number comes back for a file of someone else.
  std::string other = host_path("/tmp/other");
  EXPECT_EQ(::fcntl(old_fd, F_GETFD), -1);  // closed by the release
  int made = ::open(other.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(made, 0);
  int fd = ::dup2(made, old_fd);
  ::close(made);
  ASSERT_EQ(fd, old_fd);
  fb = create();
  out.state = 1;
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(keys->last(), 0x3F);
  EXPECT_EQ(keys->records(Op::Open).size(), 2u);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0);
  ::close(fd);

  board_->cut(sim::TouchKeyDevice::kPath);
  keys->inject(sim::Fault::fail(Op::Write, EIO));
  board_->restore(sim::TouchKeyDevice::kPath);
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
  EXPECT_TRUE(contains(o.err, "ioctl enable led: ")) << o.err;
}

// ---- Outputs of the GPIO models -----------------------------------------------------------------

class Gsu460c : public DoorGpioTest {
 protected:
  Gsu460c() : DoorGpioTest("GSU460C") {}
};

TEST_F(Gsu460c, TwoColourLedBacklightAndNoTouchKeys) {
  FaceBoard* fb = create();
  struct Case {
    uint32_t state;
    Writes writes;  // lines 53 and 54, in order
  } cases[] = {{1, {{53, 1}, {54, 0}}}, {3, {{54, 1}, {53, 0}}}, {4, {{53, 1}, {54, 1}}}, {0, {{54, 0}, {53, 0}}}, {2, {}}};
  for (const Case& c : cases) {
    board_->gpio().clear_records();
    FaceBoardOutput out{0x201, c.state, 0, 0};
    Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
    EXPECT_EQ(gpio_writes({53, 54}), c.writes) << c.state;
    EXPECT_EQ(gpio_writes({65}), (Writes{{65, 1}}));  // every write first
    EXPECT_EQ(std::memcmp(&blink.output, &out, sizeof out), 0);
    EXPECT_EQ(o.out, info("output code=0x201, state=" + std::to_string(c.state) + ", onCycle=0, offCycle=0\n"));
  }
  FaceBoardOutput out{0x200, 9, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(board_->gpio().level(70), 1);
  out = {0x21, 1, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
  EXPECT_EQ(board_->node("/dev/touchkey"), nullptr);
  board_->gpio().inject(sim::Fault::fail(Op::Write, EIO, 2));
  out = {0x200, 0, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
}

// Blinking state 4 lights both colours together, 300 ms on and 700 ms off; steady states set
// their colour; bad states warn every pass.
TEST_F(Gsu460c, BlinkThreadOnTheTwoColours) {
  FaceBoard* fb = create();
  FaceBoardOutput out{0x201, 4, 300, 700};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  board_->gpio().clear_records();
  capture([&] { ASSERT_TRUE(pump([&] { return gpio_writes({53, 54}).size() >= 8; }, 100)); });
  std::vector<std::pair<int, int64_t>> w;
  for (auto& r : board_->gpio().records(Op::Write))
    if (r.in[0] == 53 || r.in[0] == 54) w.emplace_back(r.in[0] * 10 + r.in[1], r.time_ns / 1000000);
  ASSERT_GE(w.size(), 8u);
  for (size_t i = 0; i + 1 < w.size(); i += 2) {
    int on = (i / 2) % 2 == 0;
    EXPECT_EQ(w[i].first, 530 + on) << i;
    EXPECT_EQ(w[i + 1].first, 540 + on) << i;
    EXPECT_EQ(w[i].second, w[i + 1].second);
    if (i >= 2) {
      EXPECT_EQ(w[i].second - w[i - 2].second, on ? 700 : 300) << i;
    }
  }

  struct Case {
    FaceBoardOutput out;
    std::string warning;
  } cases[] = {
      {{0x201, 0, 40, 60}, "blink state is invalid.\n"},
      {{0x201, 2, 40, 60}, "blink state is invalid\xEF\xBC\x8C" "code=513, state=2, onCycle=40, offCycle=60\n"},
  };
  for (const Case& c : cases) {
    faceboard::store_call_blink(c.out);
    ASSERT_TRUE(steps(12, 100));
    clock_.clear_sleeps();
    Output o = capture([&] { ASSERT_TRUE(steps(3, 50)); });
    EXPECT_TRUE(has_located(o.out, "WARN", "faceboard_gsu470b.cpp", "blink_lines", c.warning)) << o.out;
    for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 50);
  }
  // Steady 3: the second colour on, the first left alone.
  board_->gpio().clear_records();
  faceboard::store_call_blink({0x201, 3, 0, 0});
  ASSERT_TRUE(steps(3, 100));
  Writes steady = gpio_writes({53, 54});
  ASSERT_FALSE(steady.empty());
  for (auto& s : steady) EXPECT_EQ(s, (std::vector<uint8_t>{54, 1}));
}

// release stops and joins the blink thread; a new face board starts another.
TEST_F(Gsu460c, ReleaseStopsTheBlinkThread) {
  FaceBoard* fb = create();
  faceboard::store_call_blink({0x201, 1, 30, 30});
  clock_.set_auto_advance(true);
  EXPECT_EQ(fb->release(fb), 0);
  clock_.set_auto_advance(false);
  extra_sleepers_ = 0;
  board_->gpio().clear_records();
  ASSERT_TRUE(steps(5, 30));
  EXPECT_TRUE(gpio_writes({53}).empty());
  fb = create();
  ASSERT_NE(fb, nullptr);
  capture([&] { ASSERT_TRUE(pump([&] { return gpio_writes({53}).size() >= 2; }, 30)); });
}

// Doors 0 and 1 on line 57; another value is refused by the GPIO object, and so is the call.
TEST_F(Gsu460c, DoorOnLine57) {
  FaceBoard* fb = create();
  struct Case {
    uint32_t open;
    int32_t result;
    int level;
    std::string out;
  } cases[] = {{1, 0, 1, info("open the door.\n")}, {0, 0, 0, info("close the door.\n")}, {2, -1, 0, ""}};
  for (const Case& c : cases) {
    Output o = capture([&] { EXPECT_EQ(fb->openDoor(fb, 5, c.open), c.result); });
    EXPECT_EQ(board_->gpio().level(57), c.level);
    if (!c.out.empty()) {
      EXPECT_EQ(o.out, c.out);
    } else {
      EXPECT_TRUE(has_located(o.out, "WARN", "faceboard_gsu470b.cpp", "faceboard_opendoor_gsu4xx",
                              "invalid open param.\n"))
          << o.out;
    }
  }
}

TEST_F(Gsu460c, CardsFromTheRadioCardReader) {
  FaceBoard* fb = create();
  auto reader = board_->device<sim::RadioCardDevice>(sim::RadioCardDevice::kPath);
  ASSERT_TRUE(reader);
  reader->present(std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF});
  FaceBoardCard card{};
  Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), 0); });
  EXPECT_STREQ(card.number, "deadbeef");
  EXPECT_EQ(o.out, "[libquern] get card: deadbeef\n");
}

// ---- Alarm inputs -------------------------------------------------------------------------------

struct AlarmCase {
  const char* model;
  int version;
  // The expander words and the bitmap each reports.
  std::vector<std::pair<uint32_t, uint32_t>> steps;
};

void PrintTo(const AlarmCase& c, std::ostream* os) { *os << c.model; }

class Alarms : public DoorGpioTest, public ::testing::WithParamInterface<AlarmCase> {
 protected:
  Alarms() : DoorGpioTest(GetParam().model, GetParam().version) {}
};

TEST_P(Alarms, ExpanderBitsReportedOnChange) {
  FaceBoard* fb = create();
  for (auto [word, want] : GetParam().steps) {
    board_->gpio().set_bank2(word);
    uint32_t bitmap = 99;
    Output o = capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
    EXPECT_EQ(bitmap, want) << std::hex << word;
    char line[48];
    std::snprintf(line, sizeof line, "[libquern] alarm in:%x\n", want);
    EXPECT_EQ(o.out, line);
  }
  // A word whose bits do not change, or a failed read, is no report: 50 ms later it looks again.
  uint32_t bitmap = 0;
  auto r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
  board_->gpio().inject(sim::Fault::fail_ioctl(10, EIO, 2));
  clock_.clear_sleeps();
  capture([&] { ASSERT_TRUE(steps(4)); });
  EXPECT_FALSE(ready(r));
  Sleeps w = waits();
  EXPECT_GE(std::count(w.begin(), w.end(), 50), 4);
  const auto& all = GetParam().steps;
  board_->gpio().set_bank2(all[all.size() - 2].first);  // differs from the last word
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(r.get(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    DoorStations, Alarms,
    ::testing::Values(
        // Bit 3 is bit 2 low, bit 1 is bit 1; bit 4 (bit 0) once bit 0 has read 0.
        AlarmCase{"GSU460C", 0, {{0x05, 0x00}, {0x01, 0x08}, {0x03, 0x0A}, {0x00, 0x08}, {0x01, 0x18}, {0x06, 0x02}}},
        AlarmCase{"GSU450C", 0, {{0x04, 0x00}, {0x05, 0x10}, {0xF4, 0x00}}},
        AlarmCase{"GSU470B", 0, {{0x03, 0x00}, {0x01, 0x02}, {0xFF, 0x00}}},
        AlarmCase{"GSU725", 0, {{0x04, 0x00}, {0x00, 0x02}, {0x0C, 0x00}}}),
    [](const auto& p) { return std::string(p.param.model); });

// ---- GSU725 ------------------------------------------------------------------------------------

class Gsu725 : public DoorGpioTest {
 protected:
  Gsu725() : DoorGpioTest("GSU725") {}
  std::shared_ptr<sim::KeyQueue> queue() {
    return std::dynamic_pointer_cast<sim::KeyQueue>(board_->node(sim::KeyQueue::kPath));
  }
};

// Messages of 128 text bytes (longer ones cut to it) with a key or button code; shorter ones and
// other codes are taken and dropped.
TEST_F(Gsu725, KeyEventsFromItsMessageQueue) {
  FaceBoard* fb = create();
  auto q = queue();
  ASSERT_TRUE(q);
  EXPECT_EQ(read_one(fb).code, 0xE9u);
  EXPECT_EQ(read_one(fb).code, 0x83u);
  ASSERT_TRUE(q->post(0x84, 1, 64));
  ASSERT_TRUE(q->post(0x999, 1));
  ASSERT_TRUE(q->post(0x84, 1));
  ASSERT_TRUE(q->post(0x12, 7, 200));
  Output o;
  FaceBoardInput in = read_one(fb, &o);
  EXPECT_EQ(in.code, 0x84u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_TRUE(has_located(o.out, "WARN", "faceboard_gsu470b.cpp", "take_posted_key", "key code 0x999 is invalid.\n"))
      << o.out;
  EXPECT_TRUE(ends_with(o.out, "[libquern] input code=84, state=1\n")) << o.out;
  in = read_one(fb);
  EXPECT_EQ(in.code, 0x12u);
  EXPECT_EQ(in.state, 7u);
  EXPECT_EQ(q->waiting(), 0);
}

// The queue is the owner's and the group's only.
TEST_F(Gsu725, QueueMadeForTheOwnerAndTheGroup) {
  create();
  key_t key = ::ftok(host_path(sim::KeyQueue::kPath).c_str(), sim::KeyQueue::kId);
  int id = ::msgget(key, 0);
  ASSERT_GE(id, 0);
  msqid_ds ds{};
  ASSERT_EQ(::msgctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0660u);
}

// "/tmp/vkey" made a link to another file: not followed, the file untouched, no queue.
TEST_F(Gsu725, KeyFileThroughALinkIsRefused) {
  board_->cut(sim::KeyQueue::kPath);
  std::string target = host_path("/tmp/someone-else");
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, host_path(sim::KeyQueue::kPath));
  FaceBoard* fb = nullptr;
  int desc = 0;
  Output o = capture([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
  extra_sleepers_ = 1;
  EXPECT_TRUE(contains(o.out, "): create file /tmp/vkey failed\n")) << o.out;
  std::ifstream f(target);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  std::filesystem::remove(host_path(sim::KeyQueue::kPath));
}

// PWM channel 3 for the backlight, channel 0 for the call-status LED, in percent of 480.
TEST_F(Gsu725, BacklightAndLedByPwm) {
  FaceBoard* fb = create();
  FaceBoardOutput out{0x200, 50, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(pwm_->channel(3)->duty, 240u);
  EXPECT_EQ(o.out, info("output code=0x200, state=32, onCycle=0, offCycle=0\n"));
  out = {0x201, 25, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(pwm_->channel(0)->duty, 120u);
  EXPECT_EQ(std::memcmp(&blink.output, &out, sizeof out), 0);
  out = {0x201, 101, 0, 0};
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
  EXPECT_EQ(o.out, info("set bcaklight error\n"));
  EXPECT_EQ(blink.output.state, 25u);
  board_->cut("/dev/pwm_gpio");
  out = {0x200, 10, 0, 0};
  o = capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
  EXPECT_EQ(o.out, info("Open /dev/pwm error\n"));
}

// Blinking a state of 1 to 99: that duty for onCycle, 0 for offCycle; blinking 100 is refused
// with a warning, steady 100 is taken.
TEST_F(Gsu725, BlinkThreadOnPwm) {
  FaceBoard* fb = create();
  capture([&] { ASSERT_TRUE(steps(1, 100)); });
  FaceBoardOutput out{0x201, 50, 200, 300};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  pwm_->clear_records();
  capture([&] { ASSERT_TRUE(pump([&] { return pwm_->records(Op::IoctlPtr).size() >= 5; }, 100)); });
  auto recs = pwm_->records(Op::IoctlPtr);
  for (size_t i = 1; i < recs.size(); ++i) {
    bool on = recs[i].in == pwm_bytes(0, 480, 240);
    EXPECT_TRUE(on || recs[i].in == pwm_bytes(0, 480, 0)) << i;
    EXPECT_NE(recs[i].in, recs[i - 1].in) << i;
    EXPECT_EQ((recs[i].time_ns - recs[i - 1].time_ns) / 1000000, on ? 300 : 200) << i;
  }
  out = {0x201, 100, 200, 300};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  clock_.clear_sleeps();
  Output o = capture([&] { ASSERT_TRUE(steps(10, 50)); });
  EXPECT_TRUE(has_located(o.out, "WARN", "faceboard_gsu470b.cpp", "blink_pwm", "blink state is invalid:100.\n"))
      << o.out;
  out = {0x201, 100, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  pwm_->clear_records();
  ASSERT_TRUE(steps(3, 100));
  ASSERT_FALSE(pwm_->records(Op::IoctlPtr).empty());
  EXPECT_EQ(pwm_->records(Op::IoctlPtr).back().in, pwm_bytes(0, 480, 480));
}

}  // namespace
}  // namespace quern::test
