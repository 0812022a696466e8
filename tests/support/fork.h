// fork() for tests whose process runs threads (a virtual board's, the library's). A child gets a
// copy of every lock as it stood; one that another thread held inside the sanitizer's allocator
// (which has no fork handlers in this toolchain) never opens in the child, and the child hangs in
// its first allocation. So the fork waits until the other threads sleep.
#pragma once

#include <sys/types.h>

namespace quern::test {

// fork() once every other thread of the process has been seen sleeping twice in a row (up to
// about five seconds; then it forks anyway).
pid_t fork_when_threads_sleep();

}  // namespace quern::test
