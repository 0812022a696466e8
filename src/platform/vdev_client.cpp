// The client side of the virtual devices: which descriptors reach a virtual driver, and the
// request/reply exchange with it.
#include "platform/vdev_client.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platform.h"

namespace quern::platform {

namespace {

// One bit per descriptor, 32 to a word; numbers outside the range count as not virtual.
constexpr int kMaxTrackedFd = 65536;
std::atomic<uint32_t> g_virtual_fds[kMaxTrackedFd / 32];

}  // namespace

void mark_virtual(int fd, bool on) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  // Descriptor 70 is bit 6 of word 2. The update is atomic because neighbours in the same word may
  // change at the same time.
  uint32_t bit = 1u << (fd & 31);
  if (on)
    g_virtual_fds[fd >> 5].fetch_or(bit, std::memory_order_relaxed);
  else
    g_virtual_fds[fd >> 5].fetch_and(~bit, std::memory_order_relaxed);
}

namespace {

// One request/reply at a time per descriptor.
// Constant-initialised mutex; the map is built on first use, so that the library's load-time
// routine (which runs before the other static initialisers of the library) can use devices.
std::mutex g_locks_mu;
std::map<int, std::shared_ptr<std::mutex>>& locks_map() {
  static std::map<int, std::shared_ptr<std::mutex>> m;
  return m;
}

// Returns a shared pointer, so a mutex still in use outlives its removal from the map by
// forget_virtual.
std::shared_ptr<std::mutex> lock_for(int fd) {
  std::lock_guard<std::mutex> g(g_locks_mu);
  auto& m = locks_map()[fd];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Sends one request and waits for its reply.
int64_t transact_locked(int fd, Exchange& x) {
  vdev::Request req{vdev::kMagic, vdev::kVersion, static_cast<uint16_t>(x.op),
                    static_cast<uint32_t>(x.payload_len), x.count, x.arg0, x.arg1};
  iovec out_iov[2] = {{&req, sizeof req}, {const_cast<void*>(x.payload), x.payload_len}};
  msghdr msg{};
  msg.msg_iov = out_iov;
  // An empty payload is left out of the vector, so the message is the header alone.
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
  // Header and data arrive as one message, split over the two buffers. A descriptor passed along
  // is made close-on-exec on arrival.
  do n = ::recvmsg(fd, &in, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
      std::memcpy(&x.passed_fd, CMSG_DATA(c), sizeof(int));
  }
  // An empty read on this socket type means the peer has closed.
  if (n == 0) {  // the driver went away
    errno = EIO;
    return -1;
  }
  // The stated length must match what arrived: a header plus 100 bytes has to say 100. A reply
  // larger than out_cap is refused whole rather than handed over cut, and a descriptor that came
  // with it is closed so that it does not leak.
  if (static_cast<size_t>(n) < sizeof rep || rep.magic != vdev::kMagic ||
      rep.version != vdev::kVersion || (in.msg_flags & MSG_TRUNC) ||
      rep.length != static_cast<size_t>(n) - sizeof rep) {
    if (x.passed_fd >= 0) ::close(x.passed_fd);
    x.passed_fd = -1;
    errno = EPROTO;
    return -1;
  }
  // Set before the result is checked, so it also holds for a reply that reports an error.
  x.out_len = rep.length;
  if (rep.result < 0) {
    errno = rep.error ? rep.error : EIO;
    return -1;
  }
  return rep.result;
}

}  // namespace

// The lock spans both send and receive; otherwise two threads on one descriptor could take each
// other's replies.
int64_t transact(int fd, Exchange& x) {
  auto m = lock_for(fd);
  std::lock_guard<std::mutex> g(*m);
  return transact_locked(fd, x);
}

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
    // The alias, such as /proc/self/fd/7/name, is short however deep the folder is. The descriptor
    // has to stay open until connect has resolved it.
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
  // No lock is needed yet: the socket has not been returned, so no other thread can be using it.
  if (transact_locked(s, x) < 0) {
    err = errno;
    ::close(s);
    errno = err;
    return -1;
  }
  // Marked only once the driver has accepted the open, so a refused one leaves no bit behind.
  mark_virtual(s, true);
  return s;
}

// Offers a pty's ioctl to a node of the virtual board. The errno found on entry is put back
// whenever no node takes the request, so the caller still sees its earlier failure.
int pty_ioctl(int fd, unsigned long request, void* arg, size_t size) {
  const int refused = errno;
  char link[32], target[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  constexpr char kPts[] = "/dev/pts/";
  if (n <= 0 || size > vdev::kMaxPayload || std::strncmp(target, kPts, sizeof kPts - 1) != 0) {
    errno = refused;
    return -1;
  }
  // readlink adds no terminator; the read above left one byte for it.
  target[n] = 0;
  std::string node = root() + vdev::pty_ioctl_node(target + sizeof kPts - 1);
  struct stat st;
  int s = ::stat(node.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? open_virtual(node, O_RDWR) : -1;
  if (s < 0) {
    errno = refused;
    return -1;
  }
  Exchange x{vdev::Op::IoctlPtr};
  x.arg0 = request;
  x.count = static_cast<uint32_t>(size);
  // The same buffer is sent and then receives the reply, so arg is updated in place.
  x.payload = arg;
  x.payload_len = size;
  x.out = arg;
  x.out_cap = size;
  int r = static_cast<int>(transact(s, x));
  int err = errno;
  // Forgotten before the close: afterwards another thread could be given the same number, and its
  // fresh mark would be wiped.
  forget_virtual(s);
  ::close(s);
  errno = err;
  return r;
}

// Clears the mark and drops the lock, so a later descriptor with this number starts anew.
void forget_virtual(int fd) {
  mark_virtual(fd, false);
  std::lock_guard<std::mutex> g(g_locks_mu);
  locks_map().erase(fd);
}

bool is_virtual(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFd) return false;
  return g_virtual_fds[fd >> 5].load(std::memory_order_relaxed) & (1u << (fd & 31));
}

}  // namespace quern::platform
