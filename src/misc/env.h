// The boot environment's image: a CRC-32, then entries "name=value\0" closed by an extra zero.
// These helpers never read or write outside the span they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quern::env {

inline constexpr uint32_t kSectorSize = 0x20000;  // one erase sector, the whole shared copy
inline constexpr uint32_t kEnvSize = 0x4000;      // CRC and entries
inline constexpr uint32_t kAreaSize = kEnvSize - 4;
inline constexpr size_t kMaxName = 23;
inline constexpr size_t kMaxValue = 255;

uint32_t crc32(std::span<const uint8_t> bytes);

struct Entry {
  size_t offset;  // of the entry's first byte in the area
  std::string_view text;  // "name=value", without its terminator
};

// The entries in order, up to the empty entry. An entry that runs to the end of the area
// without a terminator is not an entry.
std::vector<Entry> entries(std::span<const uint8_t> area);
// Where the next entry goes: just after the last entry's terminator, or 0 for an empty list.
// Empty when the area holds no closed list.
std::optional<size_t> list_end(std::span<const uint8_t> area);
// The value of the entry "name=...", if there is one.
std::optional<std::string_view> find(std::span<const uint8_t> area, std::string_view name);
// Removes every entry of the name; the later entries move down and the list is closed again.
// False when the name is not there.
bool remove(std::span<uint8_t> area, std::string_view name);
// Appends "name=value" and closes the list; false (area untouched) when it does not fit.
bool append(std::span<uint8_t> area, std::string_view name, std::string_view value);

// True when the image's stored CRC is the CRC of its entry area and the list is closed.
bool intact(std::span<const uint8_t> image);
// Rebuilds the area from the entries that can still be read: closed entries whose name is
// printable and which hold no erased byte (0xFF). The rest of the area is zero.
void salvage(std::span<uint8_t> area);

// A whole sector: CRC, the entries, zeros to the end of the environment, then `fill` bytes.
std::vector<uint8_t> make_image(const std::vector<std::pair<std::string, std::string>>& list,
                                size_t sector = kSectorSize, uint8_t fill = 0xFF);

// The image of a save in progress, on the configuration file system: a whole sector, byte for
// byte. Written (through a temporary file, flushed, renamed) before the sector is erased and
// removed when the sector reads back right; a sector whose CRC is bad is restored from it.
inline constexpr const char* kRecoveryFile = "/mnt/mtd/Config/bootenv.recovery";
// 0, or -1 with errno.
int write_recovery(std::span<const uint8_t> image);
// The recovery image, when there is one of exactly `size` bytes with a good CRC.
std::optional<std::vector<uint8_t>> read_recovery(size_t size);
// Never fails: a file that cannot be removed stays.
void remove_recovery();

// Forgets this process's partition and shared copy, as a new process would start (tests).
void detach_process_state();

// The partition of the environment, written behind its back (raw flash): the shared copy takes
// the sector's content again, or is dropped when the sector cannot be read.
inline constexpr int kPartitionIndex = 1;
void partition_rewritten();

}  // namespace quern::env
