/*
 * Sends socket ioctls first to an installed hook and then to the seam's ioctl, and searches PATH
 * for programs on the host.
 */
#include "platform/net.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "platform/platform.h"

namespace quern::platform {

namespace {
std::mutex g_hook_mu;
SocketIoctlHook g_hook;
}  // namespace

int socket_ioctl(int fd, unsigned long request, void* arg, size_t size) {
  // The hook runs from a copy, outside the lock, so it may itself replace the hook without a
  // deadlock.
  SocketIoctlHook hook;
  {
    std::lock_guard<std::mutex> g(g_hook_mu);
    hook = g_hook;
  }
  if (hook) {
    if (std::optional<int> r = hook(fd, request, arg)) return *r;
  }
  return platform::ioctl(fd, request, arg, size);
}

void set_socket_ioctl_hook(SocketIoctlHook hook) {
  std::lock_guard<std::mutex> g(g_hook_mu);
  g_hook = std::move(hook);
}

std::string find_program(const char* name) {
  if (!name || std::strchr(name, '/')) return name ? name : "";
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/bin:/usr/bin";
  size_t start = 0;
  // The equality admits an empty last entry: "/bin:" has size 5 and start becomes 5, so the
  // current directory is tried too.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    // Programs are the machine's own, never under the board's root.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

}  // namespace quern::platform
