// IPv6 settings: addresses, prefixes and the default route on veth interfaces of a network
// namespace with `ip -6` as the ground truth, the link-local address and the kernel's address
// list, and the files with their backups, the DNS file and the default interface.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/ipv6.h>
#include <sys/stat.h>

#include <quern/net.h>

#include "netns.h"

namespace quern::test {
namespace {

// Fixes the source name to network6.cpp, also for the messages of helpers such as settable and
// NetWorkValidEthName.
bool has_error(const std::string& out, const std::string& func, const std::string& message) {
  return has_error_in(out, "network6.cpp", func, message);
}

// Writes a switch of the namespace's IPv6 configuration.
void ipv6_conf(const std::string& iface, const std::string& key, const char* value) {
  std::string path = "/proc/sys/net/ipv6/conf/" + iface + "/" + key;
  // Opens the real /proc path, not one under host_path, so the setting applies to the network
  // namespace the caller is in.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // A failed assertion leaves only this function; the test that called it goes on.
  ASSERT_GE(fd, 0) << path;
  // The value goes out in a single write, and a short write counts as a failure.
  EXPECT_EQ(::write(fd, value, std::strlen(value)), static_cast<ssize_t>(std::strlen(value))) << path;
  ::close(fd);
}

// Tests under this class change real kernel state, so each one builds its links inside on_board
// before anything else.
class Ipv6Live : public NetTest {
 protected:
  // eth0 (MAC 00:11:22:33:44:55), eth1 and eth2 with their peers, up, without address checks
  // (an address is usable at once).
  static void links() {
    // The "default" settings are copied to an interface when it is created, so they have to be
    // written before the veth pairs are added.
    ipv6_conf("default", "accept_dad", "0");
    // Without router advertisements, no address or route can appear that the test did not set.
    ipv6_conf("default", "accept_ra", "0");
    // The fixed MAC makes the link-local address predictable; LinkLocalAddressAndDeletion compares
    // against it.
    add_veth("eth0", "peer0", "00:11:22:33:44:55");
    add_veth("eth1", "peer1");
    add_veth("eth2", "peer2");
    for (const char* n : {"eth0", "eth1", "eth2"}) must(std::string("ip link set ") + n + " up");
  }
  // The reason qemu-user cannot carry the address requests (adding, deleting), or "".
  static std::string address_request_untranslated() {
    in6_ifreq probe{};
    inet_pton(AF_INET6, "2001:db8:ffff::1", &probe.ifr6_addr);
    probe.ifr6_prefixlen = 64;
    // Needs eth1 to exist, so links() has to run first.
    probe.ifr6_ifindex = static_cast<int>(if_nametoindex("eth1"));
    std::string why = untranslated(AF_INET6, SIOCSIFADDR, &probe);
    // Deleting is tried only if adding got through, and the first reason found is the one
    // returned.
    if (why.empty()) why = untranslated(AF_INET6, SIOCDIFADDR, &probe);
    // Normally the delete request has already removed the probe address. This covers the case
    // where only the add worked, so that it cannot turn up in later address lists.
    sh("ip -6 addr del 2001:db8:ffff::1/64 dev eth1");
    return why;
  }
  // Limited to global scope, since an interface that is up also has a link-local address that
  // would disturb the comparisons.
  std::string addrs(const char* dev) { return must(std::string("ip -6 -o addr show dev ") + dev + " scope global"); }
};

TEST_F(Ipv6Live, AddressRoundTripsThroughFilesAndKernel) {
  on_board([&] {
    links();
    // The skip returns from this body only after the links exist, because the probe needs eth1.
    if (std::string why = address_request_untranslated(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(NetSetHostIPEx6("eth0", "2001:db8::10", "64"), 0);
    EXPECT_TRUE(contains(addrs("eth0"), "inet6 2001:db8::10/64")) << addrs("eth0");
    std::string file = "HOSTIP = 2001:db8::10\nSUBPREFIX = 64\n";
    // One setting lands in the kernel, the main file and the backup file. eth0 uses the plain file
    // name; eth1 adds its number, as in networkip61.
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip6"), file);
    EXPECT_EQ(read_file("/mnt/backup/Config/networkip6"), file);

    // A new address replaces the configured one; the prefix is the kernel's too.
    ASSERT_EQ(NetSetHostIPEx6("eth0", "2001:DB8:1:0::20", "80"), 0);
    std::string now = addrs("eth0");
    // The address was given in capitals with a spare zero group; the kernel prints its shortest
    // form, 2001:db8:1::20.
    EXPECT_TRUE(contains(now, "inet6 2001:db8:1::20/80")) << now;
    EXPECT_FALSE(contains(now, "2001:db8::10")) << now;
    // The same address with another prefix.
    ASSERT_EQ(NetSetHostIPEx6("eth0", "2001:db8:1::20", "96"), 0);
    // The kernel keys addresses by address and prefix length, so the entry with /80 has to be
    // removed for the new prefix to replace it.
    now = addrs("eth0");
    EXPECT_TRUE(contains(now, "inet6 2001:db8:1::20/96")) << now;
    EXPECT_FALSE(contains(now, "/80")) << now;
    // No prefix: the default length.
    ASSERT_EQ(NetSetHostIPEx6("eth1", "2001:db8:2::1", nullptr), 0);
    EXPECT_TRUE(contains(addrs("eth1"), "inet6 2001:db8:2::1/64"));
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip61"), "HOSTIP = 2001:db8:2::1\nSUBPREFIX = 64\n");

    char a[64], p[8];
    // Reads back the saved settings, while Net6_GetIPv6byName below asks the kernel. Their success
    // values differ: 0 here and 1 there.
    ASSERT_EQ(NetGetHostIPEx6("eth0", a, sizeof a, p, sizeof p), 0);
    EXPECT_STREQ(a, "2001:db8:1::20");
    EXPECT_STREQ(p, "96");
    ASSERT_EQ(Net6_GetIPv6byName("eth0", a, sizeof a, p, sizeof p), 1);
    EXPECT_STREQ(a, "2001:db8:1::20");
    EXPECT_STREQ(p, "96");
    // The kernel's list read back in pieces the caller's buffers hold.
    ASSERT_EQ(Net6_GetIPv6byName("eth0", a, 5, p, 2), 1);
    EXPECT_STREQ(a, "2001");
    EXPECT_STREQ(p, "9");
  });
}

TEST_F(Ipv6Live, RefusedSettingsTouchNeitherKernelNorFiles) {
  on_board([&] {
    links();
    if (std::string why = address_request_untranslated(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(NetSetHostIPEx6("eth0", "2001:db8::10", "64"), 0);
    // Snapshots of the kernel's addresses and of the file, taken after one good setting. They are
    // compared once at the end, so a change made by any refused call shows.
    std::string kernel = must("ip -6 -o addr show scope global");
    std::string file = read_file("/mnt/mtd/Config/networkip6");
    struct Case {
      const char* name;
      const char* addr;
      const char* prefix;
      // The function that logs the refusal, which tells the stages apart: parameters first, then
      // whether the device is known, then whether it can be configured. eth2 exists but fails the
      // last of these.
      const char* func;
      const char* message;
    } cases[] = {
        {"eth0", "2001:db8::11", "6a", "NetSetHostIPEx6", "Invalid parameter\n"},
        {"eth0", "2001:db8::11", "129", "NetSetHostIPEx6", "Invalid parameter\n"},
        {"eth0", "2001:db8::11", "-1", "NetSetHostIPEx6", "Invalid parameter\n"},
        {"eth0", "2001:db8::11", "", "NetSetHostIPEx6", "Invalid parameter\n"},
        {nullptr, "2001:db8::11", "64", "NetSetHostIPEx6", "Invalid parameter\n"},
        {"eth9", "2001:db8::11", "64", "NetWorkValidEthName", "Not supported device eth9\n"},
        {"eth0\n", "2001:db8::11", "64", "NetWorkValidEthName", "Not supported device eth0\n\n"},
        {"eth0/../x", "2001:db8::11", "64", "NetWorkValidEthName", "Not supported device eth0/../x\n"},
        {"eth2", "2001:db8::11", "64", "settable", "Unsupport eth2\n"},
        {"eth0", "2001:db8::11 ", "64", "NetSetHostIPEx6", "address format error or inet_pton failed\n"},
        {"eth0", "10.1.0.1", "64", "NetSetHostIPEx6", "address format error or inet_pton failed\n"},
    };
    for (const Case& c : cases) {
      Output o = capture([&] { EXPECT_EQ(NetSetHostIPEx6(c.name, c.addr, c.prefix), -1) << c.addr; });
      // A null name is swapped for text here, since streaming a null char pointer is undefined.
      EXPECT_TRUE(has_error(o.out, c.func, c.message)) << (c.name ? c.name : "null") << " " << c.prefix << ": " << o.out;
    }
    // The kernel refuses: IPv6 is off on eth1.
    ipv6_conf("eth1", "disable_ipv6", "1");
    // These values are valid, so the refusal comes from the kernel.
    Output o = capture([&] { EXPECT_EQ(NetSetHostIPEx6("eth1", "2001:db8:2::1", "64"), -1); });
    EXPECT_TRUE(contains(o.out, "Set ip failed ")) << o.out;
    // The file is written only after the kernel has accepted the address, so a refusal must not
    // leave one behind.
    EXPECT_FALSE(std::filesystem::exists(host_path("/mnt/mtd/Config/networkip61")));
    // eth1 had no global address, so turning IPv6 off there takes nothing out of this list.
    EXPECT_EQ(must("ip -6 -o addr show scope global"), kernel);
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip6"), file);
  });
}

TEST_F(Ipv6Live, LinkLocalAddressAndDeletion) {
  on_board([&] {
    links();
    char buf[64];
    // The smallest size accepted is 44, though this address would fit in 28. The longest form has
    // 39 characters, "/128" adds 4 and the terminator 1.
    Output o = capture([&] { EXPECT_EQ(GetLinkLocalAddress("eth0", buf, 43), -1); });
    EXPECT_TRUE(has_error(o.out, "GetLinkLocalAddress", "parameter value error\n")) << o.out;
    ASSERT_EQ(GetLinkLocalAddress("eth0", buf, 44), 0);
    // Derived from the MAC: 00:11:22:33:44:55 has bit 0x02 of its first byte flipped and ff:fe put
    // in the middle, giving 0211:22ff:fe33:4455.
    EXPECT_STREQ(buf, "fe80::211:22ff:fe33:4455/64");
    EXPECT_TRUE(contains(must("ip -6 -o addr show dev eth0 scope link"), "inet6 fe80::211:22ff:fe33:4455/64"));
    o = capture([&] { EXPECT_EQ(GetLinkLocalAddress("eth7", buf, 44), -1); });
    EXPECT_TRUE(has_error(o.out, "GetLinkLocalAddress", "getproc_ifnet6 failed\n")) << o.out;

    // No global address: nothing to delete.
    o = capture([&] { EXPECT_EQ(Net6_DelIPAddressIpv6("eth1", nullptr, nullptr), 1); });
    // An interface without a global address counts as success, and the message is information, not
    // an error.
    EXPECT_TRUE(has_info(o.out, "get ipv6 addr failed, eth1 maybe has no ipv6 addr.")) << o.out;
    // Placed here and not at the top, so that the checks above still run where address requests
    // cannot be carried.
    if (std::string why = address_request_untranslated(); !why.empty()) GTEST_SKIP() << why;
    must("ip -6 addr add 2001:db8:7::5/64 dev eth1");
    // The two addresses have different prefixes, so deleting one with the other's prefix would
    // fail.
    must("ip -6 addr add 2001:db8:8::5/72 dev eth1");
    char first[64], plen[8];
    ASSERT_EQ(Net6_GetIPv6byName("eth1", first, sizeof first, plen, sizeof plen), 1);
    // Which address the kernel lists first is not fixed, so the test finds out and derives its
    // expectations from that.
    bool seven = std::string(first) == "2001:db8:7::5";
    ASSERT_TRUE(seven || std::string(first) == "2001:db8:8::5") << first;
    EXPECT_STREQ(plen, seven ? "64" : "72");
    const char* other = seven ? "2001:db8:8::5" : "2001:db8:7::5";
    // Another address than the kernel's first, with its own prefix.
    o = capture([&] { EXPECT_EQ(Net6_DelIPAddressIpv6("eth1", other, seven ? "72" : "64"), 1); });
    // Asking for an address other than the kernel's first is noted in the output, but the deletion
    // goes ahead with the address and prefix given.
    EXPECT_TRUE(contains(o.out, std::string("different with params:") + other + ".[eth1]")) << o.out;
    EXPECT_FALSE(contains(addrs("eth1"), other));
    // When the address given is the kernel's first, the prefix argument is ignored, so even the
    // impossible 200 does no harm.
    EXPECT_EQ(Net6_DelIPAddressIpv6("eth1", first, "200"), 1) << "its own address: the kernel's prefix";
    EXPECT_EQ(addrs("eth1"), "");
    must("ip -6 addr add 2001:db8:7::5/64 dev eth1");
    // With no address given, the one the kernel reports is deleted.
    EXPECT_EQ(Net6_DelIPAddressIpv6("eth1", nullptr, nullptr), 1);
    EXPECT_EQ(addrs("eth1"), "");
    must("ip -6 addr add 2001:db8:7::5/64 dev eth1");
    // The address was never set, so the kernel refuses and the result is 0. Success is 1 in this
    // function, unlike the 0 of the NetSet calls.
    o = capture([&] { EXPECT_EQ(Net6_DelIPAddressIpv6("eth1", "2001:db8:9::5", "64"), 0); });
    EXPECT_TRUE(has_error(o.out, "Net6_DelIPAddressIpv6", "del ip[2001:db8:9::5/64] failed:error Cannot assign requested address")) << o.out;
  });
}

TEST_F(Ipv6Live, GatewayReplacesTheDefaultRoutes) {
  on_board([&] {
    links();
    // An all-zero destination with length 0 means the default route on eth0. The probe runs before
    // any such route exists, so it cannot remove one the test needs.
    in6_rtmsg probe{};
    probe.rtmsg_flags = RTF_UP;
    probe.rtmsg_ifindex = static_cast<int>(if_nametoindex("eth0"));
    if (std::string why = untranslated(AF_INET6, SIOCDELRT, &probe); !why.empty()) GTEST_SKIP() << why;
    // The addresses put each gateway on a directly connected prefix; without them the kernel would
    // refuse the routes below.
    must("ip -6 addr add 2001:db8::10/64 dev eth0");
    must("ip -6 addr add 2001:db8:1::10/64 dev eth1");
    must("ip -6 route add default via 2001:db8::fe dev eth0 metric 5");
    // A different metric lets a second default route stand on eth0, so the test can show that all
    // of that interface's routes go, not just the first.
    must("ip -6 route add default via 2001:db8::fd dev eth0 metric 7");
    must("ip -6 route add default via 2001:db8:1::fe dev eth1 metric 9");
    ASSERT_EQ(NetSetGatewayEx6("eth0", "2001:db8::1"), 0);
    std::string table = must("ip -6 route show default");
    // The space after the metric keeps "metric 1" from matching a longer number such as 1024.
    EXPECT_TRUE(contains(table, "default via 2001:db8::1 dev eth0 metric 1 ")) << table;
    EXPECT_FALSE(contains(table, "2001:db8::fe")) << table;
    EXPECT_FALSE(contains(table, "2001:db8::fd")) << table;
    EXPECT_TRUE(contains(table, "default via 2001:db8:1::fe dev eth1")) << "another interface's route stays: " << table;
    // Only the gateway is in the file, because the addresses were added with ip and not through
    // the library.
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip6"), "GATEWAYIP = 2001:db8::1\n");
    EXPECT_EQ(read_file("/mnt/backup/Config/networkip6"), "GATEWAYIP = 2001:db8::1\n");
    char gw[64];
    // Takes no interface name, and still finds the gateway saved for eth0.
    ASSERT_EQ(NetGetGateway6(gw, sizeof gw), 0);
    EXPECT_STREQ(gw, "2001:db8::1");

    // A gateway that does not parse, or a name that is not an interface's: the routes stay.
    Output o = capture([&] { EXPECT_EQ(NetSetGatewayEx6("eth0", "2001:db8::zz"), -1); });
    EXPECT_TRUE(has_error(o.out, "NetSetGatewayEx6", "gateway parameter\n")) << o.out;
    // A null name and eth2, which has no settings file, fail before any route is removed; the
    // table compared below is unchanged.
    EXPECT_EQ(NetSetGatewayEx6(nullptr, "2001:db8::2"), -1);
    EXPECT_EQ(NetSetGatewayEx6("eth2", "2001:db8::2"), -1);
    EXPECT_EQ(must("ip -6 route show default"), table);
    // A gateway the kernel refuses (not on a link): -1, the file keeps the old one.
    ipv6_conf("eth0", "disable_ipv6", "1");
    EXPECT_EQ(NetSetGatewayEx6("eth0", "2001:db8::3"), -1);
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip6"), "GATEWAYIP = 2001:db8::1\n");
  });
}

TEST_F(Ipv6Live, HardwareAddress) {
  on_board([&] {
    links();
    uint8_t mac[6];
    ASSERT_EQ(NetWorkGetMACAddress("eth0", mac, 6), 0);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    // One byte short of a hardware address is refused outright; nothing is cut.
    Output o = capture([&] { EXPECT_EQ(NetWorkGetMACAddress("eth0", mac, 5), -1); });
    EXPECT_TRUE(has_error(o.out, "NetWorkGetMACAddress", "Invalid parameter\n")) << o.out;
    // peer0 exists in the kernel, so the refusal is about its name and not about a lack of a
    // device.
    EXPECT_EQ(NetWorkGetMACAddress("peer0", mac, 6), -1);
  });
}

// The files alone: interfaces as /proc/net/dev lists them, no kernel asked.
class Ipv6Files : public NetTest {
 protected:
  // Set in the constructor because GoogleTest calls SetUp only afterwards, and NetTest::SetUp
  // should find it in place.
  Ipv6Files() { kernel_proc_ = false; }
  void SetUp() override {
    NetTest::SetUp();
    // eth2 is listed on purpose: it passes as a known device, so tests with it reach the refusal
    // for having no settings.
    std::string dev = kDevHeader;
    for (const char* n : {"lo", "eth0", "eth1", "eth2", "wlan0"}) dev += dev_line(n);
    write_file("/proc/net/dev", dev);
  }
};

TEST_F(Ipv6Files, WriterReplacesWholeKeysAndKeepsOtherLines) {
  on_board([&] {
    const std::string path = "/mnt/mtd/Config/networkip6";
    // APPKEY and SUBPREFIXES are lines the library did not write. They have to survive each
    // rewrite in place, and new keys go to the end.
    write_file(path, "HOSTIP = 2001:db8::1\nGATEWAYIP = 2001:db8::fe\nAPPKEY = x\nSUBPREFIXES = 9\n");
    ASSERT_EQ(NetWorkSetConfig6(path.c_str(), "PRIO", "1"), 0);
    EXPECT_EQ(read_file(path), "HOSTIP = 2001:db8::1\nGATEWAYIP = 2001:db8::fe\nAPPKEY = x\nSUBPREFIXES = 9\nPRIO = 1\n");
    // "SUBPREFIXES" is another key, not SUBPREFIX.
    ASSERT_EQ(NetWorkSetConfig6(path.c_str(), "SUBPREFIX", "48"), 0);
    EXPECT_EQ(read_file(path), "HOSTIP = 2001:db8::1\nGATEWAYIP = 2001:db8::fe\nAPPKEY = x\nSUBPREFIXES = 9\nPRIO = 1\nSUBPREFIX = 48\n");
    char v[64];
    // The lookup compares whole keys as well: SUBPREFIXES stands earlier in the file, yet the
    // value returned is 48 and not 9.
    ASSERT_EQ(NetWorkGetConfig(path.c_str(), "SUBPREFIX", v, sizeof v), 0);
    EXPECT_STREQ(v, "48");
    // "2001:db8::1" has 11 characters and needs 12 bytes. This call refuses a short buffer and
    // does not cut the value.
    Output o = capture([&] { EXPECT_EQ(NetWorkGetConfig(path.c_str(), "HOSTIP", v, 11), -1); });
    EXPECT_TRUE(has_error(o.out, "NetWorkGetConfig", "Buffer length too short, must longer than 11\n")) << o.out;
    // The two failures are told apart: -2 when the file cannot be found, -1 when it exists but
    // lacks the key.
    EXPECT_EQ(NetWorkGetConfig("/mnt/mtd/Config/none", "HOSTIP", v, sizeof v), -2);
    EXPECT_EQ(NetWorkGetConfig(path.c_str(), "MTU", v, sizeof v), -1);
    // Values that would break the line or add one are refused; the file stays.
    std::string before = read_file(path);
    // The first value would add a second HOSTIP line. The others hold a blank, a tab or an equals
    // sign, or nothing at all, which would not read back as one value.
    for (const char* bad : {"1\nHOSTIP = ::1", "a b", "x=y", "", "\t1"}) {
      o = capture([&] { EXPECT_EQ(NetWorkSetConfig6(path.c_str(), "PRIO", bad), -1) << bad; });
      EXPECT_TRUE(has_error(o.out, "NetWorkSetConfig6", "Invalid parameter\n")) << o.out;
    }
    // The key is checked like the value, since a newline in it would split the line just the same.
    EXPECT_EQ(NetWorkSetConfig6(path.c_str(), "PRIO\nX", "1"), -1);
    EXPECT_EQ(read_file(path), before);
    // A new file holds its one line; the mode of an old one is kept.
    ::chmod(host_path(path).c_str(), 0640);
    ASSERT_EQ(NetWorkSetConfig6(path.c_str(), "PRIO", "0"), 0);
    struct stat st;
    ASSERT_EQ(::stat(host_path(path).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(NetWorkSetConfig6("/mnt/mtd/Config/fresh", "PRIO", "0"), 0);
    EXPECT_EQ(read_file("/mnt/mtd/Config/fresh"), "PRIO = 0\n");
  });
}

TEST_F(Ipv6Files, AttributesFromMainThenBackup) {
  on_board([&] {
    write_file("/mnt/mtd/Config/networkip6", "HOSTIP = 2001:db8::1\n");
    write_file("/mnt/backup/Config/networkip6", "HOSTIP = 2001:db8::9\nSUBPREFIX = 56\n");
    char a[64], p[8];
    // Each value is looked up on its own: the address comes from the main file, which wins over
    // the backup's ::9, and the prefix falls through to the backup because the main file has none.
    ASSERT_EQ(NetGetHostIP6(a, sizeof a, p, sizeof p), 0);
    EXPECT_STREQ(a, "2001:db8::1");
    EXPECT_STREQ(p, "56") << "the prefix from the backup";
    Output o = capture([&] { EXPECT_EQ(NetWorkGetAttributes6("eth2", 0, a, sizeof a), -1); });
    EXPECT_EQ(count(o.out, "Unsupport eth2\n"), 2u) << o.out;
    // Values outside the known types are refused before any file is read; 0 to 3 are the ones used
    // in this test.
    for (int type : {-1, 5}) {
      o = capture([&] { EXPECT_EQ(NetWorkGetAttributes6("eth0", type, a, sizeof a), -1); });
      EXPECT_TRUE(has_error(o.out, "NetWorkGetAttributes6", "Invalid parameter\n")) << type;
    }
    // eth1 has neither a main nor a backup file here, so both lookups come up empty.
    o = capture([&] { EXPECT_EQ(NetGetGatewayEx6("eth1", a, sizeof a), -1); });
    EXPECT_TRUE(has_error(o.out, "NetGetGatewayEx6", "Get default gateway failed\n")) << o.out;
    // Saved values are checked for their type.
    EXPECT_EQ(NetWorkSaveAttributes("wlan0", 3, "1"), 0);
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip6wlan0"), "PRIO = 1\n");
    EXPECT_EQ(read_file("/mnt/backup/Config/networkip6wlan0"), "PRIO = 1\n");
    // In turn: an address with "::" twice, a prefix above 128, an IPv4 address where IPv6 is
    // needed, and a prefix in hexadecimal, since only decimal is taken.
    for (auto [type, value] : {std::pair{0, "fe80::1::2"}, {1, "129"}, {2, "10.0.0.1"}, {1, "0x10"}})
      EXPECT_EQ(NetWorkSaveAttributes("wlan0", type, value), -1) << type << " " << value;
    EXPECT_EQ(NetWorkSaveAttributes("wlan0", 5, "x"), -1);
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip6wlan0"), "PRIO = 1\n");
  });
}

TEST_F(Ipv6Files, DnsServers) {
  on_board([&] {
    char d1[64], d2[64];
    // With no file yet the call still succeeds and gives a single space for each server, so a
    // caller cannot test for an empty string.
    ASSERT_EQ(NetGetDNSAddressip6(d1, sizeof d1, d2, sizeof d2), 0);
    EXPECT_STREQ(d1, " ");
    EXPECT_STREQ(d2, " ");
    ASSERT_EQ(NetSetDNSAddressip6("2001:4860:4860::8888", "2001:4860:4860::8844"), 0);
    EXPECT_EQ(read_file("/mnt/mtd/Config/resolvip6.conf"),
              "nameserver 2001:4860:4860::8888\nnameserver 2001:4860:4860::8844\n");
    ASSERT_EQ(NetGetDNSAddressip6(d1, sizeof d1, d2, sizeof d2), 0);
    EXPECT_STREQ(d1, "2001:4860:4860::8888");
    EXPECT_STREQ(d2, "2001:4860:4860::8844");
    // Eight bytes hold seven characters and the terminator. Here a short buffer cuts the address
    // and the call succeeds, unlike NetWorkGetConfig.
    ASSERT_EQ(NetGetDNSAddressip6(d1, 8, d2, sizeof d2), 0);
    EXPECT_STREQ(d1, "2001:48") << "cut to the caller's buffer";
    // An IPv4 address, a value that would add a second nameserver line, and a host name. Only a
    // plain IPv6 address passes.
    for (const char* bad : {"8.8.8.8", "::1\nnameserver ::2", "dns.example"})
      EXPECT_EQ(NetSetDNSAddressip6(bad, nullptr), -1) << bad;
    // A null first server is left out, and the file is written anew: neither of the two earlier
    // servers remains.
    ASSERT_EQ(NetSetDNSAddressip6(nullptr, "::1"), 0);
    EXPECT_EQ(read_file("/mnt/mtd/Config/resolvip6.conf"), "nameserver ::1\n");
    Output o = capture([&] { EXPECT_EQ(NetGetDNSAddressip6(nullptr, 1, d2, 1), -1); });
    EXPECT_TRUE(has_error(o.out, "NetGetDNSAddressip6", "parameter error!!\n")) << o.out;
  });
}

TEST_F(Ipv6Files, DefaultInterfaceMoves) {
  on_board([&] {
    char name[32];
    // PRIO = 0 marks the default interface and 1 the others.
    write_file("/mnt/mtd/Config/networkip6", "PRIO = 0\n");
    ASSERT_EQ(NetGetDefaultEth6(name), 0);
    EXPECT_STREQ(name, "eth0");
    // Now two files claim to be the default. Choosing eth1 has to demote both of them, not only
    // the one that NetGetDefaultEth6 would find first.
    write_file("/mnt/mtd/Config/networkip6wlan0", "PRIO = 0\n");
    ASSERT_EQ(NetSetDefaultEth6("eth1"), 0);
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip6"), "PRIO = 1\n");
    // eth1 had no file before; choosing it as the default creates one, in the backup directory
    // too.
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip61"), "PRIO = 0\n");
    EXPECT_EQ(read_file("/mnt/backup/Config/networkip61"), "PRIO = 0\n");
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip6wlan0"), "PRIO = 1\n") << "the old default is no longer it";
    ASSERT_EQ(NetGetDefaultEth6(name), 0);
    EXPECT_STREQ(name, "eth1");
    ASSERT_EQ(NetSetDefaultEth6("eth0"), 0);
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip61"), "PRIO = 1\n");
    ASSERT_EQ(NetGetDefaultEth6(name), 0);
    EXPECT_STREQ(name, "eth0");
    EXPECT_EQ(NetSetDefaultEth6("eth2"), -1) << "no file to keep it in";
    // wlan0 has a settings file and is in /proc/net/dev, but neither makes it eligible as the
    // default.
    EXPECT_EQ(NetSetDefaultEth6("wlan0"), -1) << "not listed";
    EXPECT_EQ(NetSetDefaultEth6(nullptr), -1);
  });
}

}  // namespace
}  // namespace quern::test
