// Kernel device events: the kobject-event netlink socket on the board; under a root, the virtual
// board's node "/dev/.board/uevent", which hands out one event a read.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace quern::platform {

inline constexpr const char* kUeventNode = "/dev/.board/uevent";

// The step of opening that failed.
enum class UeventStep { Socket, SetSockOpt, Bind };

// A descriptor that receives device events (receive buffer `rcvbuf` bytes on the board), or -1
// with errno and the failed step.
int uevent_open(int rcvbuf, UeventStep* failed);
// One whole event without waiting. Returns its length, which is above `len` when the event did
// not fit (its bytes are then cut and must not be used); 0 when none waits; -1 with errno.
// `from_kernel` tells whether the kernel sent it (on the board, rather than a process).
ssize_t uevent_receive(int fd, void* buf, size_t len, bool* from_kernel);
int uevent_close(int fd);

}  // namespace quern::platform
