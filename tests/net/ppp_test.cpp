// The dial-up address, the PPPoE account and switch, and the dynamic-DNS settings: their files
// byte for byte, their modes, whole 31-character values, and writes that fail.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <quern/net.h>

#include "netns.h"

namespace quern::test {
namespace {

// Pins the source file to NetPppoeConfig.cpp, so the same message logged from another file does
// not match; the line number in the log stays free.
bool has_error(const std::string& out, const std::string& func, const std::string& message) {
  return has_error_in(out, "NetPppoeConfig.cpp", func, message);
}

// Takes a path on the host, so callers wrap library paths in host_path first. If stat fails, st
// stays zeroed and the result is 0, which fails a comparison with 0600 or 0700 instead of reading
// garbage.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class NetPpp : public NetTest {
 protected:
  // Set in the constructor because SetUp reads it: with true, /proc/net would be linked to the
  // kernel's.
  NetPpp() { kernel_proc_ = false; }
  // Runs in a child process, so the umask, signal and limit changes a body makes end with it. No
  // network namespace is needed, as these tests touch only files.
  void files(const std::function<void()>& body) { on_board(body, false); }
  // Starts from a zeroed record, and snprintf cuts values that are too long, so both strings are
  // always terminated.
  static NetPPPoEConfig account(const char* user, const char* password, int32_t enable) {
    NetPPPoEConfig c{};
    c.enable = enable;
    std::snprintf(c.user, sizeof c.user, "%s", user);
    std::snprintf(c.password, sizeof c.password, "%s", password);
    return c;
  }
};

TEST_F(NetPpp, AccountRoundTripsAndStaysPrivate) {
  files([&] {
    const std::string user31(31, 'u'), pass31(31, 'p');
    NetPPPoEConfig c = account(user31.c_str(), pass31.c_str(), 1);
    ASSERT_EQ(NetSetPPPoEConfig(&c), 0);
    EXPECT_EQ(read_file("/mnt/mtd/Config/ppp/pap-secrets"), user31 + "\n" + pass31 + "\n");
    // The switch file is inverted: enable 1 is stored as 0, and enable 0 as 1.
    EXPECT_EQ(read_file("/mnt/mtd/Config/ppp/pppoe-enable"), "0\n");
    EXPECT_EQ(mode_of(host_path("/mnt/mtd/Config/ppp")), 0700u);
    EXPECT_EQ(mode_of(host_path("/mnt/mtd/Config/ppp/pap-secrets")), 0600u);
    NetPPPoEConfig back;
    // Filled with a nonzero pattern so that a field the getter skips, or a string it leaves
    // unterminated, shows up in the comparisons below.
    std::memset(&back, 0x55, sizeof back);
    ASSERT_EQ(NetGetPPPoEConfig(&back), 0);
    EXPECT_EQ(back.enable, 1);
    EXPECT_EQ(std::string(back.user), user31) << "a 31-character value reads back whole";
    EXPECT_EQ(std::string(back.password), pass31);

    // Off, and an old world-readable secrets file made private.
    ::chmod(host_path("/mnt/mtd/Config/ppp/pap-secrets").c_str(), 0644);
    c = account("door", "", 0);
    ASSERT_EQ(NetSetPPPoEConfig(&c), 0);
    // An empty password keeps its own empty line, so the file still has two lines.
    EXPECT_EQ(read_file("/mnt/mtd/Config/ppp/pap-secrets"), "door\n\n");
    EXPECT_EQ(read_file("/mnt/mtd/Config/ppp/pppoe-enable"), "1\n");
    EXPECT_EQ(mode_of(host_path("/mnt/mtd/Config/ppp/pap-secrets")), 0600u);
    ASSERT_EQ(NetGetPPPoEConfig(&back), 0);
    EXPECT_EQ(back.enable, 0);
    EXPECT_STREQ(back.password, "");
    // Of these contents only 7 reads as off; 0, an empty file and text that is no number all read
    // as on, and none makes the getter fail.
    for (const char* sw : {"7\n", "0\n", "", "x\n"}) {
      write_file("/mnt/mtd/Config/ppp/pppoe-enable", sw);
      ASSERT_EQ(NetGetPPPoEConfig(&back), 0);
      EXPECT_EQ(back.enable, std::strcmp(sw, "7\n") == 0 ? 0 : 1) << sw;
    }
  });
}

TEST_F(NetPpp, RefusedAccountsTouchNothing) {
  files([&] {
    NetPPPoEConfig good = account("door", "secret", 1);
    ASSERT_EQ(NetSetPPPoEConfig(&good), 0);
    // The file holds one value per line, so a line feed inside the user name would make "admin"
    // the password on reading. Carriage return and tab are refused too.
    NetPPPoEConfig bad[] = {account("door\nadmin", "x", 1), account("door", "pa\rss", 1), account("do\tor", "x", 1)};
    NetPPPoEConfig unterminated = good;
    // Fills the whole array, leaving no terminator; the user name stays valid, so the password
    // alone causes the refusal.
    std::memset(unterminated.password, 'p', sizeof unterminated.password);
    for (NetPPPoEConfig& c : bad) EXPECT_EQ(NetSetPPPoEConfig(&c), -1);
    Output o = capture([&] { EXPECT_EQ(NetSetPPPoEConfig(&unterminated), -1); });
    EXPECT_FALSE(contains(o.out + o.err, "secret")) << "the password is never printed";
    EXPECT_EQ(read_file("/mnt/mtd/Config/ppp/pap-secrets"), "door\nsecret\n");
    EXPECT_EQ(NetSetPPPoEConfig(nullptr), -1);
    EXPECT_EQ(NetGetPPPoEConfig(nullptr), -1);

    // A write that fails part-way (a full disk) leaves the old file whole and no temporary file.
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit tiny = before;
    // Only the soft limit drops, so it can be raised again below. The new account needs 16 bytes
    // ("other", "password2" and two line feeds), so its write cannot finish within 4.
    tiny.rlim_cur = 4;
    // By default this signal kills the process at the limit; ignored, it lets the write fail with
    // an error the setter can return.
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    NetPPPoEConfig next = account("other", "password2", 1);
    capture([&] { EXPECT_EQ(NetSetPPPoEConfig(&next), -1); });
    NetDDNSConfig d{};
    std::snprintf(d.text1, sizeof d.text1, "a-long-host-name");
    capture([&] { EXPECT_EQ(NetSetDDNSConfig(&d), -1); });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(read_file("/mnt/mtd/Config/ppp/pap-secrets"), "door\nsecret\n");
    EXPECT_FALSE(std::filesystem::exists(host_path("/mnt/mtd/Config/ddns-server")));
    // Any other name left in the folder, such as a temporary file, fails the test.
    for (auto& e : std::filesystem::directory_iterator(host_path("/mnt/mtd/Config/ppp")))
      EXPECT_TRUE(e.path().filename() == "pap-secrets" || e.path().filename() == "pppoe-enable") << e.path();
  });
}

TEST_F(NetPpp, MissingFilesAreReportedNotMade) {
  files([&] {
    NetPPPoEConfig c = account("x", "y", 1);
    Output o = capture([&] { EXPECT_EQ(NetGetPPPoEConfig(&c), -1); });
    EXPECT_TRUE(has_error(o.out, "lines_of", "open file fail: /mnt/mtd/Config/ppp/pap-secrets\n")) << o.out;
    EXPECT_STREQ(c.user, "x") << "nothing changed";
    write_file("/mnt/mtd/Config/ppp/pap-secrets", "door\nsecret\n");
    o = capture([&] { EXPECT_EQ(NetGetPPPoEConfig(&c), -1); });
    EXPECT_TRUE(has_error(o.out, "lines_of", "open file fail: /mnt/mtd/Config/ppp/pppoe-enable\n")) << o.out;
    // The getter is not all-or-nothing: it fills the user name from the secrets file before it
    // fails on the switch file, so "x" is already replaced although the result is -1.
    EXPECT_STREQ(c.user, "door");
    EXPECT_FALSE(std::filesystem::exists(host_path("/mnt/mtd/Config/ppp/pppoe-enable")));
    char ip[32];
    o = capture([&] { EXPECT_EQ(NetGetDialIpAddress(ip), -1); });
    EXPECT_TRUE(has_error(o.out, "lines_of", "open file fail: /mnt/mtd/Config/dial-ip\n")) << o.out;
    NetDDNSConfig d;
    EXPECT_EQ(NetGetDDNSConfig(&d), -1);
    EXPECT_FALSE(std::filesystem::exists(host_path("/mnt/mtd/Config/ddns-server")));
  });
}

TEST_F(NetPpp, DialAddressAndDdns) {
  files([&] {
    write_file("/mnt/mtd/Config/dial-ip", "10.64.64.64\n");
    char ip[32];
    ASSERT_EQ(NetGetDialIpAddress(ip), 0);
    EXPECT_STREQ(ip, "10.64.64.64");
    // 40 characters with no line feed: the getter keeps 31 plus the terminator, which exactly
    // fills ip, and still reports success.
    write_file("/mnt/mtd/Config/dial-ip", std::string(40, '9'));
    ASSERT_EQ(NetGetDialIpAddress(ip), 0);
    EXPECT_EQ(std::string(ip), std::string(31, '9'));

    NetDDNSConfig d{};
    d.number1 = 3;
    std::snprintf(d.text1, sizeof d.text1, "%s", std::string(31, 'h').c_str());
    std::snprintf(d.text2, sizeof d.text2, "members.example");
    d.number2 = -8;
    std::memset(d.unused, 0xAB, sizeof d.unused);
    ASSERT_EQ(NetSetDDNSConfig(&d), 0);
    // text2 comes before text1 in the file, and the last number has no line feed after it.
    EXPECT_EQ(read_file("/mnt/mtd/Config/ddns-server"), "3\nmembers.example\n" + std::string(31, 'h') + "\n-8");
    EXPECT_EQ(mode_of(host_path("/mnt/mtd/Config/ddns-server")), 0600u);
    NetDDNSConfig back;
    std::memset(&back, 0, sizeof back);
    ASSERT_EQ(NetGetDDNSConfig(&back), 0);
    EXPECT_EQ(back.number1, 3);
    EXPECT_EQ(std::string(back.text1), std::string(31, 'h'));
    EXPECT_STREQ(back.text2, "members.example");
    EXPECT_EQ(back.number2, -8);
    // The setter was given 0xAB here, but these bytes are not in the file, and the getter leaves
    // the caller's zero alone.
    EXPECT_EQ(back.unused[0], 0) << "not the library's";
    // A line feed in text2 would push text1 and number2 one line down in the file.
    std::snprintf(d.text2, sizeof d.text2, "a\nb");
    EXPECT_EQ(NetSetDDNSConfig(&d), -1);
    EXPECT_EQ(NetSetDDNSConfig(nullptr), -1);
  });
}

}  // namespace
}  // namespace quern::test
