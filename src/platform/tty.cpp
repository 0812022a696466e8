#include "platform/tty.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <unistd.h>

#include "platform/platform.h"

namespace quern::platform {

namespace {

// The bits a pty drops from c_cflag.
constexpr tcflag_t kLineBits = CSIZE | PARENB | PARODD;

std::mutex g_mu;
// Whether a line's bits were ever kept: until then (always, on the board) a close takes no lock.
std::atomic<bool> g_any_kept{false};
std::map<int, tcflag_t>& kept() {
  static auto* m = new std::map<int, tcflag_t>;
  return *m;
}

// A pty under the virtual board's root: the line whose bits the seam keeps.
bool keeps_bits(int fd) {
  if (root().empty() || !::isatty(fd)) return false;
  char name[64];
  return ::ttyname_r(fd, name, sizeof name) == 0 && std::string_view(name).starts_with("/dev/pts/");
}

}  // namespace

int tcgetattr(int fd, struct termios* t) {
  if (::tcgetattr(fd, t) != 0) return -1;
  std::lock_guard<std::mutex> g(g_mu);
  if (auto it = kept().find(fd); it != kept().end()) t->c_cflag = (t->c_cflag & ~kLineBits) | it->second;
  return 0;
}

int tcsetattr(int fd, int when, const struct termios* t) {
  if (::tcsetattr(fd, when, t) != 0) return -1;
  if (keeps_bits(fd)) {
    std::lock_guard<std::mutex> g(g_mu);
    kept()[fd] = t->c_cflag & kLineBits;
    g_any_kept.store(true, std::memory_order_release);
  }
  return 0;
}

int tcflush(int fd, int queue) { return ::tcflush(fd, queue); }
int tcflow(int fd, int action) { return ::tcflow(fd, action); }
int tcdrain(int fd) { return ::tcdrain(fd); }

bool kept_line_bits(int fd, tcflag_t* bits) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = kept().find(fd);
  if (it == kept().end()) return false;
  if (bits) *bits = it->second;
  return true;
}

void forget_line_bits(int fd) {
  if (!g_any_kept.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(g_mu);
  kept().erase(fd);
}

}  // namespace quern::platform
