// The kernel's USB list and the sysfs walks: records of every kind of device on the virtual
// board's bus, the interface names found in sysfs, and the list's and paths' failures.
#include <filesystem>
#include <vector>

#include "usb_fixture.h"

namespace quern::test {
namespace {

// Names lie back to back in ifNames, 16 bytes to a slot, so name i starts at byte 16 * i: the
// third name, ttyUSB2, is at byte 32. The second bound keeps the loop inside eight slots even if
// ifCount comes back larger.
std::vector<std::string> names_of(const UsbDevInfo& d) {
  std::vector<std::string> out;
  for (int i = 0; i < d.ifCount && i < 8; ++i) out.emplace_back(d.ifNames + 16 * i);
  return out;
}

// The product with the module behind its on-board hub, a Wi-Fi dongle beside it.
class HubList : public UsbTest {
 protected:
  HubList() : UsbTest("LGC-R30") {}
  void SetUp() override {
    UsbTest::SetUp();
    clock_.set_auto_advance(true);
    // The module must be powered before the list is read: PlainList leaves this step out and finds
    // its bus unpowered. The clock is switched to auto advance first, and the capture keeps the
    // power-on output apart from what a test checks.
    capture([] { power_on_3g(); });
  }
};

TEST_F(HubList, RecordsAndInterfaceNamesOfEveryDevice) {
  UsbDevInfo devs[8];
  // count goes both ways: the caller passes the room in the array, here 8, and gets back the
  // number of records filled.
  int32_t count = 8;
  Output o = capture([&] { EXPECT_EQ(get_usb_devs(devs, &count), 0); });
  // The hub has no strings: it is not a record.
  ASSERT_EQ(count, 2);
  // Records stand in the order of the kernel's list, while index is the number of the group the
  // sysfs walk found. The two orders differ here: the modem is record 0 with index 1, the dongle
  // record 1 with index 0.
  const UsbDevInfo& modem = devs[0];
  EXPECT_EQ(text(modem.manufacturer), "ZTE, Incorporated");
  EXPECT_EQ(text(modem.product), "CDMA Modem");
  EXPECT_EQ(modem.vendorId, 0x19d2);
  EXPECT_EQ(modem.productId, 0xffed);
  EXPECT_EQ(modem.kind, QUERN_USB_SERIAL);
  EXPECT_EQ(names_of(modem), (std::vector<std::string>{"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3"}));
  EXPECT_EQ(modem.index, 1);  // the wlan walk came first
  // Ports in the list count from 0 but the folder names count from 1: the modem's port 0 is folder
  // 1-1.1 and the dongle's port 1 is folder 1-1.2.
  EXPECT_EQ((std::vector<int>{modem.bus, modem.level, modem.parent, modem.port}), (std::vector<int>{1, 2, 2, 0}));
  const UsbDevInfo& wifi = devs[1];
  EXPECT_EQ(wifi.kind, QUERN_USB_WIFI);
  EXPECT_EQ(names_of(wifi), std::vector<std::string>{"wlan0"});
  EXPECT_EQ(wifi.index, 0);
  EXPECT_EQ((std::vector<int>{wifi.bus, wifi.level, wifi.port}), (std::vector<int>{1, 2, 1}));
  // Each interface folder is met once: the links back up the tree are not followed.
  EXPECT_EQ(count_of(o.out, "[libquern] /sys/devices/platform/musb_hdrc/usb1/1-1/1-1.1/1-1.1:1."), 4u);
  EXPECT_TRUE(contains(o.out, "[libquern] /sys/devices/platform/musb_hdrc/usb1/1-1/1-1.2/1-1.2:1.0/net/wlan0\n"));

  Mult3GInfo m[8];
  // The call above left 2 here, so the room is set again for the other array.
  count = 8;
  // count is not reset between the scans. The second call gets the 2 that the first returned,
  // which is just enough room for both records.
  for (int scan = 0; scan < 2; ++scan) {
    capture([&] { EXPECT_EQ(get_mult3Ginfo_FromFile(m, &count), 0); });
    ASSERT_EQ(count, 2);
    // The list's newline stays in this record's texts.
    EXPECT_EQ(text(m[0].manufacturer), "ZTE, Incorporated\n");
    EXPECT_EQ(m[0].isSerial, 1);
    EXPECT_EQ(m[0].ttyCount, 4);
    EXPECT_EQ(std::vector<int>(m[0].ttyNumbers, m[0].ttyNumbers + 4), (std::vector<int>{0, 1, 2, 3}));
    // Every scan groups afresh: the same device keeps group 0.
    EXPECT_EQ(m[0].index, 0) << "scan " << scan;
    // A device without tty interfaces still gets a record; its ttyCount of 0 says that no entry of
    // ttyNumbers may be read.
    EXPECT_EQ(m[1].isSerial, 0);
    EXPECT_EQ(m[1].ttyCount, 0);
  }
}

TEST_F(HubList, WifiWithoutItsInterfaceIsEth2) {
  // Only the interface folder goes. The dongle stays in the kernel's list, so the count is still 2
  // and the missing name is filled by the fixed one. The removal works on the host's file system
  // and needs the translated path.
  std::filesystem::remove_all(host_path("/sys/devices/platform/musb_hdrc/usb1/1-1/1-1.2/1-1.2:1.0/net"));
  UsbDevInfo devs[4];
  int32_t count = 4;
  capture([&] { EXPECT_EQ(get_usb_devs(devs, &count), 0); });
  ASSERT_EQ(count, 2);
  EXPECT_EQ(names_of(devs[1]), std::vector<std::string>{"eth2"});
}

// With the built-in modem on 1.1 there are five modems, but the group numbers end at 3. The fifth
// would be number 4, so it is refused with a message, while the call returns 0 and the record
// itself is still counted.
TEST_F(HubList, FifthGroupEndsTheNaming) {
  // The dongle leaves first: a modem takes its port, and its wlan group would otherwise use up one
  // of the four numbers.
  bus().unplug("1.2");
  for (const char* p : {"1.2", "1.3", "1.4", "1.5"}) bus().plug(p, "modem3");
  UsbDevInfo devs[8];
  int32_t count = 8;
  Output o = capture([&] { EXPECT_EQ(get_usb_devs(devs, &count), 0); });
  ASSERT_EQ(count, 5);
  // The literal is split because a hex escape takes in every hex digit that follows: joined
  // together, the 4 would become part of the last escape.
  EXPECT_TRUE(contains(o.out, "[libquern] pusb->index\xA3\xBA" "4 > 4\n"));
  EXPECT_TRUE(has_usb_error(o.out, "usb_save_index_sheet failed\n"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(devs[i].index, i);
  // The record past the last group keeps no names: a count of 0 and an empty first slot.
  EXPECT_EQ(devs[4].ifCount, 0);
  EXPECT_EQ(devs[4].ifNames[0], 0);

  Mult3GInfo m[8];
  count = 8;
  o = capture([&] { EXPECT_EQ(get_mult3Ginfo_FromFile(m, &count), 0); });
  EXPECT_TRUE(contains(o.out, "[libquern] ptty->index\xA3\xBA" "4 > 4\n"));
  EXPECT_TRUE(has_usb_error(o.out, "save_index_sheet failed\n"));
  // The fourth modem still has its two tty ports, so the refusal of the fifth takes nothing from
  // the groups already made.
  EXPECT_EQ(m[3].ttyCount, 2);
  EXPECT_EQ(m[4].ttyCount, 0);
}

// A list longer than the caller's room is cut, not failed: the result is 0 and count stays at 1.
TEST_F(HubList, RoomForFewerDevicesStopsTheList) {
  UsbDevInfo devs[2] = {};
  // The array has one element more than count admits. Its vendor is a marker that would be
  // overwritten if the list wrote past the room it was given.
  devs[1].vendorId = 0x5a5a;
  int32_t count = 1;
  capture([&] { EXPECT_EQ(get_usb_devs(devs, &count), 0); });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(devs[0].vendorId, 0x19d2);
  EXPECT_EQ(devs[1].vendorId, 0x5a5a);
}

class PlainList : public UsbTest {
 protected:
  PlainList() : UsbTest("LGC-C06") {}
};

// An empty bus is a success with count 0, so a caller has to look at count and not only at the
// result.
TEST_F(PlainList, OnlyTheRootHubGivesNoDevice) {
  ASSERT_FALSE(bus().powered());
  UsbDevInfo devs[4];
  int32_t count = 4;
  EXPECT_EQ(get_usb_devs(devs, &count), 0);
  EXPECT_EQ(count, 0);
  Mult3GInfo m[4];
  // The first call left 0 here; without a new value the second would have no room and prove
  // nothing.
  count = 4;
  EXPECT_EQ(get_mult3Ginfo_FromFile(m, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(PlainList, NullArgumentsAreRefused) {
  int32_t count = 4;
  UsbDevInfo devs[1];
  Mult3GInfo m[1];
  // Each call leaves out one argument, so every pointer is checked by itself. The two functions
  // report the refusal in different words.
  struct Case {
    std::function<int32_t()> call;
    const char* message;
  } cases[] = {
      {[&] { return get_usb_devs(nullptr, &count); }, "arguments  error\n"},
      {[&] { return get_usb_devs(devs, nullptr); }, "arguments  error\n"},
      {[&] { return get_mult3Ginfo_FromFile(nullptr, &count); }, "parameter invalid:desc\n"},
      {[&] { return get_mult3Ginfo_FromFile(m, nullptr); }, "parameter invalid:desc\n"},
  };
  for (auto& c : cases) {
    // Starting from 0 makes sure that the -1 checked below comes from the call.
    int32_t r = 0;
    Output o = capture([&] { r = c.call(); });
    EXPECT_EQ(r, -1) << c.message;
    EXPECT_TRUE(has_usb_error(o.out, c.message)) << o.out;
  }
}

TEST_F(PlainList, MissingListIsTriedFiveTimes) {
  board_->cut("/proc/bus/usb/devices");
  clock_.set_auto_advance(true);
  // Sleeps recorded earlier are dropped, so the list checked below holds those of this one call.
  clock_.clear_sleeps();
  UsbDevInfo devs[2];
  int32_t count = 2;
  Output o = capture([&] { EXPECT_EQ(get_usb_devs(devs, &count), -1); });
  // Five tries have four pauses between them, 500 ms each, so the call gives up after two seconds
  // on the test clock and does not wait after the last try.
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{500, 500, 500, 500}));
  EXPECT_TRUE(has_usb_error(o.out, "Fail to open usb USB_DEVICE_NAME:/proc/bus/usb/devices!\n"));
}

// Hand-made lists: the reader's failures and the devices it skips.
class ListFile : public RootTest {
 protected:
  // Puts the text in place of the kernel's list and reads it once. count is passed on as it is, so
  // the caller sets the room before the call and finds the number of records after it.
  int32_t list(const std::string& text, UsbDevInfo* devs, int32_t* count, Output* o = nullptr) {
    write_file("/proc/bus/usb/devices", text);
    int32_t r = 0;
    Output out = capture([&] { r = get_usb_devs(devs, count); });
    if (o) *o = out;
    return r;
  }
};

const char* const kT = "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n";
const char* const kP = "P:  Vendor=12d1 ProdID=1001 Rev= 0.00\n";

TEST_F(ListFile, BrokenListsFailAndSkippedDevicesDoNotCount) {
  const std::string t = kT, p = kP;
  // count is the value left after the call, which starts with room for 2. A failed read brings it
  // down to 0. The same T and P lines can end either way: with nothing after them the read fails,
  // with some other line after them the device is skipped.
  struct Case {
    std::string text;
    int32_t result, count;
    const char* message;  // nullptr: none
  } cases[] = {
      {"T:  Bus=01 Lev=01 Prnt=01 Port=\n", -1, 0, "str_search_toi failed\n"},
      {"T:  Bus=01 Lev=01 Port=00\n", -1, 0, "str_search_toi failed\n"},
      {t + p, -1, 0, "fgets Manufacturer failed\n"},
      {t + p + "S:  Manufacturer=X\n", -1, 0, "fgets Product failed\n"},
      // No strings, a product string missing, an unreadable vendor: skipped.
      {t + p + "C:* #Ifs= 1\n" + t + p + "S:  Manufacturer=X\nS:  SerialNumber=1\n" + t +
           "P:  Vendor=1234\nS:  Manufacturer=X\nS:  Product=Y\nI:  Driver=hub\n",
       0, 0, nullptr},
      // A device without an interface line keeps kind 0 and counts.
      {t + p + "S:  Manufacturer=X\nS:  Product=Y\n", 0, 1, nullptr},
  };
  for (const auto& c : cases) {
    UsbDevInfo devs[2];
    int32_t count = 2;
    Output o;
    EXPECT_EQ(list(c.text, devs, &count, &o), c.result) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
    if (c.message) {
      EXPECT_TRUE(has_usb_error(o.out, c.message)) << c.text << o.out;
    }
  }
}

TEST_F(ListFile, TextsToTheEndOfTheLineAndKinds) {
  const std::string t = kT;
  const std::string list_text = t + "P:  Vendor=19d2 ProdID=fff1 Rev= 0.00\nS:  Manufacturer=ZTE, Incorporated\n"
                               "S:  Product=A product name longer than thirty-one characters\n"
                               "I:* If#= 0 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=ff Prot=ff Driver=rtl8188eu\n" +
                           t + "P:  Vendor=090c ProdID=1000\nS:  Manufacturer=G\nS:  Product=D\nI:  Driver=usb-storage\n";
  UsbDevInfo devs[2];
  int32_t count = 2;
  EXPECT_EQ(list(list_text, devs, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(text(devs[0].manufacturer), "ZTE, Incorporated");
  // The text is cut to 31 characters, which leaves one byte for the terminator in a field of 32;
  // the cut does not disturb the device that follows.
  EXPECT_EQ(text(devs[0].product), "A product name longer than thir");
  EXPECT_EQ(devs[0].kind, QUERN_USB_WIFI);
  EXPECT_EQ(devs[1].kind, QUERN_USB_OTHER);
}

// Sysfs paths the group walk meets, long and short.
TEST_F(ListFile, InterfacePathsAreReadWithinTheirLength) {
  // In bus, port and number, -1 stands for a field left untouched. The port is the last number
  // before the colon: 1-1.2:1.0 gives 2 and 2-1:1.3 gives 1. A path without a usb folder gives 0
  // and fills nothing. When only the interface number is unreadable, bus and port are already
  // stored, as in the last case.
  struct Case {
    const char* path;
    const char* pattern;
    int32_t result, bus, port, number;
    const char* message;
  } cases[] = {
      {"/sys/devices/platform/musb_hdrc/usb1/1-1/1-1.2/1-1.2:1.0/net/wlan0", "wlan", 0, 1, 2, 0, nullptr},
      {"/sys/devices/platform/musb_hdrc/usb2/2-1/2-1:1.3/ttyUSB7", "ttyUSB", 0, 2, 1, 7, nullptr},
      {"/sys/devices/platform/musb_hdrc/ttyUSB0", "ttyUSB", 0, -1, -1, -1, nullptr},
      {"/sys/usb1/1-1/1-1.", "ttyUSB", -1, -1, -1, -1, "sscanf ppp->lev failed:/sys/usb1/1-1/1-1.\n"},
      {"/sys/usb1/1-", "ttyUSB", -1, -1, -1, -1, "sscanf ppp->lev failed:/sys/usb1/1-\n"},
      {"/sys/usbX/1-1/x", "ttyUSB", -1, -1, -1, -1, "sscanf ppp->bus failed:/sys/usbX/1-1/x\n"},
      {"/sys/usb1/1-1/1-1:1.0/ttyUSBx", "ttyUSB", -1, 1, 1, -1, " sscanf ppp->subdev_num failed:/sys/usb1/1-1/1-1:1.0/ttyUSBx\n"},
  };
  for (const auto& c : cases) {
    UsbSubdevGroup table[2];
    // Bytes of 0xFF make the signed fields read -1, the value the cases expect where nothing was
    // written. The table is filled anew for each path, so no group carries over.
    std::memset(table, 0xFF, sizeof table);
    UsbFindRequest req{c.pattern, c.path, table, 2, resolve_subusb_info};
    int32_t r = 0;
    Output o = capture([&] { r = resolve_subusb_info(&req); });
    EXPECT_EQ(r, c.result) << c.path;
    EXPECT_EQ(table[0].bus, c.bus) << c.path;
    EXPECT_EQ(table[0].port, c.port) << c.path;
    if (c.number >= 0) {
      EXPECT_EQ(table[0].count, 1) << c.path;
      EXPECT_EQ(table[0].subdevs[0], c.number) << c.path;
    }
    if (c.message) {
      EXPECT_TRUE(has_usb_error(o.out, c.message)) << c.path << o.out;
    }
  }
}

// One entry holds eight interfaces of one device. The ninth path of device 1-1 is refused with
// count still at 8, and a path of another device needs a second entry, which this table does not
// have.
TEST_F(ListFile, GroupTableOverflowAndNinthInterface) {
  UsbSubdevGroup table[1];
  std::memset(table, 0xFF, sizeof table);
  UsbFindRequest req{"ttyUSB", "", table, 1, resolve_subusb_info};
  std::vector<std::string> paths;
  // The request holds a bare pointer to the path, so the strings live in a vector that is complete
  // before the first pointer is taken.
  for (int i = 0; i < 9; ++i) paths.push_back("/sys/usb1/1-1/1-1:1." + std::to_string(i) + "/ttyUSB" + std::to_string(i));
  int32_t r = 0;
  Output o;
  for (int i = 0; i < 9; ++i) {
    req.path = paths[i].c_str();
    // Each turn replaces the output, so after the loop o holds what the ninth, refused path
    // printed.
    o = capture([&] { r = resolve_subusb_info(&req); });
    EXPECT_EQ(r, i < 8 ? 0 : -1) << i;
  }
  EXPECT_EQ(table[0].count, 8);
  EXPECT_TRUE(has_usb_error(o.out, std::string(" sscanf ppp->subdev_num failed:") + paths[8] + "\n"));
  // Port 2 instead of 1 makes this another device, so it cannot join the full group and asks for a
  // new one.
  req.path = "/sys/usb1/1-2/1-2:1.0/ttyUSB9";
  o = capture([&] { r = resolve_subusb_info(&req); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(has_usb_error(o.out, "there overstep the boundary \n"));
}

TEST_F(ListFile, WalksRefuseMissingPartsAndNeverFollowLinks) {
  UsbSubdevGroup table[2];
  std::memset(table, 0xFF, sizeof table);
  // The missing pattern is the one fault in this request; each of the two walks reports it once.
  UsbFindRequest bad{nullptr, "/sys", table, 2, resolve_subusb_info};
  Output o = capture([&] {
    EXPECT_EQ(dvr_find_file(&bad), -1);
    EXPECT_EQ(find_File(&bad, table, 2), -1);
  });
  EXPECT_EQ(count_of(o.out, "parameter error\n"), 2u);

  // A link to a folder of interfaces: find_File skips it; dvr_find_file hands the link itself
  // over and never enters it.
  const std::string dev = "/sys/devices/platform/musb_hdrc/usb1/1-1/1-1:1.0";
  // The name ttyUSB0 occurs twice on this path, yet both walks count the interface once.
  write_file(dev + "/ttyUSB0/tty/ttyUSB0/dev", "188:0\n");
  write_file("/elsewhere/ttyUSB5/dev", "188:5\n");
  // Following this link would bring in ttyUSB5, so a 5 in either result would show that a walk had
  // entered it.
  std::filesystem::create_symlink(host_path("/elsewhere"), host_path(dev + "/far"));
  // The link's own name matches the pattern and differs from its target's: a 6 in the table means
  // that the link was taken by name, a 5 that it was resolved.
  std::filesystem::create_symlink(host_path("/elsewhere/ttyUSB5"), host_path(dev + "/ttyUSB6"));
  UsbFindRequest req{"ttyUSB", "/sys/devices/platform", table, 2, resolve_subusb_info};
  capture([&] { EXPECT_EQ(dvr_find_file(&req), 0); });
  EXPECT_EQ(table[0].count, 2);
  EXPECT_EQ(std::vector<int>(table[0].subdevs, table[0].subdevs + 2), (std::vector<int>{0, 6}));
  // The second walk needs an empty table, or it would add to the group the first one left.
  std::memset(table, 0xFF, sizeof table);
  capture([&] { EXPECT_EQ(find_File(&req, table, 2), 0); });
  EXPECT_EQ(table[0].count, 1);
  EXPECT_EQ(table[0].subdevs[0], 0);
}

// The name is looked for in the lines of the file. A name that is absent and a null name both give
// -1, while a file that cannot be opened gives -2.
TEST_F(ListFile, WirelessInterfacesOfTheProcFile) {
  write_file("/proc/net/wireless", "Inter-| sta-|   Quality\n face | tus | link\n wlan0: 0000   70.  -40.\n");
  EXPECT_EQ(ScanWirelessDevice("wlan0"), 0);
  EXPECT_EQ(ScanWirelessDevice("wlan1"), -1);
  EXPECT_EQ(ScanWirelessDevice(nullptr), -1);
  std::filesystem::remove(host_path("/proc/net/wireless"));
  capture([] { EXPECT_EQ(ScanWirelessDevice("wlan0"), -2); });
}

}  // namespace
}  // namespace quern::test
