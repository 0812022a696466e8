/*
 * Checks how many bell, PSTN and battery channels each model reports, then drives the bell object
 * and compares the bytes written to the simulated GPIO device. The model set by set_identity
 * decides both the counts and the lines a bell write touches. Bell objects are shared and
 * reference counted, so each create or BELL_addRef needs its own release.
 */
#include <quern/battery.h>
#include <quern/bell.h>
#include <quern/pstn.h>

#include "peripheral_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

TEST(ChannelCounts, ByModelAndHardwareVersion) {
  struct Case {
    const char* model;
    int hd_ver;
    int32_t bells, pstn, batteries;
  } cases[] = {
      {"QLM750A", 0, 1, 1, 1}, {"TBC610D", 0, 1, 0, 0}, {"TAC620A", 0, 1, 0, 0}, {"LXU830A", 1, 0, 1, 0},
      {"LXU830A", 0x11, 0, 1, 0}, {"LXU830A", 2, 0, 0, 0}, {"GSU310A", 1, 0, 0, 0}, {"", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.hd_ver);
    set_identity(c.model, c.hd_ver);
    // Starting at -1 shows that a count of 0 was really written by the call.
    int32_t bells = -1, pstn = -1, batteries = -1;
    EXPECT_EQ(getBellOutChannelCount(&bells), 0);
    EXPECT_EQ(getPstnChannelCount(&pstn), 0);
    EXPECT_EQ(getBatteryCount(&batteries), 0);
    EXPECT_EQ(bells, c.bells);
    EXPECT_EQ(pstn, c.pstn);
    EXPECT_EQ(batteries, c.batteries);
  }
  // The identity is global to the process; zeroing it keeps the last case from reaching later
  // tests.
  std::memset(&dev_hwinfo, 0, sizeof dev_hwinfo);
}

class BellTest : public PeripheralTest {
 protected:
  BellTest() : PeripheralTest("TAC620A") {}
  std::vector<std::vector<uint8_t>> line_writes() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& r : board_->gpio().records(Op::Write)) out.push_back(r.in);
    return out;
  }
};

TEST_F(BellTest, CreateChecksItsArguments) {
  Bell* bell = nullptr;
  BellDesc one{1}, minus{-1};
  // A null descriptor gives -3, an index outside the model's bells gives -2.
  EXPECT_EQ(createBell(nullptr, &bell), -3);
  EXPECT_EQ(createBell(&one, &bell), -2);
  EXPECT_EQ(createBell(&minus, &bell), -2);
  EXPECT_EQ(bell, nullptr);
  set_identity("GSU310A");
  BellDesc zero{0};
  EXPECT_EQ(createBell(&zero, &bell), -2);  // no bell on this model
}

TEST_F(BellTest, WriteDrivesTheModelsLines) {
  Bell* bell = nullptr;
  BellDesc zero{0};
  ASSERT_EQ(createBell(&zero, &bell), 0);
  board_->gpio().clear_records();
  EXPECT_EQ(bell->write(bell, 5), 0);
  EXPECT_EQ(bell->write(bell, 0), 0);
  EXPECT_EQ(line_writes(), (std::vector<std::vector<uint8_t>>{{55, 1}, {59, 1}, {55, 0}, {59, 0}}));

  set_identity("QLM750A");
  board_->gpio().clear_records();
  EXPECT_EQ(BELL_write(bell, -1), 0);
  EXPECT_EQ(line_writes(), (std::vector<std::vector<uint8_t>>{{62, 1}}));

  set_identity("RMU215");
  board_->gpio().clear_records();
  // A model without bell lines gives -2, a null object -3, and neither writes to the GPIO.
  EXPECT_EQ(BELL_write(bell, 1), -2);
  EXPECT_EQ(BELL_write(nullptr, 1), -3);
  EXPECT_TRUE(line_writes().empty());
  set_identity(model_);
  EXPECT_EQ(bell->release(bell), 0);
}

// One object, one reference per create; the last release frees it and a new create makes a new
// one.
TEST_F(BellTest, EachCreateHandsOutAReference) {
  Bell *a = nullptr, *b = nullptr;
  BellDesc zero{0};
  ASSERT_EQ(createBell(&zero, &a), 0);
  ASSERT_EQ(createBell(&zero, &b), 0);
  EXPECT_EQ(a, b);
  // Two creates and this call make three references, matched by the three releases below.
  EXPECT_EQ(BELL_addRef(a), 0);
  EXPECT_EQ(a->release(a), 0);
  EXPECT_EQ(a->release(a), 0);
  EXPECT_EQ(a->release(a), 0);  // the last: freed
  Bell* c = nullptr;
  ASSERT_EQ(createBell(&zero, &c), 0);
  EXPECT_EQ(c->write(c, 1), 0);
  EXPECT_EQ(c->release(c), 0);
}

}  // namespace
}  // namespace quern::test
