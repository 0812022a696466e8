// The network-control objects and the remote-login switches: NetControl's count and route
// records, NetInterface's slots, the interface list, "/tmp/telnet", the SSH daemon through the
// board's process node, and the IPv6 key files.
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/ipv6.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quern/net.h>

#include "devices/exec.h"
#include "netns.h"
#include "platform/board_exec.h"

namespace quern::test {
namespace {

// Exercises the network-control objects and switches from outside: calls go through the function
// pointers an object carries or straight to the exported functions, and each test then compares
// return values, captured output and the files left behind. NetApi works on a hand-written
// /proc/net/dev, so its tests see a fixed set of interfaces, while NetApiLive changes real
// interfaces and checks them with the ip command. Work on the simulated board runs inside a
// callback given to on_board. Error checks go through one helper that ties a message to
// net_api.cpp and to the function reporting it.
bool has_error(const std::string& out, const std::string& func, const std::string& message) {
  return has_error_in(out, "net_api.cpp", func, message);
}

using Slot = int32_t (*)(NetInterface*);
// Reads the pointer-sized word at the given index of the object, so slots without a member name
// can be tested too. With 8-byte pointers, index 3 is read from byte 24. The copy through memcpy
// avoids reading the object through an unrelated pointer type.
Slot slot(NetInterface* n, int index) {
  void* p;
  std::memcpy(&p, reinterpret_cast<char*>(n) + index * sizeof(void*), sizeof p);
  return reinterpret_cast<Slot>(p);
}

// Interfaces as /proc/net/dev lists them, and the board's process node.
class NetApi : public NetTest {
 protected:
  // Set in the constructor because NetTest::SetUp, which runs later, must already find it false.
  NetApi() { kernel_proc_ = false; }
  void SetUp() override {
    NetTest::SetUp();
    std::string dev = kDevHeader;
    // Four interfaces are listed, but the interface list test expects three: lo is not reported.
    for (const char* n : {"lo", "eth0", "eth1", "eth2"}) dev += dev_line(n);
    write_file("/proc/net/dev", dev);
    // The telnet tests create a file in this folder, so the folder has to exist first.
    std::filesystem::create_directories(host_path("/tmp"));
  }
  // Adds the process node before looking it up, then hands its device to the body, which sets exit
  // statuses and reads back the recorded runs.
  void on_board_with_programs(const std::function<void(sim::ExecDevice&)>& body) {
    on_board(
        [&] {
          sim::add_process_node(*board_);
          body(*board_->device<sim::ExecDevice>(board_exec::kNode));
        },
        false);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the result may be null. The caller releases the object.
  NetInterface* interface(const char* name) {
    NetInterfaceDesc d{name};
    NetInterface* n = nullptr;
    EXPECT_EQ(createNetInterface(&d, &n), 0);
    return n;
  }
};

TEST_F(NetApi, NetControlCountsEachObjectAlone) {
  MW_PAL_NetControl *a = nullptr, *b = nullptr;
  uint8_t desc[128];
  // Creation has to succeed with a descriptor full of 0x5A as well as with none, so its content
  // must not matter.
  std::memset(desc, 0x5A, sizeof desc);
  ASSERT_EQ(createNetControl(desc, &a), 0);
  ASSERT_EQ(createNetControl(nullptr, &b), 0);
  EXPECT_NE(a, b);
  // A new object starts with a count of 1: addRef makes it 2, and two releases bring it to 1 and
  // then 0. Releasing b in between must not change a.
  EXPECT_EQ(a->addRef(a), 2);
  EXPECT_EQ(b->release(b), 0);
  EXPECT_EQ(a->release(a), 1);
  EXPECT_EQ(a->release(a), 0);
  EXPECT_EQ(createNetControl(nullptr, nullptr), -1);
  MW_PAL_NetControl* c = nullptr;
  ASSERT_EQ(createNetControl(nullptr, &c), 0);
  EXPECT_EQ(c->addRef(nullptr), -1);
  EXPECT_EQ(c->release(nullptr), -1);
  EXPECT_EQ(c->addRoute(c, nullptr), -1);
  EXPECT_EQ(c->delRoute(c, nullptr), -1);
  NetRouteTableInfo r{};
  // A capacity of zero is refused even with a valid array, and so is a null array.
  int32_t zero_count = 0;
  EXPECT_EQ(c->getAllRouteInfo(c, &r, &zero_count), -1);
  EXPECT_EQ(c->getAllRouteInfo(c, nullptr, &zero_count), -1);
  for (void* s : c->none9_127) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(c->release(c), 0);
}

TEST_F(NetApi, NetInterfaceSlots) {
  // The name has 41 characters. The object keeps the first 31 and a terminating zero, and priv
  // points at that copy.
  NetInterface* n = interface("eth0-and-a-name-longer-than-31-characters");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(n->priv)), "eth0-and-a-name-longer-than-31-");
  for (int s : {1, 3, 4, 19}) EXPECT_EQ(slot(n, s)(n), 0) << s;
  for (int s : {15, 16, 17, 22, 23, 24}) EXPECT_EQ(slot(n, s)(n), -1) << s;
  // The null checks here and in the next two lines leave out slots 49, 54 and 56. A new method in
  // one of the checked slots has to be taken out of these ranges.
  for (int s = 34; s <= 48; ++s) EXPECT_EQ(slot(n, s), nullptr) << s;
  for (int s : {50, 51, 52, 53, 55}) EXPECT_EQ(slot(n, s), nullptr) << s;
  // Reading up to index 127 relies on the object spanning at least 128 pointers.
  for (int s = 57; s < 128; ++s) EXPECT_EQ(slot(n, s), nullptr) << s;
  EXPECT_EQ(n->release(n), 0);
  EXPECT_EQ(createNetInterface(nullptr, nullptr), -1);
}

TEST_F(NetApi, InterfaceList) {
  on_board(
      [&] {
        NetInterfaceListInfo list[11];
        // The 0xEE fill shows which bytes the call writes: the last name byte and the reserved
        // field must turn to zero, while unused1 keeps the pattern.
        std::memset(list, 0xEE, sizeof list);
        int32_t count = 11;
        // The count is the caller's capacity on entry. 11 is one above the maximum of 10 checked
        // below, so the call fails before a list is accepted.
        Output o = capture([&] { EXPECT_EQ(getNetInterfaceList(list, &count), -1); });
        EXPECT_TRUE(contains(o.out, "Netdev Num is too large\n")) << o.out;
        count = 3;
        ASSERT_EQ(getNetInterfaceList(list, &count), 0);
        ASSERT_EQ(count, 3);
        const char* names[] = {"eth0", "eth1", "eth2"};
        for (int i = 0; i < 3; ++i) {
          EXPECT_STREQ(list[i].name, names[i]);
          EXPECT_EQ(list[i].name[31], 0);
          EXPECT_EQ(list[i].present, 1);
          // Only eth2 is flagged as wireless, although this test writes no wireless status file.
          EXPECT_EQ(list[i].wireless, i == 2 ? 1 : 0);
          EXPECT_EQ(list[i].reserved, 0);
          EXPECT_EQ(list[i].unused1[0], 0xEE) << "not the library's to write";
        }
        int32_t max = 0;
        EXPECT_EQ(getNetInterfaceMaxNum(&max), 0);
        EXPECT_EQ(max, 10);
        EXPECT_EQ(getNetInterfaceList(nullptr, &count), -1);
      },
      false);
}

TEST_F(NetApi, TelnetSwitchFile) {
  on_board(
      [&] {
        NetInterface* n = interface("eth0");
        int32_t on = 1, off = 0;
        Output o = capture([&] { EXPECT_EQ(n->setTelnet(n, &off), 0); });
        EXPECT_TRUE(has_info(o.out, "disable telnetd\n")) << o.out;
        // The length of 4 takes in the terminating zero, which the file holds as well.
        EXPECT_EQ(read_file("/tmp/telnet"), std::string("off", 4));
        struct stat st;
        ASSERT_EQ(::stat(host_path("/tmp/telnet").c_str(), &st), 0);
        // The umask can only be read by setting it, so the lambda sets 0 and restores the old
        // value at once. With a umask of 022 the expected mode is 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
        o = capture([&] { EXPECT_EQ(n->setTelnet(n, &on), 0); });
        EXPECT_TRUE(has_info(o.out, "enable telnetd\n")) << o.out;
        // The new text is 3 bytes and the old one 4, so a write without truncation would leave a
        // stray byte at the end.
        EXPECT_EQ(read_file("/tmp/telnet"), std::string("on", 3)) << "the old text goes";
        o = capture([&] { EXPECT_EQ(NET_setTelnet(nullptr, &on), -1); });
        EXPECT_TRUE(has_error(o.out, "NET_setTelnet", "telnet set fail!\r\n")) << o.out;
        EXPECT_EQ(NET_setTelnet(n, nullptr), -1);
        // A link planted there is not followed; a folder is not a file.
        std::filesystem::remove(host_path("/tmp/telnet"));
        write_file("/victim", "keep");
        std::filesystem::create_symlink(host_path("/victim"), host_path("/tmp/telnet"));
        EXPECT_EQ(n->setTelnet(n, &on), -1);
        EXPECT_EQ(read_file("/victim"), "keep");
        std::filesystem::remove(host_path("/tmp/telnet"));
        std::filesystem::create_directory(host_path("/tmp/telnet"));
        EXPECT_EQ(n->setTelnet(n, &on), -1);
        n->release(n);
      },
      false);
}

TEST_F(NetApi, SshDaemonThroughTheBoard) {
  on_board_with_programs([&](sim::ExecDevice& exec) {
    NetInterface* n = interface("eth0");
    int32_t on = 1, off = 0;
    EXPECT_EQ(n->setSSH(n, &on), 0);
    // Statuses are set per program and stay in force, so the second start is the one that fails.
    exec.set_status("sshd", 1);
    Output o = capture([&] { EXPECT_EQ(n->setSSH(n, &on), -1); });
    EXPECT_TRUE(has_info(o.out, "/var/usr/sshd failed\n")) << o.out;
    EXPECT_EQ(n->setSSH(n, &off), 0);
    // 127 is the shell's status for a command it cannot find. kill_SSHD reports it but still
    // returns 0.
    exec.set_status("sh", 127);
    o = capture([&] { EXPECT_EQ(kill_SSHD(), 0); });
    EXPECT_TRUE(has_error(o.out, "kill_SSHD", "the kill command not find in bin dir\r\n")) << o.out;
    // Four runs by now: two starts, one stop through setSSH and one direct kill_SSHD.
    auto runs = exec.runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].path, "/var/usr/sshd");
    EXPECT_EQ(runs[0].argv, std::vector<std::string>{"sshd"});
    EXPECT_EQ(runs[2].path, "/bin/sh");
    // The program run is /bin/sh although argv[0] says killall, which is why the status above is
    // set under "sh".
    EXPECT_EQ(runs[2].argv, (std::vector<std::string>{"killall", "sshd"}));
    for (auto& r : runs) EXPECT_TRUE(r.waited) << "each call waits for its own program";
    o = capture([&] { EXPECT_EQ(NET_setSSH(n, nullptr), -1); });
    EXPECT_TRUE(has_error(o.out, "NET_setSSH", "SSH set fail!\r\n")) << o.out;
    n->release(n);
  });
}

TEST_F(NetApi, KeyWriterKeepsLinesAndRefusesAFullFile) {
  on_board(
      [&] {
        const char* path = "/mnt/mtd/Config/networkip6";
        // HOSTIPX stands before HOSTIP so that matching a key by its beginning alone would change
        // the wrong line. SUBMASK is absent and has to be appended.
        write_file(path, "SUBPREFIX = 64\nHOSTIPX = 1\nHOSTIP = 2001:db8::1\n");
        // This function returns 1 for success and 0 for refusal, unlike the 0 and -1 of the object
        // methods.
        ASSERT_EQ(SetValueByKey(path, "SUBMASK", "48"), 1);
        ASSERT_EQ(SetValueByKey(path, "HOSTIP", "2001:db8::2"), 1);
        EXPECT_EQ(read_file(path), "SUBPREFIX = 64\nHOSTIPX = 1\nHOSTIP = 2001:db8::2\nSUBMASK = 48\n");
        std::string full;
        for (int i = 0; i < 16; ++i) full += "K" + std::to_string(i) + " = " + std::to_string(i) + "\n";
        write_file(path, full);
        Output o = capture([&] { EXPECT_EQ(SetValueByKey(path, "PRIO", "0"), 0); });
        EXPECT_TRUE(has_error(o.out, "SetValueByKey", "can not set PRIO = 0, too many lines [16] max line num is 16"))
            << o.out;
        EXPECT_EQ(read_file(path), full);
        EXPECT_EQ(SetValueByKey(path, "K3", "33"), 1) << "a key already there is replaced";
        // A line break, a space or an equals sign in a value would blur the "key = value" line
        // format. K4 must still hold 4 afterwards.
        for (const char* bad : {"1\n", "a b", "a=b"}) EXPECT_EQ(SetValueByKey(path, "K4", bad), 0) << bad;
        EXPECT_EQ(SetValueByKey(nullptr, "K4", "1"), 0);
        EXPECT_TRUE(contains(read_file(path), "K3 = 33\nK4 = 4\n"));
      },
      false);
}

TEST_F(NetApi, Ipv6KeyFilesOfAnInterface) {
  on_board(
      [&] {
        char path[64];
        // The path for eth0 has 26 characters, so a buffer of 26 has no room for the terminating
        // zero and 27 just fits. eth1 adds only its digit, wlan0 its whole name. Names with a
        // slash or a line break are refused, and so is one of 17 characters, more than the 15
        // Linux allows.
        struct Case {
          const char* name;
          int32_t size;
          int32_t result;
          const char* path;
        } cases[] = {
            {"eth0", 64, 1, "/mnt/mtd/Config/networkip6"},
            {"eth1", 64, 1, "/mnt/mtd/Config/networkip61"},
            {"wlan0", 64, 1, "/mnt/mtd/Config/networkip6wlan0"},
            {"eth0", 26, 0, ""},
            {"eth0", 27, 1, "/mnt/mtd/Config/networkip6"},
            {"eth0", 0, 0, ""},
            {"../../x", 64, 0, ""},
            {"eth0\n", 64, 0, ""},
            {"a/b", 64, 0, ""},
            {"a-very-long-name0", 64, 0, ""},
        };
        for (const Case& c : cases) {
          path[0] = '\0';
          EXPECT_EQ(GetFileByName6(c.name, path, c.size), c.result) << c.name;
          EXPECT_STREQ(path, c.path) << c.name;
        }
        ASSERT_EQ(SetIPv6ByConfig("eth1", "2001:db8::5", "56"), 1);
        EXPECT_EQ(read_file("/mnt/mtd/Config/networkip61"), "HOSTIP = 2001:db8::5\nSUBPREFIX = 56\n");
        EXPECT_EQ(read_file("/mnt/backup/Config/networkip61"), "HOSTIP = 2001:db8::5\nSUBPREFIX = 56\n");
        char a[64], p[8];
        ASSERT_EQ(NetGetHostIPEx6("eth1", a, sizeof a, p, sizeof p), 0);
        EXPECT_STREQ(p, "56") << "the prefix stands where the readers read it";
        Output o = capture([&] { EXPECT_EQ(SetIPv6ByConfig("eth1", "2001:db8::g", "56"), 0); });
        EXPECT_TRUE(has_error(o.out, "SetIPv6ByConfig", "ip addr formate error 2001:db8::g.")) << o.out;
        // The prefix has to be numeric to its end: "6a" is refused rather than taken as 6.
        o = capture([&] { EXPECT_EQ(SetIPv6ByConfig("eth1", "2001:db8::6", "6a"), 0); });
        EXPECT_TRUE(has_error(o.out, "SetIPv6ByConfig", "perfix 6a error.")) << o.out;
        EXPECT_EQ(SetIPv6ByConfig("eth1/../../../etc", "2001:db8::6", "56"), 0);
        // The three refused calls above must leave the stored pair as it was.
        EXPECT_EQ(read_file("/mnt/mtd/Config/networkip61"), "HOSTIP = 2001:db8::5\nSUBPREFIX = 56\n");
      },
      false);
}

// On the live interfaces of a namespace.
class NetApiLive : public NetTest {};

TEST_F(NetApiLive, DeleteIpv6AddressThroughTheObject) {
  on_board([&] {
    // New interfaces take their settings from conf/default, so this has to come before the veth
    // pair is made. With duplicate address detection off, an added address is usable at once.
    for (const char* c : {"/proc/sys/net/ipv6/conf/default/accept_dad"}) {
      int fd = ::open(c, O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "0", 1), 1);
      ::close(fd);
    }
    add_veth("eth0", "peer0");
    must("ip link set eth0 up");
    // Tries to delete an address that was never added, only to learn whether this request reaches
    // the kernel here. If not, the reason is given and the test is skipped.
    in6_ifreq probe{};
    inet_pton(AF_INET6, "2001:db8:ffff::1", &probe.ifr6_addr);
    probe.ifr6_prefixlen = 64;
    probe.ifr6_ifindex = static_cast<int>(if_nametoindex("eth0"));
    if (std::string why = untranslated(AF_INET6, SIOCDIFADDR, &probe); !why.empty()) GTEST_SKIP() << why;
    must("ip -6 addr add 2001:db8::7/64 dev eth0");
    NetInterfaceDesc d{"eth0"};
    NetInterface* n = nullptr;
    ASSERT_EQ(createNetInterface(&d, &n), 0);
    // 129 is just past the largest IPv6 prefix of 128. The array is sized by this text, so the
    // shorter "/64" copied in later fits.
    char text[] = "2001:db8::7/129";
    Output o = capture([&] { EXPECT_EQ(n->delIPv6Address(n, text), -1); });
    EXPECT_TRUE(has_error(o.out, "NetDelIPAddressIpv6", "error prefix 2001:db8::7/129")) << o.out;
    EXPECT_TRUE(contains(must("ip -6 -o addr show dev eth0 scope global"), "2001:db8::7/64"));
    std::strcpy(text, "2001:db8::7/64");
    EXPECT_EQ(n->delIPv6Address(n, text), 0);
    EXPECT_STREQ(text, "2001:db8::7/64") << "the caller's text is not written into";
    EXPECT_EQ(must("ip -6 -o addr show dev eth0 scope global"), "");
    // Deleting does not remove the stored entry: both copies get an all-zero address with prefix
    // 64.
    EXPECT_EQ(read_file("/mnt/mtd/Config/networkip6"), "HOSTIP = 0:0:0::0\nSUBPREFIX = 64\n");
    EXPECT_EQ(read_file("/mnt/backup/Config/networkip6"), "HOSTIP = 0:0:0::0\nSUBPREFIX = 64\n");
    EXPECT_EQ(API3_DelIPv6Address(nullptr, "2001:db8::7"), -1);
    // No eth5 is created here, and the call still reports success.
    EXPECT_EQ(NetDelIPAddressIpv6("eth5", "2001:db8::7"), 0);
    n->release(n);
  });
}

}  // namespace
}  // namespace quern::test
