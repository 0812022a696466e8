// The input-device helpers against the virtual board's input devices: the key device "i2ckey" on a
// socket node and the touch panel's pty, whose requests its model answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include "touch_fixture.h"

namespace quern::test {
namespace {

// Descriptors the library holds on virtual devices (the board's own ends close in their time).
size_t open_descriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += platform::is_virtual(fd);
  return n;
}

class KeyDevice : public TouchTest {
 protected:
  KeyDevice() : TouchTest("RMU270W") {}
  sim::InputDevice& i2ckey() { return *board_->device<sim::InputDevice>("/dev/event1"); }
};

TEST_F(KeyDevice, FoundByNameAndReadOneEventAtATime) {
  int fd = poll_input_by_name("i2ckey");
  ASSERT_GT(fd, 0);
  uint32_t ev[3] = {9, 9, 9};
  EXPECT_EQ(input_read(ev, fd), -1);  // non-blocking, nothing yet
  i2ckey().key(3, 1);
  EXPECT_EQ(input_read(ev, fd), static_cast<int32_t>(sizeof(input_event)));
  EXPECT_EQ(ev[0], 1u);
  EXPECT_EQ(ev[1], 3u);
  EXPECT_EQ(ev[2], 1u);
  EXPECT_EQ(input_read(ev, fd), static_cast<int32_t>(sizeof(input_event)));
  EXPECT_EQ(ev[0], 0u);  // the report's end
  EXPECT_EQ(__is_abs_dev(fd), 0);
  platform::close(fd);
}

TEST_F(KeyDevice, ANameNoDeviceHasLeavesNothingOpen) {
  size_t before = open_descriptors();
  EXPECT_EQ(poll_input_by_name("i2ckeys"), -1);
  EXPECT_EQ(poll_input_by_name("i2cke"), -1);
  EXPECT_EQ(poll_input_by_name(nullptr), -1);
  EXPECT_EQ(open_descriptors(), before);
}

// An application closes what poll_input_by_name gave with close(2): the number, given again to a
// plain file, is that file's.
TEST_F(KeyDevice, ADescriptorClosedByTheApplicationIsForgotten) {
  int fd = poll_input_by_name("i2ckey");
  ASSERT_GT(fd, 0);
  ASSERT_TRUE(platform::is_virtual(fd));
  ::close(fd);
  write_file("/tmp/plain", "abc");
  int again = platform::open("/tmp/plain", O_RDONLY);
  ASSERT_EQ(again, fd);
  EXPECT_FALSE(platform::is_virtual(again));
  char b[4] = {};
  EXPECT_EQ(platform::read(again, b, 3), 3);
  EXPECT_STREQ(b, "abc");
  platform::close(again);
}

TEST_F(KeyDevice, ABadDescriptorIsRefused) {
  uint32_t ev[3];
  Output o = capture([&] { EXPECT_EQ(input_read(ev, 0), -1); });
  EXPECT_EQ(o.out, "[libquern] event fd 0 invalid\n");
}

TEST_F(KeyDevice, ABlockingReadWaitsForItsEvent) {
  int fd = platform::open("/dev/event1", O_RDONLY);
  ASSERT_GE(fd, 0);
  uint32_t ev[3] = {};
  std::thread t([&] { EXPECT_EQ(input_read(ev, fd), static_cast<int32_t>(sizeof(input_event))); });
  i2ckey().key(6, 0);
  t.join();
  EXPECT_EQ(ev[1], 6u);
  EXPECT_EQ(ev[2], 0u);
  platform::close(fd);
}

// Events in the board's record (16 bytes: 32-bit seconds and microseconds) and a 64-bit host's.
TEST_F(KeyDevice, RecordsInBothLayouts) {
  int fd = platform::open("/dev/event1", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  clock_.advance(int64_t(7) * 1'000'000'000 + 250'000);  // wall clock x.000250 s
  const int64_t wall = clock_.realtime_ns();
  for (size_t layout : {sim::InputDevice::kRecord32, sim::InputDevice::kRecord64}) {
    SCOPED_TRACE(layout);
    i2ckey().push(1, 0x1234, -2);
    uint8_t buf[24] = {};
    ASSERT_EQ(platform::read(fd, buf, layout), static_cast<ssize_t>(layout));
    size_t word = layout / 4 - 2;  // 2 or 4: seconds and microseconds of 4 or 8 bytes
    uint64_t sec = 0, usec = 0;
    std::memcpy(&sec, buf, word == 2 ? 4 : 8);
    std::memcpy(&usec, buf + (word == 2 ? 4 : 8), word == 2 ? 4 : 8);
    EXPECT_EQ(sec, static_cast<uint64_t>(wall / 1'000'000'000));
    EXPECT_EQ(usec, static_cast<uint64_t>(wall % 1'000'000'000 / 1000));
    uint16_t type, code;
    int32_t value;
    std::memcpy(&type, buf + layout - 8, 2);
    std::memcpy(&code, buf + layout - 6, 2);
    std::memcpy(&value, buf + layout - 4, 4);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(code, 0x1234);
    EXPECT_EQ(value, -2);
  }
  platform::close(fd);
}

class PanelNode : public TouchTest {};

// The panel is a pty: the seam asks the panel's model what the kernel's pty cannot answer.
TEST_F(PanelNode, AnswersTheInputDeviceRequests) {
  int fd = platform::open("/dev/event0", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(platform::is_virtual(fd));
  char name[32];
  EXPECT_EQ(get_input_name(fd, name, sizeof name), 1);
  EXPECT_STREQ(name, "ft5x0x");
  EXPECT_EQ(__is_abs_dev(fd), 1);
  int32_t xmax = 0, ymax = 0;
  EXPECT_EQ(get_input_max(fd, &xmax, &ymax), 1);
  EXPECT_EQ(xmax, 1023);
  EXPECT_EQ(ymax, 599);
  platform::close(fd);
  int found = poll_input_by_name("ft5x0x");
  EXPECT_GT(found, 0);
  platform::close(found);
}

// The name is cut to one byte less than the buffer, so that it always ends in its zero.
TEST_F(PanelNode, ALongNameIsCutAndTerminated) {
  panel().input().set_device_name("a-touch-panel-with-a-long-name");
  int fd = platform::open("/dev/event0", O_RDONLY | O_NONBLOCK);
  char name[8];
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(get_input_name(fd, name, sizeof name), 1);
  EXPECT_STREQ(name, "a-touch");
  platform::close(fd);
}

TEST_F(PanelNode, FailuresOfTheRequests) {
  // A pty without answers: the kernel's ENOTTY (qemu's user mode: ENOSYS, untranslated).
  int fd = platform::open("/dev/spi_mcu", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  char name[16];
  EXPECT_LT(get_input_name(fd, name, sizeof name), 0);
  EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << errno;
  EXPECT_EQ(__is_abs_dev(fd), 0);
  int32_t x = 0, y = 0;
  Output o = capture([&] { EXPECT_LT(get_input_max(fd, &x, &y), 0); });
  EXPECT_EQ(o.out, "[libquern] get input abs x error\n");
  platform::close(fd);
  // The key device has no axes.
  fd = platform::open("/dev/event0", O_RDONLY | O_NONBLOCK);
  panel().input().inject(sim::Fault::fail_ioctl(0x80144541, EIO));
  o = capture([&] { EXPECT_LT(get_input_max(fd, &x, &y), 0); });
  EXPECT_EQ(o.out, "[libquern] get input abs y error\n");
  platform::close(fd);
}

}  // namespace
}  // namespace quern::test
