/*
 * Lays out the files and device nodes a board needs for its flash, boot environment and I2C bus.
 * The partition table drives the "/proc/mtd" text, the image sizes and the device nodes, so a
 * partition's position there is its number everywhere. Board::start() calls add_boot_flash() at
 * each start, so the function keeps a matching environment image and models already registered.
 * The shared memory key comes from the environment's node, which therefore has to be served before
 * the key is claimed.
 */
#include "boot_flash.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include "board.h"
#include "control.h"
#include "devices/i2c.h"
#include "devices/mtd.h"
#include "misc/env.h"

namespace quern::sim {

namespace fs = std::filesystem;

namespace {

// Must name the same partition as flash_image(1) and parts[1] in add_boot_flash().
constexpr const char* kEnvNode = "/dev/mtd/1";
constexpr int kEnvKeyId = 3;  // the library's ftok id
constexpr const char* kLegacyRecordFile = "/mnt/mtdblock1";
constexpr uint32_t kLegacyRecordMagic = 0x89ABCDEF;

std::vector<std::pair<std::string, std::string>> environment(const Profile& p) {
  // A profile without a hwid gets no HWID variable at all, rather than one with an empty value.
  if (p.hwid.empty()) return {{"bootdelay", "1"}, {"baudrate", "115200"}, {"ethaddr", p.ethaddr}};
  return {{"bootdelay", "1"}, {"baudrate", "115200"}, {"HWID", p.hwid}, {"ethaddr", p.ethaddr}};
}

// The legacy identity record: its magic, then twenty little-endian words.
void write_legacy_record(const std::string& file, const std::vector<uint32_t>& words) {
  std::vector<uint8_t> raw;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) raw.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The file is 84 bytes: 4 for the magic, stored as EF CD AB 89, and 20 words of 4. Words the
  // profile lacks are written as 0, and those past the twentieth are dropped.
  le32(kLegacyRecordMagic);
  for (size_t i = 0; i < 20; ++i) le32(i < words.size() ? words[i] : 0);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
}

// True when the image holds the profile's HWID.
bool image_matches(const std::string& path, const Profile& p) {
  // A missing or short file fails the read and counts as no match, so it gets written anew. Only
  // HWID is compared: an image whose other variables were changed is kept across starts.
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> img(env::kEnvSize);
  if (!f.read(reinterpret_cast<char*>(img.data()), img.size())) return false;
  auto hwid = env::find(std::span<const uint8_t>(img.data() + 4, env::kAreaSize), "HWID");
  return hwid && *hwid == p.hwid;
}

}  // namespace

// The sizes are whole sectors of 0x20000: 2, 1, 24, 72 and 29, together 128. Reordering entries
// would renumber the nodes and image files.
const std::vector<Partition>& flash_partitions() {
  static const std::vector<Partition> all = {
      {"u-boot", 0x40000}, {"u-boot-env", 0x20000}, {"kernel", 0x300000},
      {"rootfs", 0x900000}, {"mtd", 0x3A0000},
  };
  return all;
}

std::string flash_image(int n) { return "/flash/mtd" + std::to_string(n) + ".img"; }

void add_boot_flash(Board& board) {
  const std::string& root = board.root();
  std::error_code ec;
  fs::create_directories(root + "/flash", ec);
  fs::create_directories(root + "/proc", ec);
  fs::create_directories(root + "/var/lock", ec);
  // Partition "mtd" is the configuration file system, mounted there.
  fs::create_directories(root + "/mnt/mtd/Config", ec);

  std::string proc = "dev:    size   erasesize  name\n";
  const auto& parts = flash_partitions();
  for (size_t i = 0; i < parts.size(); ++i) {
    char line[96];
    // Partition 1 gives: mtd1: 00020000 00020000 "u-boot-env".
    std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", i, parts[i].size, kFlashSector,
                  parts[i].name);
    proc += line;
  }
  std::ofstream(root + "/proc/mtd") << proc;

  std::string env_image = root + flash_image(1);
  // Settled before the loop below first hands this file to its MtdDevice.
  if (!image_matches(env_image, board.profile())) {
    auto img = env::make_image(environment(board.profile()), parts[1].size);
    std::ofstream(env_image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  }

  // Opening the file does not make folders; "/mnt" exists because "/mnt/mtd/Config" was created
  // above.
  if (!board.profile().legacy_record.empty())
    write_legacy_record(root + kLegacyRecordFile, board.profile().legacy_record);

  for (size_t i = 0; i < parts.size(); ++i) {
    std::string node = "/dev/mtd/" + std::to_string(i);
    // On a later start the model is still registered and Board::start() has attached it again; a
    // new one would replace it and lose its state.
    if (board.device<MtdDevice>(node)) continue;
    board.add_device(node, std::make_shared<MtdDevice>("mtd" + std::to_string(i),
                                                       root + flash_image(static_cast<int>(i)),
                                                       parts[i].size, kFlashSector));
  }
  // The library's copy of the environment is keyed by the node's inode.
  board.claim_key(kEnvNode, kEnvKeyId);

  if (!board.device<I2cBusDevice>("/dev/i2c-0")) {
    auto bus = std::make_shared<I2cBusDevice>("i2c-0");
    // The chip goes on before add_device(), which serves the bus at once.
    if (board.profile().small_ram_rtc) bus->add_chip(50);
    board.add_device("/dev/i2c-0", bus);
  }
}

// Computed afresh at each call, since claim_key() may have given the node another inode and so
// another key. ftok() returns -1 when the node does not exist.
key_t env_key(const std::string& root) { return ::ftok((root + kEnvNode).c_str(), kEnvKeyId); }

void remove_env_segment(const std::string& root) {
  key_t key = env_key(root);
  if (key == -1) return;
  // Size 0 without IPC_CREAT only looks up an existing segment. After IPC_RMID the system frees it
  // once the last process has detached.
  int id = ::shmget(key, 0, 0);
  if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
}

namespace {

ControlExtension flash_commands([](Control& c) {
  c.add("flash",
        "flash cut N BYTES | flash restore N | flash wear N OFFSET BITS  (mtd N: the power fails after "
        "BYTES more bytes erased or written; bits of a byte stuck at 0)",
        [&c](const Control::Args& a) -> std::string {
          // The command word is a[0], so this check must come before a[2] is read. Below, the
          // exact argument count selects the form, and a surplus argument falls through to the
          // usage error.
          if (a.size() < 3) throw std::runtime_error("usage: flash cut N BYTES | flash restore N | flash wear N OFFSET BITS");
          long n = parse_long(a[2], 0, static_cast<long>(flash_partitions().size()) - 1);
          auto mtd = c.board().device<MtdDevice>("/dev/mtd/" + std::to_string(n));
          if (!mtd) throw std::runtime_error("no such partition");
          if (a[1] == "cut" && a.size() == 4) return mtd->cut_power_after(static_cast<uint64_t>(parse_long(a[3], 0, INT64_MAX))), "";
          if (a[1] == "restore" && a.size() == 3) return mtd->restore_power(), "";
          if (a[1] == "wear" && a.size() == 5) {
            // The offset must lie inside the partition, and the mask must name at least one bit:
            // 128 picks bit 7 alone.
            mtd->wear_out(static_cast<uint32_t>(parse_long(a[3], 0, mtd->size() - 1)),
                          static_cast<uint8_t>(parse_long(a[4], 1, 255)));
            return "";
          }
          throw std::runtime_error("usage: flash cut N BYTES | flash restore N | flash wear N OFFSET BITS");
        });
});

}  // namespace

}  // namespace quern::sim
