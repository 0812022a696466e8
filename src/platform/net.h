// The network code's part of the seam: ioctls on its sockets, and finding a program on PATH.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quern::platform {

// ioctl on a socket of the network code (interface, route and ethtool requests). Real sockets
// pass straight to the kernel.
int socket_ioctl(int fd, unsigned long request, void* arg, size_t size);

// Tests may answer requests that the test machine's kernel cannot (a switch driver, a wireless
// link): a hook that returns a value answers the request (setting errno when it fails), nullopt
// passes it on to the kernel. Null removes the hook.
using SocketIoctlHook = std::function<std::optional<int>(int fd, unsigned long request, void* arg)>;
void set_socket_ioctl_hook(SocketIoctlHook hook);

// The first executable `name` in the directories of PATH (a default path when unset); `name`
// itself when none is found, so that running it fails as exec would.
std::string find_program(const char* name);

}  // namespace quern::platform
