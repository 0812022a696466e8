// The MCU receive path (one-byte reads, parser, dispatch, FIFO puts, the frame dump written to
// /dev/null) against a bare one-byte read loop over the same byte stream on the same pty, in the
// same run. Also the parser and dispatch alone over bytes in memory.
//
//   bench_mcu_rx [benchmark options]   the comparison; counters in bytes per second and the ratio
//   bench_mcu_rx --feed-only BLOCKS    feeds BLOCKS blocks to the parser and dispatch and says how
//                                      many bytes that was (for callgrind, docs/benchmarks.md)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <quern/spi.h>
#include <quern/ver.h>

#include "board/KX/mcu_link.h"
#include "goal.h"
#include "ratio.h"

namespace {

using Bytes = std::vector<uint8_t>;

void add_frame(Bytes& out, uint8_t type, const Bytes& payload) {
  size_t at = out.size();
  out.push_back(0x5A);
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  uint8_t sum = 0;
  for (size_t i = at; i < out.size(); ++i) sum = static_cast<uint8_t>(sum + out[i]);
  out.push_back(sum);
}

// One block of a busy panel's traffic: keys, alarms, a card, ADC values, serial data.
Bytes traffic_block() {
  Bytes b;
  for (int i = 0; i < 8; ++i) {
    add_frame(b, 4, {static_cast<uint8_t>(0x10 + i), 1});
    add_frame(b, 1, {static_cast<uint8_t>(i)});
    add_frame(b, 20, {static_cast<uint8_t>(i & 1), 0x02, static_cast<uint8_t>(i)});
    add_frame(b, 14, {0x0E, 0x12, 0x34, 0x56, 0x78, static_cast<uint8_t>(i)});
    add_frame(b, 2, Bytes(32, static_cast<uint8_t>(i)));
    add_frame(b, 19, {3, 'a', 'b', 'c', 'd'});
  }
  return b;
}

const Bytes& block() {
  static const Bytes b = traffic_block();
  return b;
}

// The link as its create leaves it: FIFOs made, a model whose serial FIFO is the largest.
void prepare_link() {
  std::strcpy(dev_hwinfo.product_model, "TBC610D");
  quern::mcu::Link& link = quern::mcu::first_link();
  link.reset(nullptr);
  if (!link.spec().alloc_fifos()) std::abort();
}

// The application's side: take what was queued, as its getters would.
void drain() {
  for (fifo* f : gpSpiRxFifo)
    if (f) fifo_reset(f);
  for (fifo* f : gpSpiRxFifoCom) fifo_reset(f);
}

// A raw pty whose master a writer thread keeps full of traffic blocks.
struct Line {
  int master = -1, slave = -1;
  std::thread writer;
  std::atomic<bool> stop{false};
  Line() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    writer = std::thread([this] {
      size_t at = 0;
      while (!stop) {
        ssize_t n = ::write(master, block().data() + at, block().size() - at);
        if (n > 0) {
          at = (at + static_cast<size_t>(n)) % block().size();
          continue;
        }
        pollfd p{master, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    });
  }
  ~Line() {
    stop = true;
    writer.join();
    ::close(master);
    ::close(slave);
  }
};

void BM_ReceivePath(benchmark::State& state) {
  prepare_link();
  Line line;
  quern::mcu::Link& link = quern::mcu::first_link();
  const size_t n = block().size();
  uint8_t b;
  quern::bench::compare(
      state,
      [&] {
        for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(::read(line.slave, &b, 1));
      },
      [&] {
        for (size_t i = 0; i < n; ++i) link.receive_one(line.slave);
        drain();
      },
      16);
  const double base_ns = state.counters["baseline_ns"], quern_ns = state.counters["quern_ns"];
  state.counters["bare_bytes_per_s"] = base_ns > 0 ? n / base_ns * 1e9 : 0;
  state.counters["quern_bytes_per_s"] = quern_ns > 0 ? n / quern_ns * 1e9 : 0;
  state.counters["block_bytes"] = static_cast<double>(n);
  quern::bench::set_ratio_goal("MCU receive path, library / bare one-byte reads", state.counters["ratio"], 1.25);
}

void BM_ParseDispatch(benchmark::State& state) {
  prepare_link();
  quern::mcu::Link& link = quern::mcu::first_link();
  for (auto _ : state) {
    link.feed(block().data(), block().size());
    drain();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
}

BENCHMARK(BM_ReceivePath)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ParseDispatch)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  // The dumps go to /dev/null, the results to the standard output this program was given.
  int results = ::dup(STDOUT_FILENO);
  if (results < 0 || !std::freopen("/dev/null", "w", stdout)) return 1;
  std::ofstream out("/proc/self/fd/" + std::to_string(results));

  if (argc == 3 && std::string(argv[1]) == "--feed-only") {
    prepare_link();
    long blocks = std::strtol(argv[2], nullptr, 10);
    quern::mcu::Link& link = quern::mcu::first_link();
    for (long i = 0; i < blocks; ++i) {
      link.feed(block().data(), block().size());
      drain();
    }
    out << "fed " << blocks * static_cast<long>(block().size()) << " bytes in " << blocks << " blocks of "
        << block().size() << "\n";
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  quern::bench::print_goals(out);
  return 0;
}
