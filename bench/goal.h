// One line for a figure and its goal, as ./run bench prints every figure:
//   "<figure>: <value>; goal <goal>: met" (or "NOT met").
#pragma once

#include <cstdio>

namespace quern::bench {

inline void goal(FILE* out, const char* figure, const char* value, const char* goal, bool met) {
  std::fprintf(out, "%s: %s; goal %s: %s\n", figure, value, goal, met ? "met" : "NOT met");
}

}  // namespace quern::bench
