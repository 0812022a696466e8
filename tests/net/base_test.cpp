// Interfaces and the ioctl base: parsing of /proc/net files, classification, up and down, the
// switch pseudo-interface, shell commands.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>

#include <quern/net.h>

#include "netns.h"
#include "platform/platform.h"

namespace quern::test {
namespace {

// Fixes the source name to Base.cpp, so each check below gives just the function and the message
// it expects in the captured output.
bool has_error(const std::string& out, const std::string& func, const std::string& message) {
  return has_error_in(out, "Base.cpp", func, message);
}

// A match must be a whole word. In "eth10,eth1," the word eth1 is found at offset 6, past the six
// characters of "eth10,", and not at 0 where it is only a prefix. A newline ends a word as the
// separator does, while a colon does not, so eth0 is not found in "eth0:poe,".
TEST(FindWordInLine, WholeWordsBetweenSeparators) {
  struct Case {
    const char* line;
    const char* word;
    int at;  // -1: not found
  } cases[] = {
      {"eth0,eth1,", "eth0", 0},  {"eth10,eth1,", "eth1", 6}, {"eth0,", "eth", -1},
      {"xeth0,eth0", "eth0", 6},  {"eth0\n", "eth0", 0},       {"eth0:poe,", "eth0", -1},
  };
  for (const Case& c : cases) {
    Output o = capture([&] {
      char* p = FindWordInLine(c.line, c.word, ',');
      // Turns the returned pointer into an offset into the line, with a null pointer standing as
      // -1, so one table covers hits and misses.
      EXPECT_EQ(p ? p - c.line : -1, c.at) << c.line << " / " << c.word;
    });
    if (c.at < 0) {
      // Compares the whole output, not a part of it: a miss prints this one coloured message and
      // nothing else.
      EXPECT_EQ(o.out, std::string("\033[0;32;32m[libquern] can not find ") + c.word + " in " + c.line + "\033[m");
    }
  }
  // An empty word and a null line both give a null pointer. The empty word must not count as a
  // match at offset 0.
  EXPECT_EQ(FindWordInLine("eth0", "", ','), nullptr);
  EXPECT_EQ(FindWordInLine(nullptr, "eth0", ','), nullptr);
}

// The name is copied out even when the result is 0, as for sit0 and lo, so a caller must go by the
// result and not by whether the buffer was filled.
TEST(GetNetIfName, NamesUpToTheColon) {
  struct Case {
    const char* line;
    int32_t len;
    int32_t result;
    const char* name;
  } cases[] = {
      {"  eth0: 1 2 3", 16, 1, "eth0"},
      {"  sit0: 1 2 3", 16, 0, "sit0"},
      {"\t veth3:0 0", 16, 1, "veth3"},
      {"brx: 0", 16, 1, "brx"},
      {"  eth0 1 2 3", 16, 0, "eth0"},  // no colon after the name
      {"  lo: 1", 16, 0, "lo"},
  };
  for (const Case& c : cases) {
    char buf[32];
    // Filling with 'x' leaves no terminator in the buffer, so the string comparison below holds
    // only if the function writes its own.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(getNetIfName(c.line, buf, c.len), c.result) << c.line;
    EXPECT_STREQ(buf, c.name) << c.line;
  }
  char buf[16];
  const char* longer = "  abcdefghijklmnop: 1 2";  // 16 characters up to the colon
  // Sixteen characters and the terminator need 17 bytes, one more than the buffer has, so this is
  // the shortest name that is refused.
  Output o = capture([&] { EXPECT_EQ(getNetIfName(longer, buf, sizeof buf), 0); });
  EXPECT_TRUE(has_error(o.out, "getNetIfName", std::string("eth name too long. ") + longer)) << o.out;
  o = capture([&] { EXPECT_EQ(getNetIfName("  abcdefghijklmnopqrstu: 1", buf, sizeof buf), 0); });
  EXPECT_TRUE(contains(o.out, "eth name too long.")) << o.out;
  // A length of zero leaves no room even for a terminator. It gives 0, as a null line does.
  EXPECT_EQ(getNetIfName("eth0:", buf, 0), 0);
  EXPECT_EQ(getNetIfName(nullptr, buf, 16), 0);
}

// The size is that of the whole destination, terminator included. With "eth0" and size 8 there is
// room for 8 - 4 - 1 = 3 more characters, so ":poe" is cut to ":po" and the count is 3. A null
// source appends nothing and is no failure.
TEST(Strcat, AppendsWithinTheSize) {
  struct Case {
    const char* dst;
    uint32_t size;
    const char* src;
    const char* result;
    uint32_t appended;
  } cases[] = {
      {"eth0", 16, ":poe", "eth0:poe", 4}, {"eth0", 8, ":poe", "eth0:po", 3},
      {"eth0", 5, ":poe", "eth0", 0},      {"", 3, "abc", "ab", 2},
      {"eth0", 10, nullptr, "eth0", 0},
  };
  for (const Case& c : cases) {
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    std::strcpy(buf, c.dst);
    // Starts at a value no case expects, so a count of 0 has to be written by the call.
    uint32_t n = 99;
    EXPECT_EQ(Strcat(buf, c.size, c.src, &n), buf);
    EXPECT_STREQ(buf, c.result);
    EXPECT_EQ(n, c.appended);
    // The first byte past the stated size must still hold the fill. The real buffer is larger than
    // any size in the table, so an overrun shows here without damaging the stack.
    EXPECT_EQ(buf[c.size], 'x') << "wrote past the size";
  }
}

// Adds nothing to RootTest. Its tests give the library their own files through write_file and
// host_path.
class FixtureNet : public RootTest {};

TEST_F(FixtureNet, NetCardIsWifiFromTheWirelessFile) {
  write_file("/proc/net/wireless",
             "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
             " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
             "wlan10: 0001   70.  -40.  -256        0      0      0      0      0        0\n"
             "  ath0: 0001   70.  -40.  -256        0      0      0      0      0        0\n"
             "  ath1: 0000   70.  -40.  -256        0      0      0      0      0        0\n");
  // NetCardIsWifi remembers the last name it confirmed, so the order of the calls in this body
  // matters: the checks after the loop depend on how the table ended.
  in_child(
      [&] {
        struct Case {
          const char* name;
          int32_t result;
          int32_t link;  // -1: left as it was
        } cases[] = {
            {"wlan1", 1, 0},  // wlan10's line is not wlan1's: the name alone makes it Wi-Fi
            {"ath0", 1, 1},
            {"ath1", 1, 0},
            {"eth0", 0, -1},
        };
        for (const Case& c : cases) {
          // Reset for each case, so that an untouched flag can be told from one set to 0. Only
          // eth0, which is not wireless, leaves it at -1.
          int32_t link = -1;
          EXPECT_EQ(NetCardIsWifi(c.name, &link), c.result) << c.name;
          EXPECT_EQ(link, c.link) << c.name;
        }
        // ath1 was the last one confirmed: asked without a link flag, it needs no file.
        std::filesystem::remove(host_path("/proc/net/wireless"));
        // The eth0 case ran after ath1 and was answered 0, which did not replace the remembered
        // name.
        EXPECT_EQ(NetCardIsWifi("ath1", nullptr), 1);
        // Just one name is remembered. ath0 was confirmed earlier but ath1 took its place, and
        // with the file gone there is nothing left to confirm it by.
        EXPECT_EQ(NetCardIsWifi("ath0", nullptr), 0);
        int32_t link = 5;
        // A wlan name is accepted without the file, but the link flag is then written as 0 and
        // does not keep the 5 it held.
        EXPECT_EQ(NetCardIsWifi("wlan3", &link), 1);
        EXPECT_EQ(link, 0);
        EXPECT_EQ(NetCardIsWifi(nullptr, &link), 0);
      },
      false);
}

// The line names wlan0 but has no colon to mark where the status begins. The card still counts as
// Wi-Fi, the link is reported as down, and the line is logged with its own newline.
TEST_F(FixtureNet, NetCardIsWifiWithoutAStatusColumn) {
  write_file("/proc/net/wireless", "wlan0 0001 70.\n");
  in_child(
      [&] {
        int32_t link = 7;
        Output o = capture([&] { EXPECT_EQ(NetCardIsWifi("wlan0", &link), 1); });
        EXPECT_EQ(link, 0);
        EXPECT_TRUE(has_error(o.out, "NetCardIsWifi", "can not find ':' in wlan0 0001 70.\n")) << o.out;
      },
      false);
}

TEST_F(FixtureNet, GetNormalInterfaceInfoTakesEveryCounter) {
  write_file("/proc/net/dev",
             std::string(kDevHeader) +
                 "    lo:    1234      10    0    0    0     0          0         0     1234      10    0    0    0     0       0          0\n"
                 // A counter of nine digits runs straight on from the colon.
                 "  eth0:123456789012 2 3 4 5 6 7 8 9876543210 10 11 12 13 14 15 16\n"
                 "  sit0:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0\n"
                 " wlan0: 5000000000 20 1 0 0 0 0 0 7 8 0 0 0 0 0 0\n"
                 "   br0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  NetIfStatInfo r[4];
  // A nonzero fill shows which fields the call writes: a field that reads 0 below was set by it,
  // and one that still holds 0xAB was not.
  std::memset(r, 0xAB, sizeof r);
  int32_t count = 4;
  ASSERT_EQ(GetNormalInterfaceInfo(r, &count), 1);
  // Five lines go in and three come out, since lo and sit0 are left out. The others keep the order
  // of the file.
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(r[0].name, "eth0");
  // The value is above 4294967295, so it survives only if the counter is parsed and stored in more
  // than 32 bits. The digits also begin right after the colon, so splitting the line at spaces
  // would lose them.
  EXPECT_EQ(r[0].rxBytes, 123456789012ull);
  EXPECT_EQ(r[0].rxPackets, 2u);
  EXPECT_EQ(r[0].rxErrors, 3u);
  EXPECT_EQ(r[0].rxDropped, 4u);
  EXPECT_EQ(r[0].rxFifo, 5u);
  EXPECT_EQ(r[0].rxFrame, 6u);
  // Transmit bytes are the ninth number on the line. The seventh and eighth, 7 and 8 here, belong
  // to no field checked, so reading straight on from rxFrame would put 7 in this place. Distinct
  // values on the line make such a shift visible.
  EXPECT_EQ(r[0].txBytes, 9876543210ull);
  EXPECT_EQ(r[0].txPackets, 10u);
  EXPECT_EQ(r[0].txErrors, 11u);
  EXPECT_EQ(r[0].txDropped, 12u);
  EXPECT_EQ(r[0].txFifo, 13u);
  EXPECT_EQ(r[0].txCollisions, 14u);
  EXPECT_EQ(r[0].txCarrier, 15u);
  EXPECT_EQ(r[0].reserved1, 0u);
  EXPECT_EQ(r[0].reserved2, 0u);
  EXPECT_EQ(r[0].unused[0], 0xABABABABu) << "the further words are left untouched";
  EXPECT_STREQ(r[1].name, "wlan0");
  EXPECT_EQ(r[1].rxBytes, 5000000000ull);
  EXPECT_STREQ(r[2].name, "br0");

  // The count only goes down.
  count = 2;
  // The count is the capacity on entry and the number filled on return. With room for 2 of 3
  // interfaces the call still succeeds and drops br0, the last one.
  ASSERT_EQ(GetNormalInterfaceInfo(r, &count), 1);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(r[1].name, "wlan0");

  Output o = capture([&] {
    count = 0;
    EXPECT_EQ(GetNormalInterfaceInfo(r, &count), 0);
  });
  // No capacity is a parameter error, unlike a small one, which just shortens the list.
  EXPECT_TRUE(has_error(o.out, "GetNormalInterfaceInfo", "params error!")) << o.out;
  std::filesystem::remove(host_path("/proc/net/dev"));
  o = capture([&] {
    count = 4;
    EXPECT_EQ(GetNormalInterfaceInfo(r, &count), 0);
  });
  EXPECT_TRUE(has_error(o.out, "GetNormalInterfaceInfo", "Open file /proc/net/dev failed!\n")) << o.out;
}

// Bridges are told by how the name begins, so brx1 is taken along with br0 and br2. Their order is
// that of the file, with the other interfaces skipped.
TEST_F(FixtureNet, GetBridgeInterfaceInfoKeepsOnlyBridges) {
  write_file("/proc/net/dev", std::string(kDevHeader) +
                                  "  eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                  "   br0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                  " wlan0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                  "  brx1: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                  "   br2: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  char names[4][16] = {};
  int32_t count = 4;
  ASSERT_EQ(GetBridgeInterfaceInfo(names, &count), 1);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(names[0], "br0");
  EXPECT_STREQ(names[1], "brx1");
  EXPECT_STREQ(names[2], "br2");
  count = 2;
  // As with the counters, too small an array is filled as far as it goes and the call succeeds.
  ASSERT_EQ(GetBridgeInterfaceInfo(names, &count), 1);
  EXPECT_EQ(count, 2);
}

// eth0 of this fixture is the port of a managed switch; nothing reaches a kernel.
class SwitchNet : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // Three lines but two interfaces once lo is dropped: a count of 2 leaves no slot for the port,
    // and 3 is just enough.
    write_file("/proc/net/dev", std::string(kDevHeader) +
                                    "    lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                    "  eth1: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                                    "  eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  }
};

TEST_F(SwitchNet, AllInterfacesListThePortAfterEth0) {
  in_child(
      [&] {
        // The fake is not handed to any call; it answers the driver requests for as long as it
        // lives in this scope.
        FakeEthtool fake;
        fake.answer_flags = true;
        // The word Switch within the driver name is enough to classify eth0. eth1 gets an ordinary
        // driver name, so the test also shows that not every interface becomes a switch.
        fake.drivers["eth0"] = "Marvell Switch";
        fake.drivers["eth1"] = "davinci_emac";
        char names[3][16] = {};
        int32_t count = 2;  // exactly the kernel's interfaces: no room for the port
        // Unlike GetNormalInterfaceInfo, this call fails when the array is too small and does not
        // return a shortened list.
        Output o = capture([&] { EXPECT_EQ(GetAllInterfaceInfo(names, &count), 0); });
        EXPECT_TRUE(has_error(o.out, "GetAllInterfaceInfo", "netdevice's count is more than gived buf")) << o.out;
        count = 3;
        ASSERT_EQ(GetAllInterfaceInfo(names, &count), 1);
        ASSERT_EQ(count, 3);
        EXPECT_STREQ(names[0], "eth1");
        EXPECT_STREQ(names[1], "eth0");
        EXPECT_STREQ(names[2], "eth0:poe");

        // The port stands for eth0 wherever interfaces are checked.
        char poe[] = "eth0:poe", eth[] = "eth";
        // CheckEthExist takes an array of char pointers that are not const, hence the local arrays
        // in place of string literals.
        char* ok[] = {poe};
        char* bad[] = {eth};
        EXPECT_EQ(CheckEthExist(ok, 1), 1);
        o = capture([&] { EXPECT_EQ(CheckEthExist(bad, 1), 0); });
        // The message shows the list that was searched: each name is followed by a comma, and the
        // final dot belongs to the message. "eth" begins all three names but equals none.
        EXPECT_TRUE(has_error(o.out, "CheckEthExist", "can not find eth in eth1,eth0,eth0:poe,.")) << o.out;
        // Nineteen characters, so the name is refused for its length before any search of the
        // list.
        char longer[] = "eth0123456789abcdef";
        char* too_long[] = {longer};
        o = capture([&] { EXPECT_EQ(CheckEthExist(too_long, 1), 0); });
        EXPECT_TRUE(has_error(o.out, "CheckEthExist", "eth eth0123456789abcdef name error, strlen larger than 16!"))
            << o.out;

        // The driver is asked with upDownLock held, and the lock is free again afterwards.
        ASSERT_FALSE(fake.ethtool_under_lock.empty());
        // One entry was recorded per driver request, so this checks each request and not just the
        // last. The assertion above keeps the loop from passing with no entries.
        for (bool held : fake.ethtool_under_lock) EXPECT_TRUE(held);
        // A zero result means the lock was free and is now held here, so it has to be released at
        // once or later calls that take it would block.
        ASSERT_EQ(pthread_mutex_trylock(&upDownLock), 0);
        pthread_mutex_unlock(&upDownLock);
        // Once known, the switch is answered without asking the driver again.
        size_t asked = fake.requests.size();
        EXPECT_EQ(IsSwitch("eth0"), 1);
        EXPECT_EQ(IsSwitch("eth1"), 0);
        // The negative answer for eth1 comes without a request too, so it is not only the switch
        // itself that is known.
        EXPECT_EQ(fake.requests.size(), asked);
      },
      false);
}

// "eth0:poe" has 8 characters and needs 9 bytes. The first lookup refuses a buffer of 8 and
// accepts 9.
TEST_F(SwitchNet, SwitchInterfaceNeedsRoomForThePort) {
  in_child(
      [&] {
        FakeEthtool fake;
        fake.answer_flags = true;
        fake.drivers["eth0"] = "Switch";
        char buf[16];
        Output o = capture([&] { EXPECT_EQ(GetSwitchInterface(buf, 8), 0); });
        EXPECT_TRUE(has_error(o.out, "GetSwitchInterface", "name buffer length is too short, bufferLen:8\n")) << o.out;
        std::memset(buf, 'x', sizeof buf);
        ASSERT_EQ(GetSwitchInterface(buf, 9), 1);
        EXPECT_STREQ(buf, "eth0:poe");
        // From the cache, cut to the buffer.
        fake.requests.clear();
        // Once the port is known, a short buffer is no longer refused: 5 bytes receive "eth0" and
        // the terminator, and the result is still 1. A caller with a small buffer can thus get a
        // name without its ":poe".
        ASSERT_EQ(GetSwitchInterface(buf, 5), 1);
        EXPECT_STREQ(buf, "eth0");
        EXPECT_TRUE(fake.requests.empty());
        // A length of zero is refused even though the answer is cached.
        o = capture([&] { EXPECT_EQ(GetSwitchInterface(buf, 0), 0); });
        EXPECT_TRUE(has_error(o.out, "GetSwitchInterface", "params error!")) << o.out;
      },
      false);
}

TEST_F(SwitchNet, NoSwitchFound) {
  in_child(
      [&] {
        FakeEthtool fake;
        fake.answer_flags = true;
        fake.drivers["eth0"] = "davinci_emac";
        fake.drivers["eth1"] = "davinci_emac";
        char buf[16];
        Output o = capture([&] { EXPECT_EQ(GetSwitchInterface(buf, sizeof buf), 0); });
        // Finding no switch is logged as a warning, not as an error. The message is checked in two
        // pieces, which leaves the text between the function name and the closing bracket open.
        EXPECT_TRUE(contains(o.out, "\033[1;33m[libquern] WARN  (../src/net/Base.cpp|GetSwitchInterface|")) << o.out;
        EXPECT_TRUE(contains(o.out, "): can no find switch.\033[m")) << o.out;
        // Wireless, dial-up, LTE and bonds are never asked.
        fake.requests.clear();
        // These names are ruled out by how they begin. The request list was cleared first, so any
        // driver question would show below.
        for (const char* n : {"wlan0", "ppp5", "lte0", "bond0"}) EXPECT_EQ(IsSwitch(n), 0) << n;
        EXPECT_TRUE(fake.requests.empty());
      },
      false);
}

// ---- Against the kernel -------------------------------------------------------------------------

class KernelNet : public NetTest {};

// Sends n frames of the local experimental EtherType out of an interface.
void send_frames(const char* ifname, int n) {
  // A raw packet socket sends the bytes as given, Ethernet header included, which is why the frame
  // below carries its own addresses and type.
  int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x88B5));
  ASSERT_GE(s, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(::if_nametoindex(ifname));
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  // Fourteen header bytes: the broadcast destination, a locally administered source, and the
  // EtherType in network byte order. The other 46 bytes are zero and bring the frame to 60, the
  // Ethernet minimum without the checksum.
  uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 0x88, 0xB5};
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(::sendto(s, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 60);
  ::close(s);
}

TEST_F(KernelNet, UpAndDownAsIpSeesThem) {
  in_netns([&] {
    add_veth("eth0", "peer0");
    EXPECT_EQ(InterfaceUp("eth0"), 1);
    // The leading comma ties the match to the flag list. "state UP" has a space before it and
    // LOWER_UP an underscore, so neither can satisfy this check.
    EXPECT_TRUE(contains(must("ip -o link show eth0"), ",UP")) << must("ip -o link show eth0");
    EXPECT_EQ(InterfaceDown("eth0"), 1);
    EXPECT_FALSE(contains(must("ip -o link show eth0"), ",UP"));
    // Clears an unrelated flag while the interface is down. InterfaceUp has to read the flags and
    // add to them; writing a fixed set would bring MULTICAST back.
    must("ip link set eth0 multicast off");
    EXPECT_EQ(InterfaceUp("eth0"), 1);
    std::string flags = must("ip -o link show eth0");
    EXPECT_TRUE(contains(flags, ",UP") && !contains(flags, "MULTICAST")) << "other flags stay: " << flags;

    Output o = capture([&] { EXPECT_EQ(InterfaceUp("eth9"), 0); });
    // 35091 is SIOCGIFFLAGS, 0x8913, in decimal. One failure leaves two messages, one from the
    // ioctl wrapper and one from the caller.
    EXPECT_TRUE(has_error(o.out, "NetIOCtrl", "cmd 35091 error.[No such device]")) << o.out;
    EXPECT_TRUE(has_error(o.out, "InterfaceUp", "up eth9 failed,getflags error.")) << o.out;
    o = capture([&] { EXPECT_EQ(InterfaceDown("eth9"), 0); });
    EXPECT_TRUE(has_error(o.out, "InterfaceDown", "down eth9 failed,getflags error.")) << o.out;
    EXPECT_EQ(InterfaceUp(nullptr), 0);
    EXPECT_EQ(NetIOCtrl(SIOCGIFFLAGS, nullptr), 0);
  });
}

TEST_F(KernelNet, VethIsNoSwitchButIsBroughtUpByTheQuestion) {
  in_netns([&] {
    add_veth("eth0", "peer0");
    EXPECT_EQ(IsSwitch("eth0"), 0);
    // IsSwitch has a side effect: asking about an interface leaves it up, even when the answer is
    // no.
    EXPECT_TRUE(contains(must("ip -o link show eth0"), ",UP"));
    char names[8][16] = {};
    int32_t count = 8;
    ASSERT_EQ(GetAllInterfaceInfo(names, &count), 1);
    ASSERT_EQ(count, 1) << "peer0 and lo are not listed";
    EXPECT_STREQ(names[0], "eth0");
    char eth0[] = "eth0", eth1[] = "eth1";
    char* both[] = {eth0, eth1};
    // The count limits how much of the array is looked at. With 1, the absent eth1 is not reached;
    // with 2, that one name fails the whole check.
    EXPECT_EQ(CheckEthExist(both, 1), 1);
    EXPECT_EQ(CheckEthExist(both, 2), 0);
  });
}

TEST_F(KernelNet, CountersMatchTheKernel) {
  in_netns([&] {
    add_veth("eth1", "peer1");
    add_veth("eth0", "peer0");
    // IPv6 sends frames of its own when a link comes up, such as neighbour and router discovery.
    // They would upset the exact packet counts expected below.
    no_ipv6({"eth0", "peer0"});
    must("ip link set eth0 up");
    wait_link_ready("eth0");
    wait_link_ready("peer0");
    // Opened before anything is sent, so that none of the three frames can pass unseen.
    Capture seen("peer0", 0x88B5);
    send_frames("eth0", 3);
    send_frames("peer0", 2);
    // Waits for eth0's three frames at the far end, so they have crossed the link before the
    // counters are compared.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(seen.next().empty());
    std::string stats;
    // "RX: bytes packets ..." then the numbers on the next line; the same for TX.
    auto numbers_after = [&](const std::string& label) {
      // The colon in the label matters: "RX:" does not match the "RX errors:" heading that the
      // doubled -s option adds.
      size_t at = stats.find(label);
      size_t nl = stats.find('\n', at);
      unsigned long long bytes = 0, packets = 0;
      std::sscanf(stats.c_str() + nl + 1, "%llu %llu", &bytes, &packets);
      return std::pair(bytes, packets);
    };
    // A veth with GRO counts what it receives in its NAPI poll, after the sender's call has
    // returned: wait (bounded) until the kernel has counted both frames.
    for (int tries = 0; tries < 500; ++tries) {
      // The text kept from the last pass is what the library's numbers are compared with. Up to
      // 500 passes with 2 ms between them allow at least a second.
      stats = must("ip -s -s link show eth0");
      if (numbers_after("RX:").second >= 2) break;
      ::usleep(2000);
    }
    NetIfStatInfo r[8];
    int32_t count = 8;
    ASSERT_EQ(GetNormalInterfaceInfo(r, &count), 1);
    ASSERT_EQ(count, 2);
    // The interfaces come in the kernel's order, here the order of creation, and not sorted by
    // name. The peers are not listed.
    EXPECT_STREQ(r[0].name, "eth1");
    EXPECT_STREQ(r[1].name, "eth0");
    auto rx = numbers_after("RX:");
    auto tx = numbers_after("TX:");
    EXPECT_EQ(r[1].rxBytes, rx.first) << stats;
    EXPECT_EQ(r[1].rxPackets, rx.second);
    EXPECT_EQ(r[1].txBytes, tx.first);
    EXPECT_EQ(r[1].txPackets, tx.second);
    // The fixed numbers guard against a comparison in which both sides read 0: three frames left
    // eth0 and two reached it.
    EXPECT_EQ(r[1].txPackets, 3u);
    EXPECT_EQ(r[1].rxPackets, 2u);
  });
}

// ---- Shell commands -----------------------------------------------------------------------------

void on_signal(int) {}

TEST_F(FixtureNet, SysNetRunCmdRunsTheShellAndRestoresSignals) {
  struct sigaction mine{}, before{}, after{};
  // A handler of the test's own can be told from both the default and the ignored disposition, so
  // restoring the wrong one would show.
  mine.sa_handler = on_signal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &mine, &before), 0);
  sigset_t none, mask_after;
  sigemptyset(&none);
  // Starts from an empty mask. Otherwise a SIGCHLD blocked beforehand would look the same as one
  // left blocked by the command.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);

  EXPECT_EQ(SysNetRunCmd("exit 3"), 1) << "any exit code is a command that ran";
  // The shell kills itself here, and death by a signal still counts as a command that ran.
  EXPECT_EQ(SysNetRunCmd("kill -9 $$"), 1);
  // The shell runs with the caller's dispositions and mask, not the ignored and blocked ones.
  std::string out = host_path("/status");
  // With exec, grep takes the place of the shell, so /proc/self/status describes the process that
  // was started. Ignored signals and the mask pass through exec, while caught signals return to
  // their defaults.
  EXPECT_EQ(SysNetRunCmd(("exec grep -E 'SigIgn|SigBlk' /proc/self/status > " + out).c_str()), 1);
  // All bits set means that a failed parse fails the checks below and cannot pass as an empty
  // mask.
  unsigned long long ign = ~0ull, blk = ~0ull;
  std::string status = read_file("/status");
  std::sscanf(status.c_str(), "SigBlk: %llx SigIgn: %llx", &blk, &ign);
  // Signal n is bit n - 1: SIGINT is 2 and gives 0x2, SIGQUIT is 3 and gives 0x4, together 0x6.
  EXPECT_EQ(ign & 0x6, 0u) << status;              // SIGINT, SIGQUIT
  EXPECT_EQ(blk & (1ull << (SIGCHLD - 1)), 0u) << status;

  // A null new action only reads the current one. The caller's handler must be back in place after
  // the commands above.
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, on_signal);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
  EXPECT_FALSE(sigismember(&mask_after, SIGCHLD));
  ::sigaction(SIGINT, &before, nullptr);

  Output o = capture([] { EXPECT_EQ(SysNetRunCmd(nullptr), 0); });
  EXPECT_TRUE(has_error(o.out, "SysNetRunCmd", "command buffer is NULL.\n")) << o.out;
}

TEST(SysNetRunCmd, FailedForkOrWait) {
  // Stands in for process creation and waiting, so that both failures can be produced on demand
  // without starting anything.
  struct Failing : platform::Processes {
    bool fork_fails = true;
    pid_t spawn(const char*, char* const[], const std::function<void()>&) override {
      if (fork_fails) {
        errno = EAGAIN;
        return -1;
      }
      // A made-up process number. It never reaches the kernel, because waitpid is replaced as
      // well.
      return 4242;
    }
    pid_t waitpid(pid_t, int*, int) override {
      errno = ECHILD;
      return -1;
    }
  } failing;
  platform::set_processes(&failing);
  Output o = capture([] { EXPECT_EQ(SysNetRunCmd("true"), 0); });
  // The message carries the return value, not errno, so EAGAIN does not appear in it.
  EXPECT_TRUE(has_error(o.out, "SysNetRunCmd", "vfork failed, ret = -1.\n")) << o.out;
  failing.fork_fails = false;
  o = capture([] { EXPECT_EQ(SysNetRunCmd("true"), 0); });
  EXPECT_TRUE(has_error(o.out, "SysNetRunCmd", std::string("waitpid failed, errno: ") + std::to_string(ECHILD) +
                                                   ", " + std::strerror(ECHILD) + "\n"))
      << o.out;
  // The substitute is a local object, so it has to be taken out before the test returns or later
  // commands would go through a dangling pointer. The checks above are all EXPECT, which lets a
  // failing run get here too.
  platform::set_processes(nullptr);
}

}  // namespace
}  // namespace quern::test
