// The virtual board's process node "/dev/.board/exec": under a root that has it, the seam's
// process runner asks the board to run a program instead of running it on the host. Three ioctl
// records over the virtual-device protocol (docs/virtual-devices.md).
#pragma once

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

}  // namespace quern::board_exec
