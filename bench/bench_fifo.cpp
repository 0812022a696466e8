// FIFO put and get of 2-byte and 64-byte messages against a plain unlocked ring in the same run.
#include <algorithm>
#include <cstring>
#include <vector>

#include <quern/fifo.h>

#include <iostream>

#include "goal.h"
#include "ratio.h"

namespace {

// The baseline: the same ring without a lock or the reset on empty.
struct PlainRing {
  explicit PlainRing(uint32_t n) : buf(n), size(n) {}
  uint32_t put(const unsigned char* s, uint32_t len) {
    uint32_t n = std::min(len, size - (in - out));
    uint32_t at = in & (size - 1), first = std::min(n, size - at);
    std::memcpy(buf.data() + at, s, first);
    std::memcpy(buf.data(), s + first, n - first);
    in += n;
    return n;
  }
  uint32_t get(unsigned char* d, uint32_t len) {
    uint32_t n = std::min(len, in - out);
    uint32_t at = out & (size - 1), first = std::min(n, size - at);
    std::memcpy(d, buf.data() + at, first);
    std::memcpy(d + first, buf.data(), n - first);
    out += n;
    return n;
  }
  std::vector<unsigned char> buf;
  uint32_t size, in = 0, out = 0;
};

void BM_PutGet(benchmark::State& state) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  PlainRing ring(512);
  fifo* f = fifo_alloc(512);
  unsigned char msg[64] = {1, 2, 3}, out[64];
  // Keep a few messages queued so the copies wrap as they do under load.
  for (int i = 0; i < 3; ++i) {
    ring.put(msg, len);
    fifo_put(f, msg, len);
  }
  quern::bench::compare(
      state,
      [&] {
        ring.put(msg, len);
        benchmark::DoNotOptimize(ring.get(out, len));
      },
      [&] {
        fifo_put(f, msg, len);
        benchmark::DoNotOptimize(fifo_get(f, out, len));
      });
  fifo_free(f);
  // No goal is set for it: the figure is shown beside the others.
  quern::bench::set_goal(quern::bench::format("FIFO put and get of %u bytes, fifo / plain ring", len),
                         quern::bench::format("%.3f", state.counters["ratio"]), "", true);
}

BENCHMARK(BM_PutGet)->Arg(2)->Arg(64)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return quern::bench::run_benchmarks(argc, argv, std::cout); }
