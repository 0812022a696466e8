// Figures and their goals, one line each as ./run bench prints every figure:
//   "<figure>: <value>; goal <goal>: met" (or "NOT met"), or "<figure>: <value> (no goal)".
// A benchmark sets its figure each time it runs (the last run counts); main prints them all
// after the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quern::bench {

inline std::string goal_line(const std::string& figure, const std::string& value, const std::string& goal,
                             bool met) {
  if (goal.empty()) return figure + ": " + value + " (no goal)\n";
  return figure + ": " + value + "; goal " + goal + ": " + (met ? "met" : "NOT met") + "\n";
}

inline void goal(FILE* out, const char* figure, const char* value, const char* goal, bool met) {
  std::fputs(goal_line(figure, value, goal, met).c_str(), out);
}

inline std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

inline std::vector<std::pair<std::string, std::string>>& goal_lines() {
  static std::vector<std::pair<std::string, std::string>> lines;
  return lines;
}

inline void set_goal(const std::string& figure, const std::string& value, const std::string& goal, bool met) {
  for (auto& [f, line] : goal_lines())
    if (f == figure) {
      line = goal_line(figure, value, goal, met);
      return;
    }
  goal_lines().emplace_back(figure, goal_line(figure, value, goal, met));
}

// A ratio of times, library / baseline, against its highest allowed value.
inline void set_ratio_goal(const std::string& figure, double ratio, double at_most) {
  set_goal(figure, format("%.3f", ratio), format("<= %.2f", at_most), ratio > 0 && ratio <= at_most);
}

inline void print_goals(std::ostream& out) {
  for (auto& [f, line] : goal_lines()) out << line;
  out.flush();
}

// The benchmarks, then the goal lines.
inline int run_benchmarks(int argc, char** argv, std::ostream& out) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_goals(out);
  return 0;
}

}  // namespace quern::bench
