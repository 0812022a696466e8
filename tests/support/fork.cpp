#include "fork.h"

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace quern::test {
namespace {

// Whether every thread of this process but the caller is sleeping or stopped: no thread is
// running, so none is half way through a locked section that computes.
bool others_sleep() {
  const long self = ::syscall(SYS_gettid);
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return true;
  bool all = true;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::stol(e->d_name) == self) continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    // "tid (name) S ...": the state follows the name's closing parenthesis.
    size_t close = line.rfind(')');
    char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 'S';
    if (state != 'S' && state != 'T' && state != 't' && state != 'Z' && state != 'X' && state != 'I') {
      all = false;
      break;
    }
  }
  ::closedir(d);
  return all;
}

}  // namespace

pid_t fork_when_threads_sleep() {
  int quiet = 0;
  for (int i = 0; i < 5000 && quiet < 2; ++i) {
    quiet = others_sleep() ? quiet + 1 : 0;
    if (quiet < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::fork();
}

}  // namespace quern::test
