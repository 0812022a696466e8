// Memory that runs out inside the library: each entry point below is called with its first,
// second, third... allocation failing. Every such call fails with the entry point's failure value
// (never ends the process), what was stored stays as it was, nothing leaks (ASan checks at exit),
// and the same call with memory to spare then works.
#include <gtest/gtest.h>

#include <quern/comm.h>

#include "../uart/uart_fixture.h"
#include "walk.h"

namespace quern::test {
namespace {

class SerialOutOfMemory : public UartTest {};

TEST_F(SerialOutOfMemory, APortThatRunsOutOpeningFailsAndOpensLater) {
  CommPort* port = create(0);
  ASSERT_NE(port, nullptr);
  int failures = walk_allocations(
      [&](long n) {
        if (fd_of(port) > 0) capture([&] { port->close(port); });
        return quietly_failing_at(n, [&] { return port->open(port); });
      },
      [&](int32_t r, bool failed) {
        // -1 leaves the port closed; an open that ran out only in the console handover (whose
        // failure the open ignores) has the port open.
        ASSERT_TRUE(r == -1 || r == 0) << r;
        if (!failed) {
          EXPECT_EQ(r, 0);
        }
        EXPECT_EQ(fd_of(port) > 0, r == 0);
      });
  EXPECT_GT(failures, 0);
  EXPECT_GT(fd_of(port), 0);
  EXPECT_EQ(port->write(port, "x", 1), 1);
  capture([&] { EXPECT_EQ(port->release(port), 0); });
}

}  // namespace
}  // namespace quern::test
