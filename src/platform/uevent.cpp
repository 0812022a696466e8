/*
 * Opens a source of device events and takes them one at a time without blocking. With no root the
 * source is a netlink socket; under a root it is the board's socket node. uevent_receive chooses
 * its path by the descriptor, so callers handle both alike.
 */
#include "platform/uevent.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"

namespace quern::platform {

namespace {

bool virtual_node() {
  if (root().empty()) return false;
  struct stat st;
  return platform::lstat(kUeventNode, &st) == 0 && S_ISSOCK(st.st_mode);
}

int kernel_socket(int rcvbuf, UeventStep* failed) {
  // Saves errno before the close, which may overwrite it.
  auto fail = [&](UeventStep step, int fd) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (failed) *failed = step;
    errno = err;
    return -1;
  };
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return fail(UeventStep::Socket, -1);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) return fail(UeventStep::SetSockOpt, fd);
  struct sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;  // the kernel gives a unique port (the process id when it is free)
  // A bit mask, not a group number: 1 joins multicast group 1.
  addr.nl_groups = 1;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return fail(UeventStep::Bind, fd);
  return fd;
}

}  // namespace

int uevent_open(int rcvbuf, UeventStep* failed) {
  if (root().empty()) return kernel_socket(rcvbuf, failed);
  // Under a root a missing node is an error; there is no fallback to the host's events.
  if (!virtual_node()) {
    if (failed) *failed = UeventStep::Socket;
    errno = ENOENT;
    return -1;
  }
  int fd = open(kUeventNode, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && failed) *failed = UeventStep::Socket;
  return fd;
}

ssize_t uevent_receive(int fd, void* buf, size_t len, bool* from_kernel) {
  if (from_kernel) *from_kernel = false;
  if (is_virtual(fd)) {
    // One more byte than the room: an event that fills it did not fit.
    std::vector<char> room(len + 1);
    // With len 2048, a 3000-byte event gives at most 2049 here: above len, so the caller sees the
    // cut, though not the full length.
    ssize_t n = read(fd, room.data(), room.size());
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    std::memcpy(buf, room.data(), std::min(static_cast<size_t>(n), len));
    if (from_kernel) *from_kernel = true;
    return n;
  }
  struct sockaddr_nl from{};
  struct iovec iov{buf, len};
  struct msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // MSG_TRUNC makes the call return the event's real length even when the buffer was smaller.
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  // Port 0 is the kernel's own; another process's message carries a nonzero port.
  if (from_kernel) *from_kernel = msg.msg_namelen == sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0;
  return n;
}

int uevent_close(int fd) { return close(fd); }

}  // namespace quern::platform
