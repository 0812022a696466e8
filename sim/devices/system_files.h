// What the system information reads on the board: "/proc/stat" (CPU counters that wrap at 32
// bits, as a 32-bit board's kernel keeps them, and the context switches), "/proc/meminfo",
// "/tmp/ExtMemsize", and "/dev/mem" with the PLL registers and the extra memory.
#pragma once

#include <cstdint>
#include <string>

namespace quern::sim {

class Board;

struct CpuCounters {
  uint32_t user = 0, nice = 0, system = 0, idle = 0;
  uint32_t ctxt = 0;
};

// "/proc/stat" of the board with these counters.
std::string proc_stat_text(const CpuCounters& c);
// The counters of a root's "/proc/stat" (host path); zeros for what is missing.
CpuCounters read_proc_stat(const std::string& file);
void write_proc_stat(const std::string& file, const CpuCounters& c);

// Writes the files that do not exist yet and serves "/dev/mem" (called from Board::start).
void add_system_info(Board& board);

}  // namespace quern::sim
