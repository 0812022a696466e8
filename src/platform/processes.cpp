// Processes of the seam: children, signals to them, the board's reset, and running a program
// with the signals handled as system(3) does. Under a root with a process node the board runs
// the programs and takes the signals: nothing reaches the host.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/board_exec.h"
#include "platform/platform.h"
#include "platform/vdev_protocol.h"

namespace quern::platform {

namespace {

// A board's process node under the root: the programs are the board's to run, never the host's.
bool board_runs_programs() {
  if (root().empty()) return false;
  struct stat st;
  return platform::stat(board_exec::kNode, &st) == 0;
}

// One request to the process node; its result, or -1 with errno.
int board_request(uint64_t request, void* record, size_t size) {
  int fd = platform::open(board_exec::kNode, O_RDWR);
  if (fd < 0) return -1;
  int r = platform::ioctl(fd, request, record, size);
  int err = errno;
  platform::close(fd);
  errno = err;
  return r;
}

pid_t board_spawn(const char* path, char* const argv[]) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  std::string record(path);
  record += '\0';
  for (size_t i = 0; argv && argv[i]; ++i) {
    record += argv[i];
    record += '\0';
  }
  if (record.size() > vdev::kMaxPayload) {
    errno = E2BIG;
    return -1;
  }
  return board_request(board_exec::kSpawn, record.data(), record.size());
}

}  // namespace

pid_t Processes::spawn(const char* path, char* const argv[],
                       const std::function<void()>& child_setup) {
  if (board_runs_programs()) return board_spawn(path, argv);
  pid_t pid = ::vfork();
  if (pid == 0) {
    if (child_setup) child_setup();
    ::execv(path, argv);
    ::_exit(127);
  }
  return pid;
}

pid_t Processes::waitpid(pid_t pid, int* status, int options) {
  if (!board_runs_programs()) return ::waitpid(pid, status, options);
  board_exec::Wait w{static_cast<int32_t>(pid), options, 0, 0};
  int r = board_request(board_exec::kWait, &w, sizeof w);
  if (r > 0 && status) *status = w.status;
  return r;
}

int Processes::kill(pid_t pid, int sig) {
  if (!board_runs_programs()) return ::kill(pid, sig);
  board_exec::Kill k{static_cast<int32_t>(pid), sig};
  return board_request(board_exec::kKill, &k, sizeof k) < 0 ? -1 : 0;
}

namespace {

// "PID NAME" lines of the board's process list.
int parse_list(const std::string& text, std::vector<Processes::Process>& out) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    char* stop = nullptr;
    long pid = std::strtol(line.c_str(), &stop, 10);
    if (stop != line.c_str() + space || pid <= 0) continue;
    out.push_back({static_cast<pid_t>(pid), line.substr(space + 1)});
  }
  return 0;
}

// The host's processes: every numeric folder of /proc with its comm.
int host_list(std::vector<Processes::Process>& out) {
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (struct dirent* e = ::readdir(d)) {
    char* stop = nullptr;
    long pid = std::strtol(e->d_name, &stop, 10);
    if (*stop || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    char name[64];
    ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    if (n <= 0) continue;
    while (n > 0 && name[n - 1] == '\n') --n;
    out.push_back({static_cast<pid_t>(pid), std::string(name, static_cast<size_t>(n))});
  }
  ::closedir(d);
  return 0;
}

}  // namespace

int Processes::list(std::vector<Process>& out) {
  out.clear();
  if (!board_runs_programs()) return host_list(out);
  std::string room(board_exec::kListRoom, '\0');
  int r = board_request(board_exec::kList, room.data(), room.size());
  if (r < 0) return -1;
  room.resize(std::min<size_t>(static_cast<size_t>(r), room.size()));
  return parse_list(room, out);
}

void Processes::exit_now(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

int Processes::reboot(int how) {
  if (root().empty()) return ::reboot(how);
  // Never the host's reboot: on a virtual board the reset is the board's business. Tell its
  // power node, then end the process as a reset would.
  int fd = platform::open("/dev/.board/power", O_WRONLY);
  if (fd >= 0) {
    (void)platform::write(fd, "reset", 5);
    platform::close(fd);
  }
  std::fflush(nullptr);
  ::_exit(0);
}

namespace {
std::atomic<Processes*> g_processes{nullptr};
}

Processes& processes() {
  static Processes real;
  Processes* p = g_processes.load(std::memory_order_acquire);
  return p ? *p : real;
}

void set_processes(Processes* p) { g_processes.store(p, std::memory_order_release); }

namespace {

void tell(const RunReport& report, RunStep step, bool in_child, int err) {
  if (report) report(step, in_child, err);
}

// SIGINT and SIGQUIT stay ignored while at least one child of run() is alive, whichever thread
// started it; the dispositions found by the first are put back by the last.
std::mutex g_run_mu;
int g_running = 0;
struct sigaction g_saved_int, g_saved_quit;

// Counts a child in; `saved_int` and `saved_quit` receive the dispositions the child starts with.
bool ignore_interrupts(const RunReport& report, struct sigaction& saved_int, struct sigaction& saved_quit) {
  std::lock_guard<std::mutex> g(g_run_mu);
  if (g_running == 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGINT, &ignore, &g_saved_int) < 0) {
      tell(report, RunStep::IgnoreInt, false, errno);
      return false;
    }
    if (::sigaction(SIGQUIT, &ignore, &g_saved_quit) < 0) {
      tell(report, RunStep::IgnoreQuit, false, errno);
      ::sigaction(SIGINT, &g_saved_int, nullptr);
      return false;
    }
  }
  ++g_running;
  saved_int = g_saved_int;
  saved_quit = g_saved_quit;
  return true;
}

// Counts a child out; the last one restores the dispositions.
bool restore_interrupts(const RunReport& report) {
  std::lock_guard<std::mutex> g(g_run_mu);
  if (--g_running > 0) return true;
  bool ok = true;
  if (::sigaction(SIGINT, &g_saved_int, nullptr) < 0) {
    tell(report, RunStep::RestoreInt, false, errno);
    ok = false;
  }
  if (::sigaction(SIGQUIT, &g_saved_quit, nullptr) < 0) {
    tell(report, RunStep::RestoreQuit, false, errno);
    ok = false;
  }
  return ok;
}

}  // namespace

RunResult run(const char* path, char* const argv[], const RunReport& report) {
  RunResult result;
  struct sigaction saved_int {}, saved_quit {};
  if (!ignore_interrupts(report, saved_int, saved_quit)) {
    result.signals_ok = false;
    return result;
  }
  sigset_t chld, saved_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &chld, &saved_mask); err != 0) {
    tell(report, RunStep::BlockChld, false, err);
    restore_interrupts(report);
    result.signals_ok = false;
    return result;
  }

  // In the vfork child, before the program: the caller's dispositions and mask.
  auto child_setup = [&] {
    if (::sigaction(SIGINT, &saved_int, nullptr) < 0) tell(report, RunStep::RestoreInt, true, errno);
    if (::sigaction(SIGQUIT, &saved_quit, nullptr) < 0) tell(report, RunStep::RestoreQuit, true, errno);
    if (::sigprocmask(SIG_SETMASK, &saved_mask, nullptr) < 0) tell(report, RunStep::RestoreMask, true, errno);
  };
  pid_t pid = processes().spawn(path, argv, child_setup);
  if (pid < 0) {
    tell(report, RunStep::Spawn, false, errno);
  } else {
    int status = 0;
    pid_t r;
    do r = processes().waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r == pid) {
      result.waited = true;
      result.status = status;
    } else {
      tell(report, RunStep::Wait, false, r < 0 ? errno : ECHILD);
    }
  }

  result.signals_ok = restore_interrupts(report);
  if (int err = ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr); err != 0) {
    tell(report, RunStep::RestoreMask, false, err);
    result.signals_ok = false;
  }
  return result;
}

}  // namespace quern::platform
