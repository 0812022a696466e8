// The alarm panel QLM750A: its keypad table and the button on line 52, its outputs on GPIO lines,
// alarm inputs, cards, the module power, the ADC readings, and the heartbeat that watches both
// MCUs and reboots after seven failing passes in a row.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "fork.h"
#include "board/KX/faceboard_qlm750a.h"
#include "devices/rtc.h"
#include "panel_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

std::atomic<int> g_reboots{0};
std::atomic<int64_t> g_reboot_at_ms{0};

class Qlm750a : public McuPanelTest {
 protected:
  Qlm750a() : McuPanelTest("QLM750A") {}
  void SetUp() override {
    McuPanelTest::SetUp();
    g_reboots = 0;
    faceboard::rmu215::set_heartbeat_reboot_for_tests([] {
      ++g_reboots;
      g_reboot_at_ms = platform::clock().monotonic_ns() / 1000000;
    });
  }
  // Both links and the heartbeat, which asks both MCUs at once and then sleeps 300 s.
  FaceBoard* create() {
    FaceBoard* fb = nullptr;
    int desc = 0;
    Output o = capture([&] {
      step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
      extra_sleepers_ = 1;
      // The heartbeat's first pass, to its 300 s sleep.
      EXPECT_TRUE(run_until([&] {
        auto s = clock_.sleeps_ms();
        return !s.empty() && s.back() == 300000;
      }));
    });
    EXPECT_TRUE(contains(o.out, "create SPI2_rxThread success")) << o.out;
    clock_.clear_sleeps();
    return fb;
  }
  int32_t read(FaceBoard* fb, FaceBoardInput* in, Output* o = nullptr) {
    int32_t r = 0;
    Output got = capture([&] { r = drive([&] { return fb->read(fb, in); }); });
    if (o) *o = got;
    return r;
  }
  // Moves the clock to each sleeper's deadline until `done` holds.
  bool run_until(const std::function<bool()>& done, int max_steps = 20000) {
    for (int i = 0; i < max_steps; ++i) {
      if (!settle([&] { return sleepers(); })) return false;
      if (done()) return true;
      clock_.advance_to_next();
    }
    return done();
  }
  size_t version_asks(int link) { return sent(12, link).size(); }
};

// Key bytes 0 to 22 through key_code_QLM750A; 23 and beyond are wrong and skipped; the reset
// button passes as 0xE9.
TEST_F(Qlm750a, KeypadTableAndWrongBytes) {
  FaceBoard* fb = create();
  struct Case {
    uint8_t key;
    uint32_t code;  // 0: skipped
  } cases[] = {{0, 0x31}, {3, 0x08}, {22, 0xFA}, {23, 0}, {0x30, 0}, {0xE9, 0xE9}, {17, 0x81}};
  for (const Case& c : cases) from_mcu(4, {c.key, 1});
  Output all;
  for (const Case& c : cases) {
    if (!c.code) continue;
    FaceBoardInput in{};
    Output o;
    ASSERT_EQ(read(fb, &in, &o), 0);
    all.out += o.out;
    EXPECT_EQ(in.code, c.code) << int(c.key);
    EXPECT_EQ(in.state, 1u);
  }
  EXPECT_EQ(count(all.out, "): keyvalue is wrong\n"), 2u) << all.out;
  EXPECT_TRUE(contains(all.out, info("intput code: 0xfa, key state: 0x01\n"))) << all.out;
  EXPECT_EQ(key_code_QLM750A[4], 0xE8);
}

// The button on line 52 is reported on its edges (remembered released at first), before keys.
TEST_F(Qlm750a, ButtonOnLine52BeforeTheKeys) {
  FaceBoard* fb = create();
  board_->gpio().set_level(52, 0);
  from_mcu(4, {1, 1});
  FaceBoardInput in{};
  Output o;
  ASSERT_EQ(read(fb, &in, &o), 0);
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(in.state, 1u);
  EXPECT_EQ(o.out, "[libquern] key code: e9, key state: 1\n\n");
  ASSERT_EQ(read(fb, &in), 0);
  EXPECT_EQ(in.code, 0x32u);
  board_->gpio().set_level(52, 1);
  ASSERT_EQ(read(fb, &in), 0);
  EXPECT_EQ(in.code, 0xE9u);
  EXPECT_EQ(in.state, 0u);
}

TEST_F(Qlm750a, OutputsOnItsLines) {
  FaceBoard* fb = create();
  struct Case {
    uint32_t code, state;
    std::vector<std::pair<int, int>> levels;
  } cases[] = {
      {0x22, 0, {{74, 1}}},  {0x22, 1, {{74, 0}}}, {0x22, 5, {{74, 0}}}, {0x2E, 0, {{75, 1}}},
      {0x2E, 1, {{75, 0}}},  {0x204, 1, {{60, 0}, {73, 1}, {37, 1}}},  {0x204, 2, {{60, 1}, {73, 0}, {37, 1}}},
      {0x204, 3, {{60, 1}, {73, 1}, {37, 0}}}, {0x204, 4, {{60, 1}, {73, 1}, {37, 1}}},
  };
  for (const Case& c : cases) {
    FaceBoardOutput out{c.code, c.state, 0, 0};
    Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
    char line[64];
    std::snprintf(line, sizeof line, "output code=0x%x, state=%x\n", c.code, c.state);
    EXPECT_EQ(o.out, info(line));
    for (auto [line_no, level] : c.levels) EXPECT_EQ(board_->gpio().level(line_no), level) << c.code << " " << c.state;
  }
  FaceBoardOutput out{0x21, 7, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_EQ(sent(11), (std::vector<std::vector<uint8_t>>{{0x21, 7}}));
  out = {0x25, 1, 0, 0};
  Output o = capture([&] { EXPECT_EQ(fb->write(fb, &out), 0); });
  EXPECT_TRUE(contains(o.out, info("faceboard write invalid output code!\n"))) << o.out;
  board_->gpio().inject(sim::Fault::fail(Op::Write, 5, 1));
  out = {0x22, 1, 0, 0};
  capture([&] { EXPECT_EQ(fb->write(fb, &out), -1); });
}

// MCU alarm bytes come as they are; the expander's bit 1 and line 51 make bits 1 and 5.
TEST_F(Qlm750a, AlarmInputsAndOutput) {
  FaceBoard* fb = create();
  uint32_t bitmap = 0;
  board_->gpio().set_bank2(0x02);
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(bitmap, 0x02u);
  board_->gpio().set_level(51, 0);
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(bitmap, 0x22u);
  from_mcu(1, {0x80});
  capture([&] { EXPECT_EQ(drive([&] { return fb->readAlarm(fb, &bitmap); }), 1); });
  EXPECT_EQ(bitmap, 0x80u);
  EXPECT_EQ(faceboard::priv_of(fb)->lastAlarmIn, 0x22u);

  uint32_t v = 1;
  Output o = capture([&] { EXPECT_EQ(fb->writeAlarm(fb, &v), 1); });
  EXPECT_EQ(board_->gpio().level(63), 1);
  EXPECT_EQ(o.out, info("alarm out state : 01\n"));
  EXPECT_TRUE(sent(1).empty());
}

TEST_F(Qlm750a, CardsPowerAndAnalogInputs) {
  FaceBoard* fb = create();
  from_mcu(14, {0x52, 0x01, 0x02});
  FaceBoardCard card;
  std::memset(&card, 0x77, sizeof card);
  capture([&] { EXPECT_EQ(drive([&] { return fb->readCard(fb, &card); }), 0); });
  EXPECT_STREQ(card.number, "0102");
  EXPECT_EQ(card.attr0, 0x52u);
  EXPECT_EQ(card.attr1, 0x77777777u);

  capture([&] { EXPECT_EQ(fb->powerMiscDevice(fb), 0); });
  EXPECT_EQ(sent(13), (std::vector<std::vector<uint8_t>>{{4}}));
  EXPECT_EQ(fb->openDoor(fb, 0, 1), -1);

  uint32_t value = 99;
  EXPECT_EQ(fb->readAnalogCaptureByPercent(fb, 0, &value), -1);  // no reading yet
  from_mcu(20, {1, 0x01, 0x23});
  EXPECT_EQ(fb->readAnalogCaptureByPercent(fb, 1, &value), 0);
  EXPECT_EQ(value, 0x123u);
  EXPECT_EQ(fb->readAnalogCaptureByPercent(fb, 2, &value), -1);
}

// A dead second MCU: each pass asks both MCUs again; the seventh failing pass in a row reboots,
// thirty minutes after the first; a pass in which both answer starts the count again.
TEST_F(Qlm750a, HeartbeatRebootsAtTheSeventhFailingPassInARow) {
  create();
  ASSERT_EQ(version_asks(1), 2u);  // the link's start, the heartbeat's first pass
  ASSERT_EQ(version_asks(2), 2u);
  auto periods = [&] {
    size_t n = 0;
    for (int64_t ms : clock_.sleeps_ms()) n += ms == 300000;
    return n;
  };
  int64_t t_good = 0;
  Output o = capture([&] {
    mcu2().inject(sim::Fault::silent());
    ASSERT_TRUE(run_until([&] { return periods() == 3; }));  // three failing passes
    mcu2().clear_faults();
    ASSERT_TRUE(run_until([&] { return periods() == 4; }));  // both answer
    t_good = clock_.monotonic_ns() / 1000000;
    mcu2().inject(sim::Fault::silent());
    ASSERT_TRUE(run_until([&] { return g_reboots.load() == 1; }));
  });
  EXPECT_EQ(g_reboots.load(), 1);
  // 3 + 1 + 7 passes, each followed by its period (the test's reboot returns).
  EXPECT_EQ(periods(), 11u);
  // The seventh failing pass began 7 periods after the good one (each pass asks for under a second).
  int64_t after = g_reboot_at_ms - t_good;
  EXPECT_GE(after, 7 * 300000);
  EXPECT_LE(after, 7 * 300000 + 7 * 1000);
  const std::string warn = "): mcu can't response version Num = ";
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(count(o.out, warn + std::to_string(n) + "\n"), 2u) << n;
  for (int n = 4; n <= 7; ++n) EXPECT_EQ(count(o.out, warn + std::to_string(n) + "\n"), 1u) << n;
  EXPECT_EQ(count(o.out, warn + "8\n"), 0u);
  EXPECT_TRUE(contains(o.out, "WARN  (../src/board/KX/faceboard_rmu215.cpp|heartbeat|")) << o.out;
  // Every pass asked both MCUs afresh: the live one was asked eleven more times.
  EXPECT_EQ(version_asks(1), 13u);
}

// The real reboot: in a child whose links never came up (a child starts no threads), the
// heartbeat ends at the board's power node.
TEST_F(Qlm750a, HeartbeatRebootReachesThePowerNode) {
  auto power = board_->device<sim::PowerDevice>("/dev/.board/power");
  ASSERT_TRUE(power);
  const std::string log = root_ + "/heartbeat.log";
  std::fflush(nullptr);
  pid_t child = fork_when_threads_sleep();
  if (child == 0) {
    ::alarm(60);
    static sim::ManualClock clock;
    clock.set_auto_advance(true);
    platform::set_clock(&clock);
    faceboard::rmu215::set_heartbeat_reboot_for_tests(nullptr);
    if (!std::freopen(log.c_str(), "w", stdout)) ::_exit(2);
    std::atomic<bool> stop{false};
    faceboard::rmu215::heartbeat(stop);
    ::_exit(3);  // not reached: the reboot ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(power->resets(), 1);
  std::string out = read_file("/heartbeat.log");
  EXPECT_TRUE(contains(out, "): mcu can't response version Num = 7\n")) << out;
  EXPECT_FALSE(contains(out, "Num = 8")) << out;
}

}  // namespace
}  // namespace quern::test
