// Whether there is a board for the library to drive: the board itself, or a virtual board that
// answers on the control socket of the root the library runs under.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "quernctl.h"

namespace quernctl {

namespace {

// The node of the boot loader's environment, which every product has and no PC does.
constexpr const char* kBoardNode = "/dev/mtd/1";
constexpr int kReplyMs = 3000;

// True when a board serves the control socket `path` (it answers "model").
bool board_answers(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
  // Roots with long paths are reached from their own folder.
  int dirfd = ::open(dir.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY);
  if (dirfd < 0) return false;
  std::string use = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  int s = use.size() < sizeof a.sun_path ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  bool ok = false;
  if (s >= 0) {
    std::memcpy(a.sun_path, use.c_str(), use.size() + 1);
    ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
         ::send(s, "model\n", 6, MSG_NOSIGNAL) == 6;
    std::string reply;
    char buf[256];
    while (ok) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, kReplyMs) <= 0) break;
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ok = ok && reply.size() > 3 && reply.compare(reply.size() - 3, 3, "ok\n") == 0;
    ::close(s);
  }
  ::close(dirfd);
  return ok;
}

}  // namespace

std::string board_missing() {
  const char* env = std::getenv("QUERN_ROOT");
  if (!env || !*env) {
    struct stat st;
    if (::stat(kBoardNode, &st) == 0) return "";
    return std::string("no board here (") + kBoardNode +
           " is missing) and QUERN_ROOT is not set: start a virtual board with quern-board --model MODEL "
           "--root DIR --daemon, then export QUERN_ROOT=DIR";
  }
  std::string root = env;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (board_answers(root + "/.board/control")) return "";
  return "no virtual board at " + root + ": start one with quern-board --model MODEL --root " + root + " --daemon";
}

}  // namespace quernctl
