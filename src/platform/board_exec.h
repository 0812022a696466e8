// The virtual board's process node "/dev/.board/exec": under a root that has it, the seam's
// process runner asks the board to run a program instead of running it on the host. Three ioctl
// records over the virtual-device protocol (docs/virtual-devices.md).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quern::board_exec {

inline constexpr const char* kNode = "/dev/.board/exec";

// Record: the program's path, then each argument, every one ended by a NUL.
// Result: the board's process id of the program (above 0), or -1 with errno.
inline constexpr uint64_t kSpawn = 0x45580001;

// Record in and out; result: the pid waited for, or -1 with errno (ECHILD: none of its children).
struct Wait {
  int32_t pid;      // a child's pid, or -1 for any child
  int32_t options;  // as waitpid's
  int32_t status;   // out: the raw wait status
  int32_t reserved;
};
inline constexpr uint64_t kWait = 0x45580002;

// Record in; result 0, or -1 with errno (ESRCH: no such process of the board).
struct Kill {
  int32_t pid;
  int32_t signal;
};
inline constexpr uint64_t kKill = 0x45580003;

// Record out (its size is the caller's room): the board's processes, one "PID NAME\n" line
// each. Result: the bytes filled, or -1 with errno (ERANGE: the room is too small).
inline constexpr uint64_t kList = 0x45580004;
inline constexpr size_t kListRoom = 64 * 1024;

}  // namespace quern::board_exec
