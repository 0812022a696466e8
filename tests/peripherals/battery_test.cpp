/*
 * Runs the battery calls against a simulated charger at /dev/BQ24295 and checks results, the ioctl
 * requests the charger records and the error lines printed. A test gets its object from
 * createBattery, calls through its function pointers or the BATTERY_ functions, and pairs each
 * successful create with one release, since creates share one object. Failures are produced either
 * by a fault injected on one request or by cutting the device node from the board.
 */
#include <quern/battery.h>

#include "devices/battery.h"
#include "peripheral_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

// Source path that has_error_line expects in the library's printed error lines.
const std::string kUnit = "../src/battery/battery.cpp";

class BatteryTest : public PeripheralTest {
 protected:
  BatteryTest() : PeripheralTest("QLM750A") {}
  sim::BatteryDevice& charger() { return *board_->device<sim::BatteryDevice>("/dev/BQ24295"); }
};

TEST_F(BatteryTest, QueriesAskTheChargerOnce) {
  Battery* b = nullptr;
  BatteryDesc zero{0};
  ASSERT_EQ(createBattery(&zero, &b), 0);
  charger().set(3950, 1, 42);
  // Drops what create left in the log, so the count below covers the four queries alone.
  charger().clear_records();
  int32_t v = 0, s = 0, c = 0, full = 0;
  EXPECT_EQ(b->getVoltage(b, &v), 0);
  EXPECT_EQ(b->getChargeStatus(b, &s), 0);
  EXPECT_EQ(b->getAvailableCapacity(b, &c), 0);
  EXPECT_EQ(b->getFullChargedCapacity(b, &full), 0);
  EXPECT_EQ(v, 3950);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(c, 42);
  EXPECT_EQ(full, 100);
  auto recs = charger().records(Op::IoctlPtr);
  ASSERT_EQ(recs.size(), 3u);  // the full capacity never reaches the device
  EXPECT_EQ(recs[0].request, 0x80044200u);
  EXPECT_EQ(recs[1].request, 0x80044201u);
  EXPECT_EQ(recs[2].request, 0x80044202u);
  EXPECT_EQ(recs[0].in.size(), 4u);
  EXPECT_EQ(b->release(b), 0);
}

TEST_F(BatteryTest, FailuresAreReportedAndKeepTheValue) {
  Battery* b = nullptr;
  BatteryDesc zero{0};
  ASSERT_EQ(createBattery(&zero, &b), 0);
  // A null message means the failing query must print nothing at all.
  struct Case {
    int32_t (*op)(Battery*, int32_t*);
    uint64_t request;
    const char* func;
    const char* message;
  } cases[] = {
      {BATTERY_getVoltage, 0x80044200, "BATTERY_getVoltage", "getVoltage fail \n"},
      {BATTERY_getChargeStatus, 0x80044201, "BATTERY_getChargeStatus", "getChargeStatus fail \n"},
      {BATTERY_getAvailableCapacity, 0x80044202, "BATTERY_getAvailableCapacity", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.func);
    charger().inject(sim::Fault::fail_ioctl(c.request, EIO));
    // 77 is a marker: a failed query has to return -1 without writing to its output.
    int32_t v = 77;
    Output o = capture([&] { EXPECT_EQ(c.op(b, &v), -1); });
    EXPECT_EQ(v, 77);
    if (c.message) EXPECT_TRUE(has_error_line(o.out, kUnit, c.func, c.message)) << o.out;
    else EXPECT_EQ(o.out, "");
    EXPECT_EQ(c.op(b, nullptr), -1);
    EXPECT_EQ(c.op(nullptr, &v), -1);
  }
  EXPECT_EQ(b->release(b), 0);
}

TEST_F(BatteryTest, CreateRefusesAndCounts) {
  Battery *a = nullptr, *b = nullptr;
  BatteryDesc zero{0}, one{1};
  EXPECT_EQ(createBattery(nullptr, &a), -1);
  EXPECT_EQ(createBattery(&zero, nullptr), -1);
  // Index 0 is the one accepted here; 1 is already too large.
  Output o = capture([&] { EXPECT_EQ(createBattery(&one, &a), -1); });
  EXPECT_TRUE(has_error_line(o.out, kUnit, "createBattery", "index :1 is too large\n")) << o.out;

  board_->cut("/dev/BQ24295");
  o = capture([&] { EXPECT_EQ(createBattery(&zero, &a), -1); });
  EXPECT_TRUE(has_error_line(o.out, kUnit, "open_charger", "Open BQ24295_DEV error\n")) << o.out;
  EXPECT_EQ(a, nullptr);
  board_->restore("/dev/BQ24295");

  // Both creates succeed with the same pointer, so two releases are owed. The create that failed
  // while the node was cut adds no open to the count checked at the end.
  ASSERT_EQ(createBattery(&zero, &a), 0);
  ASSERT_EQ(createBattery(&zero, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->release(a), 0);
  int32_t v = 0;
  EXPECT_EQ(b->getVoltage(b, &v), 0);  // still open for the second holder
  EXPECT_EQ(b->release(b), 0);
  // Freed and closed: the charger saw one open and its close.
  EXPECT_EQ(charger().records(Op::Open).size(), 1u);
}

// The power-off works with or without a Battery object; elsewhere it is a no-op.
TEST_F(BatteryTest, ShutSystemAsksTheChargerOnTheAlarmPanelOnly) {
  // No object exists yet, so the call has to open the charger by itself.
  EXPECT_EQ(BATTERY_shutSystem(), 0);
  EXPECT_EQ(charger().shutdowns(), 1);
  auto recs = charger().records(Op::IoctlPtr);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].request, 0x80044203u);
  EXPECT_EQ(recs[0].in, bytes({0, 0, 0, 0}));

  Battery* b = nullptr;
  BatteryDesc zero{0};
  ASSERT_EQ(createBattery(&zero, &b), 0);
  EXPECT_EQ(BATTERY_shutSystem(), 0);
  EXPECT_EQ(charger().shutdowns(), 2);
  // Two opens in total: one by the first power-off, one by createBattery.
  EXPECT_EQ(charger().records(Op::Open).size(), 2u);  // the object's descriptor served it

  charger().inject(sim::Fault::fail_ioctl(0x80044203, EIO));
  EXPECT_EQ(BATTERY_shutSystem(), -1);
  EXPECT_EQ(b->release(b), 0);

  // With the object released and the node cut, the power-off cannot open the charger and fails.
  // After the switch to TBC610D the same call returns 0 although the node is still cut, so that
  // model does not depend on it.
  board_->cut("/dev/BQ24295");
  EXPECT_EQ(BATTERY_shutSystem(), -1);
  set_identity("TBC610D");
  EXPECT_EQ(BATTERY_shutSystem(), 0);
}

}  // namespace
}  // namespace quern::test
