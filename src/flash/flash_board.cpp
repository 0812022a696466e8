// Prepares the board for raw flash writes and records the final release afterwards. A write runs
// ata_switch first, which may stop it, and then umount_mtd; each keeps its own once-per-process
// state. The status that ata_switch leaves in idestatus later decides whether the last release
// calls flash_sync.
#define QUERN_UNIT "../src/flash/flash.cpp"
// What a raw write asks of the rest of the board: the ATA interface switched off, the flash file
// systems detached, and the marker in CMOS at the final release.
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>

#include <quern/flash.h>
#include <quern/gpio.h>
#include <quern/sys.h>
#include <quern/ver.h>

#include "flash/flash.h"
#include "module/log.h"
#include "platform/mounts.h"
#include "platform/platform.h"
#include "platform/storage.h"

int32_t idestatus = 0;

namespace quern::flash {

namespace {

constexpr const char* kAtaEnable = "/dev/misc/ataen";
constexpr unsigned long kAtaSetEnable = 0x40044a01;
constexpr unsigned long kAtaGetEnable = 0x80044a02;
constexpr int kIdeStatusLine = 9;
constexpr int kStoreInterfaceItem = 9;
constexpr int kAtaStoreInterface = 3;
constexpr int32_t kMarkerOffset = 27;
constexpr uint8_t kMarker[2] = {0x57, 0x13};
const char* const kFlashMounts[] = {"/mnt/custom", "/mnt/web", "/mnt/mtd", "/mnt/backup", "/mnt/pd"};

int g_ata_switches = 0;
bool g_unmounted = false;

}  // namespace

int ata_switch() {
  if (g_ata_switches != 0 || get_dvr_hwinfo(kStoreInterfaceItem) != kAtaStoreInterface) return 0;
  // Without a GPIO object the status is -1, which takes the same path as a line that does not read
  // 1.
  idestatus = pg_gpio ? pg_gpio->readBit(pg_gpio, kIdeStatusLine) : -1;
  QPLAIN("status = %d\n", idestatus);
  if (idestatus != 1) return 0;
  int fd = platform::open(kAtaEnable, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QERROR(stdout, "open failed %s\n", kAtaEnable);
    return -1;
  }
  platform::storage().sync();
  platform::unmount("/etc/", 0);
  platform::unmount("/mnt/", 0);
  platform::storage().sync();
  int32_t enable = 0;
  platform::ioctl(fd, kAtaSetEnable, &enable, sizeof enable);
  // If the ioctl below does not fill this in, the log shows 10.
  int32_t now = 10;
  platform::ioctl(fd, kAtaGetEnable, &now, sizeof now);
  QPLAIN("ioctl get_ataen1=%d\n", now);
  platform::close(fd);
  // Counted only after the switch has been attempted. The earlier returns leave it at 0, so the
  // next write reads the line again.
  ++g_ata_switches;
  return 0;
}

void umount_mtd() {
  if (g_unmounted) return;
  bool failed = false;
  int err = 0;
  for (const char* path : kFlashMounts) {
    // MNT_DETACH removes the mount point at once, even while files on it are open. A failure does
    // not stop the loop, and the last errno is kept for the log.
    if (platform::unmount(path, MNT_DETACH) == 0) continue;
    err = errno;
    failed = true;
    QERROR(stderr, "umount %s", path);
  }
  if (failed) {
    errno = err;
    log_system_error("[libquern] ", "umount");
  }
  // Set even after failures, so later writes do not try again.
  g_unmounted = true;
}

void flash_sync() {
  // The descriptor serves only as a condition: if the device cannot be opened, no marker is
  // written.
  int fd = platform::open(kAtaEnable, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QERROR(stdout, "open failed:%s\n", kAtaEnable);
    return;
  }
  if (writeCMOS(kMarkerOffset, kMarker, sizeof kMarker) != static_cast<int32_t>(sizeof kMarker))
    QERROR(stderr, "writeCMOS offset=%d\n", kMarkerOffset);
  platform::close(fd);
}

void reset_board_state() {
  g_ata_switches = 0;
  g_unmounted = false;
  idestatus = 0;
}

}  // namespace quern::flash
