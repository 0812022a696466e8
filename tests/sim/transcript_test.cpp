#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

#include "board.h"
#include "control.h"
#include "devices/door_mcu.h"
#include "devices/gpio.h"
#include "devices/mcu.h"
#include "devices/pwm.h"
#include "devices/watchdog.h"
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
  auto mcu = board_->device<sim::McuDevice>("/dev/spi_mcu");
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
  sim::Transcript transcript;
  sim::Control control(*board_, transcript);
  EXPECT_EQ(control.execute("mcu frames 25"), "type 25: ** ** ** ** ** **\nok\n");
}

// Requests whose meaning is known get it in words after their bytes; failed ones do not.
TEST(TranscriptWords, KnownRequestsAreDecoded) {
  sim::GpioDevice gpio;
  sim::ExpanderInputDevice inputs;
  sim::ExpanderOutputDevice outputs;
  sim::WatchdogDevice wdt;
  sim::PwmDevice pwm;
  sim::DoorMcuDevice door;
  auto rec = [](sim::Op op, uint64_t request, std::vector<uint8_t> in, std::vector<uint8_t> out,
                int64_t result = 0) {
    sim::Record r;
    r.op = op;
    r.request = request;
    r.in = std::move(in);
    r.out = std::move(out);
    r.result = result;
    return r;
  };
  using sim::Op;
  struct Case {
    const sim::Device& dev;
    sim::Record r;
    const char* tail;
  } cases[] = {
      {gpio, rec(Op::Write, 0, {0x23, 1}, {}, 2), "write [23 01] = 2  # line 35 := 1"},
      {gpio, rec(Op::Read, 0, {0x15}, {0}, 1), "read  [15] -> [00] = 1  # line 21 is 0"},
      {gpio, rec(Op::IoctlPtr, 1, {7, 2, 0}, {7, 2, 0}), "# line 7 mode 2"},
      {gpio, rec(Op::IoctlPtr, 10, {0, 0, 0, 0}, {0x05, 0, 0, 0}), "# lines 104-111 are 0x05"},
      {gpio, rec(Op::IoctlPtr, 12, {2, 0, 0, 0, 1, 0, 0, 0}, {}), "# line 106 := 1"},
      {gpio, rec(Op::IoctlPtr, 13, {1}, {1}), "# video clock 1"},
      {gpio, rec(Op::Write, 0, {0x23, 1}, {}, -1), "= -1 (errno 0)"},
      {inputs, rec(Op::Read, 0, {0}, {0x81}, 1), "# inputs are 0x81"},
      {outputs, rec(Op::Write, 0, {3, 0}, {}, 2), "# output 3 := 0"},
      {wdt, rec(Op::IoctlPtr, 5, {0xb8, 0x0b, 0, 0}, {0xb8, 0x0b, 0, 0}), "# timeout 3000 ms"},
      {wdt, rec(Op::IoctlVal, 7, {}, {}), "value=0 = 0  # start"},
      {wdt, rec(Op::IoctlVal, 4, {}, {}), "value=0 = 0  # feed"},
      {pwm, rec(Op::IoctlPtr, sim::PwmDevice::kRequest, {3, 0, 0, 0, 0xe0, 1, 0, 0, 0xf0, 0, 0, 0}, {}),
       "# channel 3 period 480 duty 240"},
      {door, rec(Op::Write, 0, {0x5a, 11, 2, 0x24, 1, 0}, {}, 6), "= 6  # <- type 11 (led) [24 01]"},
      {door, rec(Op::Read, 0, {}, {0x5a, 4, 2, 0x35, 1, 0}, 6), "= 6  # -> type 4 (key) [35 01]"},
      {door, rec(Op::Read, 0, {}, {0x5a, 25, 2, 0xa1, 0xb2, 0}, 6),
       "-> [5a 19 02 ** ** **] = 6  # -> type 25 (card-key) [** **]"},
      {door, rec(Op::Write, 0, {0x5a, 25, 9, 0xa1, 0xb2}, {}, 5), "write [5a 19 09 ** **] = 5"},
      {door, rec(Op::Read, 0, {}, {0x5a, 4, 9, 0x35, 1, 0}, 6), "-> [5a 04 09 35 01 00] = 6"},
  };
  for (const auto& c : cases) {
    std::string line = sim::describe(c.dev, c.r);
    EXPECT_TRUE(ends_with(line, c.tail)) << line;
  }
}

}  // namespace
}  // namespace quern::test
