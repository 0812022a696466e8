// U-Boot's own tools and the library read and write the same environment image.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/env.h>

#include "fork.h"
#include "env_fixture.h"

namespace quern::test {
namespace {

// Runs a shell command line; its standard output, or nothing with ok = false.
std::string run(const std::string& cmd, bool* ok) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *ok = ::pclose(p) == 0;
  return out;
}

class UBootTools : public EnvBoardTest {
 protected:
  void SetUp() override {
    EnvBoardTest::SetUp();
    // ./run installs them (libubootenv-tool, u-boot-tools).
    for (const char* tool : {"/usr/bin/fw_printenv", "/usr/bin/fw_setenv", "/usr/bin/mkenvimage"})
      ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed";
    // The partition image, environment at 0 of 0x4000 bytes, sectors of 0x20000.
    config_ = host_path("/fw_env.config");
    std::ofstream(config_) << host_path(sim::flash_image(1)) << " 0x0 0x4000 0x20000\n";
  }
  std::string tool(const std::string& args, bool* ok) {
    return run("/usr/bin/" + args + " 2>" + host_path("/tool.err"), ok);
  }
  // fw_setenv NAME VALUE on the partition image; true when it worked.
  bool fw_setenv(const std::string& name, const std::string& value) {
    bool ok = false;
    tool("fw_setenv -c " + config_ + " " + name + " " + value, &ok);
    return ok;
  }
  // What fw_printenv prints, one line per entry.
  std::set<std::string> fw_printenv();
  std::string config_;
};

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

std::set<std::string> UBootTools::fw_printenv() {
  bool ok = false;
  std::string out = tool("fw_printenv -c " + config_, &ok);
  EXPECT_TRUE(ok) << read_file("/tool.err");
  return lines(out);
}

std::string get(const char* name) {
  char v[256] = {0};
  return get_armboot_para(name, v, sizeof v) == 0 ? std::string(v) : std::string("<missing>");
}

bool has(const std::set<std::string>& env, std::initializer_list<const char*> entries) {
  for (const char* e : entries)
    if (!env.count(e)) return false;
  return true;
}

TEST_F(UBootTools, FwPrintenvReadsWhatTheLibraryWrote) {
  capture([] {
    EXPECT_EQ(set_armboot_para("bootcmd", "run boot_flash; reset"), 0);
    EXPECT_EQ(set_armboot_para("empty", ""), 0);
    EXPECT_EQ(set_armboot_para("baudrate", "9600"), 0);
  });
  bool ok = false;
  std::string out = tool("fw_printenv -c " + config_, &ok);
  ASSERT_TRUE(ok) << read_file("/tool.err");
  EXPECT_EQ(read_file("/tool.err"), "");  // no "Bad CRC" warning
  const sim::Profile& p = board_->profile();
  EXPECT_EQ(lines(out), (std::set<std::string>{"bootdelay=1", "baudrate=9600", "HWID=" + p.hwid,
                                               "ethaddr=" + p.ethaddr, "bootcmd=run boot_flash; reset",
                                               "empty="}));
  EXPECT_EQ(tool("fw_printenv -c " + config_ + " -n HWID", &ok), p.hwid + "\n");
}

TEST_F(UBootTools, TheLibraryReadsAnImageOfMkenvimage) {
  std::ofstream(host_path("/env.txt")) << "HWID=GSU310B:1:4:1:2:5:0:1:2:1:1:0:129\n"
                                          "bootargs=console=ttyS0,115200 mem=64M\n"
                                          "ID=7\n";
  bool ok = false;
  tool("mkenvimage -s 0x4000 -o " + host_path("/env.img") + " " + host_path("/env.txt"), &ok);
  ASSERT_TRUE(ok) << read_file("/tool.err");
  std::string raw = read_file("/env.img");
  ASSERT_EQ(raw.size(), env::kEnvSize);
  std::vector<uint8_t> img(raw.begin(), raw.end());
  img.resize(env::kSectorSize, 0xFF);  // the rest of the sector is erased flash
  EXPECT_EQ(stored_crc(img), env::crc32(area(img)));
  mtd().program(img);
  reboot();
  char v[128];
  ASSERT_EQ(get_armboot_para("bootargs", v, sizeof v), 0);
  EXPECT_STREQ(v, "console=ttyS0,115200 mem=64M");
  ASSERT_EQ(get_armboot_para("HWID", v, sizeof v), 0);
  EXPECT_STREQ(v, "GSU310B:1:4:1:2:5:0:1:2:1:1:0:129");
  // A save keeps the image readable for U-Boot.
  capture([] { EXPECT_EQ(set_armboot_para("ID", "8"), 0); });
  EXPECT_EQ(tool("fw_printenv -c " + config_ + " -n ID", &ok), "8\n");
  EXPECT_TRUE(ok);
}

TEST_F(UBootTools, TheLibraryReadsWhatFwSetenvWrote) {
  bool ok = false;
  tool("fw_setenv -c " + config_ + " appauto 1", &ok);
  ASSERT_TRUE(ok) << read_file("/tool.err");
  reboot();
  char v[16];
  ASSERT_EQ(get_armboot_para("appauto", v, sizeof v), 0);
  EXPECT_STREQ(v, "1");
  ASSERT_EQ(get_armboot_para("HWID", v, sizeof v), 0);  // cut to the buffer
  EXPECT_EQ(std::string(v), board_->profile().hwid.substr(0, 15));
}

// A process that holds the shared copy sees what fw_setenv wrote, and its next save keeps it.
TEST_F(UBootTools, ChangesOfFwSetenvAreSeenAndKeptByAProcessThatHoldsTheCopy) {
  ASSERT_EQ(get("HWID"), board_->profile().hwid);
  // fw_setenv, then the library.
  ASSERT_TRUE(fw_setenv("appauto", "1")) << read_file("/tool.err");
  EXPECT_EQ(get("appauto"), "1");
  capture([] { EXPECT_EQ(set_armboot_para("ID", "9"), 0); });
  EXPECT_TRUE(has(fw_printenv(), {"appauto=1", "ID=9"}));
  // The library, then fw_setenv, then the library again.
  capture([] { EXPECT_EQ(set_armboot_para("armrate", "432"), 0); });
  ASSERT_TRUE(fw_setenv("bootdelay", "3")) << read_file("/tool.err");
  capture([] { EXPECT_EQ(set_armboot_para("ID", "10"), 0); });
  EXPECT_EQ(get("bootdelay"), "3");
  EXPECT_TRUE(has(fw_printenv(), {"appauto=1", "armrate=432", "bootdelay=3", "ID=10"}));
  EXPECT_EQ(shared(), mtd().contents());
}

TEST_F(UBootTools, TwoProcessesSeeEachOthersAndFwSetenvsChanges) {
  ASSERT_EQ(get("HWID"), board_->profile().hwid);
  ASSERT_TRUE(fw_setenv("appauto", "1")) << read_file("/tool.err");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork_when_threads_sleep();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    env::detach_process_state();  // a process of its own, on the same shared copy
    bool good = get("appauto") == "1" && set_armboot_para("ID", "child") == 0;
    ::_exit(good ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(fw_setenv("bootdelay", "3")) << read_file("/tool.err");
  EXPECT_EQ(get("ID"), "child");
  EXPECT_EQ(get("bootdelay"), "3");
  capture([] { EXPECT_EQ(set_armboot_para("armrate", "432"), 0); });
  EXPECT_TRUE(has(fw_printenv(), {"appauto=1", "ID=child", "bootdelay=3", "armrate=432"}));
}

// An image of mkenvimage that holds a name twice: what a set stored is what a lookup and U-Boot
// read afterwards.
TEST_F(UBootTools, ASetOfANameHeldTwiceIsWhatTheNextLookupReturns) {
  std::ofstream(host_path("/env.txt")) << "ID=1\nbootdelay=1\nID=2\n";
  bool ok = false;
  tool("mkenvimage -s 0x4000 -o " + host_path("/env.img") + " " + host_path("/env.txt"), &ok);
  ASSERT_TRUE(ok) << read_file("/tool.err");
  std::string raw = read_file("/env.img");
  std::vector<uint8_t> img(raw.begin(), raw.end());
  img.resize(env::kSectorSize, 0xFF);
  ASSERT_EQ(list_of(img), (EnvList{{"ID", "1"}, {"bootdelay", "1"}, {"ID", "2"}}));
  mtd().program(img);
  reboot();
  capture([] { EXPECT_EQ(set_armboot_para("ID", "3"), 0); });
  EXPECT_EQ(get("ID"), "3");
  EXPECT_EQ(list_of(mtd().contents()), (EnvList{{"bootdelay", "1"}, {"ID", "3"}}));
  EXPECT_EQ(tool("fw_printenv -c " + config_ + " -n ID", &ok), "3\n");
}

}  // namespace
}  // namespace quern::test
