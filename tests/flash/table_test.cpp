// The partition table from "/proc/mtd" and the flash window it makes.
#include "flash/mtd_table.h"
#include "flash_fixture.h"

namespace quern::test {
namespace {

using PartitionTable = FlashTest;

// Each start is the one before plus that partition's size, counted from 0x2000000, so 0x2040000
// means that mtd0 is 0x40000 bytes long. Five partitions print six starts, and the last,
// 0x3000000, is the end of the fifth.
TEST_F(PartitionTable, BuiltOnceFromProcMtd) {
  Output o = capture([] { EXPECT_EQ(flash_init(), 5); });
  EXPECT_EQ(o.out,
            "[libquern] ####CFG_FLASH_SEC_SIZE=0x20000\n"
            "[libquern] NUM_MTDS=5\n"
            "[libquern] ####MTD_START[0]=0x2000000\n"
            "[libquern] ####MTD_START[1]=0x2040000\n"
            "[libquern] ####MTD_START[2]=0x2060000\n"
            "[libquern] ####MTD_START[3]=0x2360000\n"
            "[libquern] ####MTD_START[4]=0x2c60000\n"
            "[libquern] ####MTD_START[5]=0x3000000\n");
  // Not read again.
  write_file("/proc/mtd", "mtd0: 00020000 00010000 \"x\"\n");
  o = capture([] { EXPECT_EQ(flash_init(), 5); });
  EXPECT_EQ(o.out, "");
  // Still the erase size of the first read, not the 0x10000 of the rewritten file.
  EXPECT_EQ(CFG_FLASH_SEC_SIZE, 0x20000u);
}

TEST_F(PartitionTable, AnIncompleteOrBadListLeavesTheTableUnbuilt) {
  const std::string good = "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"a\"\nmtd1: 00020000 00010000 \"b\"\n";
  struct Case {
    const char* what;
    std::string text;
    std::string out_part;
  } cases[] = {
      {"no mtd0", "dev:    size   erasesize  name\nmtd1: 00020000 00020000 \"b\"\n", ""},
      {"mtd0 without its erase size", "mtd0: 00040000\n", "[libquern] [libquern] "},
      {"an erase size of 0", "mtd0: 00040000 0\n", "erase size 0 of mtd0"},
      {"past the 32-bit window", "mtd0: ff000000 00020000\nmtd1: 01000000 00020000\n", "do not fit"},
      {"a name is not a key", "mtd1: 00020000 00020000 \"mtd0: 1 2\"\n", ""},
  };
  // The cases share one process, so a failed call that kept its table would make the next case
  // return a cached count instead of -1. The window case fails because 0x2000000 + 0xff000000 is
  // already above 32 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("/proc/mtd", c.text);
    Output o = capture([] { EXPECT_EQ(flash_init(), -1); });
    EXPECT_TRUE(contains(o.out + o.err, c.out_part)) << o.out << o.err;
  }
  // Nothing was kept: the next call reads the file again.
  write_file("/proc/mtd", good);
  capture([] { EXPECT_EQ(flash_init(), 2); });
  EXPECT_EQ(CFG_FLASH_SEC_SIZE, 0x10000u);
}

// Numbers are hexadecimal. A gap or an unreadable entry ends the list even if later entries are
// good, while CRLF line ends and a missing last newline are accepted.
TEST(ProcMtd, PartitionsUpToTheFirstOneMissing) {
  struct Case {
    std::string text;
    std::vector<uint32_t> sizes;
  } cases[] = {
      {"mtd0: 00040000 00020000 \"u\"\nmtd1: 00020000 00020000 \"e\"\nmtd3: 00020000 00020000 \"k\"\n",
       {0x40000, 0x20000}},
      {"mtd0: 10 20\nmtd1: zz 20\nmtd2: 10 20\n", {0x10}},
      {"mtd0: 10 20\r\nmtd1: 20 20\r\n", {0x10, 0x20}},
      {"mtd0: 10 20", {0x10}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flash::parse_proc_mtd(c.text).sizes, c.sizes) << c.text;
  std::string fifteen;
  // Seventeen valid entries go in and the parser stops at 15.
  for (int i = 0; i < 17; ++i) fifteen += "mtd" + std::to_string(i) + ": 1000 1000\n";
  EXPECT_EQ(flash::parse_proc_mtd(fifteen).sizes.size(), 15u);
}

// A partition covers its start up to the byte before the next start. The last address is 0x2000000
// plus 2^32, which would land in partition 0 if it were cut to 32 bits.
TEST(FlashWindow, MapsAddressesToPartitions) {
  auto t = flash::Table::from({0x40000, 0x20000, 0x300000});
  ASSERT_TRUE(t);
  struct Case {
    uint64_t addr;
    int part;
  } cases[] = {
      {0x1FFFFFF, -1}, {0x2000000, 0}, {0x203FFFF, 0}, {0x2040000, 1},
      {0x205FFFF, 1},  {0x2060000, 2}, {0x235FFFF, 2}, {0x2360000, -1}, {0x1'0200'0000, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(t->find(c.addr), c.part) << std::hex << c.addr;
  // 0x2000000 + 0xFE000000 is exactly 2^32, so the second partition has no room left.
  EXPECT_FALSE(flash::Table::from({0xFE000000, 0x1000000}));
}

}  // namespace
}  // namespace quern::test
