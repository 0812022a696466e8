// Runs a baseline and a candidate in alternating rounds inside one benchmark, so both see the same
// machine load, and reports their times per call and the ratio candidate / baseline: the median
// of the rounds' ratios, so a round that met a burst of load elsewhere (a flush that waited for
// another program's writes) does not decide the figure.
#pragma once

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

namespace quern::bench {

template <class Baseline, class Candidate>
void compare(benchmark::State& state, Baseline&& baseline, Candidate&& candidate, int calls_per_round = 256) {
  using clock = std::chrono::steady_clock;
  double base_ns = 0, cand_ns = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int i = 0; i < calls_per_round; ++i) baseline();
    auto t1 = clock::now();
    for (int i = 0; i < calls_per_round; ++i) candidate();
    auto t2 = clock::now();
    double b = std::chrono::duration<double, std::nano>(t1 - t0).count();
    double c = std::chrono::duration<double, std::nano>(t2 - t1).count();
    base_ns += b;
    cand_ns += c;
    if (b > 0) ratios.push_back(c / b);
  }
  double calls = double(ratios.size()) * calls_per_round;
  state.counters["baseline_ns"] = calls > 0 ? base_ns / calls : 0;
  state.counters["quern_ns"] = calls > 0 ? cand_ns / calls : 0;
  double median = 0;
  if (!ratios.empty()) {
    auto mid = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
    std::nth_element(ratios.begin(), mid, ratios.end());
    median = *mid;
  }
  state.counters["ratio"] = median;
}

}  // namespace quern::bench
