// run_sys against the real /bin/sh.
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <quern/sys.h>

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

}  // namespace
}  // namespace quern::test
