// Device I/O of the seam: plain system calls on real descriptors, requests to the virtual driver
// on virtual ones.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/tty.h"
#include "platform/vdev_client.h"

namespace quern::platform {

int open(const char* path, int flags, mode_t mode) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  ResolvedPath p(path);
  int fd = ::open(p.c_str(), flags, mode);
  // A virtual descriptor the application closed itself (close(2) on what poll_input_by_name
  // gave) leaves its mark behind: the number now names this file.
  if (fd >= 0 && is_virtual(fd)) forget_virtual(fd);
  if (fd >= 0 || errno != ENXIO) return fd;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return open_virtual(p.c_str(), flags);
  errno = ENXIO;
  return -1;
}

int close(int fd) {
  if (is_virtual(fd)) forget_virtual(fd);
  forget_line_bits(fd);
  return ::close(fd);
}

namespace {
// Bytes of the caller's buffer sent with a read: enough for every read-with-input device.
constexpr size_t kReadInput = 256;
}  // namespace

ssize_t read(int fd, void* buf, size_t len) {
  if (!is_virtual(fd)) return ::read(fd, buf, len);
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  do {
    size_t chunk = std::min<size_t>(len - done, vdev::kMaxPayload);
    Exchange x{vdev::Op::Read};
    x.count = static_cast<uint32_t>(chunk);
    x.payload = p + done;
    x.payload_len = std::min(chunk, kReadInput);
    x.out = p + done;
    x.out_cap = chunk;
    int64_t r = transact(fd, x);
    if (r < 0) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(std::min<int64_t>(r, static_cast<int64_t>(x.out_len)));
    if (static_cast<size_t>(r) < chunk) break;
  } while (done < len);
  return static_cast<ssize_t>(done);
}

ssize_t write(int fd, const void* buf, size_t len) {
  if (!is_virtual(fd)) return ::write(fd, buf, len);
  size_t done = 0;
  auto* p = static_cast<const uint8_t*>(buf);
  do {
    size_t chunk = std::min<size_t>(len - done, vdev::kMaxPayload);
    Exchange x{vdev::Op::Write};
    x.count = static_cast<uint32_t>(chunk);
    x.payload = p + done;
    x.payload_len = chunk;
    int64_t r = transact(fd, x);
    if (r < 0) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(r);
    if (static_cast<size_t>(r) < chunk) break;
  } while (done < len);
  return static_cast<ssize_t>(done);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (!is_virtual(fd)) return ::lseek(fd, offset, whence);
  Exchange x{vdev::Op::Lseek};
  x.arg0 = static_cast<uint64_t>(static_cast<int64_t>(offset));
  x.arg1 = static_cast<uint64_t>(whence);
  return static_cast<off_t>(transact(fd, x));
}

int ioctl(int fd, unsigned long request, void* arg, size_t size) {
  if (!is_virtual(fd)) {
    int r = ::ioctl(fd, request, arg);
    // Under a root, a pty node may stand for a device with requests of its own. A pty refuses
    // them with ENOTTY; qemu's user mode refuses the requests it cannot translate with ENOSYS.
    if (r < 0 && (errno == ENOTTY || errno == ENOSYS) && !root().empty()) return pty_ioctl(fd, request, arg, size);
    return r;
  }
  if (size > vdev::kMaxPayload) {
    errno = EINVAL;
    return -1;
  }
  Exchange x{vdev::Op::IoctlPtr};
  x.arg0 = request;
  x.count = static_cast<uint32_t>(size);
  x.payload = arg;
  x.payload_len = size;
  x.out = arg;
  x.out_cap = size;
  return static_cast<int>(transact(fd, x));
}

int ioctl_value(int fd, unsigned long request, unsigned long value) {
  if (!is_virtual(fd)) return ::ioctl(fd, request, value);
  Exchange x{vdev::Op::IoctlVal};
  x.arg0 = request;
  x.arg1 = value;
  return static_cast<int>(transact(fd, x));
}

namespace {
// One pass over the descriptors without waiting.
int poll_once(struct pollfd* fds, nfds_t count) {
  int ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    if (is_virtual(fds[i].fd)) {
      Exchange x{vdev::Op::Poll};
      x.arg0 = static_cast<uint16_t>(fds[i].events);
      int64_t r = transact(fds[i].fd, x);
      fds[i].revents = static_cast<short>(r < 0 ? POLLERR : r);
    } else {
      struct pollfd one = fds[i];
      int r = ::poll(&one, 1, 0);
      if (r < 0) return -1;
      fds[i].revents = one.revents;
    }
    if (fds[i].revents) ++ready;
  }
  return ready;
}
}  // namespace

int poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  bool any_virtual = false;
  for (nfds_t i = 0; i < count; ++i) any_virtual |= is_virtual(fds[i].fd);
  Clock& c = clock();
  if (!any_virtual && &c == &system_clock()) return ::poll(fds, count, timeout_ms);
  // Virtual descriptors, or a clock of the tests: look in slices of 5 ms of the clock's time.
  constexpr int64_t kSlice = 5'000'000;
  const int64_t start = c.monotonic_ns();
  for (;;) {
    int r = poll_once(fds, count);
    if (r != 0 || timeout_ms == 0) return r;
    int64_t left = INT64_MAX;
    if (timeout_ms > 0) {
      left = int64_t(timeout_ms) * 1'000'000 - (c.monotonic_ns() - start);
      if (left <= 0) return 0;
    }
    c.sleep_ns(std::min(left, kSlice));
  }
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, uint64_t offset) {
  if (!is_virtual(fd)) return ::mmap64(addr, len, prot, flags, fd, static_cast<off64_t>(offset));
  Exchange x{vdev::Op::Mmap};
  x.arg0 = offset;
  x.arg1 = len;
  int64_t at = transact(fd, x);
  if (at < 0) {
    if (x.passed_fd >= 0) ::close(x.passed_fd);
    return MAP_FAILED;
  }
  if (x.passed_fd < 0) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  // The driver's memory holds the window; `at` is where the asked offset lies in it.
  void* p = ::mmap64(addr, len, prot, flags, x.passed_fd, static_cast<off64_t>(at));
  int err = errno;
  ::close(x.passed_fd);
  errno = err;
  return p;
}

int munmap(void* addr, size_t len) { return ::munmap(addr, len); }

int fsync(int fd) { return is_virtual(fd) ? 0 : ::fsync(fd); }

int fchmod(int fd, mode_t mode) { return is_virtual(fd) ? 0 : ::fchmod(fd, mode); }

int fchown(int fd, uid_t owner, gid_t group) { return is_virtual(fd) ? 0 : ::fchown(fd, owner, group); }
int fstat(int fd, struct stat* st) {
  if (!is_virtual(fd)) return ::fstat(fd, st);
  errno = ENOTSUP;
  return -1;
}
int ftruncate(int fd, off_t len) {
  if (!is_virtual(fd)) return ::ftruncate(fd, len);
  errno = ENOTSUP;
  return -1;
}

int dup_above(int fd, int lowest) {
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (n >= 0 && is_virtual(fd)) mark_virtual(n, true);
  return n;
}

}  // namespace quern::platform
