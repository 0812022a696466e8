// The board's NOR flash partitions with the boot environment, "/proc/mtd", and the I2C bus.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quern::sim {

class Board;

struct Partition {
  const char* name;
  uint32_t size;
};
// mtd0 to mtd4, 16 MiB in all, sectors of 128 KiB; the environment is mtd1.
const std::vector<Partition>& flash_partitions();
inline constexpr uint32_t kFlashSector = 0x20000;

// Board path of partition n's image file ("/flash/mtd<n>.img").
std::string flash_image(int n);

// Serves "/dev/mtd/0".."/dev/mtd/4" and "/dev/i2c-0", makes "/proc/mtd", "/var/lock" and
// "/mnt/mtd/Config", and writes the environment (the profile's HWID and ethaddr) unless the
// image already holds it.
void add_boot_flash(Board& board);
// The key of the library's System V copy of the environment for this root.
key_t env_key(const std::string& root);
// Removes the System V copy of the environment that the library made for this root.
void remove_env_segment(const std::string& root);

}  // namespace quern::sim
