// Runs a baseline and a candidate in rounds inside one benchmark, so both see the same machine
// load (each round runs both, the one or the other first), and reports their times per call and
// the ratio candidate / baseline: the median of the rounds' ratios, so a round that met a burst
// of load elsewhere (a flush that waited for another program's writes) does not decide it.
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
  bool candidate_first = false;
  for (auto _ : state) {
    // Which of the two runs first alternates: neither gains by coming second onto warm caches.
    auto timed = [&](auto& call) {
      auto t0 = clock::now();
      for (int i = 0; i < calls_per_round; ++i) call();
      return std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    };
    double b, c;
    if (candidate_first) {
      c = timed(candidate);
      b = timed(baseline);
    } else {
      b = timed(baseline);
      c = timed(candidate);
    }
    candidate_first = !candidate_first;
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
