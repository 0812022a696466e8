// Feeding the watchdog for the application, switched by the boot parameter "appauto".
#include <fcntl.h>

#include <quern/env.h>
#include <quern/watchdog.h>

#include "misc/env.h"
#include "sys_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

// The parameter has to be set before the first app_auto() that finds a value, because that value
// is then kept until the services are reset.
class WatchdogFeed : public SysTest {
 protected:
  void set_appauto(const char* value) { ASSERT_EQ(set_armboot_para("appauto", value), 0); }
  sim::WatchdogDevice& wdt() { return board_->watchdog(); }
};

TEST_F(WatchdogFeed, OffLeavesTheDeviceAlone) {
  struct Case {
    const char* appauto;  // null: no such parameter
    int32_t after_set_to_1;  // app_auto() once "appauto" becomes 1
  } cases[] = {
      {nullptr, 1},  // a missing parameter is looked up again
      {"0", 0},      // a value is read once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appauto ? c.appauto : "missing");
    // Forgets the value kept by the case before, which ended with app_auto() at 1.
    system_services_reset();
    wdt().clear_records();
    if (c.appauto) set_appauto(c.appauto);
    EXPECT_EQ(app_auto(), 0);
    EXPECT_EQ(resetWatchDogTimer(), -1);
    EXPECT_EQ(startWatchDogTimer(1000), -1);
    // While feeding is off the device is not even opened.
    EXPECT_TRUE(wdt().records().empty());
    set_appauto("1");
    EXPECT_EQ(app_auto(), c.after_set_to_1);
  }
}

TEST_F(WatchdogFeed, OnFeedsThroughOneDescriptor) {
  // Any value other than 0 seems enough to feed; 2 is passed on unchanged by app_auto().
  set_appauto("2");
  EXPECT_EQ(app_auto(), 2);
  EXPECT_EQ(startWatchDogTimer(0), 0);
  EXPECT_TRUE(wdt().records().empty());  // only reports the mode
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resetWatchDogTimer(), 0);
  auto recs = wdt().records();
  // One open and three feeds: the descriptor stays open between calls.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].op, Op::Open);
  EXPECT_EQ(recs[0].request & O_ACCMODE, static_cast<uint64_t>(O_RDWR));
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(recs[i].op, Op::IoctlVal);
    EXPECT_EQ(recs[i].request, 4u);
    EXPECT_EQ(recs[i].value, 1u);
  }
  EXPECT_EQ(wdt().feeds(), 3);
}

TEST_F(WatchdogFeed, KeepsAnArmedWatchdogFromBiting) {
  set_appauto("1");
  Watchdog* w = nullptr;
  ASSERT_EQ(createWatchdog(&w), 0);
  ASSERT_EQ(w->open(w, 1000), 0);
  for (int i = 0; i < 20; ++i) {
    // Each step stops 1 ms short of the 1000 ms limit, so a single lost feed in the 19980 ms would
    // let the watchdog bite.
    clock_.advance_ms(999);
    ASSERT_EQ(resetWatchDogTimer(), 0);
  }
  EXPECT_EQ(wdt().bites(), 0);
  clock_.advance_ms(1001);
  EXPECT_EQ(wdt().bites(), 1);
  w->release(w);
}

TEST_F(WatchdogFeed, FailingOrMissingDevice) {
  set_appauto("1");
  board_->cut("/dev/misc/wdt");
  int r = 0;
  Output o = capture([&] { r = resetWatchDogTimer(); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(has_error(o.out, "resetWatchDogTimer", "open /dev/misc/wdt failed\n")) << o.out;

  board_->restore("/dev/misc/wdt");
  wdt().inject(sim::Fault::fail(Op::IoctlVal, EIO));
  o = capture([&] { r = resetWatchDogTimer(); });
  EXPECT_EQ(r, 0);  // reported, not returned
  EXPECT_TRUE(has_error(o.out, "resetWatchDogTimer", "WDT_FEED failed errno:Input/output error\n"))
      << o.out;
  // The failed feed does not close the descriptor, so this call works without a second open. The
  // earlier failed open was not remembered either, or feeding could not have recovered.
  EXPECT_EQ(resetWatchDogTimer(), 0);
  EXPECT_EQ(wdt().feeds(), 1);
  EXPECT_EQ(wdt().records(Op::Open).size(), 1u);
}

}  // namespace
}  // namespace quern::test
