/*
 * Detaches a file system with the system call, or under a root by writing one text request, such
 * as "umount 2 /mnt", to the board's node.
 */
#include "platform/mounts.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>

#include "platform/platform.h"

namespace quern::platform {

namespace {
constexpr const char* kBoardMounts = "/dev/.board/mounts";
}

int unmount(const char* path, int flags) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  if (root().empty()) return ::umount2(path, flags);
  int fd = platform::open(kBoardMounts, O_WRONLY);
  if (fd < 0) return -1;
  std::string request = "umount " + std::to_string(flags) + " " + path;
  ssize_t n = platform::write(fd, request.data(), request.size());
  // Kept because the close may overwrite the errno of a failed write.
  int err = errno;
  platform::close(fd);
  errno = err;
  return n == static_cast<ssize_t>(request.size()) ? 0 : -1;
}

}  // namespace quern::platform
