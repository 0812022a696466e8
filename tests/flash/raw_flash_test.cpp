// The RawFlash object on the virtual board's MTD partitions.
#include <fcntl.h>
#include <filesystem>
#include <quern/env.h>
#include <quern/module.h>
#include <quern/sys.h>

#include "devices/rtc.h"
#include "flash_fixture.h"

namespace quern::test {
namespace {

using sim::Op;
// One erase sector, 128 KiB, the same size getCaps reports in mode 0.
constexpr uint32_t kSec = 0x20000;

// True when `out` holds an ERROR line of the raw flash with `message`.
bool has_error(const std::string& out, const std::string& message) {
  // The source name and line number vary between the two fragments, so they are matched
  // separately. The colour reset must come straight after the message, which pins the message's
  // end as well.
  return contains(out, "[libquern] ERROR  (../src/flash/") && contains(out, "): " + message + "\033[m");
}

using RawFlashRead = FlashTest;

TEST_F(RawFlashRead, ReadsInsideOnePartitionOfTheWindow) {
  create();
  Bytes last = pattern(16, 1);
  // mtd4 is 0x3A0000 bytes long and ends at 0x3000000, the end of the window, so these are the
  // last 16 readable bytes.
  program(4, 0x3A0000 - 16, last);
  Bytes buf(16);
  EXPECT_EQ(flash_->read(flash_, buf.data(), flash_addr(5) - 16, 16), 16);
  EXPECT_EQ(buf, last);
  // The end of the window is exclusive and the base inclusive, so the first two rows are each one
  // byte outside. The third starts 8 bytes before the end of mtd0 and gets only 8 of 16 bytes; a
  // read does not go on into mtd1, and a short one counts as failed.
  struct Case {
    uint32_t addr;
    int32_t len;
    const char* message;
  } cases[] = {
      {flash_addr(5), 1, "addr=0x3000000,MTD_START[0]=0x2000000,MTD_START[5]=0x3000000\n"},
      {QUERN_FLASH_BASE - 1, 1, "addr=0x1ffffff\n"},
      {flash_addr(1) - 8, 16, "ret=8,len=16"},  // across the end of mtd0
  };
  for (const auto& c : cases) {
    Output o = capture([&] { EXPECT_EQ(flash_->read(flash_, buf.data(), c.addr, c.len), -1); });
    EXPECT_TRUE(has_error(o.err, c.message)) << o.err;
  }
  EXPECT_EQ(flash_upgrade_start(), 0);  // reading flags no update
}

using RawFlashErase = FlashTest;

TEST_F(RawFlashErase, ErasesWholeSectorsAndChecksTheRangeFirst) {
  create();
  program(3, 0, pattern(3 * kSec, 7));
  clear_records();
  // A length of 1 is rounded up to a whole sector. Only the start has to be aligned.
  Output o = capture([&] { EXPECT_EQ(flash_->erase(flash_, flash_addr(3, kSec), 1), 0); });
  EXPECT_EQ(o.out, "[libquern] flash erase: addr=0x2380000,block_nums=1, block_size=0x20000\n");
  auto erases = mtd(3).records(Op::IoctlPtr);
  ASSERT_EQ(erases.size(), 1u);
  // The request holds the offset and the length as little-endian 32-bit values, both 0x20000 here.
  // The offset counts from the start of mtd3: flash address 0x2380000 less 0x2360000.
  EXPECT_EQ(erases[0].in, bytes({0, 0, 2, 0, 0, 0, 2, 0}));
  EXPECT_EQ(content(3, kSec, kSec), Bytes(kSec, 0xFF));
  EXPECT_EQ(content(3, 0, 16), Bytes(pattern(16, 7)));
  EXPECT_EQ(flash_upgrade_start(), 1);
  flash_->release(flash_);
  // The final release freed the object, and without this a failed create() would leave the old
  // pointer looking valid.
  flash_ = nullptr;
  EXPECT_EQ(flash_upgrade_start(), 0);

  create();
  // The second row starts in the last sector of mtd3 and runs one byte over. In the third, address
  // plus length wraps in 32 bits to 0x235ffff, below the start, so a plain comparison of that sum
  // with the partition's end would let it through.
  struct Case {
    uint32_t addr, len;
    const char* message;
  } bad[] = {
      {flash_addr(3, 1), 1, "address doesn't  align 0x20000"},
      {flash_addr(4) - kSec, kSec + 1, "addr=0x2c40000,len=0x20001: past the end of mtd3\n"},
      {flash_addr(3), 0xFFFFFFFF, "addr=0x2360000,len=0xffffffff: past the end of mtd3\n"},
      {flash_addr(5), kSec, "addr=0x3000000,MTD_START[0]=0x2000000,MTD_START[5]=0x3000000\n"},
  };
  clear_records();
  for (const auto& c : bad) {
    Output e = capture([&] { EXPECT_EQ(flash_->erase(flash_, c.addr, c.len), -1); });
    EXPECT_TRUE(has_error(e.err, c.message)) << e.err;
  }
  EXPECT_EQ(flash_->erase(flash_, flash_addr(3), 0), 0);  // nothing to erase
  // A refused erase must not have started on the sectors that were in range, so every partition is
  // checked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(changes(i), 0u) << i;
  EXPECT_EQ(flash_upgrade_start(), 0);
}

using RawFlashWrite = FlashTest;

TEST_F(RawFlashWrite, RewritesOnlyTheSectorsThatChange) {
  create();
  Bytes old = pattern(4 * kSec, 3);
  program(2, 0, old);
  clear_records();
  // Unchanged data: nothing erased or written, the file systems detached all the same.
  int32_t r = 0;
  // The write compares each sector with what the flash holds and leaves equal ones alone, yet
  // reports the full length as written.
  capture([&] { r = flash_->write(flash_, old.data(), flash_addr(2), 4 * kSec); });
  EXPECT_EQ(r, static_cast<int32_t>(4 * kSec));
  EXPECT_EQ(changes(2), 0u);
  EXPECT_EQ(flash_upgrade_start(), 1);
  EXPECT_EQ(mounts().records(Op::Write).size(), 5u);
  for (const char* p : {"/mnt/custom", "/mnt/web", "/mnt/mtd", "/mnt/backup", "/mnt/pd"}) EXPECT_FALSE(mounts().mounted(p)) << p;
  EXPECT_FALSE(contains(read_file("/proc/mounts"), "/mnt/mtd"));

  // One and a half sectors from the second: two rewritten, the rest of the second kept.
  Bytes fresh = pattern(kSec + kSec / 2, 99);
  clear_records();
  Output o = capture([&] { r = flash_->write(flash_, fresh.data(), flash_addr(2, kSec), static_cast<int32_t>(fresh.size())); });
  EXPECT_EQ(r, static_cast<int32_t>(fresh.size()));
  // One erase request per changed sector. The half-filled one has to be erased whole, so its old
  // second half must be saved and written back.
  EXPECT_EQ(mtd(2).records(Op::IoctlPtr).size(), 2u);
  EXPECT_EQ(count(o.out, "flash erase: addr="), 2u);
  // Of the four sectors, bytes 0x20000 to 0x4FFFF are new; the first sector and everything from
  // 0x50000 stay old.
  Bytes want = old;
  std::copy(fresh.begin(), fresh.end(), want.begin() + kSec);
  EXPECT_EQ(content(2, 0, 4 * kSec), want);
  EXPECT_EQ(mounts().records(Op::Write).size(), 0u);  // once per process

  // Nothing to write: nothing read, nothing flagged.
  flash_->release(flash_);
  flash_ = nullptr;
  create();
  clear_records();
  EXPECT_EQ(flash_->write(flash_, fresh.data(), flash_addr(2), 0), 0);
  EXPECT_TRUE(mtd(2).records(Op::Read).empty());
  EXPECT_EQ(flash_upgrade_start(), 0);
}

TEST_F(RawFlashWrite, CrossesPartitionsSectorBySector) {
  create();
  Bytes data = pattern(2 * kSec, 5);
  // Starts in the last sector of mtd2 and ends in the first of mtd3. Unlike a read, a write may
  // span partitions, since it works one sector at a time.
  capture([&] { EXPECT_EQ(flash_->write(flash_, data.data(), flash_addr(3) - kSec, 2 * kSec), static_cast<int32_t>(2 * kSec)); });
  EXPECT_EQ(content(2, 0x300000 - kSec, kSec), Bytes(data.begin(), data.begin() + kSec));
  EXPECT_EQ(content(3, 0, kSec), Bytes(data.begin() + kSec, data.end()));
}

TEST_F(RawFlashWrite, RefusesBeforeTouchingAnything) {
  dev_hwinfo.store_interface = 3;
  board_->gpio().set_level(9, 1);
  create();
  Bytes data = pattern(2 * kSec, 1);
  // The range is judged by its last byte: 0x2FE0000 + 0x40000 - 1 is 0x301ffff. For INT32_MAX it
  // is 0x2060000 + 0x7ffffffe = 0x8205fffe, which is negative when taken as a signed number, so
  // the sum has to be compared unsigned. The source holds only two sectors, so the refusal must
  // also come before it is read.
  struct Case {
    const char* what;
    const void* src;
    uint32_t addr;
    int32_t len;
    const char* message;
  } cases[] = {
      {"misaligned", data.data(), flash_addr(2, 0x100), 16, "address doesn't  align 0x20000"},
      {"past the window", data.data(), flash_addr(5) - kSec, 2 * kSec,
       "addr=0x301ffff,MTD_START[0]=0x2000000,MTD_START[5]=0x3000000\n"},
      {"a length past every sector", data.data(), flash_addr(2), INT32_MAX,
       "addr=0x8205fffe,MTD_START[0]=0x2000000,MTD_START[5]=0x3000000\n"},
      {"a negative length", data.data(), flash_addr(2), -1, "src="},
      {"no data", nullptr, flash_addr(2), 16, "src=(nil),len=16\n"},
  };
  clear_records();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Output o = capture([&] { EXPECT_EQ(flash_->write(flash_, c.src, c.addr, c.len), -1); });
    EXPECT_TRUE(contains(o.err, c.message)) << o.err;
  }
  // No record of any kind is allowed, not even a read: the arguments are checked before the first
  // sector is fetched for comparison.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(mtd(i).records().empty()) << i;
  EXPECT_TRUE(mounts().records().empty());
  EXPECT_TRUE(ata().records().empty());
  EXPECT_EQ(ata().enable(), 1);
  EXPECT_EQ(flash_upgrade_start(), 0);
  EXPECT_EQ(idestatus, 0);
}

// A power cut at any byte of a raw write: the sectors before the one being rewritten hold the
// new data, the ones after it the old; the write reports the failure.
TEST_F(RawFlashWrite, APowerCutLeavesEachSectorOldOrNew) {
  create();
  constexpr uint32_t kSectors = 3;
  const Bytes old = pattern(kSectors * kSec, 11), fresh = pattern(kSectors * kSec, 77);
  // Each sector spends an erase and a write of kSec bytes.
  const uint64_t total = 2ull * kSectors * kSec;
  // The edges of the first sector's erase and write, and the last byte of the whole job. A cut at
  // total itself is left out because the write would then complete.
  std::vector<uint64_t> cuts = {0, 1, kSec - 1, kSec, kSec + 1, 2 * kSec - 1, 2 * kSec, total - 1};
  // The odd step makes the cuts land at different places within the sectors.
  for (uint64_t c = 3; c < total; c += 0x9DC1) cuts.push_back(c);
  for (uint64_t cut : cuts) {
    SCOPED_TRACE(cut);
    mtd(2).restore_power();
    // The previous round left some sectors new, and the write skips sectors that already match, so
    // each round has to start from the full old image for the byte count to hold.
    program(2, 0, old);
    mtd(2).cut_power_after(cut);
    int32_t r = 0;
    capture([&] { r = flash_->write(flash_, fresh.data(), flash_addr(2), static_cast<int32_t>(fresh.size())); });
    EXPECT_EQ(r, -1);
    mtd(2).restore_power();
    // A sector costs 0x40000 bytes. A cut at 0x3FFFF still falls in sector 0; one at 0x40000 lets
    // sector 0 finish and stops sector 1 before its first erased byte.
    const uint64_t failing = cut / (2 * kSec);
    for (uint32_t s = 0; s < kSectors; ++s) {
      Bytes now = content(2, s * kSec, kSec);
      Bytes was(old.begin() + s * kSec, old.begin() + (s + 1) * kSec);
      Bytes will(fresh.begin() + s * kSec, fresh.begin() + (s + 1) * kSec);
      // The failing sector itself is not compared: it may be old, partly erased or partly written,
      // depending on the cut.
      if (s < failing) {
        EXPECT_EQ(now, will) << "sector " << s;
      } else if (s > failing) {
        EXPECT_EQ(now, was) << "sector " << s;
      }
    }
  }
  // Power back: the same write completes.
  int32_t r = 0;
  capture([&] { r = flash_->write(flash_, fresh.data(), flash_addr(2), static_cast<int32_t>(fresh.size())); });
  EXPECT_EQ(r, static_cast<int32_t>(fresh.size()));
  EXPECT_EQ(content(2, 0, kSectors * kSec), fresh);
}

TEST_F(RawFlashWrite, AWornCellFailsTheReadBack) {
  create();
  program(2, 0, Bytes(2 * kSec, 0x00));
  mtd(2).wear_out(kSec + 0x1234, 0x10);  // stays 0 through every erase
  // The data must have bit 0x10 set for the worn cell to matter: 0xF0 reads back as 0xE0. Data
  // with that bit clear would pass unnoticed.
  Bytes data(2 * kSec, 0xF0);
  Output o = capture([&] { EXPECT_EQ(flash_->write(flash_, data.data(), flash_addr(2), 2 * kSec), -1); });
  // The message names the start of the sector, 0x2060000 + 0x20000, and not the address of the
  // cell at 0x1234 within it.
  EXPECT_TRUE(has_error(o.err, "addr=0x2080000: the sector does not read back as written\n")) << o.err;
  EXPECT_EQ(content(2, 0, kSec), Bytes(kSec, 0xF0));  // the sector before it took
}

using RawFlashEnv = FlashTest;

TEST_F(RawFlashEnv, WritingTheEnvironmentPartitionRenewsTheSharedCopy) {
  char value[64] = {0};
  // This first read loads the shared copy from the old environment. Without it the read after the
  // write could succeed simply by loading for the first time.
  capture([&] { ASSERT_EQ(getBootParameter("HWID", value), 0); });
  create();
  auto img = env::make_image({{"HWID", "RMU215:1"}, {"armrate", "1"}}, kSec);
  capture([&] {
    EXPECT_EQ(flash_->write(flash_, img.data(), flash_addr(1), static_cast<int32_t>(img.size())),
              static_cast<int32_t>(img.size()));
  });
  capture([&] { ASSERT_EQ(getBootParameter("HWID", value), 0); });
  EXPECT_STREQ(value, "RMU215:1");
  // A later setter writes the new environment, not the one it had loaded.
  capture([&] { ASSERT_EQ(setBootParameter("ID", "7"), 0); });
  Bytes sector = content(1, 0, kSec);
  // The entries start four bytes into the sector, so the search skips those.
  std::span<const uint8_t> area(sector.data() + 4, env::kAreaSize);
  EXPECT_EQ(env::find(area, "HWID"), "RMU215:1");
  EXPECT_EQ(env::find(area, "armrate"), "1");
  EXPECT_EQ(env::find(area, "ID"), "7");

  // Erased: no entries are left to write back.
  capture([&] { EXPECT_EQ(flash_->erase(flash_, flash_addr(1), kSec), 0); });
  // The erase has to drop the shared copy as well, or the old value would still be found.
  capture([&] { EXPECT_EQ(getBootParameter("HWID", value), -1); });
}

using RawFlashBoard = FlashTest;

TEST_F(RawFlashBoard, SwitchesTheAtaOffOnceAndLeavesTheMarkerAtTheFinalRelease) {
  dev_hwinfo.store_interface = 3;
  board_->gpio().set_level(9, 1);
  auto& rtc = *board_->device<sim::RtcDevice>("/dev/misc/rtc");
  create();
  Bytes data = pattern(16, 4);
  Output o = capture([&] { EXPECT_EQ(flash_->write(flash_, data.data(), flash_addr(2), 16), 16); });
  EXPECT_TRUE(contains(o.out, "[libquern] status = 1\n[libquern] ioctl get_ataen1=0\n")) << o.out;
  EXPECT_EQ(idestatus, 1);
  EXPECT_EQ(ata().enable(), 0);
  auto asked = mounts().records(Op::Write);
  // Two requests more than the five seen without the ATA settings, and these two come before the
  // five mount points.
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_EQ(std::string(asked[0].in.begin(), asked[0].in.end()), "umount 0 /etc/");
  EXPECT_EQ(std::string(asked[1].in.begin(), asked[1].in.end()), "umount 0 /mnt/");
  EXPECT_EQ(std::string(asked[2].in.begin(), asked[2].in.end()), "umount 2 /mnt/custom");
  ata().clear_records();
  capture([&] { EXPECT_EQ(flash_->write(flash_, data.data(), flash_addr(2), 16), 16); });
  EXPECT_TRUE(ata().records().empty());  // once per process

  // The object now has two references, so the first release only gives one back and the pointer
  // stays usable for the second.
  EXPECT_EQ(flash_->addRef(flash_), 0);
  EXPECT_EQ(flash_->release(flash_), 0);
  EXPECT_EQ(rtc.bytes(27, 2), bytes({0, 0}));  // not the final release
  o = capture([&] { EXPECT_EQ(flash_->release(flash_), 0); });
  flash_ = nullptr;
  EXPECT_EQ(o.out, "[libquern] idestatus =1\n");
  // The marker goes into bytes 27 and 28 of the clock's memory, and only when the last reference
  // is dropped after the ATA was switched off.
  EXPECT_EQ(rtc.bytes(27, 2), bytes({0x57, 0x13}));
}

TEST_F(RawFlashBoard, TheFinalReleaseFreesTheObjectWhateverTheMarkerDoes) {
  dev_hwinfo.store_interface = 3;
  board_->gpio().set_level(9, 1);
  auto& rtc = *board_->device<sim::RtcDevice>("/dev/misc/rtc");
  struct Case {
    const char* what;
    bool skip;
    bool ata_missing;
    Bytes marker;
  } cases[] = {
      {"no ATA enable device", false, true, {0, 0}},
      {"skipSync", true, false, {0, 0}},  // never cleared: the last case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    create();
    // The write comes before the cut because it needs the ATA device to switch it off; only the
    // release should find it gone.
    capture([&] { EXPECT_EQ(flash_->write(flash_, pattern(4, 1).data(), flash_addr(2), 4), 4); });
    if (c.skip) {
      EXPECT_EQ(flash_->skipSync(flash_), 0);
    }
    if (c.ata_missing) board_->cut("/dev/misc/ataen");
    // A release returns 0 even when the marker cannot be written, so callers cannot learn of that
    // from the result.
    Output o = capture([&] { EXPECT_EQ(flash_->release(flash_), 0); });
    flash_ = nullptr;
    if (c.ata_missing) {
      // This error is looked for on standard output, while the flash object's own errors are
      // looked for on standard error.
      EXPECT_TRUE(contains(o.out, "ERROR  (../src/flash/")) << o.out;
      EXPECT_TRUE(contains(o.out, "): open failed:/dev/misc/ataen\n")) << o.out;
    }
    EXPECT_EQ(rtc.bytes(27, 2), c.marker);
    // The bit must be clear even after a failed marker, as a second object is refused while the
    // first one exists.
    EXPECT_EQ(g_obj_created_libsdk & QUERN_CREATED_RAWFLASH, 0u);
    board_->restore("/dev/misc/ataen");
  }
}

using RawFlashObject = FlashTest;

TEST_F(RawFlashObject, OneObjectWithItsPartitionsOpen) {
  RawFlashDesc desc{0};
  RawFlash* other = nullptr;
  capture([&] {
    // Both the description and the place for the result are required, and each is tested alone.
    EXPECT_EQ(createRawFlash(nullptr, &other), -1);
    EXPECT_EQ(createRawFlash(&desc, nullptr), -1);
  });
  create();
  for (int i = 0; i < 5; ++i) {
    // The open's flags are kept in the request field. The mask leaves only the access mode, so
    // other flags do not disturb the comparison.
    auto opens = mtd(i).records(Op::Open);
    ASSERT_EQ(opens.size(), 1u) << i;
    EXPECT_EQ(opens[0].request & O_ACCMODE, static_cast<uint64_t>(O_RDWR));
  }
  EXPECT_EQ(createRawFlash(&desc, &other), -1);
  RawFlashCaps caps{};
  EXPECT_EQ(flash_->getCaps(flash_, &caps), 0);
  EXPECT_EQ(caps.count, 1u);
  // 16 MiB, the whole window from 0x2000000 up to 0x3000000.
  EXPECT_EQ(caps.size, 0x1000000u);
  EXPECT_EQ(caps.sector, 0x20000u);
  EXPECT_EQ(flash_->getCaps(flash_, nullptr), -1);
  // Released first, so that the failure below is due to the partition and not to the rule of one
  // object.
  flash_->release(flash_);
  flash_ = nullptr;

  // A partition that cannot be opened: no object, and the others are closed again.
  mtd(3).refuse_open(EACCES);
  Output o = capture([&] { EXPECT_EQ(createRawFlash(&desc, &other), -1); });
  EXPECT_EQ(other, nullptr);
  EXPECT_TRUE(has_error(o.err, "open /dev/mtd/3\n")) << o.err;
  // A failed create must not leave the object marked as existing, or the create at the end would
  // be refused.
  EXPECT_EQ(g_obj_created_libsdk & QUERN_CREATED_RAWFLASH, 0u);
  mtd(3).refuse_open(0);
  create();
}

TEST_F(RawFlashObject, CoprocessorModeOnProductType23) {
  // In the rows below mode 1 halves the size to 8 MiB, halves the sector to 64 KiB and removes the
  // version file; mode 0 keeps the usual geometry and the file.
  g_dvr_hwinfo[0] = 23;
  struct Case {
    bool version_file;
    uint32_t mode;
    RawFlashCaps caps;
  } cases[] = {
      {true, 1, {1, 0x800000, 0x10000}},
      {false, 1, {1, 0x800000, 0x10000}},  // already removed counts as removed
      {true, 0, {1, 0x1000000, 0x20000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.version_file) write_file("/mnt/mtd/dm365_version", "1.0\n");
    create(c.mode);
    RawFlashCaps caps{};
    EXPECT_EQ(flash_->getCaps(flash_, &caps), 0);
    EXPECT_EQ(caps.size, c.caps.size);
    EXPECT_EQ(caps.sector, c.caps.sector);
    // Mode 1 must end without the file whether or not it was there before. In the mode 0 row the
    // file was just written, so it has to survive.
    EXPECT_EQ(std::filesystem::exists(host_path("/mnt/mtd/dm365_version")), c.mode != 1);
    // Only one object may exist at a time, so it goes before the next row creates its own.
    capture([&] { flash_->release(flash_); });
    flash_ = nullptr;
    // The mode 0 row leaves its file behind. Removing a file that is already gone is not an error.
    std::filesystem::remove(host_path("/mnt/mtd/dm365_version"));
  }
}

}  // namespace
}  // namespace quern::test
