#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/vdev_protocol.h"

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
  const std::string& r = root_storage();
  if (r.empty() || path[0] != '/') {
    if (guard_storage()) guard_storage()(path, path);
    return path;
  }
  return r + normalize(path);
}

// ---- Virtual devices ---------------------------------------------------------------------------

namespace {

constexpr int kMaxTrackedFd = 65536;
std::atomic<uint32_t> g_virtual_fds[kMaxTrackedFd / 32];

void mark_virtual(int fd, bool on) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  uint32_t bit = 1u << (fd & 31);
  if (on)
    g_virtual_fds[fd >> 5].fetch_or(bit, std::memory_order_relaxed);
  else
    g_virtual_fds[fd >> 5].fetch_and(~bit, std::memory_order_relaxed);
}

// One request/reply at a time per descriptor.
// Constant-initialised mutex; the map is built on first use, so that the library's load-time
// routine (which runs before the other static initialisers of the library) can use devices.
std::mutex g_locks_mu;
std::map<int, std::shared_ptr<std::mutex>>& locks_map() {
  static std::map<int, std::shared_ptr<std::mutex>> m;
  return m;
}

std::shared_ptr<std::mutex> lock_for(int fd) {
  std::lock_guard<std::mutex> g(g_locks_mu);
  auto& m = locks_map()[fd];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

struct Exchange {
  vdev::Op op;
  uint32_t count = 0;
  uint64_t arg0 = 0;
  uint64_t arg1 = 0;
  const void* payload = nullptr;
  size_t payload_len = 0;
  void* out = nullptr;  // reply payload lands here
  size_t out_cap = 0;
  size_t out_len = 0;
  int passed_fd = -1;
};

// Sends one request and waits for its reply. Returns the driver's result, or -1 with errno.
int64_t transact_locked(int fd, Exchange& x) {
  vdev::Request req{vdev::kMagic, vdev::kVersion, static_cast<uint16_t>(x.op),
                    static_cast<uint32_t>(x.payload_len), x.count, x.arg0, x.arg1};
  iovec out_iov[2] = {{&req, sizeof req}, {const_cast<void*>(x.payload), x.payload_len}};
  msghdr msg{};
  msg.msg_iov = out_iov;
  msg.msg_iovlen = x.payload_len ? 2 : 1;
  ssize_t n;
  do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;

  vdev::Reply rep{};
  iovec in_iov[2] = {{&rep, sizeof rep}, {x.out, x.out_cap}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr in{};
  in.msg_iov = in_iov;
  in.msg_iovlen = x.out_cap ? 2 : 1;
  in.msg_control = control;
  in.msg_controllen = sizeof control;
  do n = ::recvmsg(fd, &in, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&x.passed_fd, CMSG_DATA(c), sizeof(int));
  }
  if (n == 0) {  // the driver went away
    errno = EIO;
    return -1;
  }
  if (static_cast<size_t>(n) < sizeof rep || rep.magic != vdev::kMagic ||
      rep.version != vdev::kVersion || (in.msg_flags & MSG_TRUNC) ||
      rep.length != static_cast<size_t>(n) - sizeof rep) {
    if (x.passed_fd >= 0) ::close(x.passed_fd);
    x.passed_fd = -1;
    errno = EPROTO;
    return -1;
  }
  x.out_len = rep.length;
  if (rep.result < 0) {
    errno = rep.error ? rep.error : EIO;
    return -1;
  }
  return rep.result;
}

int64_t transact(int fd, Exchange& x) {
  auto m = lock_for(fd);
  std::lock_guard<std::mutex> g(*m);
  return transact_locked(fd, x);
}

// Connects to a virtual driver's socket node and sends the open request.
int open_virtual(const std::string& path, int flags) {
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int dirfd = -1;
  if (path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  } else {
    // Too long for sun_path: reach it through a descriptor of its directory.
    size_t slash = path.rfind('/');
    dirfd = ::open(path.substr(0, slash).c_str(), O_PATH | O_CLOEXEC);
    std::string alias = "/proc/self/fd/" + std::to_string(dirfd) + path.substr(slash);
    if (dirfd < 0 || alias.size() >= sizeof addr.sun_path) {
      if (dirfd >= 0) ::close(dirfd);
      ::close(s);
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(addr.sun_path, alias.c_str(), alias.size() + 1);
  }
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  if (dirfd >= 0) ::close(dirfd);
  if (rc < 0) {
    ::close(s);
    errno = err == ECONNREFUSED ? ENXIO : err;  // a node whose driver is gone
    return -1;
  }
  Exchange x{vdev::Op::Open};
  x.arg0 = static_cast<uint32_t>(flags);
  if (transact_locked(s, x) < 0) {
    err = errno;
    ::close(s);
    errno = err;
    return -1;
  }
  mark_virtual(s, true);
  return s;
}

}  // namespace

bool is_virtual(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFd) return false;
  return g_virtual_fds[fd >> 5].load(std::memory_order_relaxed) & (1u << (fd & 31));
}

// ---- Device I/O --------------------------------------------------------------------------------

int open(const char* path, int flags, mode_t mode) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  std::string p = resolve(path);
  int fd = ::open(p.c_str(), flags, mode);
  if (fd >= 0 || errno != ENXIO) return fd;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return open_virtual(p, flags);
  errno = ENXIO;
  return -1;
}

int close(int fd) {
  if (is_virtual(fd)) {
    mark_virtual(fd, false);
    std::lock_guard<std::mutex> g(g_locks_mu);
    locks_map().erase(fd);
  }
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
  if (!is_virtual(fd)) return ::ioctl(fd, request, arg);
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

class SystemClock;
Clock& system_clock();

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

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  if (!is_virtual(fd)) return ::mmap(addr, len, prot, flags, fd, offset);
  Exchange x{vdev::Op::Mmap};
  x.arg0 = static_cast<uint64_t>(offset);
  x.arg1 = len;
  if (transact(fd, x) < 0) return MAP_FAILED;
  if (x.passed_fd < 0) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  void* p = ::mmap(addr, len, prot, flags, x.passed_fd, offset);
  int err = errno;
  ::close(x.passed_fd);
  errno = err;
  return p;
}

int munmap(void* addr, size_t len) { return ::munmap(addr, len); }

int fsync(int fd) { return is_virtual(fd) ? 0 : ::fsync(fd); }

int dup_above(int fd, int lowest) {
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (n >= 0 && is_virtual(fd)) mark_virtual(n, true);
  return n;
}

// ---- Files -------------------------------------------------------------------------------------

FILE* fopen(const char* path, const char* mode) {
  if (!path) {
    errno = EFAULT;
    return nullptr;
  }
  return ::fopen(resolve(path).c_str(), mode);
}
int stat(const char* path, struct stat* st) { return ::stat(resolve(path).c_str(), st); }
int access(const char* path, int mode) { return ::access(resolve(path).c_str(), mode); }
int unlink(const char* path) { return ::unlink(resolve(path).c_str()); }
int rename(const char* from, const char* to) {
  return ::rename(resolve(from).c_str(), resolve(to).c_str());
}
int mkdir(const char* path, mode_t mode) { return ::mkdir(resolve(path).c_str(), mode); }
DIR* opendir(const char* path) { return ::opendir(resolve(path).c_str()); }
ssize_t readlink(const char* path, char* buf, size_t len) {
  return ::readlink(resolve(path).c_str(), buf, len);
}
int truncate(const char* path, off_t len) { return ::truncate(resolve(path).c_str(), len); }
int flock(int fd, int operation) { return ::flock(fd, operation); }
key_t ftok(const char* path, int id) { return ::ftok(resolve(path).c_str(), id); }

// ---- Clock -------------------------------------------------------------------------------------

class SystemClock final : public Clock {
 public:
  int64_t monotonic_ns() override { return read(CLOCK_MONOTONIC); }
  int64_t realtime_ns() override { return read(CLOCK_REALTIME); }
  void sleep_ns(int64_t ns) override {
    if (ns <= 0) return;
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
  }

 private:
  static int64_t read(clockid_t id) {
    timespec ts;
    ::clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
};

Clock& system_clock() {
  static SystemClock c;
  return c;
}

namespace {
std::atomic<Clock*> g_clock{nullptr};
}

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : system_clock();
}

void set_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

void sleep_ms(uint32_t ms) { clock().sleep_ns(int64_t(ms) * 1'000'000); }
void sleep_us(uint64_t us) { clock().sleep_ns(static_cast<int64_t>(us) * 1'000); }
int64_t monotonic_ms() { return clock().monotonic_ns() / 1'000'000; }
int64_t realtime_s() { return clock().realtime_ns() / 1'000'000'000; }

// ---- Processes ---------------------------------------------------------------------------------

pid_t Processes::spawn(const char* path, char* const argv[],
                       const std::function<void()>& child_setup) {
  pid_t pid = ::vfork();
  if (pid == 0) {
    if (child_setup) child_setup();
    ::execv(path, argv);
    ::_exit(127);
  }
  return pid;
}

pid_t Processes::waitpid(pid_t pid, int* status, int options) {
  return ::waitpid(pid, status, options);
}

int Processes::kill(pid_t pid, int sig) { return ::kill(pid, sig); }

int Processes::reboot(int how) {
  if (root().empty()) return ::reboot(how);
  // Never the host's reboot: on a virtual board the reset is the board's business. Tell its
  // power node, then end the process as a reset would.
  int fd = platform::open("/dev/.board/power", O_WRONLY);
  if (fd >= 0) {
    (void)platform::write(fd, "reset", 5);
    platform::close(fd);
  }
  std::fflush(nullptr);
  ::_exit(0);
}

namespace {
std::atomic<Processes*> g_processes{nullptr};
}

Processes& processes() {
  static Processes real;
  Processes* p = g_processes.load(std::memory_order_acquire);
  return p ? *p : real;
}

void set_processes(Processes* p) { g_processes.store(p, std::memory_order_release); }

}  // namespace quern::platform
