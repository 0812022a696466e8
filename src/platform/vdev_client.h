// The client side of the virtual devices, shared by the seam's device calls: the descriptors that
// reach a virtual driver and the request/reply exchange with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vdev_protocol.h"

namespace quern::platform {

// One request and the room for its reply.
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

// Sends one request and waits for its reply, one exchange at a time per descriptor. Returns the
// driver's result, or -1 with errno.
int64_t transact(int fd, Exchange& x);

// Connects to a virtual driver's socket node and sends the open request; the descriptor or -1.
int open_virtual(const std::string& path, int flags);

// An ioctl that the system refused on a pty, asked of the pty's answers node on the virtual
// board; -1 with the refusal's errno when there is none.
int pty_ioctl(int fd, unsigned long request, void* arg, size_t size);

// Marks fd (a copy of a virtual descriptor) as virtual, or not.
void mark_virtual(int fd, bool on);
// Forgets a virtual descriptor that is being closed.
void forget_virtual(int fd);

}  // namespace quern::platform
