// Raw NOR flash across the MTD partitions "/dev/mtd/N", addressed in one window from 0x2000000.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>

#include <quern/flash.h>
#include <quern/module.h>
#include <quern/ver.h>

#include "flash/flash.h"
#include "flash/mtd_table.h"
#include "misc/env.h"
#include "misc/sys_state.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/object.h"
#include "module/state.h"
#include "platform/platform.h"

// Holds the default until flash_init stores mtd0's erase size here. Reads through sector() then
// see the probed value, and kReset puts the default back.
uint32_t CFG_FLASH_SEC_SIZE = 0x20000;
uint32_t CFG_BOOT_SEC_SIZE = 0x20000;

namespace quern::flash {

namespace {

constexpr const char* kProcMtd = "/proc/mtd";
constexpr const char* kNodePrefix = "/dev/mtd/";
constexpr const char* kCoprocVersion = "/mnt/mtd/dm365_version";
constexpr unsigned long kMemErase = 0x40084D02;  // MEMERASE
constexpr int kCoprocProductType = 23;
constexpr uint32_t kFlashSize = 0x1000000;
constexpr uint32_t kCoprocFlashSize = 0x800000;
constexpr size_t kVerifyPiece = 4096;

// The fds array owns the descriptors. common.kind and common.fd are only a cursor that flash_map
// moves, so a helper must map its address before it uses common.fd. The table has at most
// kMaxPartitions (15) entries, so a partition index fits in the 16 slots.
struct FlashPriv {
  priv_common common;  // kind: the partition of the last mapped address
  int32_t fds[16];     // one descriptor per partition, -1 when closed
};

FlashPriv* priv_of(RawFlash* f) { return static_cast<FlashPriv*>(f->priv); }

// Process-wide: the partition table (NUM_MTDS is its count, 0 until it is complete) and the
// object's flags.
Table g_table;
uint32_t g_num_mtds = 0;
bool g_coproc = false;
// Set by skipSync and cleared only by kReset, so it outlives the object that asked for it.
bool g_skip_sync = false;

uint32_t sector() { return CFG_FLASH_SEC_SIZE; }

bool read_text(const char* path, std::string& out) {
  FILE* f = platform::fopen(path, "r");
  if (!f) return false;
  char buf[4096];
  // Reads until fread returns 0 rather than asking for the size first, because files under /proc
  // report a size of zero.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

// Retries interrupted calls and carries on after short transfers. Returns -1 only when an error
// comes before the first byte; an error after 4096 bytes returns 4096, and end of file returns
// what was moved. Callers must therefore compare the result with len, not just test its sign.
ssize_t transfer_all(bool reading, int fd, uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = reading ? platform::read(fd, buf + done, len - done)
                        : platform::write(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The partition of addr; sets the object's partition and descriptor. -1 for an address outside
// the window.
int flash_map(FlashPriv* p, uint64_t addr) {
  // Before flash_init succeeds the count is 0, so each address is refused without searching the
  // table.
  int id = g_num_mtds ? g_table.find(addr) : -1;
  if (id < 0) {
    QERROR(stderr, "addr=%#lx,MTD_START[0]=%#x,MTD_START[%d]=%#x\n", static_cast<unsigned long>(addr),
           g_table.start(0), static_cast<int>(g_num_mtds), g_table.end());
    return -1;
  }
  // On failure the cursor is left alone and still names the partition of an earlier address. Look
  // at kind only after a map that succeeded.
  p->common.kind = id;
  p->common.fd = p->fds[id];
  return id;
}

// The device nodes take offsets from the start of their own partition. With mtd1 starting at
// 0x2040000, address 0x2050000 becomes offset 0x10000.
uint64_t offset_in(int id, uint64_t addr) { return addr - g_table.start(static_cast<uint32_t>(id)); }
// Asking for start(id + 1) is valid for the last partition too, because the table keeps one extra
// entry for the end of the window.
uint64_t partition_size(int id) {
  return g_table.start(static_cast<uint32_t>(id) + 1) - g_table.start(static_cast<uint32_t>(id));
}

// Every sector a write of len bytes at addr rewrites lies in the window, starts on a sector
// boundary of its partition and ends inside it.
bool write_range_ok(FlashPriv* p, uint64_t addr, uint64_t len) {
  const uint64_t sec = sector();
  // Checks the last byte first, so a range that leaves the window fails before the walk. len must
  // not be 0 here, or this would look at the byte before addr; flash_write returns early in that
  // case.
  if (flash_map(p, addr + len - 1) < 0) return false;
  // A write may span several partitions, so each sector is mapped again and judged against the
  // partition that holds it.
  for (uint64_t a = addr; a < addr + len; a += sec) {
    int id = flash_map(p, a);
    if (id < 0) return false;
    uint64_t off = offset_in(id, a);
    if (off % sec) {
      QERROR(stderr, "address doesn't  align 0x%x", sector());
      return false;
    }
    // Matters when a partition is not a whole number of sectors. With a size of 0x30000 and
    // sectors of 0x20000, offset 0x20000 is aligned, but its sector would end at 0x40000 and is
    // refused.
    if (off + sec > partition_size(id)) {
      QERROR(stderr, "addr=%#lx: the sector runs past the end of mtd%d\n", static_cast<unsigned long>(a), id);
      return false;
    }
  }
  return true;
}

int32_t flash_read(FlashPriv* p, void* buf, uint64_t addr, int32_t len) {
  if (!buf || len < 0) {
    QERROR(stderr, "buf=%p,len=%d\n", buf, len);
    return -1;
  }
  int id = flash_map(p, addr);
  if (id < 0) {
    QERROR(stderr, "addr=%#lx\n", static_cast<unsigned long>(addr));
    return -1;
  }
  off_t off = static_cast<off_t>(offset_in(id, addr));
  // The descriptors stay open between calls and keep their file position, so each transfer has to
  // seek first.
  if (platform::lseek(p->common.fd, off, SEEK_SET) != off) {
    QERROR(stderr, "lseek fail!\n");
    return -1;
  }
  ssize_t got = transfer_all(true, p->common.fd, static_cast<uint8_t*>(buf), static_cast<size_t>(len));
  // Only addr's own partition is read. A range that crosses its end comes back short and fails as
  // a whole, although buf may already be partly filled.
  if (got != len) {
    QERROR(stderr, "ret=%d,len=%d", static_cast<int>(got), len);
    return -1;
  }
  return len;
}

// Erases the whole sectors that hold [addr, addr + len), all inside addr's partition; nothing
// is erased when any of them is not.
int32_t flash_erase(FlashPriv* p, uint64_t addr, uint32_t len, bool* started = nullptr) {
  const uint32_t sec = sector();
  int id = flash_map(p, addr);
  if (id < 0) return -1;
  if (len == 0) return 0;
  uint64_t off = offset_in(id, addr);
  if (off % sec) {
    QERROR(stderr, "address doesn't  align %#x", sec);
    return -1;
  }
  // Rounds up to whole sectors: with 0x20000 sectors, a len of 0x20001 gives 2 blocks. The sum is
  // done in 64 bits because a len near 4 GiB would wrap in 32.
  uint64_t blocks = (static_cast<uint64_t>(len) + sec - 1) / sec;
  if (off + blocks * sec > partition_size(id)) {
    QERROR(stderr, "addr=%#lx,len=%#x: past the end of mtd%d\n", static_cast<unsigned long>(addr), len, id);
    return -1;
  }
  // Raised only once the request has passed its checks, so a refused erase does not make
  // flash_upgrade_start report an update. It stays raised after this returns, until the teardown
  // or the next createRawFlash lowers it.
  set_flash_updating(true);
  // Tells the caller that the flash may have changed even if the result is -1: a failure in the
  // loop leaves the earlier sectors erased.
  if (started) *started = true;
  QPLAIN("flash erase: addr=%#lx,block_nums=%d, block_size=0x%x\n", static_cast<unsigned long>(addr),
         static_cast<int>(blocks), sec);
  for (uint64_t b = 0; b < blocks; ++b, off += sec) {
    // MEMERASE takes a start and a length, both in bytes and relative to the partition, not to the
    // window.
    uint32_t range[2] = {static_cast<uint32_t>(off), sec};
    if (platform::ioctl(p->common.fd, kMemErase, range, sizeof range) < 0) {
      log_system_error("[libquern] ", "perror:flash erase");
      return -1;
    }
  }
  return 0;
}

// The sector at off holds what buf holds, read back in pieces.
bool sector_holds(int fd, uint64_t off, const uint8_t* buf, size_t len) {
  // A sector that cannot be read counts as a mismatch, so the caller treats both as a failed
  // write.
  if (platform::lseek(fd, static_cast<off_t>(off), SEEK_SET) != static_cast<off_t>(off)) return false;
  uint8_t piece[kVerifyPiece];
  for (size_t done = 0; done < len;) {
    size_t n = std::min(len - done, sizeof piece);
    if (transfer_all(true, fd, piece, n) != static_cast<ssize_t>(n)) return false;
    if (std::memcmp(piece, buf + done, n) != 0) return false;
    done += n;
  }
  return true;
}

// Writes one erased sector at addr from buf and reads it back.
int do_flash_write(FlashPriv* p, uint64_t addr, uint8_t* buf) {
  // buf must hold a full sector. The sector must already be erased, because programming NOR flash
  // can clear bits but not set them.
  const uint32_t sec = sector();
  int id = flash_map(p, addr);
  if (id < 0) return -1;
  uint64_t off = offset_in(id, addr);
  if (off % sec) {
    QERROR(stderr, "address doesn't  align 0x%x", sec);
    return -1;
  }
  if (platform::lseek(p->common.fd, static_cast<off_t>(off), SEEK_SET) != static_cast<off_t>(off)) {
    log_system_error("[libquern] ", "flash lseek");
    return -1;
  }
  ssize_t n = transfer_all(false, p->common.fd, buf, sec);
  if (n != static_cast<ssize_t>(sec)) {
    // A short write does not set errno, so EIO is supplied to keep the log from printing a stale
    // error.
    if (n >= 0) errno = EIO;
    log_system_error("[libquern] ", "flash write");
    return -1;
  }
  if (!sector_holds(p->common.fd, off, buf, sec)) {
    QERROR(stderr, "addr=%#lx: the sector does not read back as written\n", static_cast<unsigned long>(addr));
    return -1;
  }
  return 0;
}

int32_t flash_write(FlashPriv* p, const uint8_t* src, uint64_t addr, int32_t len) {
  const uint32_t sec = sector();
  if (!src || len < 0) {
    QERROR(stderr, "src=%p,len=%d\n", static_cast<const void*>(src), len);
    return -1;
  }
  if (len == 0) return 0;
  // The whole range is checked before the first side effect, so a bad address is refused with the
  // file systems still mounted and no sector erased.
  if (!write_range_ok(p, addr, static_cast<uint64_t>(len))) return -1;
  if (ata_switch() != 0) return -1;
  set_flash_updating(true);
  std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t*>(std::calloc(1, sec)), &std::free);
  if (!buf) {
    QERROR(stderr, "calloc %#x\n", sec);
    return -1;
  }
  // Done before the loop, so the mounts have been detached before the first erase.
  umount_mtd();
  bool env_written = false;
  int32_t result = len;
  // done is 64-bit because adding a sector to a value near INT32_MAX would overflow 32 bits.
  for (int64_t done = 0; done < len; done += sec) {
    const uint64_t a = addr + static_cast<uint64_t>(done);
    std::memset(buf.get(), 0, sec);
    // An erase wipes the whole sector, so its present content is read first. This preserves the
    // bytes after the end of a write that stops inside a sector.
    if (flash_read(p, buf.get(), a, static_cast<int32_t>(sec)) < 0) {
      result = -1;
      break;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(len - done, sec));
    // Sectors that already hold the data are neither erased nor written, so writing the same image
    // again costs no erase cycles.
    if (std::memcmp(src + done, buf.get(), n) == 0) continue;
    // kind was set by the flash_read above. It is noted before the erase because a failed erase or
    // write may also have changed the environment's sector.
    env_written = env_written || p->common.kind == env::kPartitionIndex;
    if (flash_erase(p, a, sec) != 0) {
      result = -1;
      break;
    }
    // With 0x20000 sectors and a len of 0x28000, the second pass copies 0x8000 bytes and writes
    // back the other 0x18000 as they were read.
    std::memcpy(buf.get(), src + done, n);
    if (do_flash_write(p, a, buf.get()) != 0) {
      result = -1;
      break;
    }
  }
  // Runs after a failure too, so that the shared environment copy is refreshed from what the
  // partition now holds. Sectors written before a failure are not rolled back.
  if (env_written) env::partition_rewritten();
  return result;
}

// ---- The object ----------------------------------------------------------------------------------

void close_partitions(FlashPriv* p) {
  for (int32_t& fd : p->fds) {
    if (fd > 0) platform::close(fd);
    fd = -1;
  }
  p->common.kind = -1;
  p->common.fd = -1;
}

void flash_teardown(void*, void* priv) {
  set_flash_updating(false);
  g_coproc = false;
  close_partitions(static_cast<FlashPriv*>(priv));
}

const ObjectKind kRawFlashKind{&g_obj_created_libsdk, QUERN_CREATED_RAWFLASH, flash_teardown, flash_teardown};
const AllocMessages kAllocMessages{stderr, "malloc(sizeof(RawFlash))", "malloc(sizeof(priv_module))"};

int32_t rawflash_addRef(RawFlash* thiz) noexcept try { return object_add_ref(thiz); } QUERN_CATCH(-1)

int32_t rawflash_release(RawFlash* thiz) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  priv_common* c = common_of(thiz);
  // Must be read before object_release, after which the object may no longer exist.
  const bool last = c->ref == 1;
  if (last) c->fd = -1;  // one of the partitions' descriptors: the teardown closes them all
  int32_t r = object_release(thiz, kRawFlashKind);
  if (!last) return r;
  QPLAIN("idestatus =%d\n", idestatus);
  // The object is gone whatever the marker does: the caller must not release it again.
  if (idestatus == 1 && !g_skip_sync) flash_sync();
  return 0;
} QUERN_CATCH(-1)

int32_t rawflash_getCaps(RawFlash* thiz, RawFlashCaps* caps) noexcept try {
  if (!thiz || !caps) return -1;
  caps->count = 1;
  caps->size = g_coproc ? kCoprocFlashSize : kFlashSize;
  caps->sector = g_coproc ? sector() / 2 : sector();
  return 0;
} QUERN_CATCH(-1)

int32_t rawflash_read(RawFlash* thiz, void* buf, unsigned long addr, int32_t len) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  return flash_read(priv_of(thiz), buf, addr, len);
} QUERN_CATCH(-1)

int32_t rawflash_write(RawFlash* thiz, const void* src, unsigned long addr, int32_t len) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  return flash_write(priv_of(thiz), static_cast<const uint8_t*>(src), addr, len);
} QUERN_CATCH(-1)

int32_t rawflash_erase(RawFlash* thiz, unsigned long addr, uint32_t len) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  FlashPriv* p = priv_of(thiz);
  bool started = false;
  int32_t r = flash_erase(p, addr, len, &started);
  // kind belongs to this call only if the erase started; an address outside the window would leave
  // the partition of an earlier call there.
  if (started && p->common.kind == env::kPartitionIndex) env::partition_rewritten();
  return r;
} QUERN_CATCH(-1)

int32_t rawflash_skipSync(RawFlash* thiz) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  g_skip_sync = true;
  return 0;
} QUERN_CATCH(-1)

// Opens every partition's node; false (all closed again) when one cannot be opened.
bool open_partitions(FlashPriv* p) {
  // Marks all slots closed first, so that close_partitions after a failure part way touches only
  // the nodes opened here.
  for (int32_t& fd : p->fds) fd = -1;
  for (uint32_t i = 0; i < g_num_mtds; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "%s%u", kNodePrefix, i);
    p->fds[i] = open_object_device(path, O_RDWR | O_CLOEXEC);
    if (p->fds[i] < 0) {
      int err = errno;
      QERROR(stderr, "open %s\n", path);
      errno = err;
      log_system_error("[libquern] ", "open mtd");
      close_partitions(p);
      return false;
    }
  }
  return true;
}

}  // namespace

// The partition table and every flag, as a new process starts.
const state::Registrar kReset{{.forget = [] {
  g_table = Table();
  g_num_mtds = 0;
  g_coproc = false;
  g_skip_sync = false;
  CFG_FLASH_SEC_SIZE = 0x20000;
  reset_board_state();
}}};

}  // namespace quern::flash

using namespace quern;
using namespace quern::flash;

extern "C" {

int32_t flash_init(void) noexcept try {
  // Later calls return the cached count without parsing again. A failed call leaves the count at
  // 0, so the next one starts afresh.
  if (g_num_mtds) return static_cast<int32_t>(g_num_mtds);
  std::string text;
  if (!read_text(kProcMtd, text)) {
    QERROR(stderr, "open %s failed\n", kProcMtd);
    return -1;
  }
  ProcMtd mtd = parse_proc_mtd(text);
  if (!mtd.has_mtd0) return -1;
  if (mtd.mtd0_numbers < 2) {
    errno = EINVAL;
    log_system_error("[libquern] ", "sscanf /proc/mtd");
    return -1;
  }
  // A sector size of 0 would divide by zero; one above 2 GiB does not fit a sector's read.
  if (mtd.erase_size == 0 || mtd.erase_size > INT32_MAX) {
    QERROR(stderr, "erase size %#x of mtd0\n", mtd.erase_size);
    return -1;
  }
  std::optional<Table> table = Table::from(mtd.sizes);
  if (!table) {
    QERROR(stderr, "the partitions do not fit in the flash window\n");
    return -1;
  }
  g_table = *table;
  CFG_FLASH_SEC_SIZE = mtd.erase_size;
  g_num_mtds = g_table.count();  // last: the table is complete
  QPLAIN("####CFG_FLASH_SEC_SIZE=%#x\n", CFG_FLASH_SEC_SIZE);
  QPLAIN("NUM_MTDS=%d\n", static_cast<int>(g_num_mtds));
  // Runs to the count inclusive, since the last entry is the end of the window.
  for (uint32_t i = 0; i <= g_num_mtds; ++i) QPLAIN("####MTD_START[%u]=%#x\n", i, g_table.start(i));
  return static_cast<int32_t>(g_num_mtds);
} QUERN_CATCH(-1)

int32_t flash_upgrade_start(void) noexcept try { return flash_updating() ? 1 : 0; } QUERN_CATCH(-1)

int32_t createRawFlash(const RawFlashDesc* desc, RawFlash** flash) noexcept try {
  const int product_type = get_dvr_hwinfo(0);
  // The created bit allows one raw flash object at a time.
  if ((g_obj_created_libsdk & QUERN_CREATED_RAWFLASH) || !desc || !flash) return -1;
  if (flash_init() < 0) {
    QERROR(stderr, "flash_init failed\n");
    return -1;
  }
  return object_create<RawFlash, FlashPriv>(
      flash, kRawFlashKind, kAllocMessages, QUERN_LOG_SITE, PrivAttach::OnSuccess, [&](RawFlash* obj, FlashPriv* priv) {
        // Both the product type and the requested mode must match. Each failure below clears the
        // flag again, so that it does not outlast an object that was not made.
        g_coproc = product_type == kCoprocProductType && desc->mode == QUERN_RAWFLASH_MODE_COPROCESSOR;
        // An already-removed version file counts as removed.
        if (g_coproc && platform::unlink(kCoprocVersion) != 0 && errno != ENOENT) {
          log_system_error("[libquern] ", "remove /mnt/mtd/dm365_version");
          g_coproc = false;
          return false;
        }
        if (!open_partitions(priv)) {
          g_coproc = false;
          return false;
        }
        // Gives common.fd an open descriptor before any address has been mapped.
        priv->common.fd = priv->fds[0];
        obj->addRef = rawflash_addRef;
        obj->release = rawflash_release;
        obj->getCaps = rawflash_getCaps;
        obj->read = rawflash_read;
        obj->write = rawflash_write;
        obj->erase = rawflash_erase;
        obj->skipSync = rawflash_skipSync;
        set_flash_updating(false);
        return true;
      });
} QUERN_CATCH(-1)

}  // extern "C"
