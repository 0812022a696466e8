/*
 * Checks the GPIO object, the free functions that work through it and the I2C expander helpers
 * against a simulated board. A call goes through the library to a simulated device, which records
 * the request; the tests then compare the recorded bytes, the device state, the return value and
 * the captured output. The object from createGPIO must be stored in pg_gpio before gpio_read_bit
 * or gpio_write_bit can work. State outlives a single call: the reference count, g_gpioId and the
 * created flag decide whether a later create, open or release takes effect.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <quern/gpio.h>
#include <quern/module.h>

#include "fixtures.h"
#include "misc/gpio_expander.h"

namespace quern::test {
namespace {

using sim::Op;

// Creates the object and publishes it in pg_gpio, then clears the records so that a test counts
// its own requests and not those made during creation.
class Gpio : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_EQ(createGPIO(&gpio_), 0);
    pg_gpio = gpio_;
    board_->gpio().clear_records();
  }
  sim::GpioDevice& dev() { return board_->gpio(); }
  GPIO* gpio_ = nullptr;
};

TEST_F(Gpio, WritesReachTheDeviceWithTheirLayout) {
  struct Case {
    int line, value, result;
    Op op;
    uint64_t request;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, 1, 2, Op::Write, 0, bytes({0, 1})},
      {103, 1, 2, Op::Write, 0, bytes({103, 1})},
      {35, 0, 2, Op::Write, 0, bytes({35, 0})},
      {104, 1, 0, Op::IoctlPtr, 12, bytes({0, 0, 0, 0, 1, 0, 0, 0})},
      {110, 1, 0, Op::IoctlPtr, 12, bytes({6, 0, 0, 0, 1, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    dev().clear_records();
    EXPECT_EQ(gpio_write_bit(c.line, c.value), c.result) << c.line;
    auto recs = dev().records();
    ASSERT_EQ(recs.size(), 1u) << c.line;
    EXPECT_EQ(recs[0].op, c.op);
    // The request number is compared for ioctls alone, so the 0 in the write rows is not checked.
    if (c.op == Op::IoctlPtr) {
      EXPECT_EQ(recs[0].request, c.request);
    }
    EXPECT_EQ(recs[0].in, c.bytes);
  }
  EXPECT_EQ(dev().level(103), 1);
  EXPECT_EQ(dev().bank2(), 0x41u);
}

TEST_F(Gpio, BadWritesTouchNothing) {
  struct Case {
    int line, value;
    const char* err_tail;
  } cases[] = {
      {111, 1, "): write  gpio fail\n\033[m"}, {3, 2, ""}, {-1, 0, ""}, {112, 0, ""}, {5, -1, ""},
  };
  for (const auto& c : cases) {
    int r = 0;
    Output o = capture([&] { r = gpio_write_bit(c.line, c.value); });
    EXPECT_EQ(r, -1) << c.line << "," << c.value;
    if (*c.err_tail)
      EXPECT_TRUE(ends_with(o.err, c.err_tail)) << o.err;
    else
      EXPECT_EQ(o.err, "");
  }
  EXPECT_TRUE(dev().records().empty());
}

TEST_F(Gpio, ReadsCarryTheLineAndReturnTheLevel) {
  dev().set_level(7, 1);
  EXPECT_EQ(gpio_read_bit(7), 1);
  EXPECT_EQ(gpio_read_bit(8), 0);
  auto reads = dev().records(Op::Read);
  ASSERT_EQ(reads.size(), 2u);
  // The one-byte buffer works both ways: it carries the line number in and the level out.
  EXPECT_EQ(reads[0].in, bytes({7}));
  EXPECT_EQ(reads[0].out, bytes({1}));

  // The second bank answers with its whole word, whatever line of it is asked.
  dev().set_bank2(0x45);
  EXPECT_EQ(gpio_read_bit(104), 0x45);
  EXPECT_EQ(gpio_read_bit(111), 0x45);
  auto ioctls = dev().records(Op::IoctlPtr);
  ASSERT_EQ(ioctls.size(), 2u);
  EXPECT_EQ(ioctls[0].request, 10u);
  EXPECT_EQ(ioctls[0].in, bytes({0xff, 0xff, 0xff, 0xff}));  // preset to -1

  dev().clear_records();
  EXPECT_EQ(gpio_read_bit(112), -1);
  EXPECT_EQ(gpio_read_bit(-1), -1);
  EXPECT_TRUE(dev().records().empty());
}

TEST_F(Gpio, ModesUseIoctlOne) {
  EXPECT_EQ(gpio_->setMode(gpio_, 7, 2), 0);
  EXPECT_EQ(gpio_->resetMode(gpio_, 111), 0);
  EXPECT_EQ(gpio_->setMode(gpio_, 7, 4), -1);
  EXPECT_EQ(gpio_->setMode(gpio_, 112, 0), -1);
  auto recs = dev().records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].request, 1u);
  EXPECT_EQ(recs[0].in, bytes({7, 2, 0}));
  EXPECT_EQ(recs[1].in, bytes({111, 0, 0}));
  EXPECT_EQ(dev().mode(7), 2);
}

TEST_F(Gpio, DeviceFailuresGiveMinusOne) {
  dev().inject(sim::Fault::fail(Op::Read, EIO));
  EXPECT_EQ(gpio_read_bit(1), -1);
  // A read that succeeds but delivers zero bytes must count as a failure, not as level 0.
  dev().inject(sim::Fault::short_io(Op::Read, 0));
  EXPECT_EQ(gpio_read_bit(1), -1);
  dev().inject(sim::Fault::fail_ioctl(12, EIO));
  EXPECT_EQ(gpio_write_bit(105, 1), -1);
  dev().inject(sim::Fault::fail(Op::Write, EBUSY));
  EXPECT_EQ(gpio_write_bit(1, 1), -1);
  EXPECT_EQ(gpio_write_bit(1, 1), 2);  // the fault was for one request
}

TEST_F(Gpio, VideoClock) {
  EXPECT_EQ(gpio_set_vclk(7), 0);
  EXPECT_EQ(dev().vclk(), 7);
  dev().inject(sim::Fault::fail_ioctl(13, EIO));
  int r = 0;
  Output o = capture([&] { r = gpio_set_vclk(9); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(ends_with(o.err, "): gpio_set_vclk value:9 failed\n\033[m")) << o.err;
}

TEST_F(Gpio, SecondCreateFailsUntilTheLastRelease) {
  GPIO* again = nullptr;
  int r = 0;
  Output o = capture([&] { r = createGPIO(&again); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(ends_with(o.out, "): Error:OBJ is created\n\033[m")) << o.out;

  // The count goes from 1 to 2 and back to 1, so the created flag must survive the first release.
  // The second release reaches 0, clears the flag and resets g_gpioId, after which createGPIO
  // works again.
  EXPECT_EQ(gpio_->addRef(gpio_), 0);
  EXPECT_EQ(gpio_->release(gpio_), 0);
  EXPECT_NE(g_obj_created_libsdk & QUERN_CREATED_GPIO, 0u);
  EXPECT_EQ(gpio_->release(gpio_), 0);
  gpio_ = pg_gpio = nullptr;
  EXPECT_EQ(g_obj_created_libsdk & QUERN_CREATED_GPIO, 0u);
  EXPECT_EQ(g_gpioId, -1);
  EXPECT_EQ(createGPIO(&gpio_), 0);
}

// The count is forced from outside. At 0, release returns 0 silently and leaves the object in
// place; at -1, addRef fails. Setting it back to 1 at the end lets a later release work normally.
TEST_F(Gpio, ReleaseAtCountZeroDoesNothing) {
  auto* c = static_cast<priv_common*>(gpio_->priv);
  c->ref = 0;
  int r = 1;
  Output o = capture([&] { r = gpio_->release(gpio_); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(o.out + o.err, "");
  c->ref = -1;
  EXPECT_EQ(gpio_->addRef(gpio_), -1);
  c->ref = 1;
}

// After close the object still exists but has no descriptor. Reads fail on the descriptor in the
// private data, the clock call on g_gpioId. Opening again works, and opening an already open
// object returns 0 with a warning.
TEST_F(Gpio, CloseLeavesTheObjectWithoutDevice) {
  EXPECT_EQ(gpio_->close(gpio_), 0);
  EXPECT_EQ(g_gpioId, -1);
  int r = 0;
  Output o = capture([&] { r = gpio_read_bit(3); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(ends_with(o.err, "): : priv->common.fd \033[m")) << o.err;
  o = capture([&] { r = gpio_set_vclk(1); });
  EXPECT_TRUE(ends_with(o.err, "): g_gpioId:-1\n\033[m")) << o.err;
  EXPECT_EQ(gpio_->open(gpio_), 0);
  o = capture([&] { r = gpio_->open(gpio_); });
  EXPECT_EQ(r, 0);
  // Takes the text after the last bar and requires the field just before it to be gpio_open.
  // Without any bar, npos + 1 wraps to 0 and the comparison fails.
  EXPECT_TRUE(ends_with(o.out, "|gpio_open|" + o.out.substr(o.out.rfind('|') + 1)));
  EXPECT_TRUE(ends_with(o.out, "): warn: gpio_open  GPIO has opend already \n\033[m")) << o.out;
}

TEST_F(Gpio, WithoutTheObjectEveryLineFails) {
  pg_gpio = nullptr;
  int r = 0;
  Output o = capture([&] { r = gpio_read_bit(1); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(ends_with(o.err, "): pg_gpio==NULL\n\033[m")) << o.err;
  o = capture([&] { r = gpio_write_bit(1, 1); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(ends_with(o.err, "): pg_gpio==NULL\n\033[m")) << o.err;
}

class GpioCreate : public BoardTest {};

// The first pass removes the device node; the second restores it but makes open fail with EBUSY.
// Both must end the same way, with no object and no created flag.
TEST_F(GpioCreate, MissingOrRefusedDeviceFailsCleanly) {
  for (int refused = 0; refused < 2; ++refused) {
    if (refused) {
      board_->restore("/dev/misc/gpio");
      board_->gpio().refuse_open(EBUSY);
    } else {
      board_->cut("/dev/misc/gpio");
    }
    // Starts non-null so that the null seen afterwards must have been written by createGPIO.
    GPIO* g = reinterpret_cast<GPIO*>(0x1);
    int r = 0;
    Output o = capture([&] { r = createGPIO(&g); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(g, nullptr);
    EXPECT_TRUE(ends_with(o.err, "): open /dev/misc/gpio \033[m")) << o.err;
    EXPECT_EQ(g_obj_created_libsdk & QUERN_CREATED_GPIO, 0u);
  }
  Output o = capture([&] { EXPECT_EQ(createGPIO(nullptr), -1); });
  EXPECT_TRUE(ends_with(o.out, "): Obiect is NULL\n\033[m")) << o.out;
}

TEST_F(GpioCreate, NeverHandsOutDescriptorZero) {
  // With descriptor 0 closed, the next open would get 0, the lowest free number. Standard input is
  // put back before the first assertion, so a failure there cannot leave the process without it.
  int saved = ::dup(0);
  ::close(0);
  GPIO* g = nullptr;
  int r = createGPIO(&g);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_EQ(r, 0);
  EXPECT_GT(static_cast<priv_common*>(g->priv)->fd, 0);
  pg_gpio = g;
  EXPECT_EQ(gpio_write_bit(9, 1), 2);
  // Cleared before the release so that the global does not keep pointing at a released object.
  pg_gpio = nullptr;
  g->release(g);
}

class Expander : public BoardTest {
 protected:
};

TEST_F(Expander, ReadsOneBitOfTheInputByte) {
  board_->expander_inputs().set_levels(0x08);
  uint8_t v = 9;
  EXPECT_EQ(i2c_gpio_read_bit(3, &v), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(i2c_gpio_read_bit(2, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(board_->expander_inputs().records(Op::Open).size(), 1u);  // opened once, kept
  EXPECT_EQ(board_->expander_inputs().records(Op::Open)[0].request & O_ACCMODE, unsigned(O_RDONLY));
}

TEST_F(Expander, WritesLineAndValue) {
  EXPECT_EQ(i2c_gpio_write_bit(2, 1), 2);
  EXPECT_EQ(i2c_gpio_write_bit(7, 1), 2);
  EXPECT_EQ(board_->expander_outputs().levels(), 0x84);
  auto w = board_->expander_outputs().records(Op::Write);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].in, bytes({2, 1}));
  EXPECT_EQ(board_->expander_outputs().records(Op::Open)[0].request & O_ACCMODE, unsigned(O_WRONLY));
}

// Whether the line number is bad or the device is missing, a failed read must leave the caller's
// byte at 5.
TEST_F(Expander, BadArgumentsAndMissingDevice) {
  uint8_t v = 5;
  int r = 0;
  Output o = capture([&] { r = i2c_gpio_read_bit(8, &v); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(ends_with(o.err, "): invalid parameter: num=8(rang is 0-7)\n\033[m")) << o.err;
  o = capture([&] { r = i2c_gpio_write_bit(1, 2); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(ends_with(o.err, "): invalid parameter: num=1,value=2\n\033[m")) << o.err;

  board_->cut("/dev/misc/gio_expd_in");
  o = capture([&] { r = i2c_gpio_read_bit(1, &v); });
  EXPECT_LT(r, 0);
  EXPECT_NE(o.err.find("|open_gio_expander_int|"), std::string::npos) << o.err;
  EXPECT_TRUE(ends_with(o.err, "): open /dev/misc/gio_expd_in failed\n\033[m")) << o.err;
  EXPECT_EQ(v, 5);
}

}  // namespace
}  // namespace quern::test
