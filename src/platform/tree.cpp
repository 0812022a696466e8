// Removing a folder tree relative to descriptors: no path is built, no link is followed.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"

namespace quern::platform {

namespace {

// Deeper folders than this are left alone (each level holds a descriptor).
constexpr int kMaxDepth = 256;

using Failed = std::function<void(bool is_dir, int err)>;

void tell(const Failed& failed, bool is_dir, int err) {
  if (failed) failed(is_dir, err);
}

void remove_at(int dirfd, const char* name, const Failed& failed, int depth);

// Empties the folder `name` of `dirfd`, then removes it.
void remove_dir_at(int dirfd, const char* name, const Failed& failed, int depth) {
  int fd = depth < kMaxDepth ? ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (fd < 0) {
    tell(failed, true, depth < kMaxDepth ? errno : ELOOP);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    tell(failed, true, errno);
    ::close(fd);
    return;
  }
  // The names first: removing while reading may skip entries.
  std::vector<std::string> names;
  // readdir64: a 32-bit build reads 64-bit directory offsets too (ext4 hands them out).
  while (struct dirent64* e = ::readdir64(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  for (const std::string& n : names) remove_at(::dirfd(d), n.c_str(), failed, depth + 1);
  ::closedir(d);
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) tell(failed, true, errno);
}

void remove_at(int dirfd, const char* name, const Failed& failed, int depth) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone: nothing to do
  if (S_ISREG(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0) tell(failed, false, errno);
  } else if (S_ISDIR(st.st_mode)) {
    remove_dir_at(dirfd, name, failed, depth);
  }
  // Links, devices, sockets, pipes: left alone.
}

}  // namespace

void remove_tree(const char* path, const Failed& failed) {
  if (!path || !*path) return;
  ResolvedPath p(path);
  remove_at(AT_FDCWD, p.c_str(), failed, 0);
}

}  // namespace quern::platform
