// The board's fault commands on a pty-served node (the front-panel MCU), as the library's MCU link
// meets them.
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "../spi/mcu_fixture.h"
#include "control.h"

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;

class PtyFaults : public McuTest {
 protected:
  void SetUp() override {
    McuTest::SetUp();
    board_->set_transcript([this](const std::string& l) { transcript_.add(l); });
    control_ = std::make_unique<sim::Control>(*board_, transcript_);
  }
  void TearDown() override {
    run("heal /dev/spi_mcu");
    board_->set_transcript(nullptr);
    control_.reset();
    McuTest::TearDown();
  }
  std::string run(const std::string& line) { return control_->execute(line); }
  bool transcript_has(const std::string& part) {
    for (auto& l : transcript_.lines())
      if (contains(l, part)) return true;
    return false;
  }

  sim::Transcript transcript_;
  std::unique_ptr<sim::Control> control_;
};

// The alarm-input count is asked five times at most, each answered or not as the fault says.
TEST_F(PtyFaults, SilentAndDamagedAnswersAreNoAnswers) {
  start_link();
  struct Case {
    const char* fault;
    int result;
    size_t requests;
  } cases[] = {
      {"fault /dev/spi_mcu silent", -1, 5},
      {"fault /dev/spi_mcu silent 2", 8, 3},
      {"fault /dev/spi_mcu damage 4", 8, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(run("heal /dev/spi_mcu"), "ok\n");
    mcu().clear();
    ASSERT_EQ(run(c.fault), "ok\n");
    int r = 0;
    step([&] { r = SPI_GetMcuAlarmNum(); });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(sent(17).size(), c.requests);
  }
  EXPECT_TRUE(transcript_has("spi_mcu      -> type 17 (alarm-count) [08]  # fault: silent"));
  EXPECT_TRUE(transcript_has("-> type 17 (alarm-count) [08]  # fault: damage"));
}

// What the library writes: dropped before the MCU sees it, or damaged on the way.
TEST_F(PtyFaults, IgnoredAndDamagedWrites) {
  start_link();
  auto used_up = [&] {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!mcu().faults().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    return mcu().faults().empty();
  };
  auto led = [](uint8_t n) {
    const uint8_t on[] = {n, 1};
    int32_t r = 0;
    capture([&] { r = SPI_putLedData(on, 2); });
    return r;
  };
  mcu().clear();
  ASSERT_EQ(run("fault /dev/spi_mcu ignore 1"), "ok\n");
  EXPECT_EQ(led(1), 2);
  ASSERT_TRUE(used_up());
  EXPECT_EQ(led(2), 2);
  ASSERT_TRUE(mcu().wait_frames(1));
  EXPECT_EQ(mcu().frames(11).at(0).payload, (Bytes{2, 1}));
  EXPECT_EQ(mcu().frames(11).size(), 1u);
  EXPECT_TRUE(transcript_has("<- [5a 0b 02 01 01 69]  # fault: ignore"));

  const size_t handled = mcu().frames_handled();
  ASSERT_EQ(run("fault /dev/spi_mcu damage write 1"), "ok\n");
  EXPECT_EQ(led(3), 2);
  ASSERT_TRUE(used_up());
  ASSERT_TRUE(mcu().wait_handled(handled + 1));
  EXPECT_EQ(mcu().bad_frames(), 1u);
  EXPECT_EQ(mcu().frames(11).size(), 1u);
}

// A pty cannot fail the library's system calls: the command says so. Cut and restore reach it
// as they reach a socket node.
TEST_F(PtyFaults, FailIsRefusedAndCutTakesTheNodeAway) {
  EXPECT_EQ(run("fault /dev/spi_mcu fail read"),
            "error: fail read: the kernel answers a pty's system calls (cut the node instead)\n");
  EXPECT_EQ(run("fault /dev/spi_mcu slow write 5"), "error: slow write: slow holds the answers (read)\n");
  EXPECT_EQ(run("fault /dev/spi_mcu ignore read"), "error: ignore read: ignore drops what the library writes\n");
  EXPECT_EQ(run("fault /dev/spi_mcu damage ioctl"), "error: damage ioctl: a pty only reads and writes\n");
  EXPECT_TRUE(contains(run("nodes"), "/dev/spi_mcu spi_mcu pty\n"));

  EXPECT_EQ(run("cut /dev/spi_mcu"), "ok\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(host_path("/dev/spi_mcu"))));
  int r = 0;
  capture([&] { r = SPI_createRxThread(); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(run("restore /dev/spi_mcu"), "ok\n");
  start_link();
  EXPECT_EQ(mcuIsInit(), 1);
}

}  // namespace
}  // namespace quern::test
