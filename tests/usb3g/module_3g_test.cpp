// The 3G module: every modem of the known-modem table identified from the list and from its
// hot-plug event, the on-board hub's positions, and the event wait on the manual clock.
#include <vector>

#include "usb_fixture.h"

namespace quern::test {
namespace {

using namespace std::chrono_literals;

// The value-initialised struct and the size minus one in each copy leave every string terminated.
// The product name, version and speed stay empty, so the two lookups below must decide from
// manufacturer, vendor and product ID alone.
Module3GInfo record(const char* manufacturer, const char* vendor, const char* product) {
  Module3GInfo m{};
  std::strncpy(m.manufacturer, manufacturer, sizeof m.manufacturer - 1);
  std::strncpy(m.vendorId, vendor, sizeof m.vendorId - 1);
  std::strncpy(m.productId, product, sizeof m.productId - 1);
  return m;
}

// The two lookups are independent. AnyDATA has no kind (-1) yet sits in row 5, and plain "HUAWEI"
// with 12d1 and 1001 has kind 2 but no row, while "HUAWEI Technology" with the same IDs is row 4.
TEST(Module3G, VendorsAndKnownModems) {
  struct Case {
    const char* manufacturer;
    const char* vendor;
    const char* product;
    // Expected results of analy_product and check_3g_module, in that order; -1 means no match.
    int32_t kind, row;
  } cases[] = {
      {"ZTE, Incorporated", "19d2", "fff1", 1, 2},     {"ZTE, Incorporated", "19d2", "ffee", 1, -1},
      {"ZTE, Incorporated", "19d2", "ffed", 1, 1},     {"Qualcomm, Incorporated", "19d2", "0026", 1, 3},
      {"HUA?WEI TECHNOLOGIES", "12d1", "1001", 2, 0},  {"HUAWEI Technology", "12d1", "1001", 2, 4},
      {"HUAWEI", "12d1", "1001", 2, -1},               {"AnyDATA Corporation", "16d5", "6502", -1, 5},
      {"Motorola Inc.", "22b8", "4264", 4, 6},         {"Generic", "1ab7", "5700", 3, -1},
      {"Generic", "05c6", "6000", 4, -1},
  };
  for (const auto& c : cases) {
    Module3GInfo m = record(c.manufacturer, c.vendor, c.product);
    EXPECT_EQ(analy_product(&m), c.kind) << c.vendor;
    EXPECT_EQ(check_3g_module(&m), c.row) << c.manufacturer << " " << c.product;
  }
  Output o = capture([] { EXPECT_EQ(check_3g_module(nullptr), -1); });
  EXPECT_TRUE(contains(o.err, "usbModule Param NULL"));
  // The blanks are removed in place, so this must be a writable array and not a pointer to a
  // literal. The space, tab and space in front go and "2.00" remains.
  char blanks[] = " \t 2.00";
  EXPECT_EQ(remove_Blank(blanks), 0);
  EXPECT_EQ(text(blanks), "2.00");
  o = capture([] { EXPECT_EQ(remove_Blank(nullptr), -1); });
  EXPECT_TRUE(contains(o.err, "Param NULL!\n"));
}

// Each gadget on the supply of GPIO 32.
class Modems : public UsbTest {
 protected:
  Modems() : UsbTest("LGC-C06") {}
};

TEST_F(Modems, EveryModemIsListedNamedAndIdentifiedThroughPowerCycles) {
  // Sleeps on the manual clock pass at once, so the power cycles need no second thread to move it.
  clock_.set_auto_advance(true);
  struct Case {
    const char* gadget;
    const char* manufacturer;
    const char* product;
    const char* vendor;
    const char* product_id;
    int ttys, kind, row;
  } cases[] = {
      {"modem0", "HUA?WEI TECHNOLOGIES", "HUAWEI Mobile", "12d1", "1001", 3, 2, 0},
      {"modem1", "ZTE, Incorporated", "CDMA Modem", "19d2", "ffed", 4, 1, 1},
      {"modem2", "ZTE, Incorporated", "CDMA Modem", "19d2", "fff1", 4, 1, 2},
      {"modem3", "Qualcomm, Incorporated", "Mobile Broadband", "19d2", "0026", 2, 1, 3},
      {"modem4", "HUAWEI Technology", "HUAWEI Mobile", "12d1", "1001", 3, 2, 4},
      {"modem5", "AnyDATA Corporation", "CDMA 2000 1x EV-DO", "16d5", "6502", 2, -1, 5},
      {"modem6", "Motorola Inc.", "Motorola Modem", "22b8", "4264", 2, 4, 6},
      {"modem-other", "Generic", "3G Modem", "1ab7", "5700", 2, 3, -1},
  };
  for (const auto& c : cases) {
    // One gadget at the root port at a time; the count of exactly one device further down depends
    // on it.
    plug_only(c.gadget);
    Module3GInfo info;
    capture([&] { power_off_3g(); });
    // With the supply off the lookup has to fail, which proves that the success after power-on
    // comes from this row's modem and not from the row before.
    EXPECT_EQ(get_3Ginfo_FromFile(&info), -1) << c.gadget;
    capture([&] { power_on_3g(); });
    ASSERT_EQ(get_3Ginfo_FromFile(&info), 0) << c.gadget;
    EXPECT_EQ(text(info.manufacturer), c.manufacturer);
    EXPECT_EQ(text(info.product), c.product);
    EXPECT_EQ(text(info.vendorId), c.vendor);
    EXPECT_EQ(text(info.productId), c.product_id);
    EXPECT_EQ(text(info.version), "2.00");
    EXPECT_EQ(text(info.speed), "480");
    EXPECT_EQ(analy_product(&info), c.kind) << c.gadget;
    EXPECT_EQ(check_3g_module(&info), c.row) << c.gadget;

    UsbDevInfo devs[2];
    // Room on the way in, number found on the way out: two entries are offered and one comes back.
    int32_t count = 2;
    capture([&] { EXPECT_EQ(get_usb_devs(devs, &count), 0); });
    ASSERT_EQ(count, 1);
    EXPECT_EQ(text(devs[0].manufacturer), c.manufacturer);
    EXPECT_EQ(devs[0].ifCount, c.ttys) << c.gadget;
    // ifNames is one flat array with 16 bytes for each name, so the fourth tty of modem1 is read
    // at offset 48 as "ttyUSB3".
    for (int i = 0; i < c.ttys; ++i) EXPECT_EQ(text(devs[0].ifNames + 16 * i), "ttyUSB" + std::to_string(i));
  }
}

// The device list is read before the event socket is opened. A module found there returns at once,
// with no open recorded and no tick spent.
TEST_F(Modems, AListedModuleNeedsNoEvents) {
  capture([] { power_on_3g(); });
  Module3GInfo info;
  EXPECT_EQ(scan_3G_device(&info, 50), 0);
  EXPECT_EQ(text(info.manufacturer), "ZTE, Incorporated");
  EXPECT_TRUE(events().records(sim::Op::Open).empty());
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(Modems, NoEventTimesOutAfterItsTicks) {
  clock_.set_auto_advance(true);
  Module3GInfo info;
  EXPECT_EQ(scan_3G_device(&info, 50), -1);
  // Parentheses matter here: 50 sleeps of 100 ms each, where braces would make a vector of the two
  // values 50 and 100.
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(50, 100));
}

TEST_F(Modems, ArrivingModuleIsReadFromSysfsAtTheNextCheck) {
  struct Case {
    int32_t timeout;
    // The callback at n == 3 runs during the fourth sleep, so without a limit the count is those 4
    // plus 10 idle ones, 14. With a limit of 50 the module waits for the check at tick 20.
    size_t sleeps;  // the check after 20 ticks; without a limit, 10 idle ones after the events
  } cases[] = {{50, 20}, {0, 14}};
  for (const auto& c : cases) {
    // The row before left the supply on, and a module already listed would end the scan without
    // any event.
    capture([] { power_off_3g(); });
    clock_.clear_sleeps();
    Module3GInfo info;
    // 99 is not a result the scan is expected to give, so a run that stored nothing fails the
    // comparison.
    int32_t r = 99;
    run_ticking([&] { r = scan_3G_device(&info, c.timeout); },
                [&](size_t n) {
                  if (n == 3) capture([] { power_on_3g(); });
                });
    EXPECT_EQ(r, 0) << c.timeout;
    EXPECT_EQ(clock_.sleeps().size(), c.sleeps) << c.timeout;
    EXPECT_EQ(text(info.manufacturer), "ZTE, Incorporated");
    EXPECT_EQ(text(info.product), "CDMA Modem");
    EXPECT_EQ(text(info.version), "2.00");
    EXPECT_EQ(text(info.speed), "480");
    EXPECT_EQ(text(info.vendorId), "19d2");
    EXPECT_EQ(text(info.productId), "ffed");
  }
}

// Copies by iterator, so the NUL bytes between the fields of an event are kept.
std::vector<uint8_t> raw(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST_F(Modems, OnlyWholeKernelEventsAddingUsbDevicesCount) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; as a plain literal the string would end after
  // "SUBSYSTEM=usb".
  const std::string fields = "SUBSYSTEM=usb\0DEVTYPE=usb_device\0"s;
  // Each message misses in its own way: a removal, an interface, a tty, a path with "..", a path
  // under /sys, a path of 128 characters, an event of over 9000 bytes, a last field without its
  // NUL, and a libudev header in place of the action.
  const std::vector<std::string> events_sent = {
      "remove@/devices/platform/musb_hdrc/usb1/1-1\0"s + fields,
      "add@/devices/platform/musb_hdrc/usb1/1-1/1-1:1.0\0SUBSYSTEM=usb\0DEVTYPE=usb_interface\0"s,
      "add@/devices/platform/musb_hdrc/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0\0SUBSYSTEM=tty\0"s,
      "add@/devices/../../tmp/x\0"s + fields,
      "add@/sys/devices/platform/x\0"s + fields,
      "add@/devices/platform/" + std::string(110, 'p') + "\0"s + fields,
      "add@/devices/platform/x\0"s + fields + "X=" + std::string(9000, 'x') + "\0"s,
      "add@/devices/platform/x\0SUBSYSTEM=usb\0DEVTYPE=usb_device"s,
      "libudev\0\xfe\xed\xca\xfe"s + fields,
  };
  Module3GInfo info;
  int32_t r = 99;
  run_ticking([&] { r = scan_3G_device(&info, 50); },
              [&](size_t n) {
                // All are sent in one burst during the second sleep, well before the first check
                // at tick 20.
                if (n == 1)
                  for (const auto& e : events_sent) events().send_raw(raw(e));
              });
  EXPECT_EQ(r, -1);
  // None was held for the checks at 20 and 40 ticks: the wait ran to its end.
  EXPECT_EQ(clock_.sleeps().size(), 50u);
}

TEST_F(Modems, NoEventSourceLeavesTheListToDecide) {
  // Without the socket there is nothing to wait for: the scan fails at once and does not use up
  // its 50 ticks.
  board_->cut("/dev/.board/uevent");
  Module3GInfo info;
  Output o = capture([&] { EXPECT_EQ(scan_3G_device(&info, 50), -1); });
  EXPECT_TRUE(contains(o.out, "[libquern] [libquern] "));
  EXPECT_TRUE(contains(o.err, "socket: "));
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(scan_3G_device(nullptr, 1), -1);
  EXPECT_EQ(get_3Ginfo_FromFile(nullptr), -1);
}

// The module behind the on-board hub: GPIO 37 supplies the hub.
class HubModule : public UsbTest {
 protected:
  HubModule() : UsbTest("LGC-R30") {}
  // The base set-up must come first, since it makes the board and the GPIO object that the power
  // call works on.
  void SetUp() override {
    UsbTest::SetUp();
    capture([] { power_on_3g(); });
  }
  // Position "1" is the hub itself and stays; only what hangs behind it is exchanged.
  void replug(const std::vector<std::pair<std::string, std::string>>& devices) {
    for (const auto& p : bus().plugged())
      if (p.position != "1") bus().unplug(p.position);
    for (const auto& [position, gadget] : devices) bus().plug(position, gadget);
  }
};

TEST_F(HubModule, TheHubsPortsChooseTheModule) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> devices;
    int32_t result;
    const char* manufacturer;
  } cases[] = {
      {{{"1.1", "modem1"}, {"1.2", "wifi-rt73"}}, 0, "ZTE, Incorporated"},
      // The third device is not on the hub's first port: the fourth is taken, whatever it is.
      {{{"1.2", "modem4"}, {"1.3", "wifi-rt73"}}, 0, "Wireless LAN"},
      {{{"1.2", "modem4"}}, 0, "HUAWEI Technology"},
      {{}, -1, ""},
  };
  // The lookup sets this flag even when it finds no module, as the row with the empty hub shows.
  EXPECT_EQ(product_id_type, 0);
  for (const auto& c : cases) {
    replug(c.devices);
    // Not initialised, so the empty manufacturer expected for the bare hub has to be written by
    // the failing call.
    Module3GInfo info;
    EXPECT_EQ(get_3Ginfo_FromFile(&info), c.result) << c.manufacturer;
    EXPECT_EQ(product_id_type, 1);
    EXPECT_EQ(text(info.manufacturer), c.manufacturer);
  }
}

TEST_F(HubModule, OnlyTheModulesPortPassesTheCheck) {
  // An empty hub makes the list lookup fail, which sends the scan on to the events.
  replug({});
  Module3GInfo info;
  int32_t r = 99;
  Output o = capture([&] {
    run_ticking([&] { r = scan_3G_device(&info, 50); },
                [&](size_t n) {
                  if (n == 2) bus().plug("1.3", "disk");
                  // Tick 25 falls between two checks, so the modem is judged at tick 40.
                  if (n == 25) bus().plug("1.1", "modem2");
                });
  });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(contains(o.out, "[libquern] busTmp = 1-1.3------\n"));
  EXPECT_TRUE(contains(o.out, "[libquern] busTmp = 1-1.1------\n"));
  // The disk's event failed the check at 20 ticks; the module's passed at 40.
  EXPECT_EQ(clock_.sleeps().size(), 40u);
  EXPECT_EQ(text(info.productId), "fff1");
}

}  // namespace
}  // namespace quern::test
