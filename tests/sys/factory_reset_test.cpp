// The factory reset end to end on a root, in a child process (it ends in the board's reset):
// the LED blinks through the MCU, the network files and CMOS bytes go, the script runs on the
// board around the deletes, no link is followed, the folders come back, the board resets.
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/gpio.h>
#include <quern/system.h>

#include "fork.h"
#include "../spi/mcu_fixture.h"
#include "devices/exec.h"
#include "devices/rtc.h"
#include "misc/sys_reset.h"
#include "platform/board_exec.h"
#include "platform/storage.h"

namespace quern::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class FactoryReset : public McuTest {
 protected:
  void SetUp() override {
    McuTest::SetUp();
    sim::add_process_node(*board_);
    exec_ = board_->device<sim::ExecDevice>(board_exec::kNode).get();
  }
  bool exists(const std::string& path) { return fs::exists(fs::symlink_status(host_path(path))); }
  sim::ExecDevice* exec_ = nullptr;
};

// Called directly and through the system object's slot 30.
class FactoryResetEntry : public FactoryReset, public ::testing::WithParamInterface<bool> {};

TEST_P(FactoryResetEntry, RunsEndToEndAndResetsTheBoard) {
  for (const char* f : {"/mnt/mtd/Config/network", "/mnt/backup/Config/network1", "/mnt/mtd/Config/app.cfg",
                        "/mnt/mtd/Log/2024/01.log", "/mnt/mtd/Database/users.db", "/mnt/backup/Database/users.db"})
    write_file(f, "x");
  write_file("/keep/precious", "kept");
  fs::create_directory_symlink(host_path("/keep"), host_path("/mnt/mtd/Log/keep"));
  exec_->set_status("sh", 4);  // the script fails: said, and the reset goes on
  auto rtc = board_->device<sim::RtcDevice>("/dev/misc/rtc");
  rtc->set_bytes(40, {9, 9, 9, 9});
  rtc->set_bytes(1, {7});

  const std::string out = host_path("/child.out");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork_when_threads_sleep();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static sim::ManualClock clock;
    clock.set_auto_advance(true);
    platform::set_clock(&clock);
    struct TellSleeps final : platform::Processes {
      std::string file;
      int reboot(int how) override {
        if (FILE* f = std::fopen(file.c_str(), "w")) {
          for (int64_t ms : clock.sleeps_ms()) std::fprintf(f, "%lld ", static_cast<long long>(ms));
          std::fclose(f);
        }
        return Processes::reboot(how);
      }
    };
    static TellSleeps processes;
    processes.file = host_path("/child.sleeps");
    platform::set_processes(&processes);
    struct NoFlush final : platform::Storage {
      void sync() override {}
    };
    static NoFlush storage;
    platform::set_storage(&storage);
    mcu::set_frame_observer(nullptr);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // both streams in the order written
    mcu::Link& link = mcu::first_link();
    if (createGPIO(&pg_gpio) != 0 || !link.spec().alloc_fifos() || !link.open_device()) ::_exit(3);
    link.set_up();
    if (GetParam()) {
      SystemWrapper* w = nullptr;
      int desc = 0;
      if (createSystemWrapper(&desc, &w) != 0) ::_exit(5);
      w->SYS_resetSystem(w);
      ::_exit(4);  // not reached: the reset ends in the reboot
    }
    SYS_resetSystem();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file("/child.out");
  EXPECT_EQ(board_->device<sim::PowerDevice>("/dev/.board/power")->resets(), 1);

  std::string sleeps = read_file("/child.sleeps");
  std::string blinks;
  for (int i = 0; i < 20; ++i) blinks += "500 ";
  EXPECT_EQ(sleeps.substr(0, blinks.size()), blinks) << sleeps;
  std::vector<std::pair<int, Bytes>> frames;
  for (auto& f : mcu().frames()) frames.emplace_back(f.type, f.payload);
  ASSERT_EQ(frames.size(), 20u);
  EXPECT_EQ(frames[0], (std::pair<int, Bytes>{11, {1, 1}}));
  EXPECT_EQ(frames[19], (std::pair<int, Bytes>{11, {1, 0}}));

  // The network reset of TBC610D, then the reboot's start-up flag.
  EXPECT_EQ(rtc->bytes(40, 4), (Bytes{0, 0, 0x66, 0}));
  EXPECT_EQ(rtc->byte(1), 0);

  auto runs = exec_->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].path, "/bin/sh");
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"sh", "/usr/etc/resetSystem.sh", "start"}));
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"sh", "/usr/etc/resetSystem.sh", "end"}));

  for (const char* gone : {"/mnt/mtd/Config/network", "/mnt/backup/Config/network1", "/mnt/mtd/Config/app.cfg",
                           "/mnt/mtd/Log/2024", "/mnt/mtd/Database/users.db", "/mnt/backup/Database/users.db"})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(read_file("/keep/precious"), "kept");
  EXPECT_TRUE(fs::is_symlink(host_path("/mnt/mtd/Log/keep")));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char* dir : {"/mnt/mtd/Config", "/mnt/mtd/Log", "/mnt/backup/Config", "/mnt/mtd/Database",
                          "/mnt/backup/Database"}) {
    struct stat st;
    ASSERT_EQ(::stat(host_path(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    if (std::string(dir) != "/mnt/mtd/Log") {
      EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask) << dir;
    }
  }

  std::string log = read_file("/child.out");
  std::vector<std::string> in_order = {
      "[libquern] i will clear config and reboot\n", "SYS_resetSystem 1\n", "clear cmos ip success\n",
      "SYS_resetSystem 2\n", "Call cmd 'resetSystem.sh start' Failed!\n", "rmdir pPath failed\n",
      "Call cmd 'resetSystem.sh end' Failed!\n", "SYS_resetSystem 3\n", "[libquern] before ioctl "};
  size_t at = 0;
  for (const auto& line : in_order) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " in\n" << log;
    if (found != std::string::npos) at = found;
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, FactoryResetEntry, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ThroughTheObject" : "Direct"; });

// Links are never followed, a file or a folder tree goes, and a NULL path is nothing.
TEST_F(FactoryReset, DeleteTreeLeavesLinks) {
  write_file("/outside/f", "f");
  write_file("/t/d/e", "e");
  fs::create_symlink(host_path("/outside/f"), host_path("/t/d/link"));
  fs::create_directory_symlink(host_path("/outside"), host_path("/dirlink"));
  Output o = capture([] {
    delete_tree("/dirlink");
    delete_tree(nullptr);
    delete_tree("/t");
  });
  EXPECT_TRUE(fs::exists(host_path("/outside/f")));
  EXPECT_TRUE(fs::is_symlink(host_path("/dirlink")));
  EXPECT_FALSE(exists("/t/d/e"));
  EXPECT_TRUE(fs::is_symlink(host_path("/t/d/link")));
  EXPECT_EQ(count(o.out, "rmdir pPath failed\n"), 2u) << o.out;
}

// Makes `levels` nested folders of 200-character names under the board folder `top`, a file in
// the last; the full paths pass PATH_MAX long before the bottom.
void make_deep_tree(const std::string& host_top, int levels) {
  ASSERT_EQ(::mkdir(host_top.c_str(), 0755), 0);
  int fd = ::open(host_top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    const std::string name(200, static_cast<char>('a' + i % 26));
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  ::close(fd);
}

// The test's own cleanup of such a tree, however deep.
void remove_deep(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  DIR* d = ::fdopendir(fd);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  for (const std::string& n : names) remove_deep(::dirfd(d), n.c_str());
  ::closedir(d);
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Paths far past PATH_MAX are removed all the same (each step is relative to its folder);
// past 256 levels the tree stays from there, said, and nothing outside it is touched; a path
// argument longer than PATH_MAX names nothing.
TEST_F(FactoryReset, DeleteTreeOfLongPaths) {
  write_file("/keep/f", "kept");
  make_deep_tree(host_path("/deep"), 40);  // about 8000 characters
  Output o = capture([] { delete_tree("/deep"); });
  EXPECT_FALSE(exists("/deep"));
  EXPECT_EQ(o.out, "");

  make_deep_tree(host_path("/deeper"), 300);
  o = capture([] { delete_tree("/deeper"); });
  EXPECT_TRUE(exists("/deeper"));
  EXPECT_GE(count(o.out, "rmdir pPath failed\n"), 256u) << o.out.substr(0, 400);
  EXPECT_EQ(read_file("/keep/f"), "kept");
  remove_deep(AT_FDCWD, host_path("/deeper").c_str());
  remove_deep(AT_FDCWD, host_path("/deep").c_str());

  std::string long_arg = "/keep";
  for (int i = 0; i < 25; ++i) long_arg += "/" + std::string(200, 'f');
  o = capture([&] { delete_tree(long_arg.c_str()); });
  EXPECT_EQ(read_file("/keep/f"), "kept");
}

}  // namespace
}  // namespace quern::test
