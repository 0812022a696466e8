// Applying settings to the live interfaces of a network namespace: addresses, netmasks and the
// gateway as iproute2 sees them, the stored copies, the gratuitous ARP as the peer receives it,
// DNS, MAC, MTU, counters, restart and link state.
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <quern/env.h>
#include <quern/net.h>

#include "netns.h"
#include "platform/platform.h"

namespace quern::test {
namespace {

// Applies settings to real interfaces joined to peers in a network namespace and checks each
// result from several sides: what the ip command shows, both copies of the settings file, the
// battery-backed bytes and the ARP frames arriving at the peer. Apply holds the tests on live
// links, and LinkFiles replaces /proc files to produce link states a veth pair cannot give.
// Failures are provoked with bad arguments, missing interfaces or a hook on socket requests, and a
// refused change must then leave live and stored values alone.
bool has_error(const std::string& out, const std::string& func, const std::string& message) {
  return has_error_in(out, "net.cpp", func, message);
}

class Apply : public NetTest {
 protected:
  // eth0 (MAC 00:11:22:33:44:55) and eth1 with their peers, up.
  static void links() {
    no_ipv6();
    // The hardware addresses are fixed because tests compare them with frame bytes and with
    // NetGetMAC.
    add_veth("eth0", "peer0", "00:11:22:33:44:55");
    add_veth("eth1", "peer1", "00:11:22:aa:bb:cc");
    must("ip link set eth0 up");
    must("ip link set eth1 up");
  }
  // Reads the battery-backed copy of the settings. Bytes 40 and 41 hold a tag. The address and
  // netmask of eth0 start at 44 and those of eth1 at 64, 4 bytes each, with the eth1 gateway next
  // at 72.
  std::vector<uint8_t> cmos(size_t offset, size_t n) { return rtc().bytes(offset, n); }
};

TEST_F(Apply, HostAddressLiveStoredAndAnnounced) {
  on_board([&] {
    links();
    // Opened before the address is set, since the announcement is sent during that call.
    Capture arp("peer0", ETH_P_ARP);
    ASSERT_TRUE(arp.ok());
    ASSERT_EQ(NetSetHostIP("192.168.1.108", "255.255.255.0"), 0);
    std::string addr = must("ip -o -4 addr show eth0");
    EXPECT_TRUE(contains(addr, "inet 192.168.1.108/24 brd 192.168.1.255")) << addr;
    EXPECT_TRUE(contains(must("ip -o link show eth0"), ",UP"));

    std::string file = "HOSTIP = 192.168.1.108\nSUBMASK = 255.255.255.0\n";
    EXPECT_EQ(read_file("/mnt/mtd/Config/network"), file);
    EXPECT_EQ(read_file("/mnt/backup/Config/network"), file);
    EXPECT_EQ(cmos(40, 2), bytes({0xAA, 0x55}));
    EXPECT_EQ(cmos(44, 8), bytes({192, 168, 1, 108, 255, 255, 255, 0}));

    std::vector<uint8_t> f = arp.next();
    // 14 bytes of Ethernet header, 28 of ARP and 18 of zero padding make 60, the smallest Ethernet
    // frame without its checksum.
    ASSERT_EQ(f.size(), 60u);
    auto field = [&](size_t at, size_t n) { return std::vector<uint8_t>(f.begin() + at, f.begin() + at + n); };
    EXPECT_EQ(field(0, 6), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(field(6, 6), bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(field(12, 2), bytes({0x08, 0x06}));
    EXPECT_EQ(field(14, 2), bytes({0x00, 0x01}));
    EXPECT_EQ(field(16, 2), bytes({0x08, 0x00}));
    EXPECT_EQ(field(18, 2), bytes({6, 4}));
    // Operation 2 is an ARP reply.
    EXPECT_EQ(field(20, 2), bytes({0x00, 0x02}));
    EXPECT_EQ(field(22, 6), bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(field(28, 4), bytes({0xC0, 0xA8, 0x01, 0x6C}));
    EXPECT_EQ(field(32, 6), bytes({0, 0, 0, 0, 0, 0}));
    // The target address equals the sender address at offset 28, which makes the reply a
    // gratuitous one. C0 A8 01 6C is 192.168.1.108.
    EXPECT_EQ(field(38, 4), bytes({0xC0, 0xA8, 0x01, 0x6C}));
    EXPECT_EQ(field(42, 18), std::vector<uint8_t>(18, 0));
    EXPECT_TRUE(arp.pending().empty()) << "one frame per announcement";

    // 16 bytes hold the longest dotted address, 15 characters, and its terminating zero.
    char ip[16], mask[16];
    ASSERT_EQ(Net_getEthAddrInfo("eth0", ip, sizeof ip, mask, sizeof mask), 0);
    EXPECT_STREQ(ip, "192.168.1.108");
    EXPECT_STREQ(mask, "255.255.255.0");
    ASSERT_EQ(NetGetHostIP(ip, sizeof ip, mask, sizeof mask), 0);
    EXPECT_STREQ(ip, "192.168.1.108");
  });
}

// An address change replaces each settings file once (the renames seen by inotify); a netmask
// the kernel refuses leaves the address live and stored alone, and the call fails.
TEST_F(Apply, EachSettingsFileIsReplacedOnce) {
  on_board([&] {
    links();
    // Non-blocking, so that the draining loop ends once no event is left instead of waiting for
    // another.
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    for (const char* dir : {"/mnt/mtd/Config", "/mnt/backup/Config"})
      ASSERT_GE(::inotify_add_watch(in, host_path(dir).c_str(), IN_MOVED_TO), 0) << dir;
    // Drains the waiting events and counts them by watch number and file name. Each call therefore
    // reports only the renames since the one before.
    auto replaced = [&] {
      std::map<std::string, int> names;
      alignas(inotify_event) char buf[4096];
      // Records vary in length: the name follows the fixed part and takes len bytes, so both are
      // added to reach the next record.
      for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
          ++names[std::to_string(reinterpret_cast<inotify_event*>(p)->wd) + ":" +
                  reinterpret_cast<inotify_event*>(p)->name];
      return names;
    };
    ASSERT_EQ(NetSetHostIP("192.168.1.108", "255.255.255.0"), 0);
    // Watches are numbered from 1 in the order added, so 1 is /mnt/mtd and 2 is /mnt/backup. A
    // count of 2 would mean address and netmask were written in separate replacements.
    EXPECT_EQ(replaced(), (std::map<std::string, int>{{"1:network", 1}, {"2:network", 1}}));
    ASSERT_EQ(NetSetHostIPEx("eth1", "10.9.0.5", "255.255.0.0"), 0);
    EXPECT_EQ(replaced(), (std::map<std::string, int>{{"1:network1", 1}, {"2:network1", 1}}));
    EXPECT_EQ(read_file("/mnt/mtd/Config/network1"), "HOSTIP = 10.9.0.5\nSUBMASK = 255.255.0.0\n");

    // Fails the netmask request alone. Returning nullopt lets the other requests through, so the
    // address is changed before the failure.
    platform::set_socket_ioctl_hook([](int, unsigned long request, void*) -> std::optional<int> {
      if (request != SIOCSIFNETMASK) return std::nullopt;
      errno = EPERM;
      return -1;
    });
    capture([&] { EXPECT_EQ(NetSetHostIP("192.168.1.109", "255.255.0.0"), -1); });
    platform::set_socket_ioctl_hook(nullptr);
    EXPECT_TRUE(contains(must("ip -o -4 addr show eth0"), "inet 192.168.1.109/24"));
    EXPECT_EQ(read_file("/mnt/mtd/Config/network"), "HOSTIP = 192.168.1.109\nSUBMASK = 255.255.255.0\n");
    EXPECT_EQ(read_file("/mnt/backup/Config/network"), "HOSTIP = 192.168.1.109\nSUBMASK = 255.255.255.0\n");
    EXPECT_EQ(cmos(44, 8), bytes({192, 168, 1, 109, 255, 255, 255, 0}));
    ::close(in);
  });
}

TEST_F(Apply, RefusedAddressesTouchNothing) {
  on_board([&] {
    links();
    // An address is already present, so the comparison with the state before would also show its
    // loss.
    must("ip addr add 10.1.0.7/24 dev eth0");
    std::string before = must("ip -o addr show");
    Capture arp("peer0", ETH_P_ARP);
    struct Case {
      const char* ip;
      const char* mask;
      const char* message;
    } cases[] = {
        {"192.168.1.255", "255.255.255.0", "[libquern] The ip 192.168.1.255 is broadcast addr\n"},
        {"127.0.0.1", "255.0.0.0", "invalid IP address\n"},
        {"192.168.1.9", "0.0.0.0", "netmask can not be 0.0.0.0.\n"},
        {"192.168.1.9", "255.0.255.0", "invalid netmask,netmask str:255.0.255.0\n"},
        {"192.168.1.9 ", "255.255.255.0", "invalid ip format\n"},
        {"192.168.1.9\nGATEWAYIP = 1.1.1.1", "255.255.255.0", "invalid ip format\n"},
    };
    for (const Case& c : cases) {
      Output o = capture([&] { EXPECT_EQ(NetSetHostIP(c.ip, c.mask), -1) << c.ip; });
      EXPECT_TRUE(contains(o.out, c.message)) << c.ip << ": " << o.out;
    }
    EXPECT_EQ(must("ip -o addr show"), before);
    EXPECT_FALSE(std::filesystem::exists(host_path("/mnt/mtd/Config/network")));
    // The 48 bytes from 40 on cover the tag and the values of both interfaces. None may be
    // written.
    EXPECT_EQ(cmos(40, 48), std::vector<uint8_t>(48, 0));
    EXPECT_TRUE(arp.pending().empty());
    // An interface the files cannot hold is refused before it changes.
    add_veth("wlan0", "peerw");
    EXPECT_EQ(NetSetHostIPEx("wlan0", "10.9.0.1", "255.255.255.0"), -1);
    EXPECT_FALSE(contains(must("ip -o addr show wlan0"), "10.9.0.1"));
  });
}

TEST_F(Apply, SecondInterfaceMayNotJoinTheFirstsSubnet) {
  on_board([&] {
    links();
    ASSERT_EQ(NetSetHostIPEx("eth0", "10.1.0.7", "255.255.255.0"), 0);
    Output o = capture([] { EXPECT_EQ(NetSetHostIPEx("eth1", "10.1.0.8", "255.255.255.0"), -1); });
    EXPECT_EQ(o.out + o.err, "") << "refused without a message";
    EXPECT_FALSE(contains(must("ip -o addr show eth1"), "10.1.0.8"));
    // Turning off route handling also lifts the subnet check, and the same call now succeeds.
    NetDisableRoute(1);
    Capture arp("peer1", ETH_P_ARP);
    EXPECT_EQ(NetSetHostIPEx("eth1", "10.1.0.8", "255.255.255.0"), 0);
    EXPECT_TRUE(contains(must("ip -o addr show eth1"), "inet 10.1.0.8/24"));
    EXPECT_EQ(read_file("/mnt/mtd/Config/network1"), "HOSTIP = 10.1.0.8\nSUBMASK = 255.255.255.0\n");
    EXPECT_EQ(cmos(64, 8), bytes({10, 1, 0, 8, 255, 255, 255, 0}));
    std::vector<uint8_t> f = arp.next();
    ASSERT_EQ(f.size(), 60u);
    // Bytes 22 to 27 are the sender's hardware address, which has to be that of eth1 and not of
    // eth0.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 22, f.begin() + 28), bytes({0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
  });
}

TEST_F(Apply, AnnouncementFailures) {
  on_board([&] {
    links();
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    // The address is in network byte order: on a little-endian machine 0x0100000A is stored as 10,
    // 0, 0, 1.
    Output o = capture([&] { EXPECT_EQ(llip_sendGratuitousArps("eth9", 0x0100000A, mac), -1); });
    EXPECT_EQ(o.err, "sendto arp wrong");
    // This name has 15 characters, which Linux accepts for an interface, but the sender's limit is
    // lower.
    o = capture([&] { EXPECT_EQ(llip_sendGratuitousArps("eth0123456789ab", 0x0100000A, mac), -1); });
    EXPECT_TRUE(contains(o.out, "interface name eth0123456789ab is too long")) << o.out;
  });
}

TEST_F(Apply, LoopbackTakesItsAddressOnly) {
  on_board([&] {
    must("ip link set lo up");
    EXPECT_EQ(SetEthAttr("lo", 0, "127.0.0.1"), 0);
    add_veth("eth0", "peer0");
    Output o = capture([] { EXPECT_EQ(SetEthAttr("eth0", 0, "127.0.0.1"), -1); });
    EXPECT_TRUE(contains(o.out, "invalid IP address\n")) << o.out;
    o = capture([] { EXPECT_EQ(SetEthAttr("eth0", 1, "0.0.0.0"), -1); });
    EXPECT_TRUE(has_error(o.out, "SetEthAttr", "netmask can not be 0.0.0.0.\n")) << o.out;
    o = capture([] { EXPECT_EQ(SetEthAttr("eth0", 1, "255.0.255.0"), -1); });
    EXPECT_TRUE(has_error(o.out, "SetEthAttr", "invalid netmask\n")) << o.out;
    o = capture([] { EXPECT_EQ(SetEthAttr("eth0", 0, "10.0.0"), -1); });
    EXPECT_TRUE(has_error(o.out, "SetEthAttr", "express error\n")) << o.out;
    o = capture([] { EXPECT_EQ(SetEthAttr("eth0", 5, "10.0.0.1"), -1); });
    EXPECT_TRUE(has_error(o.out, "SetEthAttr", "type error\n")) << o.out;
    // The arguments are valid here and the kernel request fails, so the message is looked for on
    // the error stream, while the argument errors above go to standard output.
    o = capture([] { EXPECT_EQ(SetEthAttr("eth9", 0, "10.0.0.1"), -1); });
    EXPECT_TRUE(has_error(o.err, "SetEthAttr", "set ip error\n")) << o.err;
    // At 19 characters the name does not fit the 16-byte name field of an interface request.
    EXPECT_EQ(SetEthAttr("eth0123456789abcdef", 0, "10.0.0.1"), -1);
  });
}

TEST_F(Apply, GatewayIsTheOnlyDefaultRoute) {
  on_board([&] {
    links();
    must("ip addr add 10.1.0.7/24 dev eth0");
    must("ip addr add 10.5.0.7/24 dev eth1");
    // Two default routes, on different interfaces and with different metrics. Setting the gateway
    // has to remove both, or the listing would show more than one line.
    must("ip route add default via 10.5.0.1 dev eth1");
    must("ip route add default via 10.1.0.2 dev eth0 metric 5");
    Output o = capture([] { EXPECT_EQ(SetGateWay("eth0", "10.1.0.1"), 0); });
    EXPECT_EQ(o.out, "[libquern] set success\n");
    EXPECT_EQ(must("ip route show default"), "default via 10.1.0.1 dev eth0 \n");

    // A gateway the kernel refuses: the old default routes come back.
    o = capture([] { EXPECT_EQ(SetGateWay("eth1", "10.9.0.1"), -1); });
    EXPECT_TRUE(has_error(o.out, "SetGateWay", "SIOCADDRT\n")) << o.out;
    EXPECT_TRUE(contains(o.err, "SIOCADDRT: Network is unreachable\n")) << o.err;
    EXPECT_EQ(must("ip route show default"), "default via 10.1.0.1 dev eth0 \n");
    // A malformed one never removes anything.
    o = capture([] { EXPECT_EQ(SetGateWay("eth1", "10.5.0"), -1); });
    EXPECT_EQ(must("ip route show default"), "default via 10.1.0.1 dev eth0 \n");

    // Through the setter: live, stored, announced.
    Capture arp("peer1", ETH_P_ARP);
    // Stores an address for eth1 first, so the file shows that the gateway is added beside it
    // without losing it.
    ASSERT_EQ(SaveEthAttr("eth1", 0, "10.5.0.7"), 0);
    EXPECT_EQ(NetSetGatewayEx("eth1", "10.5.0.1"), 0);
    EXPECT_EQ(must("ip route show default"), "default via 10.5.0.1 dev eth1 \n");
    EXPECT_EQ(read_file("/mnt/mtd/Config/network1"), "HOSTIP = 10.5.0.7\nGATEWAYIP = 10.5.0.1\n");
    EXPECT_EQ(cmos(72, 4), bytes({10, 5, 0, 1}));
    EXPECT_EQ(arp.next().size(), 60u);

    // With the application managing routes, the gateway is only stored.
    NetDisableRoute(1);
    EXPECT_EQ(NetSetGatewayEx("eth1", "10.5.0.254"), 0);
    EXPECT_EQ(must("ip route show default"), "default via 10.5.0.1 dev eth1 \n");
    EXPECT_EQ(read_file("/mnt/mtd/Config/network1"), "HOSTIP = 10.5.0.7\nGATEWAYIP = 10.5.0.254\n");
    // The announcement is sent even though no route was changed.
    EXPECT_EQ(arp.next().size(), 60u);
  });
}

TEST_F(Apply, DialUpGatewayIsADeviceRoute) {
  on_board([&] {
    links();
    must("ip addr add 10.1.0.7/24 dev eth0");
    // An ordinary default route is in place first, and the device route has to replace it.
    must("ip route add default via 10.1.0.1 dev eth0");
    add_veth("ppp6", "peerp");
    must("ip link set ppp6 up");
    // Records the routes added while they still reach the kernel, as the ip output shows, so the
    // request itself can be inspected.
    FakeEthtool seen;
    EXPECT_EQ(SetGateWay("ppp6", "0.0.0.0"), 0);
    EXPECT_EQ(must("ip route show default"), "default dev ppp6 scope link \n");
    ASSERT_FALSE(seen.routes_added.empty());
    const rtentry& rt = seen.routes_added.back();
    // 0x21 is RTF_UP with RTF_MODIFIED. RTF_GATEWAY, 0x2, is absent because the route names only a
    // device.
    EXPECT_EQ(rt.rt_flags, 0x21);
    EXPECT_EQ(rt.rt_genmask.sa_family, AF_INET);
    EXPECT_EQ(rt.rt_gateway.sa_family, 0) << "no gateway address";
  });
}

TEST_F(Apply, Dns) {
  on_board(
      [&] {
        char d1[16], d2[16];
        // A marker that shows whether the second buffer is written. The first call overwrites it
        // with the default, while a file with a single nameserver leaves it alone.
        std::strcpy(d2, "unchanged");
        ASSERT_EQ(NetGetDNSAddress(d1, sizeof d1, d2, sizeof d2), 0);
        EXPECT_STREQ(d1, "8.8.8.8");
        EXPECT_STREQ(d2, "8.8.8.8");
        write_file("/mnt/mtd/Config/resolv.conf", "nameserver 10.0.0.53\n");
        std::strcpy(d2, "unchanged");
        ASSERT_EQ(NetGetDNSAddress(d1, sizeof d1, d2, sizeof d2), 0);
        EXPECT_STREQ(d1, "10.0.0.53");
        EXPECT_STREQ(d2, "unchanged");
        // 15 bytes cannot hold the longest dotted address with its terminating zero, so the length
        // is refused whatever the actual address.
        Output o = capture([&] { EXPECT_EQ(NetGetDNSAddress(d1, 15, d2, 16), -1); });
        EXPECT_EQ(o.err, "iPlen = 15\n");

        // The first server is valid in both calls. The file has to stay unchanged, so both values
        // must be checked before anything is written.
        EXPECT_EQ(NetSetDNSAddress("10.0.0.53", "10.0.0.54 x"), -1);
        EXPECT_EQ(NetSetDNSAddress("10.0.0.53", "10.0.0.54\nnameserver 6.6.6.6"), -1);
        EXPECT_EQ(read_file("/mnt/mtd/Config/resolv.conf"), "nameserver 10.0.0.53\n");
        EXPECT_EQ(NetSetDNSAddress("10.0.0.1", "10.0.0.2"), 0);
        EXPECT_EQ(read_file("/mnt/mtd/Config/resolv.conf"), "nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
        ASSERT_EQ(NetGetDNSAddress(d1, sizeof d1, d2, sizeof d2), 0);
        EXPECT_STREQ(d2, "10.0.0.2");
        // A null server is left out and the other becomes the only line. With both null the file
        // ends up empty.
        EXPECT_EQ(NetSetDNSAddress(nullptr, "10.0.0.3"), 0);
        EXPECT_EQ(read_file("/mnt/mtd/Config/resolv.conf"), "nameserver 10.0.0.3\n");
        EXPECT_EQ(NetSetDNSAddress(nullptr, nullptr), 0);
        EXPECT_EQ(read_file("/mnt/mtd/Config/resolv.conf"), "");
        EXPECT_EQ(NetSetDNSDomain("example"), 0);
        EXPECT_EQ(WLanCheckPbc("wlan0"), -1);
      },
      false);
}

TEST_F(Apply, MacMtuCountersRestart) {
  on_board([&] {
    links();
    char mac[18];
    ASSERT_EQ(NetGetMAC("eth1", mac, sizeof mac), 0);
    EXPECT_STREQ(mac, "00:11:22:aa:bb:cc");
    // A hardware address is 17 characters, so 18 bytes are needed with the terminating zero.
    Output o = capture([&] { EXPECT_EQ(NetGetMAC("eth1", mac, 17), -1); });
    EXPECT_TRUE(has_error(o.err, "NetGetMAC", "iEthMacLen <18\n")) << o.err;

    EXPECT_EQ(NetSetMTU("eth0", 1400), 0);
    EXPECT_TRUE(contains(must("ip -o link show eth0"), "mtu 1400 "));
    int32_t mtu = 0;
    EXPECT_EQ(NetGetMTU("eth0", &mtu), 0);
    EXPECT_EQ(mtu, 1400);
    {
      // Lives in its own block so that recording ends before the requests below. 1501 is one above
      // the limit and must be turned down without asking the kernel.
      FakeEthtool seen;
      EXPECT_EQ(NetSetMTU("eth0", 1501), -1);
      EXPECT_TRUE(seen.requests.empty()) << "refused before any request";
    }
    o = capture([] { EXPECT_EQ(NetSetMTU("eth9", 1400), -1); });
    EXPECT_TRUE(contains(o.err, "ioctl SIOCSIFMTU error: No such device\n")) << o.err;
    // The library's prefix goes to standard output and the reason to the error stream, so the two
    // are checked apart.
    EXPECT_EQ(o.out, "[libquern] [libquern] ");

    NetDevStat st;
    std::memset(&st, 0, sizeof st);
    EXPECT_EQ(NetGetDeviceState("eth1", &st), 0);
    std::string stats = must("ip -s link show eth1");
    unsigned long long rb = 0, rp = 0;
    // In the ip output the line after the "RX:" header starts with the byte and packet counts, so
    // the scan begins just past that header's line end.
    std::sscanf(stats.c_str() + stats.find('\n', stats.find("RX:")) + 1, "%llu %llu", &rb, &rp);
    EXPECT_EQ(st.rxBytes, rb);
    EXPECT_EQ(st.rxPackets, rp);

    // Taken down first, so the reset has to bring the interface up itself to pass.
    must("ip link set eth0 down");
    EXPECT_EQ(ResetNetCard("eth0"), 0);
    EXPECT_TRUE(contains(must("ip -o link show eth0"), ",UP"));
    EXPECT_EQ(ResetNetCard("eth9"), -1);
  });
}

TEST_F(Apply, LinkOfEth1FromItsDriver) {
  on_board([&] {
    links();
    // Asks for the link state directly first. If this environment cannot pass the request to the
    // kernel, the test is skipped with the reason.
    ethtool_value ev{};
    ev.cmd = ETHTOOL_GLINK;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "eth1");
    ifr.ifr_data = reinterpret_cast<char*>(&ev);
    if (std::string why = untranslated(AF_INET, SIOCETHTOOL, &ifr); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(mii_diag("eth1"), 0);
    // Taking the peer down removes the carrier from eth1 while eth1 itself stays up. The result
    // goes from 0 for a link to -1 for none, and -2 means the state could not be read.
    must("ip link set peer1 down");
    EXPECT_EQ(mii_diag("eth1"), -1);
    EXPECT_EQ(mii_diag("eth0"), -2) << "no emac_link file in this kernel";
    Output o = capture([] { EXPECT_EQ(mii_diag(nullptr), -1); });
    EXPECT_TRUE(has_error(o.out, "mii_diag", "ethname is NULL\n")) << o.out;
  });
}

// The MAC goes to the boot environment, the live interface keeps its own.
TEST_F(Apply, MacIsStoredForTheNextStart) {
  on_board([&] {
    links();
    EXPECT_EQ(NetSetMAC("eth1", "02:00:00:00:00:09"), 0);
    char value[64] = {0};
    // The value is found under "ethaddr" although it was set for eth1.
    EXPECT_EQ(get_armboot_para("ethaddr", value, sizeof value), 0);
    EXPECT_STREQ(value, "02:00:00:00:00:09");
    EXPECT_TRUE(contains(must("ip -o link show eth1"), "00:11:22:aa:bb:cc"));
    // One group short, a digit that is not hexadecimal, a line break that would add a second
    // variable, and dashes for colons.
    for (const char* bad : {"02:00:00:00:00", "02:00:00:00:00:0g", "02:00:00:00:00:09\nHWID=x", "02-00-00-00-00-09"}) {
      Output o = capture([&] { EXPECT_EQ(NetSetMAC("eth1", bad), -1) << bad; });
      EXPECT_EQ(o.err, std::string("invalid MAC address ") + bad + "\n");
    }
    EXPECT_EQ(get_armboot_para("ethaddr", value, sizeof value), 0);
    EXPECT_STREQ(value, "02:00:00:00:00:09");
    // eth3 exists, so the refusal is about which interfaces are supported and not about a missing
    // device.
    add_veth("eth3", "peer3");
    Output o = capture([] { EXPECT_EQ(NetSetMAC("eth3", "02:00:00:00:00:01"), -1); });
    EXPECT_TRUE(contains(o.err, "Not support device eth3\n")) << o.err;
    // The environment's shared copy of this root goes with the test.
    int id = ::shmget(platform::ftok("/dev/mtd/1", 3), 0, 0);
    if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  });
}

TEST_F(Apply, HostNameRunsTheUtilityWithOneArgument) {
  // Takes the place of the process layer, so no program is started and the machine's host name
  // stays as it is. It keeps the path followed by the arguments of each start.
  struct Recording : platform::Processes {
    std::vector<std::vector<std::string>> runs;
    pid_t spawn(const char* path, char* const argv[], const std::function<void()>&) override {
      std::vector<std::string> a{path};
      for (int i = 0; argv[i]; ++i) a.push_back(argv[i]);
      runs.push_back(a);
      return 777;
    }
    pid_t waitpid(pid_t pid, int* status, int) override {
      *status = 1 << 8;  // exit code 1
      return pid;
    }
  } rec;
  platform::set_processes(&rec);
  // The fake waitpid reports exit code 1, and the call passes that code on as its result.
  EXPECT_EQ(NetSetDNSHostName("door-1.site"), 1);
  ASSERT_EQ(rec.runs.size(), 1u);
  // Path, argv[0] and the name: the name travels as one argument and no shell sits in between.
  EXPECT_EQ(rec.runs[0].size(), 3u);
  EXPECT_TRUE(rec.runs[0][0].ends_with("/hostname")) << rec.runs[0][0];
  EXPECT_EQ(rec.runs[0][1], "hostname");
  EXPECT_EQ(rec.runs[0][2], "door-1.site");
  // "-F" would be taken as an option by the utility. The others hold a space, a shell separator,
  // nothing, a line break or too many characters. None may reach spawn, so the count of runs stays
  // at 1.
  for (const char* bad : {"-F", "a b", "a;reboot", "", "x\n", "0123456789012345678901234567890123456789012345678901234"})
    capture([&] { EXPECT_EQ(NetSetDNSHostName(bad), -1) << bad; });
  EXPECT_EQ(rec.runs.size(), 1u);
  // The recorder is a local object, so it has to be unhooked before the test returns.
  platform::set_processes(nullptr);
}

// Link states the kernel cannot give: the SoC's Ethernet report and a wireless eth2.
class LinkFiles : public NetTest {
 protected:
  // Has to be false before NetTest::SetUp runs. The interface list is then written after it.
  LinkFiles() { kernel_proc_ = false; }
  void SetUp() override {
    NetTest::SetUp();
    write_file("/proc/net/dev", std::string(kDevHeader) + dev_line("eth0") + dev_line("eth2") + dev_line("wlan0"));
  }
};

TEST_F(LinkFiles, SocEthernetReport) {
  on_board(
      [&] {
        // Without a state line for eth0 the link counts as down, -1. A state that is neither UP
        // nor DOWN, or a report without eth0, gives -2.
        struct Case {
          const char* file;
          int32_t result;
        } cases[] = {
            {"eth0 speed 100\neth0 Link State: DOWN\n", -1},
            {"eth0 speed 100\neth0 Link State: UP\n", 0},
            {"eth0 Link State: ??\n", -2},
            {"eth0 speed 100\n", -1},
            {"other\n", -2},
        };
        for (const Case& c : cases) {
          write_file("/proc/net/emac_link", c.file);
          EXPECT_EQ(mii_diag("eth0"), c.result) << c.file;
        }
        std::filesystem::remove(host_path("/proc/net/emac_link"));
        Output o = capture([] { EXPECT_EQ(mii_diag("eth0"), -2); });
        EXPECT_TRUE(has_error(o.err, "mii_diag", "open /proc/net/emac_link failed\n")) << o.err;
        // wlan0 is listed in /proc/net/dev, yet the answer is -1.
        EXPECT_EQ(mii_diag("wlan0"), -1) << "not an interface of the files";
      },
      false);
}

TEST_F(LinkFiles, WirelessEth2TunesArpOnce) {
  on_board(
      [&] {
        const char* files[] = {"/proc/sys/net/ipv4/conf/eth0/arp_ignore", "/proc/sys/net/ipv4/conf/eth0/arp_announce",
                               "/proc/sys/net/ipv4/conf/eth2/arp_ignore", "/proc/sys/net/ipv4/conf/eth2/arp_announce"};
        write_file("/proc/net/wireless", " eth2: 0000   70.  -40.  -256 0 0 0 0 0 0\n");
        // The first number after the name decides: 0000 is no link and 0001 is a link.
        EXPECT_EQ(mii_diag("eth2"), -1);
        write_file("/proc/net/wireless", " eth2: 0001   70.  -40.  -256 0 0 0 0 0 0\n");
        // Creates only three of the four files. The missing one stops all writing, but the link is
        // still reported as up.
        for (int i = 0; i < 3; ++i) write_file(files[i], "0\n");
        Output o = capture([] { EXPECT_EQ(mii_diag("eth2"), 0); });
        EXPECT_TRUE(contains(o.out, "): open ignore or announce proc file failed\n!\033[m")) << o.out;
        EXPECT_EQ(read_file(files[0]), "0\n") << "nothing written while one is missing";
        write_file(files[3], "0\n");
        // The failed attempt above did not count as the one tuning, so this call still does it:
        // arp_ignore becomes 1 and arp_announce 2 on both interfaces.
        EXPECT_EQ(mii_diag("eth2"), 0);
        EXPECT_EQ(read_file(files[0]), "1\n");
        EXPECT_EQ(read_file(files[1]), "2\n");
        EXPECT_EQ(read_file(files[2]), "1\n");
        EXPECT_EQ(read_file(files[3]), "2\n");
        // Puts the zeros back so that a second tuning would show. The state lasts for the whole
        // process, so this test needs a process in which eth2 has not been tuned yet.
        for (const char* f : files) write_file(f, "0\n");
        EXPECT_EQ(mii_diag("eth2"), 0);
        EXPECT_EQ(read_file(files[0]), "0\n") << "tuned once per process";

        // The status and one more number are enough for an answer. With the status alone, as
        // below, the line cannot be parsed and the result is -2.
        write_file("/proc/net/wireless", " eth2: 0002   70.\n");
        EXPECT_EQ(mii_diag("eth2"), 0);
        write_file("/proc/net/wireless", " eth2: 0002\n");
        o = capture([] { EXPECT_EQ(mii_diag("eth2"), -2); });
        EXPECT_TRUE(contains(o.out, "[libquern] raw= 0002\n")) << o.out;
        EXPECT_TRUE(has_error(o.err, "mii_diag", "sscanf")) << o.err;
      },
      false);
}

}  // namespace
}  // namespace quern::test
