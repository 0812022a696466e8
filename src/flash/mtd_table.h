// The flash window: partition i of "/proc/mtd" holds the addresses [start[i], start[i+1]).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quern::flash {

inline constexpr uint32_t kWindowStart = 0x2000000;
inline constexpr int kMaxPartitions = 15;

// What "/proc/mtd" says: the sizes of mtd0, mtd1... up to the first one missing, and mtd0's
// numbers ("%x %x": size and erase size; `mtd0_numbers` of them were read).
struct ProcMtd {
  std::vector<uint32_t> sizes;
  bool has_mtd0 = false;
  int mtd0_numbers = 0;
  uint32_t erase_size = 0;
};
// A line of partition n begins with "mtd<n>:"; its first word after that is the size in hex.
ProcMtd parse_proc_mtd(std::string_view text);

// The window's partition table; starts() has count() + 1 entries.
class Table {
 public:
  // Empty when the partitions do not fit in the 32-bit window.
  static std::optional<Table> from(const std::vector<uint32_t>& sizes);
  Table() = default;

  uint32_t count() const { return static_cast<uint32_t>(starts_.size()) - 1; }
  uint32_t start(uint32_t i) const { return starts_[i]; }
  uint32_t end() const { return starts_.back(); }
  // The partition holding addr, or -1.
  int find(uint64_t addr) const;

 private:
  std::vector<uint32_t> starts_{kWindowStart};
};

}  // namespace quern::flash
