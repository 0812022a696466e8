// The system object on boards with a front-panel MCU: TBC610D's beeper as MCU messages, the MCU
// versions of the system information, the alarm panel's shutdown waiting for its modules.
#include <gtest/gtest.h>

#include <quern/system.h>
#include <quern/sysinfo.h>

#include "../spi/mcu_fixture.h"
#include "devices/battery.h"

namespace quern::test {
namespace {

using Payloads = std::vector<std::vector<uint8_t>>;

class McuSystem : public McuTest {
 protected:
  explicit McuSystem(std::string model = "TBC610D") : McuTest(std::move(model)) {}
  void SetUp() override {
    McuTest::SetUp();
    if (HasFatalFailure()) return;
    int desc = 0;
    ASSERT_EQ(createSystemWrapper(&desc, &w_), 0);
  }
  void TearDown() override {
    if (w_) w_->release(w_);
    McuTest::TearDown();
  }
  SystemWrapper* w_ = nullptr;
};

// Slot 6 switches the MCU's beeper on (1, 0, 0) for any positive duration, whatever the
// frequency; slot 37 switches it off (0, 0, 0). Nothing waits.
TEST_F(McuSystem, Tbc610dBeepsThroughTheMcu) {
  start_link();
  struct Call {
    bool stop;
    int freq, duration;
    Payloads frames;
  } calls[] = {
      {false, 1000, 100, {{1, 0, 0}}}, {false, 0, 1, {{1, 0, 0}}}, {false, 1000, 0, {}},
      {false, 500, -3, {}},            {true, 0, 0, {{0, 0, 0}}},  {true, 0, 0, {{0, 0, 0}}},
  };
  size_t seen = 0;
  for (const Call& c : calls) {
    SCOPED_TRACE(testing::Message() << (c.stop ? "stop" : "beep") << " " << c.freq << " " << c.duration);
    if (c.stop)
      EXPECT_EQ(w_->beepStop(w_), 0);
    else
      w_->beep(w_, c.freq, c.duration);
    Payloads all = sent(CMD_BEEP);
    EXPECT_EQ(Payloads(all.begin() + static_cast<long>(seen), all.end()), c.frames);
    seen = all.size();
  }
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_TRUE(board_->gpio().records(sim::Op::Write).empty());  // not the GPIO beeper
}

// The system information carries the version each MCU answered, as one word, first byte
// highest; without a link the word stays 0.
struct VersionCase {
  const char* model;
  bool link1, link2;
  std::array<uint8_t, 4> v1, v2;
  uint8_t count;
  uint32_t want1, want2;
};

class McuVersions : public McuSystem, public ::testing::WithParamInterface<VersionCase> {
 protected:
  McuVersions() : McuSystem(GetParam().model) {}
};

TEST_P(McuVersions, InTheSystemInformation) {
  const VersionCase& c = GetParam();
  // The clock moves once the line is quiet: every answer arrives before the poll that wants it.
  mcu().set_version(c.v1);
  if (c.link2) mcu2().set_version(c.v2);
  if (c.link1) start_link();
  if (c.link2) start_link2();
  SystemInfo info;
  std::memset(&info, 0x77, sizeof info);
  capture([&] { step([&] { w_->getSystemInfo(w_, &info); }); });
  EXPECT_EQ(info.mcuCount, c.count);
  EXPECT_EQ(info.mcuVersion, c.want1);
  if (c.count == 2) {
    EXPECT_EQ(info.mcu2Version, c.want2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, McuVersions,
    ::testing::Values(VersionCase{"TBC610D", true, false, {1, 2, 3, 4}, {}, 1, 0x01020304u, 0},
                      VersionCase{"TBC610D", false, false, {1, 2, 3, 4}, {}, 1, 0, 0},
                      VersionCase{"GSU900A", true, false, {0xA0, 0, 0x10, 0xFF}, {}, 1, 0xA00010FFu, 0},
                      VersionCase{"QLM750A", true, true, {2, 0, 0, 7}, {3, 1, 4, 1}, 2, 0x02000007u, 0x03010401u},
                      VersionCase{"QLM750A", true, false, {2, 0, 0, 7}, {}, 2, 0x02000007u, 0}),
    [](const ::testing::TestParamInfo<VersionCase>& p) {
      std::string n = p.param.model;
      return n + (p.param.link1 ? "_Link" : "_NoLink") + (p.param.link2 ? "_Link2" : "");
    });

class AlarmPanelShutdown : public McuSystem {
 protected:
  AlarmPanelShutdown() : McuSystem("QLM750A") {}
};

// One second, the modules' power off through the MCU, six seconds for them, then the charger.
TEST_F(AlarmPanelShutdown, WaitsSixSecondsAfterTheModulesPowerOff) {
  start_link();
  auto charger = board_->device<sim::BatteryDevice>("/dev/BQ24295");
  ASSERT_TRUE(charger);
  clock_.set_auto_advance(true);
  clock_.clear_sleeps();
  const int64_t t0 = clock_.monotonic_ns();
  capture([&] { EXPECT_EQ(w_->shutdownSystem(w_), 0); });
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{1000, 6000}));
  std::vector<sim::McuFrame> power = mcu().frames(CMD_EXT_MODULE_POWER);
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0].payload, std::vector<uint8_t>{4});  // module 1, off
  EXPECT_EQ((clock_.monotonic_ns() - t0) / 1'000'000, 7000);
  EXPECT_EQ(charger->shutdowns(), 1);
}

}  // namespace
}  // namespace quern::test
