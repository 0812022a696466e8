#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

#include "devices/mcu.h"
#include "fixtures.h"

namespace quern::test {
namespace {

class McuTranscript : public BoardTest {
 protected:
  McuTranscript() : BoardTest("TBC610D") {}
};

// Frames on the MCU's line appear decoded in the transcript; the card key's bytes never do.
TEST_F(McuTranscript, FramesAreDecodedAndTheCardKeyMasked) {
  std::mutex mu;
  std::string all;
  board_->set_transcript([&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    all += l + "\n";
  });
  auto mcu = board_->pty_device<sim::McuDevice>("/dev/spi_mcu");
  ASSERT_TRUE(mcu);
  int fd = ::open(host_path("/dev/spi_mcu").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  const uint8_t key[] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
  auto led = sim::McuDevice::frame_bytes(11, std::vector<uint8_t>{0x23, 1});
  auto secret = sim::McuDevice::frame_bytes(25, key);
  ASSERT_EQ(::write(fd, led.data(), led.size()), static_cast<ssize_t>(led.size()));
  ASSERT_EQ(::write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  ASSERT_TRUE(mcu->wait_handled(2));
  ::close(fd);
  board_->set_transcript(nullptr);
  EXPECT_NE(all.find("spi_mcu      <- type 11 (led) [23 01]\n"), std::string::npos) << all;
  EXPECT_NE(all.find("<- type 25 (card-key) [** ** ** ** ** **]\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("a1 b2"), std::string::npos) << all;
}

}  // namespace
}  // namespace quern::test
