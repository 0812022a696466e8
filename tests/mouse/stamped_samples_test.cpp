// What depends on the time stamps tslib gives its samples (the 80 ms debounce) and on pressures its
// serial touchkit module cannot report (it gives 0 or 200), through a stand-in for tslib's entry
// points. The panel's descriptor is opened for real and answered by the panel's model.
#include <gtest/gtest.h>

#include "touch_fixture.h"

namespace quern::test {
namespace {

template <const char* Model>
class Stamped : public TouchTest {
 protected:
  Stamped() : TouchTest(Model) {}
  void SetUp() override {
    TouchTest::SetUp();
    ASSERT_TRUE(ts_.loaded()) << QUERN_TSLIB_DOUBLE;
    ts_.use();
  }
  // Reads until the stand-in runs dry: the events in order (and what the reads printed).
  std::vector<TouchEvent> events(MouseDevice* m, std::string* printed = nullptr) {
    std::vector<TouchEvent> out;
    for (;;) {
      TouchEvent e{};
      int32_t r = 0;
      Output o = capture([&] { r = m->getData(m, &e); });
      if (printed) *printed += o.out;
      if (r != 0) break;
      out.push_back(e);
    }
    EXPECT_EQ(ts_.left(), 0u);
    return out;
  }
  TslibDouble ts_;
};

constexpr char kRmu275[] = "RMU275";
constexpr char kRmu660D[] = "RMU660D";
constexpr char kRmu215[] = "RMU215";
using Debounce = Stamped<kRmu275>;
using PanelKeys = Stamped<kRmu660D>;
using Rmu215 = Stamped<kRmu215>;

TEST_F(Debounce, TouchDownsWithin80msOfTheLastAreIgnored) {
  MouseDevice* m = create();
  ts_.sample(10, 10, 1, 1000);
  ts_.sample(10, 10, 1, 1010);  // down, at 1010 ms
  ts_.sample(0, 0, 0, 1020);    // up
  ts_.sample(100, 100, 1, 1050);
  ts_.sample(110, 110, 1, 1090);  // 80 ms after the last down: ignored
  ts_.sample(0, 0, 0, 1091);      // nothing is down: dropped
  ts_.sample(100, 100, 1, 1091);
  ts_.sample(110, 110, 1, 1091);  // 81 ms: down at (105, 105)
  auto ev = events(m);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, 0xC1);
  EXPECT_EQ(ev[1].type, 0xC0);
  EXPECT_EQ(ev[2].type, 0xC1);
  EXPECT_EQ(ev[2].x, 105);
  EXPECT_EQ(ev[2].y, 105);
}

// Milliseconds are the microsecond difference / 1000 plus 1000 x the second difference.
TEST_F(Debounce, TheGapCountsSecondsAndMicroseconds) {
  MouseDevice* m = create();
  ts_.sample(10, 10, 1, 0);
  ts_.sample(10, 10, 1, 5'000);  // down at 5.000 s
  ts_.sample(0, 0, 0, 5'001);
  ts_.sample(20, 20, 1, 5'020);
  ts_.sample(20, 20, 1, 5'080);  // 80 ms: ignored
  ts_.sample(30, 30, 1, 5'081);
  ts_.sample(30, 30, 1, 5'081);  // 81 ms, across no second
  auto ev = events(m);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].x, 30);
}

TEST_F(PanelKeys, AKeyWithPressure1DrivesItsLine) {
  MouseDevice* m = create();
  board_->gpio().clear_records();
  ts_.sample(2000, 50, 1, 100);
  ts_.sample(2000, 50, 0, 200);
  EXPECT_TRUE(events(m).empty());
  EXPECT_EQ(touch_keys(), (std::vector<std::vector<uint8_t>>{{'1', 1}, {'1', 0}}));
  EXPECT_EQ(line_writes(), (std::vector<std::vector<uint8_t>>{{70, 0}, {70, 1}}));
}

// A key pressed with pressure 1 leaves the panel pressed: the next plain sample of pressure 0
// releases it and is no second press.
TEST_F(PanelKeys, APressure0SampleAfterAKeyReleasesIt) {
  MouseDevice* m = create();
  board_->gpio().clear_records();
  ts_.sample(2000, 48, 1, 100);
  ts_.sample(400, 300, 0, 150);
  ts_.sample(500, 500, 1, 300);
  ts_.sample(500, 500, 1, 310);
  auto ev = events(m);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 0x81);
  EXPECT_EQ(touch_keys(), (std::vector<std::vector<uint8_t>>{{'0', 1}, {'0', 0}}));
  EXPECT_EQ(line_writes(), (std::vector<std::vector<uint8_t>>{{71, 1}, {71, 0}}));
}

TEST_F(PanelKeys, CodesOutsideTheTableAreDropped) {
  MouseDevice* m = create();
  board_->gpio().clear_records();
  ts_.sample(2000, 47, 1, 100);
  ts_.sample(2000, 53, 1, 200);
  EXPECT_TRUE(events(m).empty());
  EXPECT_TRUE(touch_keys().empty());
  EXPECT_TRUE(line_writes().empty());
}

TEST_F(Rmu215, EveryKeyByItsY) {
  start_link();
  MouseDevice* m = create();
  const int ys[] = {30, 75, 120, 160, 220, 100};  // 100 is no key: dropped
  long t = 1000;
  for (int y : ys) {
    ts_.sample(900, y, 1, t);
    ts_.sample(900, y, 1, t + 5);
    ts_.sample(900, y, 0, t + 10);
    t += 100;
  }
  std::string out;
  EXPECT_TRUE(events(m, &out).empty());
  EXPECT_TRUE(contains(out, "\033[0;32;32m[libquern] Touch Key 0x31,0xc1\033[m")) << out;
  std::vector<std::vector<uint8_t>> keys;
  uint8_t key[4];
  for (int n; (n = SPI_getKeyData(key, sizeof key)) > 0;) keys.emplace_back(key, key + n);
  std::vector<std::vector<uint8_t>> want;
  for (char c : {'0', '1', '3', '2', '4'}) {
    want.push_back({static_cast<uint8_t>(c), 0xC1});
    want.push_back({static_cast<uint8_t>(c), 0xC0});
  }
  EXPECT_EQ(keys, want);
}

}  // namespace
}  // namespace quern::test
