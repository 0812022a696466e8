// Memory that runs out in the USB list and the 3G scan: -1 for every call that ran out, and the
// same call then works.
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

TEST_F(UsbOutOfMemory, EachListFailsWholeAndThenWorks) {
  UsbDevInfo devs[8];
  Mult3GInfo modules[8];
  struct Case {
    const char* name;
    std::function<int32_t(int32_t*)> call;
    std::function<void()> check;  // the records of the call that worked
  } cases[] = {
      {"get_usb_devs", [&](int32_t* n) { return get_usb_devs(devs, n); },
       [&] { EXPECT_EQ(devs[0].vendorId, 0x19d2); }},
      {"get_mult3Ginfo_FromFile", [&](int32_t* n) { return get_mult3Ginfo_FromFile(modules, n); },
       [&] { EXPECT_EQ(modules[0].ttyCount, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t count = 0;
    int failures = walk_allocations(
        [&](long n) {
          count = 8;
          return quietly_failing_at(n, [&] { return c.call(&count); });
        },
        [&](int32_t r, bool failed) { EXPECT_EQ(r, failed ? -1 : 0); });
    EXPECT_GT(failures, 0);
    EXPECT_EQ(count, 2);
    c.check();
  }
}

}  // namespace
}  // namespace quern::test
