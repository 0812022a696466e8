// Memory that runs out on demand: the test program that links alloc_fail.cpp replaces the global
// operator new, and a thread can make one of its own next allocations fail.
#pragma once

#include <utility>

namespace quern::test {

// Allocation number n (0: the next one) of this thread fails: operator new throws
// std::bad_alloc, its nothrow forms return null. Other threads allocate as usual.
void fail_allocation(long n);
// Disarms; whether the armed allocation failed.
bool allocations_pass();

// Calls call with allocation n of this thread failing: its result, and whether that allocation
// came.
template <class Call>
auto failing_at(long n, Call call) {
  fail_allocation(n);
  auto result = call();
  return std::pair{result, allocations_pass()};
}

// run(n) is failing_at(n, ...) of one call; runs it with n = 0, 1, 2 ... until a run ends without
// meeting the failing allocation, and after each run, check(result, whether it met it). Returns
// the number of runs that met a failure.
template <class Run, class Check>
int walk_allocations(Run run, Check check, long limit = 20000) {
  int failures = 0;
  for (long n = 0; n < limit; ++n) {
    auto [result, failed] = run(n);
    check(result, failed);
    if (!failed) break;
    ++failures;
  }
  return failures;
}

}  // namespace quern::test
