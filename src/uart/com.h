// What the local serial ports share between their files: the per-model tables and the terminal
// helpers' internals.
#pragma once

#include <cstdint>

namespace quern::uart {

inline constexpr const char* kTtyDevice = "/dev/ttyS0";
inline constexpr const char* kBootPara = "/proc/merrow/bootpara";
inline constexpr int kPorts = 4;
// Ports 1 and 2 of the door stations carry their data through the door-station MCU link: their
// open takes this number, which is not a descriptor.
inline constexpr int32_t kPlaceholderFd = 4096;

// The direction output of an RS-485 port 0 (lines driven 1 to transmit, 0 to receive); null
// when port 0 of this product is not such a line.
struct Rs485Lines {
  const char* model;
  int ver_mask;  // hardware version AND mask must equal ver (mask 0: any version)
  int ver;
  int lines[2];
  int count;
};
const Rs485Lines* rs485_lines();
// getCommPortCount: -1 for a product without an entry.
int port_count();
// Forgets terminal `id`'s raw mode (a new port object starts without it).
void clear_terminal(int id);

}  // namespace quern::uart
