// The virtual NOR flash and I2C bus, driven through the seam as the library drives them.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "boot_flash.h"
#include "devices/i2c.h"
#include "devices/mtd.h"
#include "fixtures.h"
#include "platform/i2c.h"
#include "platform/platform.h"

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Opens the rootfs partition's node for each test and closes it before the board is torn down. fd_
// starts at -1 so that TearDown skips the close if the open never happened.
class Flash : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    fd_ = platform::open("/dev/mtd/3", O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) platform::close(fd_);
    BoardTest::TearDown();
  }
  sim::MtdDevice& dev() { return *board_->device<sim::MtdDevice>("/dev/mtd/3"); }
  // The ioctl argument is two 32-bit words, start and length in bytes. The result is passed on
  // unchecked, because several tests expect -1.
  int erase(uint32_t start, uint32_t len) {
    uint32_t arg[2] = {start, len};
    return platform::ioctl(fd_, sim::kMemErase, arg, sizeof arg);
  }
  // Seeks first, so callers need not care where the last access left the file offset. A short read
  // counts as a failure.
  Bytes read_at(off_t at, size_t n) {
    Bytes b(n);
    EXPECT_EQ(platform::lseek(fd_, at, SEEK_SET), at);
    EXPECT_EQ(platform::read(fd_, b.data(), n), static_cast<ssize_t>(n));
    return b;
  }
  // Returns the raw result for the caller to judge, since a power cut makes it -1.
  ssize_t write_at(off_t at, const Bytes& b) {
    EXPECT_EQ(platform::lseek(fd_, at, SEEK_SET), at);
    return platform::write(fd_, b.data(), b.size());
  }
  int fd_ = -1;
};

// A write ANDs new bytes into old ones: 0xF0 & 0x3C = 0x30, 0x0F & 0x3C = 0x0C, 0x55 & 0xFF = 0x55
// and 0xFF & 0x00 = 0x00. Only an erase sets bits back to 1.
TEST_F(Flash, WritesOnlyClearBitsUntilTheNextErase) {
  EXPECT_EQ(read_at(0x100, 4), Bytes(4, 0xFF));  // an empty image reads as erased flash
  EXPECT_EQ(write_at(0x100, {0xF0, 0x0F, 0x55, 0xFF}), 4);
  EXPECT_EQ(write_at(0x100, {0x3C, 0x3C, 0xFF, 0x00}), 4);
  EXPECT_EQ(read_at(0x100, 4), Bytes({0x30, 0x0C, 0x55, 0x00}));
  EXPECT_EQ(erase(0, 0x20000), 0);
  EXPECT_EQ(read_at(0x100, 4), Bytes(4, 0xFF));
  // The image file holds the partition's bytes for other tools.
  EXPECT_EQ(write_at(0x20002, {0x12}), 1);
  std::string img = read_file(sim::flash_image(3));
  ASSERT_GE(img.size(), 0x20003u);
  EXPECT_EQ(static_cast<uint8_t>(img[0x20002]), 0x12);
  EXPECT_EQ(static_cast<uint8_t>(img[0x20001]), 0xFF);
}

// Start and length must be multiples of 0x20000, the length must not be 0, and the range must end
// inside the partition. 0x8E0000 + 0x20000 = 0x900000 ends exactly at its size and passes;
// 0x8E0000 + 0x40000 = 0x920000 runs past it.
TEST_F(Flash, EraseTakesWholeSectorsInsideThePartition) {
  struct Case {
    uint32_t start, len;
    int result;
  } cases[] = {
      {0, 0x20000, 0},       {0x20000, 0x40000, 0}, {0x1000, 0x20000, -1},
      {0, 0x1000, -1},       {0, 0, -1},            {0x8E0000, 0x20000, 0},
      {0x8E0000, 0x40000, -1},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(erase(c.start, c.len), c.result) << std::hex << c.start << " " << c.len;
    if (c.result < 0) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
  // The layout must match what the ioctl fills in: one byte, 3 bytes of alignment, five 32-bit
  // words up to offset 24, then the 64-bit field, 32 bytes in all.
  struct {
    uint8_t type;
    uint32_t flags, size, erasesize, writesize, oobsize;
    uint64_t padding;
  } info{};
  static_assert(sizeof info == 32);
  ASSERT_EQ(platform::ioctl(fd_, sim::kMemGetInfo, &info, sizeof info), 0);
  EXPECT_EQ(info.size, 0x900000u);
  EXPECT_EQ(info.erasesize, 0x20000u);
}

TEST_F(Flash, APowerCutKeepsWhatWasDoneUpToThatByte) {
  ASSERT_EQ(write_at(0, Bytes(16, 0x00)), 16);
  // The erase works upward from its start, so bytes 0 to 9 become 0xFF and bytes 10 to 15 keep
  // their 0x00.
  dev().cut_power_after(10);  // the erase gets 10 bytes done
  EXPECT_EQ(erase(0, 0x20000), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(dev().powered());
  Bytes b(4);
  EXPECT_EQ(platform::read(fd_, b.data(), b.size()), -1);  // everything fails while it is off
  dev().restore_power();
  Bytes want(16, 0x00);
  std::fill(want.begin(), want.begin() + 10, 0xFF);
  EXPECT_EQ(read_at(0, 16), want);

  // A fresh erase is needed so that the written bytes land on 0xFF. The cut write returns -1, not
  // 3, although its first three bytes stay in the flash.
  ASSERT_EQ(erase(0, 0x20000), 0);
  dev().cut_power_after(3);
  EXPECT_EQ(write_at(0, {1, 2, 3, 4, 5}), -1);
  dev().restore_power();
  EXPECT_EQ(read_at(0, 6), Bytes({1, 2, 3, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Flash, ProcMtdListsThePartitions) {
  EXPECT_EQ(read_file("/proc/mtd"),
            "dev:    size   erasesize  name\n"
            "mtd0: 00040000 00020000 \"u-boot\"\n"
            "mtd1: 00020000 00020000 \"u-boot-env\"\n"
            "mtd2: 00300000 00020000 \"kernel\"\n"
            "mtd3: 00900000 00020000 \"rootfs\"\n"
            "mtd4: 003a0000 00020000 \"mtd\"\n");
  // The sizes must add up to 16 MiB: 0x40000 + 0x20000 + 0x300000 + 0x900000 + 0x3A0000 =
  // 0x1000000.
  uint64_t total = 0;
  for (auto& p : sim::flash_partitions()) total += p.size;
  EXPECT_EQ(total, 0x1000000u);
}

TEST_F(Flash, I2cChipsAnswerCombinedTransfers) {
  auto bus = board_->device<sim::I2cBusDevice>("/dev/i2c-0");
  bus->add_chip(0x50, 2);
  int fd = platform::open("/dev/i2c-0", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t wr[4] = {0x01, 0x00, 0xAB, 0xCD};  // pointer 0x0100, then two bytes
  i2c_msg store{0x50, 0, 4, wr};
  ASSERT_EQ(platform::i2c_rdwr(fd, &store, 1), 1);
  uint8_t ptr[2] = {0x01, 0x00}, rd[2] = {0, 0};
  // The first message sets the chip's pointer and the second reads from there, both in one call.
  // The result counts messages, not bytes: 2 here, 1 for the single store above.
  i2c_msg fetch[2] = {{0x50, 0, 2, ptr}, {0x50, I2C_M_RD, 2, rd}};
  ASSERT_EQ(platform::i2c_rdwr(fd, fetch, 2), 2);
  EXPECT_EQ(rd[0], 0xAB);
  EXPECT_EQ(rd[1], 0xCD);
  // No chip was added at 0x23, so the transfer fails with ENXIO.
  i2c_msg absent{0x23, 0, 2, ptr};
  errno = 0;
  EXPECT_EQ(platform::i2c_rdwr(fd, &absent, 1), -1);
  EXPECT_EQ(errno, ENXIO);
  platform::close(fd);
}

}  // namespace
}  // namespace quern::test
