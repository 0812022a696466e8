// Memory that runs out inside the library: each entry point below is called with its first,
// second, third... allocation failing. Every such call fails with the entry point's failure value
// (never ends the process), what was stored stays as it was, nothing leaks (ASan checks at exit),
// and the same call with memory to spare then works.
#include <gtest/gtest.h>

#include <quern/faceboard.h>
#include <quern/spi.h>

#include "../gsu310/door_fixture.h"
#include "../spi/mcu_fixture.h"
#include "walk.h"

namespace quern::test {
namespace {

class FaceBoardOutOfMemory : public DoorStationTest {
 protected:
  FaceBoardOutOfMemory() : DoorStationTest("GSU310A") {}
};

bool face_board_created() { return g_obj_created_faceBoard[2] & 1; }

TEST_F(FaceBoardOutOfMemory, ACreateThatRunsOutLeavesNoObjectAndTheNextOneWorks) {
  FaceBoard* fb = nullptr;
  int failures = walk_allocations(
      [&](long n) {
        int desc = 0;
        fb = reinterpret_cast<FaceBoard*>(0x1);
        return quietly_failing_at(n, [&] { return createFaceBoard(&desc, &fb); });
      },
      [&](int32_t r, bool failed) {
        if (!failed) return;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(fb, nullptr);
        EXPECT_FALSE(face_board_created());
        // The MCU link's receive thread lives as long as the process once it runs: a later
        // create uses it and never starts a second one.
        EXPECT_LE(faceboard::process_threads_for_tests(), 1u);
      });
  EXPECT_GT(failures, 0);
  ASSERT_NE(fb, nullptr);
  EXPECT_TRUE(face_board_created());
  EXPECT_EQ(faceboard::process_threads_for_tests(), 1u);
  EXPECT_TRUE(mcu_->wait_idle());
}

// A thread the library started for the process that runs out of memory ends with a line; the
// process goes on.
TEST(ProcessThreadOutOfMemory, EndsWithALine) {
  faceboard::ThreadHandle handle = 0;
  Output o = capture([&] {
    ASSERT_TRUE(faceboard::start_process_thread([](const std::atomic<bool>&) { throw std::bad_alloc(); }, &handle));
    faceboard::stop_process_thread(handle);
  });
  EXPECT_EQ(o.err, "[libquern] run_process_thread: out of memory\n");
  EXPECT_EQ(faceboard::process_threads_for_tests(), 0u);
}

class McuOutOfMemory : public McuTest {};

TEST_F(McuOutOfMemory, ALinkStartThatRunsOutFailsAndTheNextStartBringsItUp) {
  int failures = walk_allocations(
      [&](long n) {
        std::pair<int32_t, bool> out;
        capture([&] { step([&] { out = failing_at(n, [] { return SPI_createRxThread(); }); }); });
        return out;
      },
      [&](int32_t r, bool failed) {
        if (!failed) return;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(mcuIsInit(), 0);
      });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(mcuIsInit(), 1);
  // One receive thread reads the link: a frame is dispatched once.
  report(CMD_KEY, {5, 1});
  uint8_t key[8] = {0};
  EXPECT_EQ(SPI_getKeyData(key, sizeof key), 2);
  EXPECT_EQ(SPI_getKeyData(key, sizeof key), 0);
}

}  // namespace
}  // namespace quern::test
