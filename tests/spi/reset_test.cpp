// The network reset and the reset button's long press, whose reboot ends the process: observed
// from outside, in a child process, on the virtual board.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/gpio.h>

#include "fork.h"
#include "devices/rtc.h"
#include "platform/storage.h"
#include "mcu_fixture.h"

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;

const char* const kNetworkFiles[] = {
    "/mnt/mtd/Config/network",  "/mnt/backup/Config/network",  "/mnt/mtd/Config/network1",
    "/mnt/backup/Config/network1", "/mnt/mtd/Config/network2", "/mnt/backup/Config/network2",
};

class McuNetworkReset : public McuTest {
 protected:
  void SetUp() override {
    McuTest::SetUp();
    for (const char* f : kNetworkFiles) write_file(f, "ipaddr = 10.0.0.2\n");
    rtc().set_bytes(0, Bytes(64, 0xAB));
    rtc().clear_records();
  }
  sim::RtcDevice& rtc() { return *board_->device<sim::RtcDevice>("/dev/misc/rtc"); }
  bool exists(const char* path) { return ::access(host_path(path).c_str(), F_OK) == 0; }
  std::vector<Bytes> rtc_writes() {
    std::vector<Bytes> w;
    for (auto& r : rtc().records(sim::Op::Write)) w.push_back(r.in);
    return w;
  }
};

TEST_F(McuNetworkReset, DeletesTheSettingsAndMarksTheResetInCmos) {
  Output o = capture([] { resetIp(); });
  for (const char* f : kNetworkFiles) EXPECT_FALSE(exists(f)) << f;
  EXPECT_EQ(rtc_writes(), (std::vector<Bytes>{{40, 0x00, 0x00, 0x66, 0x00}, {1, 0x00}}));
  EXPECT_EQ(rtc().bytes(40, 5), (Bytes{0x00, 0x00, 0x66, 0x00, 0xAB}));
  EXPECT_EQ(rtc().byte(1), 0);
  EXPECT_EQ(rtc().byte(2), 0xAB);
  EXPECT_EQ(o.out, info("clear cmos ip success\n"));
  EXPECT_EQ(o.err, "");
}

TEST_F(McuNetworkReset, ReportsWhatIsMissing) {
  for (const char* f : {"/mnt/backup/Config/network", "/mnt/mtd/Config/network2"})
    ASSERT_EQ(::unlink(host_path(f).c_str()), 0);
  board_->cut("/dev/misc/rtc");
  Output o = capture([] { resetIp(); });
  for (const char* f : kNetworkFiles) EXPECT_FALSE(exists(f)) << f;
  EXPECT_EQ(o.err, "NET_CONF_FILE :: No such file or directory\nNET_CONF_FILE2 :: No such file or directory\n");
  EXPECT_EQ(o.out, info("can't open /dev/misc/rtc\n"));
  EXPECT_TRUE(rtc_writes().empty());
}

// The long press ends in a reboot, which ends the process: a child runs the library as on the
// board. It is forked before the board's threads start (forked while one of them held a lock,
// the sanitizer's allocator's, it would get the lock held and wait on it for ever), and begins
// once told this test's root.
class McuLongPress : public McuNetworkReset {
 protected:
  void SetUp() override {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    child_ = fork_when_threads_sleep();
    if (child_ == 0) {
      ::close(go[1]);
      std::string root;
      char c;
      while (::read(go[0], &c, 1) == 1) root += c;
      if (root.empty()) ::_exit(0);  // the test ended before it began
      run_child(root);
    }
    ::close(go[0]);
    go_ = go[1];
    ASSERT_GE(child_, 0);
    McuNetworkReset::SetUp();
  }
  void TearDown() override {
    if (go_ >= 0) ::close(go_);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    McuNetworkReset::TearDown();
  }
  void start_child() {
    (void)!::write(go_, root_.data(), root_.size());
    ::close(go_);
    go_ = -1;
  }

  // The child: the library on the board of `root`, with a clock that runs by itself. The
  // receive loop runs on its one thread, as the receive thread runs it.
  [[noreturn]] void run_child(const std::string& root) {
    platform::set_root(root);
    set_model(model_);
    static sim::ManualClock clock;
    clock.set_auto_advance(true);
    platform::set_clock(&clock);
    // The sleeps asked for, written out just before the reset ends the process.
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
    processes.file = root + "/child.sleeps";
    platform::set_processes(&processes);
    // The reboot's flush would wait for every writer of the host's disk.
    struct NoFlush final : platform::Storage {
      void sync() override {}
    };
    static NoFlush storage;
    platform::set_storage(&storage);
    mcu::set_long_press_action(nullptr);
    mcu::set_frame_observer(nullptr);
    int fd = ::open((root + "/child.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    mcu::Link& link = mcu::first_link();
    if (createGPIO(&pg_gpio) != 0 || !link.spec().alloc_fifos() || !link.open_device()) ::_exit(3);
    const uint8_t ask[4] = {};
    SPI_putVersionData(ask, 4);
    for (;;) link.receive_one();  // the long press reboots the board, which ends the process
  }

  pid_t child_ = -1;
  int go_ = -1;
};

TEST_F(McuLongPress, BlinksResetsTheNetworkAndRebootsTheBoard) {
  board_->gpio().clear_records();
  start_child();
  const pid_t pid = child_;
  // The child's link is up once it asks for the version: then the button is held down.
  if (mcu().wait_until([](auto& f) { return !f.empty() && f[0].type == 12; }))
    mcu().reset_button(true);
  else
    ADD_FAILURE() << "the child's link did not start";
  int status = 0;
  pid_t done = 0;
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       (done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    // Where it waits, for the report.
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string waits;
    std::getline(wchan, waits);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    child_ = -1;
    FAIL() << "the child did not reboot (waiting in " << waits << "):\n" << read_file("/child.out");
  }
  child_ = -1;  // reaped
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file("/child.out");
  // Ten blinks of a second each, before the reboot's own waits.
  std::string sleeps = read_file("/child.sleeps");
  std::string blinks;
  for (int i = 0; i < 20; ++i) blinks += "500 ";
  EXPECT_EQ(sleeps.substr(0, blinks.size()), blinks) << sleeps;
  // The board was reset through its power node.
  EXPECT_EQ(board_->device<sim::PowerDevice>("/dev/.board/power")->resets(), 1);
  // The MCU saw the answer, then ten blinks of LED 1.
  std::vector<std::pair<int, Bytes>> frames;
  for (auto& f : mcu().frames())
    if (f.type != 12) frames.emplace_back(f.type, f.payload);
  std::vector<std::pair<int, Bytes>> expected = {{15, {0}}};
  for (int i = 0; i < 10; ++i) {
    expected.push_back({11, {1, 1}});
    expected.push_back({11, {1, 0}});
  }
  EXPECT_EQ(frames, expected);
  // Network files gone, the two CMOS records written (and the reboot's start-up flag).
  for (const char* f : kNetworkFiles) EXPECT_FALSE(exists(f)) << f;
  auto writes = rtc_writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], (Bytes{40, 0x00, 0x00, 0x66, 0x00}));
  EXPECT_EQ(writes[1], (Bytes{1, 0x00}));
  EXPECT_EQ(rtc().bytes(40, 4), (Bytes{0x00, 0x00, 0x66, 0x00}));
  EXPECT_EQ(rtc().byte(1), 0);
  // The reset pulse on line 35, last of all.
  std::vector<Bytes> gpio;
  for (auto& r : board_->gpio().records(sim::Op::Write)) gpio.push_back(r.in);
  ASSERT_GE(gpio.size(), 2u);
  EXPECT_EQ(Bytes(gpio.end()[-2]), (Bytes{35, 0}));
  EXPECT_EQ(Bytes(gpio.end()[-1]), (Bytes{35, 1}));
  std::string log = read_file("/child.out");
  size_t said = log.find(info("i will reset IP and reboot\n"));
  EXPECT_NE(said, std::string::npos) << log;
  EXPECT_LT(said, log.find(info("clear cmos ip success\n"))) << log;
  EXPECT_LT(log.find(info("spi rx msg: ") + "0x5a 0x0f 0x01 0x02 0x6c \n"),
            log.find(info("spi tx msg: ") + "0x5a 0x0f 0x01 0x00 0x6a \n"))
      << log;
}

}  // namespace
}  // namespace quern::test
