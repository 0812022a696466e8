// Lookups and saves of several processes on one shared copy of the environment.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/env.h>

#include "fork.h"
#include "env_fixture.h"
#include "platform/platform.h"

namespace quern::test {
namespace {

constexpr int kSavers = 8, kReaders = 2, kSaves = 5, kMaxReads = 500000;
const std::vector<std::string> kNames = {"k0", "k1", "k2"};

// Values of many lengths, so that every save moves the entries after the one it replaces.
std::string value(int saver, int save) {
  return "s" + std::to_string(saver) + "." + std::to_string(save) + "-" +
         std::string(10 + (saver * 37 + save * 91) % 240, static_cast<char>('a' + saver));
}
std::string start_value(const std::string& name) { return "start-" + name; }

std::set<std::string> every_value() {
  std::set<std::string> all;
  for (const auto& n : kNames) all.insert(start_value(n));
  for (int p = 0; p < kSavers; ++p)
    for (int j = 0; j < kSaves; ++j) all.insert(value(p, j));
  return all;
}

// The processes of a test, forked before the board's threads start (a fork while another thread
// holds a lock of the sanitizer's allocator copies it held), each started on the test's root.
class EnvProcesses : public EnvBoardTest {
 protected:
  void SetUp() override {
    void* mem = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    savers_left_ = new (mem) std::atomic<int>(kSavers);
    for (int i = 0; i < kReaders + kSavers; ++i) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      std::fflush(stdout);
      std::fflush(stderr);
      pid_t pid = fork_when_threads_sleep();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (int w : starts_) ::close(w);
        ::close(fds[1]);
        std::string root;
        char buf[256];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;)
          if (n > 0) root.append(buf, static_cast<size_t>(n));
          else if (errno != EINTR) break;
        if (root.empty()) ::_exit(0);  // the test ended before it started them
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        platform::set_root(root);
        env::detach_process_state();
        ::_exit(i < kReaders ? read_along() : save(i - kReaders));
      }
      ::close(fds[0]);
      pids_.push_back(pid);
      starts_.push_back(fds[1]);
    }
    EnvBoardTest::SetUp();
  }
  void TearDown() override {
    stop_waiting();
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    ::munmap(savers_left_, sizeof(std::atomic<int>));
    EnvBoardTest::TearDown();
  }

  // Starts every process on this test's root; the exit status of each, readers first.
  std::vector<int> run() {
    for (int w : starts_) EXPECT_EQ(::write(w, root_.data(), root_.size()), static_cast<ssize_t>(root_.size()));
    stop_waiting();
    std::vector<int> statuses;
    for (pid_t pid : pids_) {
      int status = -1;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      statuses.push_back(status);
    }
    pids_.clear();
    return statuses;
  }

 private:
  void stop_waiting() {
    for (int w : starts_) ::close(w);
    starts_.clear();
  }
  // Looks the names up while the savers work: 0 when every lookup found a value ever written.
  int read_along() {
    const std::set<std::string> written = every_value();
    int bad = 0, reads = 0;
    char v[512];
    while (savers_left_->load() > 0 && reads < kMaxReads) {
      const std::string& name = kNames[reads++ % kNames.size()];
      if (get_armboot_para(name.c_str(), v, sizeof v) != 0 || !written.count(v)) ++bad;
    }
    return bad == 0 && reads > 0 ? 0 : 1;
  }
  int save(int saver) {
    int bad = 0;
    for (int j = 0; j < kSaves; ++j)
      bad += set_armboot_para(kNames[(saver + j) % kNames.size()].c_str(), value(saver, j).c_str()) != 0;
    savers_left_->fetch_sub(1);
    return bad;
  }

  std::atomic<int>* savers_left_ = nullptr;
  std::vector<pid_t> pids_;
  std::vector<int> starts_;
};

// Eight processes save entries that two others look up all along: every lookup finds one of
// the values ever written, whole.
TEST_F(EnvProcesses, LookupsDuringSavesOfOtherProcessesReturnWholeValues) {
  EnvList start = {{"HWID", board_->profile().hwid}};
  for (const auto& n : kNames) start.emplace_back(n, start_value(n));
  for (int i = 0; i < 20; ++i) start.emplace_back("pad" + std::to_string(i), std::string(200, 'p'));
  program(start);

  std::vector<int> statuses = run();
  ASSERT_EQ(statuses.size(), size_t(kReaders + kSavers));
  for (size_t i = 0; i < statuses.size(); ++i)
    EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0)
        << (i < kReaders ? "reader " : "saver ") << i << ": " << statuses[i];

  // Each name holds the last value one of the savers gave it, in the copy and in flash.
  std::vector<uint8_t> flash = mtd().contents();
  EXPECT_EQ(shared(), flash);
  EXPECT_EQ(list_of(flash).size(), start.size());
  const std::set<std::string> written = every_value();
  for (const auto& n : kNames) {
    char v[512];
    ASSERT_EQ(get_armboot_para(n.c_str(), v, sizeof v), 0) << n;
    EXPECT_TRUE(written.count(v) && std::string(v) != start_value(n)) << n << ": " << v;
  }
}

}  // namespace
}  // namespace quern::test
