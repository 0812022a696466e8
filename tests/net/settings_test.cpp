// IPv4 settings: the interface index, the look-up order (DHCP, main file, backup, CMOS, default),
// the writers of both files and the CMOS, the address checks, the default interface and the
// network-reset flag. Files and CMOS are checked byte for byte.
#include <cstring>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quern/net.h>
#include <quern/sys.h>

#include "netns.h"

namespace quern::test {
namespace {

// Start of a coloured notice. Tests that compare output exactly put it before the message and
// close with the colour reset "\033[m".
const std::string kNotice = "\033[0;35m[libquern] ";

bool has_error(const std::string& out, const std::string& func, const std::string& message) {
  return has_error_in(out, "net.cpp", func, message);
}

// Interfaces of a board as /proc/net/dev lists them; no kernel is asked.
class Settings : public NetTest {
 protected:
  // Set in the constructor so that it already holds when SetUp runs. The device list then comes
  // from the fixture.
  Settings() { kernel_proc_ = false; }
  void SetUp() override {
    // The base set-up comes first, then the device list is written over whatever it prepared.
    NetTest::SetUp();
    std::string dev = kDevHeader;
    // The names are chosen for their edge cases: bond0 is present but not supported, veth7
    // contains eth7, and the ppp names are treated differently from one another. eth9 and eth5 are
    // missing, for the tests of unknown devices.
    for (const char* n : {"lo", "eth0", "eth1", "eth2", "ppp0", "ppp2", "ppp6", "lte0", "bond0", "veth7"})
      dev += dev_line(n);
    write_file("/proc/net/dev", dev);
  }
  // Reads the simulated CMOS directly instead of through the library, so a fault in the library's
  // own reading cannot hide one in its writing.
  std::vector<uint8_t> cmos(size_t offset, size_t n) { return rtc().bytes(offset, n); }
  std::string main_file(const std::string& name) { return read_file("/mnt/mtd/Config/" + name); }
  std::string backup_file(const std::string& name) { return read_file("/mnt/backup/Config/" + name); }
  // Gives main file and backup the same text, so a later difference between them comes from the
  // call under test.
  void both(const std::string& name, const std::string& content) {
    write_file("/mnt/mtd/Config/" + name, content);
    write_file("/mnt/backup/Config/" + name, content);
  }
  // Type 0 is the address, 1 the netmask, 2 the gateway and 3 the priority. The buffer is cleared
  // first, so a call that writes nothing yields an empty string. The text is returned even when
  // the call fails, because one failure path still delivers a default; result tells the two apart.
  std::string attr(const char* name, int type, int32_t* result = nullptr) {
    char v[32];
    std::memset(v, 0, sizeof v);
    int32_t r = GetEthAttr(name, type, v, sizeof v);
    if (result) *result = r;
    return v;
  }
};

TEST_F(Settings, InterfaceIndex) {
  on_board(
      [&] {
        // Indexes are fixed per name, not positions in the device list. lo shares 0 with eth0. A
        // device that is listed but not supported and one that is not listed give different
        // messages, while ppp0 and ppp2 give -1 in silence.
        struct Case {
          const char* name;
          int32_t index;
          const char* err;  // standard error, "" for none
        } cases[] = {
            {"eth0", 0, ""},  {"lo", 0, ""},   {"eth1", 1, ""}, {"eth2", 2, ""},  {"ppp6", 3, ""},
            {"ppp2", -1, ""}, {"ppp0", -1, ""}, {"lte0", 5, ""}, {"bond0", -1, "Not support device bond0\n"},
            {"eth9", -1, "eth9 :can't find \n"},
        };
        for (const Case& c : cases) {
          Output o = capture([&] { EXPECT_EQ(EthNameValid(c.name, ""), c.index) << c.name; });
          if (*c.err) {
            EXPECT_TRUE(has_error(o.err, "EthNameValid", c.err)) << c.name << ": " << o.err;
          } else {
            EXPECT_EQ(o.err, "") << c.name;
          }
        }
        // ppp0 is accepted, with index 4, just while this switch is 1. It is set back to 0
        // straight away so that the checks below start from the usual state.
        EXPECT_EQ(NetDisableRoute(1), 0);
        EXPECT_EQ(EthNameValid("ppp0", ""), 4);
        EXPECT_EQ(NetDisableRoute(0), 0);
        // Values other than 0 and 1 are refused and leave the switch as it was, which the check of
        // libquernRoute below confirms.
        Output o = capture([] { EXPECT_EQ(NetDisableRoute(2), -1); });
        EXPECT_TRUE(has_error(o.out, "NetDisableRoute", "arg input error!\n")) << o.out;
        EXPECT_EQ(libquernRoute, 0);
        o = capture([] { EXPECT_EQ(EthNameValid(nullptr, "lbl"), -1); });
        EXPECT_TRUE(has_error(o.err, "EthNameValid", "lbl :pEthName==NULL\n")) << o.err;
      },
      false);
}

TEST_F(Settings, FileNamesAndKeys) {
  struct Case {
    int32_t index;
    const char* name;
  } cases[] = {
      {0, "/mnt/mtd/Config/network"},      {1, "/mnt/mtd/Config/network1"},     {2, "/mnt/mtd/Config/network2"},
      {3, "/mnt/mtd/Config/networkppp3G"}, {4, "/mnt/mtd/Config/networkpppOE"}, {5, "/mnt/mtd/Config/network_lte0"},
  };
  for (const Case& c : cases) {
    char buf[40];
    // Success returns the index itself, not 0, so callers have to test for a negative result.
    EXPECT_EQ(GetFileName(c.index, buf, sizeof buf), c.index);
    EXPECT_STREQ(buf, c.name);
  }
  char buf[40];
  Output o = capture([&] { EXPECT_EQ(GetFileName(6, buf, sizeof buf), -1); });
  EXPECT_TRUE(has_error(o.err, "GetFileName", "EthIndex=6!\n")) << o.err;
  // The path of index 0 with its terminator would just fit in 24 bytes, but the floor of 25
  // applies to any index.
  o = capture([&] { EXPECT_EQ(GetFileName(0, buf, 24), -1); });
  EXPECT_TRUE(has_error(o.err, "GetFileName", "FileName[24] is too short,least is 25")) << o.err;
  // 25 bytes hold network1, not networkppp3G: never a cut name.
  EXPECT_EQ(GetFileName(1, buf, 25), 1);
  // The full path to networkppp3G has 28 characters, so 29 bytes are needed. The buffer still held
  // the path of network1 from the call before; finding it empty afterwards shows that a refusal
  // clears it.
  o = capture([&] { EXPECT_EQ(GetFileName(3, buf, 25), -1); });
  EXPECT_TRUE(has_error(o.err, "GetFileName", "FileName[25] is too short,least is 29")) << o.err;
  EXPECT_STREQ(buf, "");

  const char* keys[] = {"HOSTIP", "SUBMASK", "GATEWAYIP", "PRIO"};
  for (int t = 0; t < 4; ++t) {
    char k[16];
    // Ten bytes are the least accepted, enough for GATEWAYIP and its terminator. The minimum does
    // not depend on the type: nine bytes are refused below even for the shorter HOSTIP.
    EXPECT_EQ(FormParamName(t, k, 10), 0);
    EXPECT_STREQ(k, keys[t]);
  }
  char k[16];
  o = capture([&] { EXPECT_EQ(FormParamName(4, k, 16), -1); });
  EXPECT_TRUE(has_error(o.err, "FormParamName", "Type:4 error\n")) << o.err;
  o = capture([&] { EXPECT_EQ(FormParamName(0, k, 9), -1); });
  EXPECT_TRUE(has_error(o.err, "FormParamName", "Len:9 is too short\n")) << o.err;
}

TEST_F(Settings, EmptyCmosTakesTheProductDefaults) {
  struct Case {
    // The default address depends on the device model, while mask and gateway are the same in
    // these cases. In the CMOS the address lies at 44 to 47, the mask at 48 to 51 and the gateway
    // at 52 to 55.
    const char* model;
    const char* address;
    std::vector<uint8_t> slots;  // CMOS 44 to 55
  } cases[] = {
      {"GSU310A", "192.168.1.110", bytes({192, 168, 1, 110, 255, 255, 0, 0, 192, 168, 1, 1})},
      {"RMU215", "192.168.1.109", bytes({192, 168, 1, 109, 255, 255, 0, 0, 192, 168, 1, 1})},
      {"CSU100A", "192.168.1.109", bytes({192, 168, 1, 109, 255, 255, 0, 0, 192, 168, 1, 1})},
      {"QWU500B", "192.168.1.111", bytes({192, 168, 1, 111, 255, 255, 0, 0, 192, 168, 1, 1})},
      {"TBC610D", "192.168.1.108", bytes({192, 168, 1, 108, 255, 255, 0, 0, 192, 168, 1, 1})},
  };
  for (const Case& c : cases) {
    model_ = c.model;
    // Without this the second model would find the marker and addresses stored by the first, and
    // its own default would not be used.
    std::filesystem::remove(host_path("/flash/cmos.bin"));
    on_board(
        [&] {
          Output o = capture([&] { EXPECT_EQ(attr("eth0", 0), c.address) << c.model; });
          // The message shows the marker word as read, before it was set. The look-up itself then
          // fills the CMOS: the marker AA 55 at 40 and the three default values, so reading a
          // setting can write to the device.
          EXPECT_EQ(o.out, "[libquern] var=0\n") << c.model;
          EXPECT_EQ(cmos(40, 2), bytes({0xAA, 0x55})) << c.model;
          EXPECT_EQ(cmos(44, 12), c.slots) << c.model;
          // Now from the CMOS, without a message.
          o = capture([&] { EXPECT_EQ(attr("eth0", 1), "255.255.0.0"); });
          EXPECT_EQ(o.out, "");
          // With no files, eth0 has priority 0 and eth1 has 1. The lower number wins, which makes
          // eth0 the default interface.
          EXPECT_EQ(attr("eth0", 3), "0");
          EXPECT_EQ(attr("eth1", 3), "1");
        },
        false);
  }
}

TEST_F(Settings, LookupOrder) {
  on_board(
      [&] {
        // CMOS marked valid: eth1's address slot at 64, an empty gateway slot.
        rtc().set_bytes(40, bytes({0xAA, 0x55}));
        // Eight bytes cover two slots: the address at 64 to 67 and the netmask at 68 to 71.
        rtc().set_bytes(64, bytes({10, 3, 3, 3, 255, 255, 255, 0}));
        EXPECT_EQ(attr("eth1", 0), "10.3.3.3");
        EXPECT_EQ(attr("eth1", 1), "255.255.255.0");
        EXPECT_EQ(attr("eth1", 2), "10.0.0.1") << "an all-zero slot gives the default";
        rtc().set_bytes(68, bytes({255, 0, 255, 0}));
        Output o = capture([&] { EXPECT_EQ(attr("eth1", 1), "255.0.0.0"); });
        EXPECT_TRUE(contains(o.out, kNotice + "invalid netmask,netmask str:255.0.255.0\n")) << o.out;
        EXPECT_EQ(attr("ppp6", 0), "192.168.0.108") << "no CMOS slots beyond eth2";

        // The backup answers what the main file lacks; the main file comes first.
        write_file("/mnt/backup/Config/network1", "HOSTIP = 10.4.4.4\nGATEWAYIP = 10.4.4.1\n");
        EXPECT_EQ(attr("eth1", 0), "10.4.4.4");
        // The search goes key by key, not file by file. The main file has just the address, so the
        // gateway below still comes from the backup.
        write_file("/mnt/mtd/Config/network1", "HOSTIP = 10.5.5.5\n");
        EXPECT_EQ(attr("eth1", 0), "10.5.5.5");
        EXPECT_EQ(attr("eth1", 2), "10.4.4.1");

        // A DHCP lease wins while it is there.
        write_file("/mnt/mtd/Config/network1",
                   "USEDHCP = 1\nHOSTIP = 10.5.5.5\nDHCPHAVEIP = 1\nDHCPIP = 10.6.6.6\nDHCPNETMASK = 255.255.252.0\n");
        // A lease counts when USEDHCP and DHCPHAVEIP are both 1. The DHCP keys then take
        // precedence over HOSTIP in the same file.
        EXPECT_EQ(attr("eth1", 0), "10.6.6.6");
        EXPECT_EQ(attr("eth1", 1), "255.255.252.0");
        // DHCPIP is still in the file but DHCPHAVEIP is 0, so the leftover lease must not be used.
        // The saved HOSTIP is returned with a notice on standard error.
        write_file("/mnt/mtd/Config/network1", "USEDHCP = 1\nHOSTIP = 10.5.5.5\nDHCPHAVEIP = 0\nDHCPIP = 10.6.6.6\n");
        o = capture([&] { EXPECT_EQ(attr("eth1", 0), "10.5.5.5"); });
        EXPECT_TRUE(has_error(o.err, "GetIPFromDhcp", "can not get IP by DHCP, use IP save in NETWORK\n")) << o.err;

        // A CMOS that is neither empty nor marked: the default, and a failure.
        std::filesystem::remove(host_path("/mnt/mtd/Config/network1"));
        std::filesystem::remove(host_path("/mnt/backup/Config/network1"));
        // The marker is read as a little-endian word, so the bytes 34 12 are reported as 0x1234.
        rtc().set_bytes(40, bytes({0x34, 0x12}));
        int32_t r = 0;
        o = capture([&] { EXPECT_EQ(attr("eth1", 0, &r), "10.0.0.251"); });
        // The default address is delivered although the call fails, so a caller that ignores the
        // result still gets a usable value. The CMOS is left alone: unknown content is not
        // overwritten as an empty one would be.
        EXPECT_EQ(r, -1);
        EXPECT_EQ(o.out, "[libquern] var=0x1234\n");
        EXPECT_EQ(cmos(40, 2), bytes({0x34, 0x12}));

        // One byte less than the longest dotted address needs with its terminator. The size is
        // judged before the value is known, so even a shorter address that would fit is refused.
        char small[15];
        o = capture([&] { EXPECT_EQ(GetEthAttr("eth0", 0, small, sizeof small), -1); });
        EXPECT_TRUE(has_error(o.err, "GetEthAttr", "str_length too short\n")) << o.err;
      },
      false);
}

TEST_F(Settings, Eth2LookupLeavesEth0sSlotsToEth0) {
  on_board(
      [&] {
        Output o = capture([&] { EXPECT_EQ(attr("eth2", 0), "192.0.0.108"); });
        EXPECT_EQ(o.out, "[libquern] var=0\n");
        EXPECT_EQ(cmos(44, 12), bytes({192, 168, 1, 110, 255, 255, 0, 0, 192, 168, 1, 1}));
        EXPECT_EQ(attr("eth0", 0), "192.168.1.110");
      },
      false);
}

TEST_F(Settings, SavesBothFilesAndTheCmos) {
  on_board(
      [&] {
        // Neither file exists yet, so both are created with this single line. The empty CMOS also
        // receives its marker, without which the saved mask would not be taken as valid later.
        EXPECT_EQ(SaveEthAttr("eth1", 1, "255.255.255.0"), 0);
        EXPECT_EQ(main_file("network1"), "SUBMASK = 255.255.255.0\n");
        EXPECT_EQ(backup_file("network1"), "SUBMASK = 255.255.255.0\n");
        EXPECT_EQ(cmos(40, 2), bytes({0xAA, 0x55}));
        EXPECT_EQ(cmos(68, 4), bytes({255, 255, 255, 0}));

        // In place, other lines kept; a missing key goes to the end, after a line break.
        both("network", "WORKMODE = 1\nHOSTIP = 10.0.0.9\nBRIDGEMEMBERS = eth0,eth1,eth2,eth3,eth4,eth5,eth6\nMTU = 1500");
        EXPECT_EQ(SaveEthAttr("eth0", 0, "10.1.2.3"), 0);
        EXPECT_EQ(SaveEthAttr("eth0", 2, "10.1.2.1"), 0);
        std::string want =
            "WORKMODE = 1\nHOSTIP = 10.1.2.3\nBRIDGEMEMBERS = eth0,eth1,eth2,eth3,eth4,eth5,eth6\nMTU = 1500\n"
            "GATEWAYIP = 10.1.2.1\n";
        EXPECT_EQ(main_file("network"), want);
        EXPECT_EQ(backup_file("network"), want);
        // A saved value goes to the slot of its type: the address of eth0 at 44, the gateway at
        // 52, the same places the look-up reads.
        EXPECT_EQ(cmos(44, 4), bytes({10, 1, 2, 3}));
        EXPECT_EQ(cmos(52, 4), bytes({10, 1, 2, 1}));
        EXPECT_EQ(attr("eth0", 0), "10.1.2.3");

        // Beyond eth2 and for the priority: files only.
        std::vector<uint8_t> before = cmos(0, 256);
        EXPECT_EQ(SaveEthAttr("ppp6", 0, "10.8.0.2"), 0);
        EXPECT_EQ(main_file("networkppp3G"), "HOSTIP = 10.8.0.2\n");
        EXPECT_EQ(SaveEthAttr("eth0", 3, "1"), 0);
        EXPECT_EQ(cmos(0, 256), before);
        // A null value is a success that does nothing, unlike the empty string, which is refused
        // as a priority.
        EXPECT_EQ(SaveEthAttr("eth0", 0, nullptr), 0) << "nothing to write";
      },
      false);
}

TEST_F(Settings, BadValuesChangeNothing) {
  on_board(
      [&] {
        // The file contains a line with separators but no key, which a rewrite has to survive.
        both("network", "HOSTIP = 10.0.0.9\nSUBMASK = 255.0.0.0\n = = \n");
        // A valid save comes first so that the files and the CMOS are in a settled state. The
        // snapshots below are taken after it, and each refused value is compared with them.
        EXPECT_EQ(SaveEthAttr("eth0", 0, "10.0.0.10"), 0);
        std::string main = main_file("network"), backup = backup_file("network");
        std::vector<uint8_t> mem = cmos(0, 256);
        // A line break in a value would add a second setting to the file. Hexadecimal parts and
        // leading zeros are refused because parsers disagree on them: 010 may be read as 8 or as
        // 10. The rest are incomplete or out-of-range addresses, a mask with a gap, priorities
        // that are empty, too long or contain separators, and an unknown type.
        struct Case {
          int type;
          const char* value;
        } cases[] = {
            {0, "10.0.0"},          {0, "10.0.0.1 x"},  {0, "10.0.0.1\nGATEWAYIP = 6.6.6.6"},
            {0, "0x0a.0.0.1"},      {0, "010.0.0.1"},   {0, "300.1.1.1"},
            {1, "255.0.255.0"},     {1, "255.255.255"}, {2, "224.0.0.1"},
            {3, "0 1"},             {3, "0\nHOSTIP = 1.1.1.1"}, {3, "a=b"},
            {3, ""},                {3, "01234567890123456789012345678901234567890123456789012345678901234567890123456789"},
            {7, "1"},
        };
        for (const Case& c : cases) {
          capture([&] { EXPECT_EQ(SaveEthAttr("eth0", c.type, c.value), -1) << c.value; });
          EXPECT_EQ(main_file("network"), main) << c.value;
          EXPECT_EQ(backup_file("network"), backup) << c.value;
          EXPECT_EQ(cmos(0, 256), mem) << c.value;
        }
        // The writer itself refuses keys and values that would break a line.
        Output o = capture([] { EXPECT_EQ(save_Attr_file("/mnt/mtd/Config/network", "", "x"), -1); });
        EXPECT_TRUE(has_error(o.err, "save_Attr_file", "invalid setting for \n")) << o.err;
        EXPECT_EQ(save_Attr_file("/mnt/mtd/Config/network", "A B", "x"), -1);
        EXPECT_EQ(save_Attr_file("/mnt/mtd/Config/network", "HOSTIP", "1.2.3.4 5"), -1);
        EXPECT_EQ(main_file("network"), main);
        // The index is checked by itself: 9 is refused without a path, and -1 is refused even
        // though the path given is valid.
        EXPECT_EQ(SaveEthAttrInFile(9, nullptr, 0, "10.0.0.1"), -1);
        char path[32] = "/mnt/mtd/Config/network";
        EXPECT_EQ(SaveEthAttrInFile(-1, path, 0, "10.0.0.1"), -1);
        EXPECT_EQ(main_file("network"), main);
      },
      false);
}

TEST_F(Settings, FailedMainWriteStopsTheSave) {
  on_board(
      [&] {
        // Only the backup exists as a file, so any change to it would mean that the save went on
        // after the main file had failed.
        write_file("/mnt/backup/Config/network1", "HOSTIP = 10.0.0.9\n");
        // Something the new main file cannot replace.
        std::filesystem::create_directories(host_path("/mnt/mtd/Config/network1/x"));
        // Files are written in the order main, backup, CMOS. When the first fails the others must
        // stay untouched, or the copies would hold a value that the main file never got.
        std::vector<uint8_t> mem = cmos(0, 256);
        Output o = capture([] { EXPECT_EQ(SaveEthAttr("eth1", 0, "10.0.0.10"), -1); });
        EXPECT_TRUE(has_error(o.err, "save_Attr_file", "open failed for HOSTIP")) << o.err;
        EXPECT_TRUE(std::filesystem::is_directory(host_path("/mnt/mtd/Config/network1/x")));
        EXPECT_EQ(backup_file("network1"), "HOSTIP = 10.0.0.9\n");
        EXPECT_EQ(std::filesystem::directory_iterator(host_path("/mnt/mtd/Config"))->path().filename(), "network1")
            << "no temporary file is left";
        EXPECT_EQ(cmos(0, 256), mem);
      },
      false);
}

TEST_F(Settings, FileIsReplacedWholeNeverRewrittenInPlace) {
  on_board(
      [&] {
        both("network", "HOSTIP = 10.0.0.9\nWORKMODE = 2\n");
        // A reader that has the old file open keeps reading the old file, whole.
        std::ifstream old(host_path("/mnt/mtd/Config/network"), std::ios::binary);
        ASSERT_EQ(SaveEthAttr("eth0", 0, "10.0.0.10"), 0);
        std::stringstream seen;
        seen << old.rdbuf();
        EXPECT_EQ(seen.str(), "HOSTIP = 10.0.0.9\nWORKMODE = 2\n");
        EXPECT_EQ(main_file("network"), "HOSTIP = 10.0.0.10\nWORKMODE = 2\n");
        for (const char* dir : {"/mnt/mtd/Config", "/mnt/backup/Config"})
          for (auto& e : std::filesystem::directory_iterator(host_path(dir)))
            EXPECT_EQ(e.path().filename(), "network") << "left behind: " << e.path();

        // The new text cannot be written (the file-size limit stops it): the old file stays as it
        // was, and no temporary file is left.
        struct rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // Only the soft limit is lowered, so it can be raised again. Four bytes are less than the
        // new text needs, so the write must fail.
        struct rlimit tiny = before;
        tiny.rlim_cur = 4;
        // The default action of SIGXFSZ ends the process. When it is ignored, the write fails with
        // EFBIG instead and the library has to handle it.
        std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        capture([] { EXPECT_EQ(SaveEthAttr("eth0", 0, "10.0.0.11"), -1); });
        // Restored before anything else is checked, so the tiny limit cannot disturb later writes
        // in this process.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        EXPECT_EQ(main_file("network"), "HOSTIP = 10.0.0.10\nWORKMODE = 2\n");
        // The backup is unchanged because the save stops at the failed main file.
        EXPECT_EQ(backup_file("network"), "HOSTIP = 10.0.0.10\nWORKMODE = 2\n");
        for (auto& e : std::filesystem::directory_iterator(host_path("/mnt/mtd/Config")))
          EXPECT_EQ(e.path().filename(), "network") << "left behind: " << e.path();
      },
      false);
}

TEST_F(Settings, RewriteKeepsModeAndOwnerAndFollowsNoPlantedLink) {
  on_board(
      [&] {
        both("network", "HOSTIP = 10.0.0.9\n");
        const std::string file = host_path("/mnt/mtd/Config/network");
        // Replacing a file creates a new one, which would by itself get the default mode and the
        // identity of the process. Unusual values for mode, owner and group show that they are
        // carried over.
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
        // A link where the temporary file used to go, at a name anyone could guess.
        write_file("/victim", "untouched\n");
        // This process also does the save, so its id gives exactly the name that such a scheme
        // would use. A writer that opened that name through the link would put the settings into
        // /victim.
        std::filesystem::create_symlink(host_path("/victim"), file + ".tmp" + std::to_string(::getpid()));
        ASSERT_EQ(SaveEthAttr("eth0", 0, "10.0.0.10"), 0);
        EXPECT_EQ(main_file("network"), "HOSTIP = 10.0.0.10\n");
        EXPECT_EQ(read_file("/victim"), "untouched\n");
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask strips the file type from st_mode and leaves the permission bits with set-id
        // and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
      },
      false);
}

// The value comes from a line of the file: its buffer is never sized by what the caller says
// it can hold.
TEST_F(Settings, HugeBufferSizesAllocateNothingOfThatSize) {
  on_board(
      [&] {
        both("network", "HOSTIP = 10.0.0.9\nUSEDHCP = 1\nDHCPHAVEIP = 1\nDHCPIP = 10.9.9.9\n");
        write_file("/mnt/mtd/Config/resolv.conf", "nameserver 10.0.0.53\nnameserver 10.0.0.54\n");
        struct rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        // The arrays hold 64 bytes while the calls are told INT32_MAX. This works because the
        // values are short; the stated size is a limit, not an amount to fill or clear.
        char a[64] = {}, b[64] = {};
        EXPECT_EQ(GetEthAttr("eth0", 0, a, INT32_MAX), 0);
        EXPECT_STREQ(a, "10.9.9.9");
        EXPECT_EQ(GetIPFromDhcp("/mnt/mtd/Config/network", 0, a, INT32_MAX), 0);
        EXPECT_STREQ(a, "10.9.9.9");
        EXPECT_EQ(NetGetHostIPEx("eth0", a, INT32_MAX, b, INT32_MAX), 0);
        EXPECT_EQ(NetGetDNSAddress(a, INT32_MAX, b, INT32_MAX), 0);
        EXPECT_STREQ(a, "10.0.0.53");
        EXPECT_STREQ(b, "10.0.0.54");
        struct rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is the peak in kilobytes on Linux, so the limit is 64 MiB. A single filled
        // buffer of the claimed size would add about 2 GiB, far beyond any noise in the
        // measurement.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes more at the peak";
      },
      false);
}

TEST_F(Settings, DefaultInterface) {
  on_board(
      [&] {
        // The files have no PRIO line, so the first answer rests on the built-in priorities.
        // network2 is left out to see what happens to an interface without a file.
        both("network", "HOSTIP = 10.0.0.9\n");
        both("network1", "HOSTIP = 10.1.0.9\n");
        char name[16] = {0};
        EXPECT_EQ(NetGetDefaultEth(name), 0);
        EXPECT_STREQ(name, "eth0") << "eth0's group has priority 0";
        // Setting a default is a change to several files: the chosen interface gets PRIO 0 and the
        // others that have files get 1. An interface that has none is passed over, so no network2
        // appears.
        EXPECT_EQ(NetSetDefaultEth("eth1"), 0);
        EXPECT_EQ(main_file("network"), "HOSTIP = 10.0.0.9\nPRIO = 1\n");
        EXPECT_EQ(backup_file("network"), "HOSTIP = 10.0.0.9\nPRIO = 1\n");
        EXPECT_EQ(main_file("network1"), "HOSTIP = 10.1.0.9\nPRIO = 0\n");
        EXPECT_EQ(backup_file("network1"), "HOSTIP = 10.1.0.9\nPRIO = 0\n");
        EXPECT_FALSE(std::filesystem::exists(host_path("/mnt/mtd/Config/network2")));
        EXPECT_EQ(NetGetDefaultEth(name), 0);
        EXPECT_STREQ(name, "eth1");

        // eth2 has no file yet: it gets one.
        EXPECT_EQ(NetSetDefaultEth("eth2"), 0);
        EXPECT_EQ(main_file("network2"), "PRIO = 0\n");
        // The former default must be put back to 1; with two interfaces at 0 the choice would be
        // ambiguous.
        EXPECT_EQ(main_file("network1"), "HOSTIP = 10.1.0.9\nPRIO = 1\n");
        // eth5 is not in the device list. Names are checked before any priority is changed.
        Output o = capture([] { EXPECT_EQ(NetSetDefaultEth("eth5"), -1); });
        EXPECT_TRUE(has_error(o.out, "NetSetDefaultEth", "eth5 is not exist!\n")) << o.out;
        EXPECT_EQ(NetSetDefaultEth(nullptr), -1);
      },
      false);
}

TEST_F(Settings, NetworkResetIsReportedOnce) {
  on_board(
      [&] {
        // The letter f at offset 42 says that the network settings were reset. Reading it also
        // clears it to 0, so the reset is reported once and a second caller gets 0.
        rtc().set_bytes(42, bytes({'f'}));
        EXPECT_EQ(NetConfigBeenReset(), 1);
        EXPECT_EQ(cmos(42, 1), bytes({0}));
        EXPECT_EQ(NetConfigBeenReset(), 0);

        // A CMOS that lost its power, on a device without files: a first start.
        rtc().set_bytes(42, bytes({0x37}));
        Output o = capture([] { EXPECT_EQ(NetConfigBeenReset(), 1); });
        EXPECT_TRUE(contains(o.out, "): &&: ****** cmos no electric or device first burn********\n\033[m")) << o.out;
        EXPECT_TRUE(contains(o.out, "[libquern] [LIBQUERN]: May be the first burn flash\n")) << o.out;
        EXPECT_EQ(cmos(42, 1), bytes({0}));
        // The same byte with a backup file present means that just the CMOS lost its power while
        // the settings survived. No reset is reported then.
        write_file("/mnt/backup/Config/network", "HOSTIP = 10.0.0.9\n");
        rtc().set_bytes(42, bytes({0x37}));
        o = capture([] { EXPECT_EQ(NetConfigBeenReset(), 0); });
        EXPECT_TRUE(contains(o.out, "): [LIBQUERN]: CMOS has no electric\n\033[m")) << o.out;

      },
      false);
  // A second run, in which the clock device is cut off. The backup file is removed so that the
  // address asked for below can come from nowhere but the built-in default.
  on_board(
      [&] {
        board_->cut("/dev/misc/rtc");
        std::filesystem::remove(host_path("/mnt/backup/Config/network"));
        // A CMOS that cannot be read gives -1, which callers have to keep apart from 0 for "not
        // reset".
        Output e = capture([] { EXPECT_EQ(NetConfigBeenReset(), -1); });
        EXPECT_TRUE(has_error(e.err, "NetConfigBeenReset", "ERR: Get CMOS Failed\n")) << e.err;
        // Without a CMOS the built-in default stands.
        e = capture([&] { EXPECT_EQ(attr("eth0", 0), "192.168.1.110"); });
        EXPECT_TRUE(has_error(e.err, "GetEthAttr", "readComs\n")) << e.err;
      },
      false);
}

TEST(AddressChecks, Addresses) {
  struct Case {
    const char* text;
    int32_t result;
    const char* notice;
  } cases[] = {
      {"223.255.255.254", 0, ""},
      {"1.0.0.1", 0, ""},
      {"0.1.2.3", -1, "invalid IP address\n"},
      {"127.0.0.1", -1, "invalid IP address\n"},
      {"224.0.0.1", -1, "invalid IP address\n"},
      {"128.0.0.0", -1, "invalid IP address\n"},
      {"10.1", -1, "invalid ip format\n"},
      {"1.2.3.4 ", -1, "invalid ip format\n"},
      {"1.2.3.4\n", -1, "invalid ip format\n"},
      {"", -1, "invalid ip format\n"},
  };
  for (const Case& c : cases) {
    Output o = capture([&] { EXPECT_EQ(NET_checkIPValid(c.text), c.result) << c.text; });
    // The comparison is exact, so an accepted address must print nothing at all and a refused one
    // just a single notice.
    EXPECT_EQ(o.out, *c.notice ? kNotice + c.notice + "\033[m" : "") << c.text;
  }
  EXPECT_EQ(NET_checkIPValid(nullptr), -1);
}

TEST(AddressChecks, Netmasks) {
  struct Case {
    const char* text;
    int32_t result;
    const char* notice;
  } cases[] = {
      {"255.255.255.255", 0, ""},
      {"255.255.255.0", 0, ""},
      {"192.0.0.0", 0, ""},
      {"255.0.255.0", -1, "invalid netmask,netmask str:255.0.255.0\n"},
      {"128.0.0.0", -1, "invalid netmask,netmask str:128.0.0.0\n"},
      {"0.0.0.0", -1, "netmask can not be 0.0.0.0.\n"},
      {"255.255.0", -1, "invalid netmask format\n"},
  };
  for (const Case& c : cases) {
    Output o = capture([&] { EXPECT_EQ(NET_checkNetmaskValid(c.text), c.result) << c.text; });
    EXPECT_EQ(o.out, *c.notice ? kNotice + c.notice + "\033[m" : "") << c.text;
  }
}

TEST(AddressChecks, AddressWithNetmask) {
  // With this mask the last byte is the host part, and 255 sets all its bits. The opposite case, a
  // host part of 0, is accepted by the next check.
  Output o = capture([] { EXPECT_EQ(NET_checkIPNetmaskValid("192.168.1.255", "255.255.255.0"), -1); });
  EXPECT_EQ(o.out, kNotice + "host address cannt be all '1'\n\033[m");
  EXPECT_EQ(NET_checkIPNetmaskValid("192.168.1.0", "255.255.255.0"), 0);
  o = capture([] { EXPECT_EQ(NET_checkIPNetmaskValid("127.0.0.1", "255.0.0.0"), -1); });
  // Two notices appear because the address check prints its own before the combined check adds
  // another.
  EXPECT_EQ(o.out, kNotice + "invalid IP address\n\033[m" + kNotice + "invalid ip format!\n\033[m");
  o = capture([] { EXPECT_EQ(NET_checkIPNetmaskValid("10.0.0.1", "255.0.255.0"), -1); });
  EXPECT_TRUE(contains(o.out, kNotice + "invalid netmask format!\n\033[m")) << o.out;

  // The answer is 1 for a broadcast address and 0 otherwise, so 1 is no error here, unlike in the
  // check functions, where 0 means valid.
  o = capture([] { EXPECT_EQ(NetIsBroadcastAddr("192.168.1.255", "255.255.255.0"), 1); });
  EXPECT_EQ(o.out, "[libquern] The ip 192.168.1.255 is broadcast addr\n");
  EXPECT_EQ(NetIsBroadcastAddr("192.168.1.254", "255.255.255.0"), 0);

  uint32_t v = 0;
  EXPECT_EQ(NET_strToInt("192.168.1.2", &v), 0);
  // The result is a number in host order with the first part highest: 192 is C0, 168 is A8, then
  // 01 and 02. string_to_ip, tested below, gives network order, so the two must not be mixed.
  EXPECT_EQ(v, 0xC0A80102u);
  o = capture([&] { EXPECT_EQ(NET_strToInt("192.168.1", &v), -1); });
  EXPECT_EQ(o.out, "[libquern] ip string 192.168.1 error\n");
}

TEST(AddressChecks, TextConversions) {
  // Base 0 finds the base from the prefix: 0x is 16 and a leading 0 is 8, so 017 is 15. In "0x" no
  // digit follows, so just the 0 is used and the end stays at the x. "89" in base 8 has no valid
  // first digit and nothing is consumed.
  struct Case {
    const char* text;
    unsigned base;
    unsigned long value;
    size_t used;
  } cases[] = {
      {"123abc", 10, 123, 3}, {"0x1F", 0, 31, 4}, {"0x", 0, 0, 1},   {"017", 0, 15, 3},
      {"0x1f", 16, 31, 4},    {"ff", 16, 255, 2}, {"89", 8, 0, 0},   {"42", 0, 42, 2},
  };
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(simple_strtoul(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
  }
  // This conversion does not check its input. A part that is too large keeps its low byte, so 300
  // becomes 44, and missing parts become 0. Callers that need a valid address have to check the
  // text first.
  uint32_t ip = string_to_ip("192.168.1.300");
  uint8_t b[4];
  std::memcpy(b, &ip, 4);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), bytes({192, 168, 1, 300 & 0xFF}));
  ip = string_to_ip("10.2");
  std::memcpy(b, &ip, 4);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), bytes({10, 2, 0, 0}));
  EXPECT_EQ(string_to_ip(nullptr), 0u);
  char text[16];
  // The bytes are placed by hand in network order, which is how IP2Str expects them in the word.
  // The buffer of 16 bytes is just enough for the longest address.
  const uint8_t addr[4] = {172, 16, 0, 9};
  std::memcpy(&ip, addr, 4);
  EXPECT_STREQ(IP2Str(ip, text), "172.16.0.9");
}

TEST_F(Settings, DeviceListAndNames) {
  on_board(
      [&] {
        NetEthDevice list[10];
        // The filler shows which fields the call writes. A reserved byte of 0 was cleared on
        // purpose, and a 0x77 was left alone.
        std::memset(list, 0x77, sizeof list);
        // Names are found as "name:" anywhere: veth7's line lists an eth7.
        ASSERT_EQ(NetGetEthDevice(list, 10), 5);
        const char* names[] = {"eth0", "eth1", "eth2", "eth7", "lte0"};
        const uint8_t wireless[] = {0, 0, 1, 0, 1};
        for (int i = 0; i < 5; ++i) {
          EXPECT_STREQ(list[i].name, names[i]);
          EXPECT_EQ(list[i].present, 1);
          EXPECT_EQ(list[i].wireless, wireless[i]);
          EXPECT_EQ(list[i].reserved, 0);
        }
        // With the switch on, ppp0, ppp2 and ppp6 are listed too, which turns 5 devices into 8 and
        // places them before eth7 and lte0.
        NetDisableRoute(1);
        std::memset(list, 0x77, sizeof list);
        ASSERT_EQ(NetGetEthDevice(list, 10), 8);
        EXPECT_STREQ(list[4].name, "ppp0");
        EXPECT_EQ(list[4].wireless, 0);
        EXPECT_STREQ(list[5].name, "ppp2");
        EXPECT_EQ(list[5].wireless, 0x77) << "left as it was";
        EXPECT_STREQ(list[6].name, "ppp6");
        EXPECT_EQ(list[6].wireless, 1);
        // When the array is too small the first four are still delivered and counted. The text of
        // the message says 10 whatever the size given.
        Output o = capture([&] { EXPECT_EQ(NetGetEthDevice(list, 4), 4); });
        EXPECT_TRUE(contains(o.out, "): The number of network card is more than 10, please check you code!\n")) << o.out;
        NetDisableRoute(0);
        // Sizes outside 1 to 10 are refused outright.
        EXPECT_EQ(NetGetEthDevice(list, 11), -1);
        EXPECT_EQ(NetGetEthDevice(list, 0), -1);

        char buf[64];
        int32_t count = 0;
        ASSERT_EQ(NetGetEthName(buf, sizeof buf, &count), 0);
        // This list differs from the one above: it includes ppp6 with the switch off and leaves
        // out lte0. The separator also follows the last name, so a reader that splits the text
        // must expect an empty end.
        EXPECT_STREQ(buf, "eth0::eth1::eth2::ppp6::eth7::");
        EXPECT_EQ(count, 5);
        // Twelve bytes hold 11 characters and the terminator, so the text ends in the middle of a
        // separator and the call still succeeds. Below ten bytes it is refused.
        ASSERT_EQ(NetGetEthName(buf, 12, &count), 0);
        EXPECT_STREQ(buf, "eth0::eth1:");
        o = capture([&] { EXPECT_EQ(NetGetEthName(buf, 9, &count), -1); });
        EXPECT_TRUE(has_error(o.out, "NetGetEthName", "EthNameLen=9 is too short(least is 10)!\n")) << o.out;
      },
      false);
}

TEST_F(Settings, SameSubnetOfAnotherInterface) {
  on_board(
      [&] {
        both("network", "HOSTIP = 10.1.0.7\nSUBMASK = 255.255.255.0\n");
        EXPECT_EQ(Network_segment("eth0", "10.1.0.99", "255.255.255.0"), 1);
        EXPECT_EQ(Network_segment("eth0", "10.1.1.99", nullptr), 0);
        EXPECT_EQ(Network_segment("eth0", "10.1.1.99", "255.255.0.0"), 1);
        EXPECT_EQ(Network_segment("eth0", "10.2.1.99", "255.255.0.0"), 0);
        EXPECT_EQ(Network_segment("eth0", "10.1.0.99", nullptr), 1);
      },
      false);
}

}  // namespace
}  // namespace quern::test
