// The virtual board's memory over a long run: GPIO reads, CMOS reads and boot-environment saves
// through the library against a board served in this process, as quern-board serves it. Every
// device keeps a bounded ring of its requests, so after the first rounds the process's resident
// memory stays flat. The figure: how much it grew between the end of the first round and the end
// of the last, against its goal of staying flat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <quern/env.h>
#include <quern/gpio.h>
#include <quern/sys.h>

#include "board.h"
#include "platform/platform.h"
#include "profiles.h"

namespace {

// Resident memory of this process in KiB.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct Soak {
  std::string root;
  std::unique_ptr<quern::sim::Board> board;
  GPIO* gpio = nullptr;
  Soak() {
    root = (std::filesystem::temp_directory_path() / "quern-soak-XXXXXX").string();
    if (!::mkdtemp(root.data())) std::abort();
    quern::platform::set_root(root);
    board = std::make_unique<quern::sim::Board>(*quern::sim::find_profile("GSU310A"), root);
    board->start();
    if (createGPIO(&gpio) != 0) std::abort();
    pg_gpio = gpio;
    if (openCMOS("/dev/misc/rtc") < 0) std::abort();
  }
  ~Soak() {
    board->stop();
    board.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // One round: what took 49 MB, 104 MB and 1.66 GB over a whole run before the rings.
  void round(int gpio_reads, int cmos_reads, int saves) {
    for (int i = 0; i < gpio_reads; ++i) benchmark::DoNotOptimize(gpio_read_bit(35));
    uint8_t b[16];
    for (int i = 0; i < cmos_reads; ++i) benchmark::DoNotOptimize(readCMOS(16, b, sizeof b));
    char value[16];
    for (int i = 0; i < saves; ++i) {
      std::snprintf(value, sizeof value, "%d", i);
      benchmark::DoNotOptimize(setBootParameter("soak", value));
    }
  }
};

long g_growth_kib = -1;

void BM_BoardSoak(benchmark::State& state) {
  // The library's own lines (one per save) would drown the figures.
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
  long first = 0, last = 0;
  {
    Soak soak;
    const int rounds = 10;
    for (auto _ : state) {
      for (int r = 0; r < rounds; ++r) {
        soak.round(20000, 20000, 160);
        if (r == 0) first = rss_kib();
      }
      last = rss_kib();
    }
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  state.counters["rss_after_first_round_kib"] = static_cast<double>(first);
  state.counters["rss_at_end_kib"] = static_cast<double>(last);
  state.counters["growth_kib"] = static_cast<double>(last - first);
  g_growth_kib = last - first;
}

BENCHMARK(BM_BoardSoak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  constexpr long kGoalKib = 1024;
  if (g_growth_kib >= 0)
    std::printf("board soak (200 000 GPIO reads, 200 000 CMOS reads, 1 600 saves): memory grew %ld KiB after "
                "the first tenth; goal < %ld KiB (flat): %s\n",
                g_growth_kib, kGoalKib, g_growth_kib < kGoalKib ? "met" : "NOT met");
  return 0;
}
