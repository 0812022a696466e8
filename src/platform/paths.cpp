// Paths of the board's file system under the root of a virtual board, and the file calls that
// take such paths.
#include "platform/platform.h"

#include <cerrno>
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

const std::string& root() { return root_storage(); }

void set_root(const std::string& dir) {
  std::string s = dir;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  root_storage() = s;
}

void set_path_guard(PathGuard guard) { guard_storage() = std::move(guard); }

std::string resolve(const char* path) {
  if (!path) return {};
  return ResolvedPath(path).c_str();
}

ResolvedPath::ResolvedPath(const char* path) : text_(path) {
  const std::string& r = root_storage();
  if (r.empty() || !path || path[0] != '/') {
    if (path && guard_storage()) guard_storage()(path, path);
    return;
  }
  owned_ = r + normalize(path);
  text_ = owned_.c_str();
}

// ---- Files -------------------------------------------------------------------------------------

FILE* fopen(const char* path, const char* mode) {
  if (!path) {
    errno = EFAULT;
    return nullptr;
  }
  return ::fopen(ResolvedPath(path).c_str(), mode);
}
int stat(const char* path, struct stat* st) { return ::stat(ResolvedPath(path).c_str(), st); }
int access(const char* path, int mode) { return ::access(ResolvedPath(path).c_str(), mode); }
int unlink(const char* path) { return ::unlink(ResolvedPath(path).c_str()); }
int rename(const char* from, const char* to) {
  return ::rename(ResolvedPath(from).c_str(), ResolvedPath(to).c_str());
}
int mkdir(const char* path, mode_t mode) { return ::mkdir(ResolvedPath(path).c_str(), mode); }
DIR* opendir(const char* path) { return ::opendir(ResolvedPath(path).c_str()); }
ssize_t readlink(const char* path, char* buf, size_t len) {
  return ::readlink(ResolvedPath(path).c_str(), buf, len);
}
int truncate(const char* path, off_t len) { return ::truncate(ResolvedPath(path).c_str(), len); }
int flock(int fd, int operation) { return ::flock(fd, operation); }
key_t ftok(const char* path, int id) { return ::ftok(ResolvedPath(path).c_str(), id); }

}  // namespace quern::platform
