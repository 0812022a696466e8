// Runs a baseline and a candidate in alternating rounds inside one benchmark, so both see the same
// machine load, and reports their times per call and the ratio candidate / baseline.
#pragma once

#include <benchmark/benchmark.h>
#include <chrono>

namespace quern::bench {

template <class Baseline, class Candidate>
void compare(benchmark::State& state, Baseline&& baseline, Candidate&& candidate, int calls_per_round = 256) {
  using clock = std::chrono::steady_clock;
  double base_ns = 0, cand_ns = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int i = 0; i < calls_per_round; ++i) baseline();
    auto t1 = clock::now();
    for (int i = 0; i < calls_per_round; ++i) candidate();
    auto t2 = clock::now();
    base_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    cand_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++rounds;
  }
  double calls = double(rounds) * calls_per_round;
  state.counters["baseline_ns"] = base_ns / calls;
  state.counters["quern_ns"] = cand_ns / calls;
  state.counters["ratio"] = base_ns > 0 ? cand_ns / base_ns : 0;
}

}  // namespace quern::bench
