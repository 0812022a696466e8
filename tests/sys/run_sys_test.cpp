// run_sys against the real /bin/sh.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <quern/net.h>
#include <quern/sys.h>

#include "fixtures.h"
#include "platform/platform.h"

namespace quern::test {
namespace {

// Starts every test with SIGINT and SIGQUIT at their defaults and an empty mask (whatever the
// test runner left), and puts back what was there.
class RunSys : public ::testing::Test {
 protected:
  void SetUp() override {
    sigaction(SIGINT, nullptr, &saved_int_);
    sigaction(SIGQUIT, nullptr, &saved_quit_);
    sigaction(SIGCHLD, nullptr, &saved_chld_);
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask_);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGQUIT, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  void TearDown() override {
    platform::set_processes(nullptr);
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
    sigaction(SIGCHLD, &saved_chld_, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  struct sigaction saved_int_ {}, saved_quit_ {}, saved_chld_ {};
  sigset_t saved_mask_;
};

// The real process runner, with a count of the children it made.
struct CountingProcesses : platform::Processes {
  int spawns = 0;
  pid_t spawn(const char* path, char* const argv[], const std::function<void()>& setup) override {
    ++spawns;
    return Processes::spawn(path, argv, setup);
  }
};

TEST_F(RunSys, NullCommandReturnsOneWithoutAChild) {
  CountingProcesses p;
  platform::set_processes(&p);
  EXPECT_EQ(run_sys(nullptr), 1);
  EXPECT_EQ(p.spawns, 0);
  EXPECT_EQ(run_sys("exit 0"), 0);
  EXPECT_EQ(p.spawns, 1);
}

TEST_F(RunSys, ReturnsTheShellsRawWaitStatus) {
  struct Case {
    const char* command;
    bool exited;
    int code_or_signal;
  } cases[] = {
      {"exit 0", true, 0},
      {"exit 3", true, 3},
      {"true && false", true, 1},
      {"exit 255", true, 255},
      {"kill -TERM $$", false, SIGTERM},
      {"kill -KILL $$", false, SIGKILL},
      // The command gets the caller's default SIGINT and SIGQUIT back, not the ignoring ones.
      {"kill -INT $$", false, SIGINT},
      {"kill -QUIT $$", false, SIGQUIT},
      {"no-such-command-anywhere 2>/dev/null", true, 127},
      {"exec /no/such/program 2>/dev/null", true, 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    int status = run_sys(c.command);
    ASSERT_GE(status, 0);
    EXPECT_EQ(WIFEXITED(status), c.exited);
    if (c.exited) {
      EXPECT_EQ(WEXITSTATUS(status), c.code_or_signal);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.code_or_signal);
    }
  }
}

TEST_F(RunSys, CallerIgnoresInterruptsWhileTheCommandRuns) {
  // With SIGINT and SIGQUIT at their defaults these would end the test program.
  int status = run_sys("kill -INT $PPID; kill -QUIT $PPID; exit 5");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

volatile sig_atomic_t g_reaped_by_handler = 0;
void reap_all(int) {
  int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) g_reaped_by_handler = 1;
  errno = saved;
}

// Waits until the child has ended before reaping it, so that its SIGCHLD is due while
// run_sys still waits.
struct LateReaper : platform::Processes {
  pid_t waitpid(pid_t pid, int* status, int options) override {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return Processes::waitpid(pid, status, options);
  }
};

TEST_F(RunSys, AReapingSigchldHandlerCannotTakeTheStatus) {
  LateReaper late;
  platform::set_processes(&late);
  struct sigaction sa {};
  sa.sa_handler = reap_all;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &sa, nullptr), 0);
  g_reaped_by_handler = 0;
  int status = run_sys("exit 3");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(g_reaped_by_handler, 0);
}

void custom_handler(int) {}

TEST_F(RunSys, DispositionsAndMaskComeBackAsTheyWere) {
  struct sigaction mine {};
  mine.sa_handler = custom_handler;
  mine.sa_flags = SA_RESTART;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &mine, nullptr), 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGQUIT, &ign, nullptr), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(sigprocmask(SIG_SETMASK, &usr1, nullptr), 0);

  int status = run_sys("exit 0");
  ASSERT_TRUE(WIFEXITED(status));

  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, custom_handler);
  EXPECT_TRUE(now.sa_flags & SA_RESTART);
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGUSR1));
  EXPECT_FALSE(sigismember(&mask, SIGCHLD));
}

// A runner whose children or waits fail as the case says; the rest is the real one.
struct FaultyProcesses : platform::Processes {
  enum class Mode { SpawnFails, ShellMissing, WaitInterruptedOnce, WaitFails } mode;
  int waits = 0;
  explicit FaultyProcesses(Mode m) : mode(m) {}
  pid_t spawn(const char* path, char* const argv[], const std::function<void()>& setup) override {
    if (mode == Mode::SpawnFails) {
      errno = EAGAIN;
      return -1;
    }
    return Processes::spawn(mode == Mode::ShellMissing ? "/no/such/sh" : path, argv, setup);
  }
  pid_t waitpid(pid_t pid, int* status, int options) override {
    ++waits;
    if (mode == Mode::WaitInterruptedOnce && waits == 1) {
      errno = EINTR;
      return -1;
    }
    if (mode == Mode::WaitFails) {
      Processes::waitpid(pid, status, options);  // no zombie left behind
      errno = ECHILD;
      return -1;
    }
    return Processes::waitpid(pid, status, options);
  }
};

TEST_F(RunSys, FailuresOfTheChildOrTheWait) {
  using Mode = FaultyProcesses::Mode;
  struct Case {
    Mode mode;
    int result;  // -1, or the exit code of a normal end
    int waits;
  } cases[] = {
      {Mode::SpawnFails, -1, 0},
      {Mode::ShellMissing, 127, 1},
      {Mode::WaitInterruptedOnce, 4, 2},
      {Mode::WaitFails, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    FaultyProcesses p(c.mode);
    platform::set_processes(&p);
    int status = run_sys("exit 4");
    platform::set_processes(nullptr);
    if (c.result < 0) {
      EXPECT_EQ(status, -1);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.result);
    }
    EXPECT_EQ(p.waits, c.waits);
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGCHLD));
  }
}

// The command's output goes where the caller's does.
TEST_F(RunSys, TheCommandWritesToTheCallersStreams) {
  int status = -1;
  Output o = capture([&] { status = run_sys("echo out; echo err >&2; exit 2"); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");
}

// Two commands of two threads overlap: each shell reports through one FIFO that it runs and waits
// on another until the test lets it end.
class Overlap : public RunSys {
 protected:
  void SetUp() override {
    RunSys::SetUp();
    const char* base = std::getenv("QUERN_TEST_TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/overlapXXXXXX";
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    for (const char* f : {"a_up", "a_go", "b_up", "b_go"}) ASSERT_EQ(::mkfifo(fifo(f).c_str(), 0600), 0) << f;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    RunSys::TearDown();
  }
  std::string fifo(const char* name) const { return dir_ + "/" + name; }
  // The command of shell `s`: it says it runs, waits for its release, and ends with `code`.
  std::string command(char s, int code) const {
    std::string up = fifo(s == 'a' ? "a_up" : "b_up"), go = fifo(s == 'a' ? "a_go" : "b_go");
    return "echo up > " + up + "; read x < " + go + "; exit " + std::to_string(code);
  }
  // A reader for the shell's "up", opened before the shell starts.
  int open_up(char s) const { return ::open(fifo(s == 'a' ? "a_up" : "b_up").c_str(), O_RDONLY | O_NONBLOCK); }
  // True once the shell has said it runs (a guard of 20 s against a shell that never starts).
  static bool wait_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    bool up = ::poll(&p, 1, 20000) == 1;
    ::close(fd);
    return up;
  }
  void release(char s) const {
    int fd = ::open(fifo(s == 'a' ? "a_go" : "b_go").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  static void (*disposition(int sig))(int) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
  }
  std::string dir_;
};

// run_sys and the network's command runner share one guard: SIGINT and SIGQUIT stay ignored
// until the last command ends, then the caller's dispositions are back, whichever ends first.
TEST_F(Overlap, CommandsOfTwoThreadsLeaveTheDispositionsAsTheyWere) {
  for (bool a_ends_first : {true, false}) {
    SCOPED_TRACE(a_ends_first ? "run_sys ends first" : "SysNetRunCmd ends first");
    struct sigaction mine {};
    mine.sa_handler = custom_handler;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mine, nullptr), 0);

    int a_up = open_up('a'), b_up = open_up('b');
    ASSERT_GE(a_up, 0);
    ASSERT_GE(b_up, 0);
    int a_status = -1, b_result = -1;
    std::thread a([&] { a_status = run_sys(command('a', 3).c_str()); });
    ASSERT_TRUE(wait_up(a_up));
    std::thread b([&] { b_result = SysNetRunCmd(command('b', 4).c_str()); });
    ASSERT_TRUE(wait_up(b_up));
    EXPECT_EQ(disposition(SIGINT), SIG_IGN);
    EXPECT_EQ(disposition(SIGQUIT), SIG_IGN);

    release(a_ends_first ? 'a' : 'b');
    (a_ends_first ? a : b).join();
    // One command still runs.
    EXPECT_EQ(disposition(SIGINT), SIG_IGN);
    EXPECT_EQ(disposition(SIGQUIT), SIG_IGN);
    release(a_ends_first ? 'b' : 'a');
    (a_ends_first ? b : a).join();

    EXPECT_EQ(disposition(SIGINT), custom_handler);
    EXPECT_EQ(disposition(SIGQUIT), SIG_DFL);
    ASSERT_TRUE(WIFEXITED(a_status)) << a_status;
    EXPECT_EQ(WEXITSTATUS(a_status), 3);
    EXPECT_EQ(b_result, 1);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGCHLD));
  }
}

}  // namespace
}  // namespace quern::test
