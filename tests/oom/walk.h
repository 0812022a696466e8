// Walks of failing allocations over entry points, their output captured.
#pragma once

#include <utility>

#include "alloc_fail.h"
#include "fixtures.h"

namespace quern::test {

// Runs one call of an entry point with allocation n failing, its output captured.
template <class Call>
std::pair<int32_t, bool> quietly_failing_at(long n, Call call) {
  std::pair<int32_t, bool> out;
  capture([&] { out = failing_at(n, call); });
  return out;
}

}  // namespace quern::test
