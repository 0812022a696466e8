// The virtual radio-card reader "/dev/mfrc522" as the library reaches it through the seam, and
// its control word.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "control.h"
#include "devices/mfrc522.h"
#include "fixtures.h"
#include "platform/platform.h"
#include "transcript.h"

namespace quern::test {
namespace {

// Runs on a GSU740D board and keeps the reader device at hand, so tests can present cards on one
// side and read the node on the other.
class RadioCardNode : public BoardTest {
 protected:
  RadioCardNode() : BoardTest("GSU740D") {}
  void SetUp() override {
    BoardTest::SetUp();
    dev_ = board_->device<sim::RadioCardDevice>(sim::RadioCardDevice::kPath);
    ASSERT_TRUE(dev_);
  }
  std::shared_ptr<sim::RadioCardDevice> dev_;
};

TEST_F(RadioCardNode, EachCardIsReadOnceAndAnEmptyReadFindsNothing) {
  int fd = platform::open("/dev/mfrc522", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Ten bytes hold the longest UID; a read returns the length of the card's UID, not the buffer
  // size.
  uint8_t buf[10];
  errno = 0;
  EXPECT_EQ(platform::read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Cards wait in the order presented, and each read takes one. The 3-byte UID is refused and
  // never queued, so the third read after these finds nothing.
  EXPECT_TRUE(dev_->present(std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(dev_->present(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_FALSE(dev_->present(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(platform::read(fd, buf, sizeof buf), 4);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), bytes({1, 2, 3, 4}));
  EXPECT_EQ(platform::read(fd, buf, sizeof buf), 10);
  EXPECT_EQ(buf[9], 10);
  EXPECT_EQ(platform::read(fd, buf, sizeof buf), -1);
  // Empty reads are not counted: four reads were made, two of which gave a card.
  EXPECT_EQ(dev_->read_count(), 2u);
  platform::close(fd);
  // The common faults: an open that fails.
  dev_->inject(sim::Fault::fail(sim::Op::Open, ENODEV));
  errno = 0;
  EXPECT_EQ(platform::open("/dev/mfrc522", O_RDWR | O_NONBLOCK), -1);
  EXPECT_EQ(errno, ENODEV);
}

// Checks the command's parsing and its counters against real reads of the node. UID bytes may be
// hexadecimal or decimal.
TEST_F(RadioCardNode, ControlWordPresentsCardsAndCountsThem) {
  sim::Transcript transcript;
  sim::Control control(*board_, transcript);
  EXPECT_EQ(control.execute("rfcard 0xde 0xad 0xbe 0xef"), "ok\n");
  EXPECT_EQ(control.execute("rfcard 1 2 3 4 5 6 7"), "ok\n");
  EXPECT_EQ(control.execute("rfcard 1 2"), "error: a card UID is 4, 7 or 10 bytes long\n");
  // The length of four is valid here, so the refusal is about the value 256, which does not fit a
  // byte. Neither refused card is queued, hence the count of 2 waiting below.
  EXPECT_EQ(control.execute("rfcard 1 2 3 256"), "error: '256' is not a number from 0 to 255\n");
  EXPECT_EQ(control.execute("rfcard"), "waiting 2 read 0\nok\n");
  uint8_t buf[10];
  int fd = platform::open("/dev/mfrc522", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::read(fd, buf, sizeof buf), 4);
  EXPECT_EQ(buf[0], 0xde);
  EXPECT_EQ(platform::read(fd, buf, sizeof buf), 7);
  platform::close(fd);
  // Each successful read moves a card from waiting to read, turning 2 and 0 into 0 and 2.
  EXPECT_EQ(control.execute("rfcard"), "waiting 0 read 2\nok\n");
}

}  // namespace
}  // namespace quern::test
