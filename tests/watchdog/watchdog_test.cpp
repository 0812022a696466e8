/*
 * Drives the library's Watchdog object against a simulated device and checks return codes, printed
 * messages and the exact requests that reach the driver. The fixture creates the object but leaves
 * it closed, so a test calls open itself before feeding. The device keeps its operations in order
 * for comparison. Tests move time with clock_.advance_ms, which lets the bite limit be checked to
 * the millisecond.
 */
#include <gtest/gtest.h>

#include <quern/module.h>
#include <quern/watchdog.h>

#include "fixtures.h"

namespace quern::test {
namespace {

using sim::Op;

class WatchdogTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_EQ(createWatchdog(&w_), 0);
  }
  sim::WatchdogDevice& dev() { return board_->watchdog(); }
  Watchdog* w_ = nullptr;
};

TEST_F(WatchdogTest, OpenSetsTheTimeoutTwiceThenStarts) {
  EXPECT_TRUE(dev().records().empty());  // create does not open the device
  EXPECT_EQ(w_->open(w_, 3000), 0);
  auto recs = dev().records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].op, Op::Open);
  EXPECT_EQ(recs[1].op, Op::IoctlPtr);
  EXPECT_EQ(recs[1].request, 5u);
  // The timeout travels as a four-byte little-endian integer: 3000 is 0x0BB8, so the low byte 0xb8
  // comes first.
  EXPECT_EQ(recs[1].in, bytes({0xb8, 0x0b, 0, 0}));
  EXPECT_EQ(recs[2].in, bytes({0xb8, 0x0b, 0, 0}));
  EXPECT_EQ(recs[3].op, Op::IoctlVal);
  EXPECT_EQ(recs[3].request, 7u);
  EXPECT_EQ(recs[3].value, 0u);
  EXPECT_TRUE(dev().running());
  EXPECT_EQ(dev().timeout(), 3000);
}

TEST_F(WatchdogTest, RefusedTimeoutFallsBackToTheStoredOne) {
  // One timeout request fails, so open has to send a second; that one carries 5000 (0x1388) in
  // place of the refused 99999.
  dev().inject(sim::Fault::fail_ioctl(5, EINVAL));
  int r = -5;
  Output o = capture([&] { r = w_->open(w_, 99999); });
  EXPECT_EQ(r, 0);
  EXPECT_NE(o.err.find("|watchdog_standby|"), std::string::npos) << o.err;
  EXPECT_TRUE(ends_with(o.err, "): ioctl\033[m")) << o.err;
  auto ioctls = dev().records(Op::IoctlPtr);
  ASSERT_EQ(ioctls.size(), 2u);
  EXPECT_EQ(ioctls[1].in, bytes({0x88, 0x13, 0, 0}));  // 5000
  EXPECT_EQ(dev().timeout(), 5000);
}

TEST_F(WatchdogTest, BothTimeoutRequestsFailing) {
  // With both timeout requests refused, open gives up before the start request, so no IoctlVal
  // record may appear.
  dev().inject(sim::Fault::fail_ioctl(5, EINVAL, 2));
  int r = 0;
  capture([&] { r = w_->open(w_, 1000); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(dev().records(Op::IoctlVal).empty());
  EXPECT_FALSE(dev().running());
}

TEST_F(WatchdogTest, SecondOpenWarns) {
  ASSERT_EQ(w_->open(w_, 1000), 0);
  int r = -1;
  Output o = capture([&] { r = w_->open(w_, 1000); });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(ends_with(o.out, "): warn: watchdog_open  watchdog has opend already \n\033[m")) << o.out;
  EXPECT_EQ(dev().records(Op::Open).size(), 1u);
}

TEST_F(WatchdogTest, FedInTimeItHoldsUnfedItBites) {
  ASSERT_EQ(w_->open(w_, 1000), 0);
  for (int i = 0; i < 10; ++i) {
    clock_.advance_ms(900);
    ASSERT_EQ(w_->feed(w_), 0);
  }
  EXPECT_EQ(dev().bites(), 0);
  EXPECT_EQ(dev().feeds(), 10);
  auto feeds = dev().records(Op::IoctlVal);
  EXPECT_EQ(feeds.back().request, 4u);
  EXPECT_EQ(feeds.back().value, 0u);
  // The last feed came at this very moment, so 1000 ms later the limit is reached but not passed;
  // the bite needs one millisecond more.
  clock_.advance_ms(1000);
  EXPECT_EQ(dev().bites(), 0);
  clock_.advance_ms(1);
  EXPECT_EQ(dev().bites(), 1);
  EXPECT_FALSE(dev().running());
}

TEST_F(WatchdogTest, ReservedSlotAndFeedWithoutDevice) {
  EXPECT_EQ(w_->reserved(w_), -1);
  int r = 0;
  Output o = capture([&] { r = w_->feed(w_); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(ends_with(o.err, "): : priv->common.fd \033[m")) << o.err;
}

TEST_F(WatchdogTest, MissingDevice) {
  board_->cut("/dev/misc/wdt");
  int r = 0;
  Output o = capture([&] { r = w_->open(w_, 1000); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(ends_with(o.err, "): open /dev/misc/wdt \033[m")) << o.err;
}

TEST_F(WatchdogTest, OneObjectPerProcess) {
  Watchdog* other = nullptr;
  EXPECT_EQ(createWatchdog(&other), -1);
  EXPECT_EQ(createWatchdog(nullptr), -1);
  ASSERT_EQ(w_->open(w_, 1000), 0);
  // Release clears the object's bit in g_obj_created_libsdk, which lets the create below succeed
  // where the one above was refused.
  EXPECT_EQ(w_->release(w_), 0);
  w_ = nullptr;
  EXPECT_EQ(g_obj_created_libsdk & QUERN_CREATED_WATCHDOG, 0u);
  EXPECT_EQ(createWatchdog(&w_), 0);
}

}  // namespace
}  // namespace quern::test
