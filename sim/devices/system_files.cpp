/*
 * Prepares the proc files and the "/dev/mem" windows that the board's software reads, and lets
 * control commands move the CPU counters. The counters have no copy in memory: the "/proc/stat"
 * file is the state, so a command reads it, changes the numbers and writes them back. Files are
 * written at start only where they are absent, so counters left under the same root by an earlier
 * run carry on.
 */
#include "devices/system_files.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include "board.h"
#include "control.h"
#include "devices/memory.h"
#include "json.h"

namespace quern::sim {

namespace {

// A DM365 at 297 MHz: 24 MHz / 8 x 99 x 2 / 1 / 2.
constexpr uint32_t kPllMult = 0x63, kPllPrediv = 0x8007, kPllPostdiv = 0x8000, kPllDiv3 = 0x8001;

// In the order user, nice, system, idle, ctxt.
const CpuCounters kBoot{1520, 0, 2210, 96270, 184211};

std::string meminfo_text() {
  return "MemTotal:         119788 kB\nMemFree:           41232 kB\nBuffers:               0 kB\n"
         "Cached:            30764 kB\nSwapCached:            0 kB\n";
}

void write_new(const std::string& file, const std::string& text) {
  if (std::filesystem::exists(file)) return;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << text;
  ::chmod(file.c_str(), 0644);
}

}  // namespace

std::string proc_stat_text(const CpuCounters& c) {
  char b[512];
  // The total and the "cpu0" line get the same numbers, as the board has one core.
  std::snprintf(b, sizeof b,
                "cpu  %u %u %u %u 0 0 0 0 0 0\ncpu0 %u %u %u %u 0 0 0 0 0 0\nintr 0\nctxt %u\nbtime 1553205113\n"
                "processes 412\nprocs_running 1\nprocs_blocked 0\n",
                c.user, c.nice, c.system, c.idle, c.user, c.nice, c.system, c.idle, c.ctxt);
  return b;
}

CpuCounters read_proc_stat(const std::string& file) {
  // The fields start at zero and keep that value when the file or a line is missing.
  CpuCounters c;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // The blank after "cpu" matters: without it the "cpu0" line would match as well.
    if (line.rfind("cpu ", 0) == 0) std::sscanf(line.c_str(), "cpu %u %u %u %u", &c.user, &c.nice, &c.system, &c.idle);
    if (line.rfind("ctxt ", 0) == 0) std::sscanf(line.c_str(), "ctxt %u", &c.ctxt);
  }
  return c;
}

void write_proc_stat(const std::string& file, const CpuCounters& c) {
  // The text is complete in a file beside the target before the rename replaces it in one step, so
  // a reader finds the old counters or the new ones, not a half-written file. The same directory
  // keeps both on one file system, which rename needs.
  std::string tmp = file + ".new";
  std::ofstream(tmp) << proc_stat_text(c);
  std::filesystem::rename(tmp, file);
}

void add_system_info(Board& board) {
  const std::string& root = board.root();
  write_new(root + "/proc/stat", proc_stat_text(kBoot));
  write_new(root + "/proc/meminfo", meminfo_text());
  write_new(root + "/tmp/ExtMemsize", "mem_start " + std::to_string(kExtMemStart) + "\nmem_size " +
                                          std::to_string(kExtMemSize) + "\n");
  if (board.device<MemoryDevice>("/dev/mem")) return;
  auto mem = std::make_shared<MemoryDevice>();
  mem->add_window("pll", kPllBase, 0x1000);
  mem->add_window("extmem", kExtMemStart, kExtMemSize);
  // The dividers hold the divisor less one in their low bits: 0x8007 divides by 8, 0x8000 by 1,
  // 0x8001 by 2. With 0x63 = 99 that is 24 / 8 = 3, x 99 x 2 = 594, / 2 = 297 MHz.
  mem->poke(kPllBase + 0xd10, kPllMult);
  mem->poke(kPllBase + 0xd14, kPllPrediv);
  mem->poke(kPllBase + 0xd28, kPllPostdiv);
  mem->poke(kPllBase + 0xd20, kPllDiv3);
  board.add_device("/dev/mem", mem);
}

namespace {

const char* const kCpuUsage = "cpu | cpu advance USER NICE SYSTEM IDLE [CTXT] | cpu set USER NICE SYSTEM IDLE [CTXT]";

uint32_t word(const std::string& w) { return static_cast<uint32_t>(parse_long(w, 0, UINT32_MAX)); }

ControlExtension cpu_commands([](Control& c) {
  c.add("cpu", std::string(kCpuUsage) + " (the CPU counters of /proc/stat, 32 bits: they wrap)",
        [&c](const Control::Args& a) -> std::string {
          const std::string file = c.board().root() + "/proc/stat";
          CpuCounters n = read_proc_stat(file);
          if (a.size() == 1)
            return "user " + std::to_string(n.user) + "\nnice " + std::to_string(n.nice) + "\nsystem " +
                   std::to_string(n.system) + "\nidle " + std::to_string(n.idle) + "\nctxt " + std::to_string(n.ctxt) + "\n";
          // a[0] is the command word itself, so six words carry the four CPU counters and seven
          // add the context switches.
          if ((a.size() != 6 && a.size() != 7) || (a[1] != "advance" && a[1] != "set"))
            throw std::runtime_error(std::string("usage: ") + kCpuUsage);
          // A missing CTXT becomes 0, which leaves that counter alone in an advance; "set" needs
          // the separate step below.
          CpuCounters v{word(a[2]), word(a[3]), word(a[4]), word(a[5]), a.size() == 7 ? word(a[6]) : 0};
          // An idle of 4294967295 advanced by 2 becomes 1.
          if (a[1] == "advance") {
            // Unsigned 32-bit sums: the counters wrap as the board's do.
            n = {n.user + v.user, n.nice + v.nice, n.system + v.system, n.idle + v.idle, n.ctxt + v.ctxt};
          } else {
            if (a.size() == 6) v.ctxt = n.ctxt;
            n = v;
          }
          write_proc_stat(file, n);
          return "";
        });
  c.add_json("cpu", [&c](const Control::Args& a) {
    if (a.size() != 1) throw std::runtime_error("usage: --json cpu");
    CpuCounters n = read_proc_stat(c.board().root() + "/proc/stat");
    return tools::Json()
        .object()
        .field("user", n.user)
        .field("nice", n.nice)
        .field("system", n.system)
        .field("idle", n.idle)
        .field("ctxt", n.ctxt)
        .end()
        .str();
  });
});

}  // namespace

}  // namespace quern::sim
