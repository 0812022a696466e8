// Memory that runs out in the USB list and the 3G scan: -1 for every call that ran out, the
// caller's records untouched beyond what the call reports, and the same call then works.
#include <gtest/gtest.h>

#include "../usb3g/usb_fixture.h"
#include "walk.h"

namespace quern::test {
namespace {

// The product with the module behind its on-board hub and a Wi-Fi dongle beside it.
class UsbOutOfMemory : public UsbTest {
 protected:
  UsbOutOfMemory() : UsbTest("LGC-R30") {}
  void SetUp() override {
    UsbTest::SetUp();
    clock_.set_auto_advance(true);
    capture([] { power_on_3g(); });
  }
};

TEST_F(UsbOutOfMemory, TheDeviceListFailsWholeAndThenWorks) {
  UsbDevInfo devs[8];
  int32_t count = 0;
  int failures = walk_allocations(
      [&](long n) {
        count = 8;
        return quietly_failing_at(n, [&] { return get_usb_devs(devs, &count); });
      },
      [&](int32_t r, bool failed) {
        if (failed) {
          EXPECT_EQ(r, -1);
        } else {
          EXPECT_EQ(r, 0);
        }
      });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(devs[0].vendorId, 0x19d2);
}

TEST_F(UsbOutOfMemory, TheModuleScanFailsWholeAndThenWorks) {
  Mult3GInfo m[8];
  int32_t count = 0;
  int failures = walk_allocations(
      [&](long n) {
        count = 8;
        return quietly_failing_at(n, [&] { return get_mult3Ginfo_FromFile(m, &count); });
      },
      [&](int32_t r, bool failed) {
        if (failed) {
          EXPECT_EQ(r, -1);
        } else {
          EXPECT_EQ(r, 0);
        }
      });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(m[0].ttyCount, 4);
}

}  // namespace
}  // namespace quern::test
