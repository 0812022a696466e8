// Processes of the seam: children, signals to them, and the board's reset.
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

namespace quern::platform {

pid_t Processes::spawn(const char* path, char* const argv[],
                       const std::function<void()>& child_setup) {
  pid_t pid = ::vfork();
  if (pid == 0) {
    if (child_setup) child_setup();
    ::execv(path, argv);
    ::_exit(127);
  }
  return pid;
}

pid_t Processes::waitpid(pid_t pid, int* status, int options) {
  return ::waitpid(pid, status, options);
}

int Processes::kill(pid_t pid, int sig) { return ::kill(pid, sig); }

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

}  // namespace quern::platform
