// Virtual-device protocol: the library and a virtual driver speak it over a SOCK_SEQPACKET
// Unix socket that stands at a device node's path. One request, one reply, in order.
// Described for driver writers in docs/virtual-devices.md.
#pragma once

#include <cstdint>
#include <string>

namespace quern::vdev {

inline constexpr uint32_t kMagic = 0x31445651;  // "QVD1" little-endian
inline constexpr uint16_t kVersion = 1;
// Largest payload of one message; larger reads and writes are split by the caller.
inline constexpr uint32_t kMaxPayload = 128 * 1024;

enum class Op : uint16_t {
  Open = 1,      // arg0 = open flags; first request on every connection
  Read = 2,      // count = bytes wanted; payload = the caller's buffer as it was (read with input)
  Write = 3,     // payload = the bytes written
  IoctlPtr = 4,  // arg0 = request; payload = the argument record (its size is explicit)
  IoctlVal = 5,  // arg0 = request; arg1 = the plain argument value
  Lseek = 6,     // arg0 = offset (signed); arg1 = whence
  Poll = 7,      // arg0 = events; reply result = revents, answered at once
  Mmap = 8,      // arg0 = offset; arg1 = length; reply passes a memory fd (SCM_RIGHTS)
};

// A pty answers only the terminal requests. The virtual board answers the other ioctls made on a
// pty node (an input device's name and axes on a serial touch panel) at a socket node of the root
// named after the pty's slave "/dev/pts/<n>", over this protocol.
inline std::string pty_ioctl_node(const std::string& pts_number) { return "/dev/.board/pty/" + pts_number; }

struct Request {
  uint32_t magic;
  uint16_t version;
  uint16_t op;
  uint32_t length;  // payload bytes after this header
  uint32_t count;
  uint64_t arg0;
  uint64_t arg1;
};
static_assert(sizeof(Request) == 32);

struct Reply {
  uint32_t magic;
  uint16_t version;
  uint16_t op;
  uint32_t length;  // payload bytes after this header
  int32_t error;    // errno when result is negative
  int64_t result;
};
static_assert(sizeof(Reply) == 24);

}  // namespace quern::vdev
