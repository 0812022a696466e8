/*
 * Simulates two storage nodes: an integer enable answered through two ioctls, and a mount table
 * that starts from a fixed list and changes by text writes or by mount(). Each device guards its
 * state with its own mutex, and the table rewrites its host file while still holding that lock, so
 * readers of the vector and the file follow the same order of changes. add_storage_devices creates
 * the directory before it builds the table, whose constructor already writes the file. The control
 * commands look the devices up on the board at each call.
 */
#include "devices/storage.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board.h"
#include "control.h"

namespace quern::sim {

namespace {

constexpr const char* kAtaNode = "/dev/misc/ataen";
constexpr const char* kMountsNode = "/dev/.board/mounts";

// What the board mounts at start: the root file system and the flash-backed folders.
const std::vector<Mount>& boot_mounts() {
  // Built once and shared; each table copies it, so an unmount on one board leaves the list whole
  // for the next.
  static const std::vector<Mount> all = {
      {"/dev/root", "/", "cramfs", "ro,relatime"},
      {"proc", "/proc", "proc", "rw,relatime"},
      {"sysfs", "/sys", "sysfs", "rw,relatime"},
      {"tmpfs", "/tmp", "tmpfs", "rw,relatime"},
      {"/dev/mtdblock4", "/mnt/mtd", "jffs2", "rw,relatime"},
      {"/dev/mtdblock4", "/mnt/backup", "jffs2", "rw,relatime"},
      {"/dev/mtdblock3", "/mnt/custom", "cramfs", "ro,relatime"},
      {"/dev/mtdblock3", "/mnt/web", "cramfs", "ro,relatime"},
      {"/dev/mtdblock3", "/mnt/pd", "cramfs", "ro,relatime"},
  };
  return all;
}

// "/etc/" names the mount point "/etc".
std::string point_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A lone "/" is left as it is, while "/mnt/web//" becomes "/mnt/web".
  return path;
}

}  // namespace

// ---- ATA enable --------------------------------------------------------------------------------

AtaEnableDevice::AtaEnableDevice() : Device("ataen") {}

int AtaEnableDevice::enable() const {
  std::lock_guard<std::mutex> g(mu_);
  return enable_;
}

Result AtaEnableDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  if (request != kAtaSetEnable && request != kAtaGetEnable) return Result::fail(ENOTTY);
  int32_t v = 0;
  // Both directions copy a whole int to or from the buffer, so any other size is refused before
  // the state is touched.
  if (arg.size() != sizeof v) return Result::fail(EFAULT);
  std::lock_guard<std::mutex> g(mu_);
  if (request == kAtaSetEnable) {
    std::memcpy(&v, arg.data(), sizeof v);
    enable_ = v;
  } else {
    v = enable_;
    std::memcpy(arg.data(), &v, sizeof v);
  }
  return Result::ok();
}

std::string AtaEnableDevice::explain(const Record& r) const {
  int32_t v = 0;
  if (r.op != Op::IoctlPtr) return {};
  // A set carries its value in the bytes going in, a get in the bytes coming back. A record
  // without a full int gives no text.
  const auto& bytes = r.request == kAtaSetEnable ? r.in : r.out;
  if (bytes.size() != sizeof v) return {};
  std::memcpy(&v, bytes.data(), sizeof v);
  return std::string(r.request == kAtaSetEnable ? "set" : "get") + " ATA enable " + std::to_string(v);
}

// ---- Mount table -------------------------------------------------------------------------------

MountTableDevice::MountTableDevice(std::string proc_file)
    : Device("mounts"), file_(std::move(proc_file)), mounts_(boot_mounts()) {
  // publish_locked expects mu_ to be held, and the constructor keeps to that rule too.
  std::lock_guard<std::mutex> g(mu_);
  publish_locked();
}

std::vector<Mount> MountTableDevice::mounts() const {
  std::lock_guard<std::mutex> g(mu_);
  return mounts_;
}

bool MountTableDevice::mounted(const std::string& point) const {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& m : mounts_)
    if (m.point == point) return true;
  return false;
}

void MountTableDevice::mount(const Mount& m) {
  std::lock_guard<std::mutex> g(mu_);
  // Duplicates are allowed: a second mount on a point stacks on the first, and mounted() stays
  // true until both are gone.
  mounts_.push_back(m);
  publish_locked();
}

namespace {
std::string table_text(const std::vector<Mount>& mounts) {
  std::string s;
  for (auto& m : mounts) s += m.device + " " + m.point + " " + m.type + " " + m.options + " 0 0\n";
  return s;
}
}  // namespace

std::string MountTableDevice::text() const {
  std::lock_guard<std::mutex> g(mu_);
  return table_text(mounts_);
}

// The caller holds mu_. The temporary stream closes at the end of the statement, so the text is
// flushed before the lock goes.
void MountTableDevice::publish_locked() const { std::ofstream(file_, std::ios::trunc) << table_text(mounts_); }

Result MountTableDevice::on_write(Session&, std::span<const uint8_t> data) {
  std::istringstream in(std::string(data.begin(), data.end()));
  std::string verb, path;
  int flags = 0;
  // "umount 2 /mnt/web/" parses as the verb, flags 2 and the path. The flags must be a number but
  // do not change the outcome.
  if (!(in >> verb >> flags >> path) || verb != "umount") return Result::fail(EINVAL);
  std::string point = point_of(path);
  std::lock_guard<std::mutex> g(mu_);
  // The last mount on the point goes first, as the kernel's stack of mounts does.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    if (it->point != point) continue;
    // base() of a reverse iterator lies one past its element, hence the extra step: with three
    // entries and the match at index 2, it.base() is end() and std::next(it).base() is index 2.
    // The erase invalidates the iterators, so the loop must not go on.
    mounts_.erase(std::next(it).base());
    publish_locked();
    return Result::ok(static_cast<int64_t>(data.size()));
  }
  return Result::fail(EINVAL);
}

// ---- Board -------------------------------------------------------------------------------------

void add_storage_devices(Board& board) {
  std::error_code ec;
  std::filesystem::create_directories(board.root() + "/proc", ec);
  // A device already on the node is kept with its state, so a second call does not reset it.
  if (!board.device<AtaEnableDevice>(kAtaNode)) board.add_device(kAtaNode, std::make_shared<AtaEnableDevice>());
  if (!board.device<MountTableDevice>(kMountsNode))
    board.add_device(kMountsNode, std::make_shared<MountTableDevice>(board.root() + "/proc/mounts"));
}

namespace {

ControlExtension storage_commands([](Control& c) {
  c.add("mounts", "mounts (the board's mount table, as /proc/mounts shows it)",
        [&c](const Control::Args&) -> std::string {
          auto table = c.board().device<MountTableDevice>(kMountsNode);
          if (!table) throw std::runtime_error("no mount table on this board");
          return table->text();
        });
  c.add("ata", "ata (the ATA interface's enable)", [&c](const Control::Args&) -> std::string {
    auto ata = c.board().device<AtaEnableDevice>(kAtaNode);
    if (!ata) throw std::runtime_error("no ATA enable on this board");
    return "enable " + std::to_string(ata->enable()) + "\n";
  });
});

}  // namespace

}  // namespace quern::sim
