// The recovery file of the boot environment: the image of a save in progress, kept on the
// configuration file system while the flash sector is erased and written.
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "misc/env.h"
#include "platform/platform.h"

namespace quern::env {
namespace {

constexpr const char* kRecoveryDir = "/mnt/mtd/Config";

// Keeps errno of the failure across the clean-up calls.
int fail_with(int err) {
  errno = err;
  return -1;
}

int write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = platform::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_with(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The temporary file, made afresh: one left by a power cut is removed first (the writers'
// lock is held, so no other save is using it). Never follows a link.
int create_temporary(const std::string& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = platform::open(tmp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ENOENT) {
    platform::mkdir(kRecoveryDir, 0755);
    fd = platform::open(tmp.c_str(), kFlags, 0600);
  }
  if (fd < 0 && errno == EEXIST && platform::unlink(tmp.c_str()) == 0)
    fd = platform::open(tmp.c_str(), kFlags, 0600);
  return fd;
}

}  // namespace

int write_recovery(std::span<const uint8_t> image) {
  const std::string tmp = std::string(kRecoveryFile) + ".tmp";
  int fd = create_temporary(tmp);
  if (fd < 0) return -1;
  if (write_all(fd, image) < 0 || platform::fsync(fd) < 0) {
    int err = errno;
    platform::close(fd);
    platform::unlink(tmp.c_str());
    return fail_with(err);
  }
  if (platform::close(fd) < 0 || platform::rename(tmp.c_str(), kRecoveryFile) < 0) {
    int err = errno;
    platform::unlink(tmp.c_str());
    return fail_with(err);
  }
  // The rename itself must survive a power cut.
  int dir = platform::open(kRecoveryDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int r = platform::fsync(dir);
  int err = errno;
  platform::close(dir);
  return r < 0 ? fail_with(err) : 0;
}

std::optional<std::vector<uint8_t>> read_recovery(size_t size) {
  int fd = platform::open(kRecoveryFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte more than a sector tells a longer file from a whole one.
  std::vector<uint8_t> image(size + 1);
  size_t got = 0;
  while (got < image.size()) {
    ssize_t n = platform::read(fd, image.data() + got, image.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  platform::close(fd);
  if (got != size) return std::nullopt;
  image.resize(size);
  if (!intact(image)) return std::nullopt;
  return image;
}

void remove_recovery() {
  // A recovery image left behind is harmless: it is read only for a sector whose CRC is bad, and
  // the next save replaces it.
  try {
    platform::unlink(kRecoveryFile);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace quern::env
