// Waits on FIFOs: a watch is rung by the puts into its own FIFOs, whichever put stored the data.
#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include "board/KX/mcu_link.h"
#include "clock.h"
#include "module/fifo_watch.h"

namespace quern::test {
namespace {

struct FifoDeleter {
  void operator()(fifo* f) const { fifo_free(f); }
};
using FifoPtr = std::unique_ptr<fifo, FifoDeleter>;

class FifoWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_early_wake(true);
    clock_.set_auto_advance(true);  // a sleep nothing ends runs its time at once
    platform::set_clock(&clock_);
  }
  void TearDown() override { platform::set_clock(nullptr); }
  sim::ManualClock clock_;
  FifoPtr mine_{fifo_alloc(64)}, other_{fifo_alloc(64)};
  const unsigned char byte_ = 7;
};

TEST_F(FifoWatchTest, OnlyPutsIntoItsFifosEndTheSleep) {
  FifoWatch watch({mine_.get(), nullptr});
  int looks = 0;
  auto look = [&] { return ++looks, false; };
  const int64_t t0 = clock_.monotonic_ns();

  fifo_put(other_.get(), &byte_, 1);
  EXPECT_FALSE(watch.sleep_ms(50, look));
  EXPECT_EQ(looks, 0);

  // A look that finds nothing it wants: the sleep runs on to its end.
  fifo_put(mine_.get(), &byte_, 1);
  EXPECT_FALSE(watch.sleep_ms(50, look));
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{50, 50, 50}));
  EXPECT_EQ(clock_.monotonic_ns() - t0, 100'000'000);

  // The framed put of the MCU links and the unlocked put ring it too; the look ends the sleep
  // without the clock moving.
  clock_.clear_sleeps();
  auto take = [&] { return mcu::queued(mine_.get()) > 0; };
  fifo_reset(mine_.get());
  ASSERT_TRUE(mcu::put_framed(mine_.get(), &byte_, 1));
  EXPECT_TRUE(watch.sleep_ms(50, take));
  fifo_reset(mine_.get());
  pthread_mutex_lock(&mine_->lock);
  __fifo_put(mine_.get(), &byte_, 1);
  pthread_mutex_unlock(&mine_->lock);
  EXPECT_TRUE(watch.sleep_ms(50, take));
  EXPECT_EQ(clock_.monotonic_ns() - t0, 100'000'000);
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{50, 50}));

  // Armed after a put, the watch forgets it: the loop is about to look itself.
  fifo_put(mine_.get(), &byte_, 1);
  watch.arm();
  EXPECT_FALSE(watch.sleep_ms(50, look));
  EXPECT_EQ(looks, 1);
}

// On the machine's clock, across threads: a put ends an hour's wait.
TEST(FifoWatch, APutFromAnotherThreadEndsTheWait) {
  FifoPtr f(fifo_alloc(32));
  FifoWatch watch({f.get()});
  auto waiter = std::async(std::launch::async, [&] {
    return watch.sleep_ms(3'600'000, [&] { return mcu::queued(f.get()) > 0; });
  });
  const unsigned char b = 1;
  fifo_put(f.get(), &b, 1);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace quern::test
