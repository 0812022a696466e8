// Paths of the board's file system under the root of a virtual board, and the file calls that
// take such paths.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/ipc.h>
#include <unistd.h>
#include <vector>

namespace quern::platform {

// ---- Paths -------------------------------------------------------------------------------------

namespace {

std::string& root_storage() {
  static std::string r = [] {
    const char* env = std::getenv("QUERN_ROOT");
    std::string s = env ? env : "";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }();
  return r;
}

PathGuard& guard_storage() {
  static PathGuard g;
  return g;
}

// Collapses ".", ".." and repeated slashes of an absolute path; ".." never climbs above "/".
std::string normalize(const char* path) {
  std::vector<std::string_view> parts;
  std::string_view p(path);
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

namespace {
// True while there is neither a root nor a path guard (the board): every path is the caller's
// own text. False until known, so a path met before this is set goes the long way.
std::atomic<bool> g_plain_paths{root_storage().empty()};
}  // namespace

const std::string& root() { return root_storage(); }

void set_root(const std::string& dir) {
  std::string s = dir;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  root_storage() = s;
  g_plain_paths.store(s.empty() && !guard_storage(), std::memory_order_relaxed);
}

void set_path_guard(PathGuard guard) {
  guard_storage() = std::move(guard);
  g_plain_paths.store(root_storage().empty() && !guard_storage(), std::memory_order_relaxed);
}

std::string resolve(const char* path) {
  if (!path) return {};
  return ResolvedPath(path).c_str();
}

ResolvedPath::ResolvedPath(const char* path) : text_(path) {
  if (!path || g_plain_paths.load(std::memory_order_relaxed)) return;
  const std::string& r = root_storage();
  if (r.empty() || path[0] != '/') {
    if (guard_storage()) guard_storage()(path, path);
    return;
  }
  owned_ = r + normalize(path);
  text_ = owned_.c_str();
}

// ---- Files -------------------------------------------------------------------------------------

namespace {

// A node served by a virtual driver (a proc file of the board): its whole text, read through
// the driver, as a stream of its own. Never on the board: there such files are real.
FILE* read_virtual_text(const char* path) {
  constexpr size_t kMost = 1 << 20;
  int fd = platform::open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  std::string text;
  char buf[4096];
  for (ssize_t n; text.size() < kMost && (n = platform::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  platform::close(fd);
  int mem = ::memfd_create("virtual-file", MFD_CLOEXEC);
  if (mem < 0) return nullptr;
  if (::write(mem, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::lseek(mem, 0, SEEK_SET) != 0) {
    ::close(mem);
    return nullptr;
  }
  FILE* f = ::fdopen(mem, "r");
  if (!f) ::close(mem);
  return f;
}

}  // namespace

FILE* fopen(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = EFAULT;
    return nullptr;
  }
  ResolvedPath p(path);
  FILE* f = ::fopen(p.c_str(), mode);
  if (f || errno != ENXIO || (std::strcmp(mode, "r") != 0 && std::strcmp(mode, "rb") != 0)) return f;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    errno = ENXIO;
    return nullptr;
  }
  return read_virtual_text(path);
}
int stat(const char* path, struct stat* st) { return ::stat(ResolvedPath(path).c_str(), st); }
int access(const char* path, int mode) { return ::access(ResolvedPath(path).c_str(), mode); }
int unlink(const char* path) { return ::unlink(ResolvedPath(path).c_str()); }
int rename(const char* from, const char* to) {
  return ::rename(ResolvedPath(from).c_str(), ResolvedPath(to).c_str());
}
int mkdir(const char* path, mode_t mode) { return ::mkdir(ResolvedPath(path).c_str(), mode); }
int lstat(const char* path, struct stat* st) { return ::lstat(ResolvedPath(path).c_str(), st); }
DIR* opendir(const char* path) { return ::opendir(ResolvedPath(path).c_str()); }
DIR* opendir_nofollow(const char* path) {
  int fd = ::open(ResolvedPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return d;
}
ssize_t readlink(const char* path, char* buf, size_t len) {
  return ::readlink(ResolvedPath(path).c_str(), buf, len);
}
int truncate(const char* path, off_t len) { return ::truncate(ResolvedPath(path).c_str(), len); }
int flock(int fd, int operation) { return ::flock(fd, operation); }
key_t ftok(const char* path, int id) { return ::ftok(ResolvedPath(path).c_str(), id); }

}  // namespace quern::platform
