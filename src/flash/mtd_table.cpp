/*
 * Turns the text of /proc/mtd into the address table of the flash window. parse_proc_mtd collects
 * the partition sizes, Table::from adds them up into boundaries, and Table::find searches those
 * for an address.
 */
#include "flash/mtd_table.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quern::flash {

namespace {

// The rest of the line that begins with "mtd<n>:", if there is one.
std::optional<std::string_view> line_of(std::string_view text, int n) {
  char key[16];
  int klen = std::snprintf(key, sizeof key, "mtd%d:", n);
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    std::string_view line = text.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    // The colon is part of the key, so looking for "mtd1:" does not match a line for mtd10.
    if (line.substr(0, static_cast<size_t>(klen)) == key) return line.substr(static_cast<size_t>(klen));
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return std::nullopt;
}

std::optional<uint32_t> hex_word(std::string_view rest) {
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = rest.find_first_of(" \t\r", b);
  std::string word(rest.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
  char* end = nullptr;
  unsigned long long v = std::strtoull(word.c_str(), &end, 16);
  // strtoull accepts a minus sign and wraps the value, so the sign is refused explicitly.
  if (end == word.c_str() || *end || v > UINT32_MAX || word[0] == '-') return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

ProcMtd parse_proc_mtd(std::string_view text) {
  ProcMtd p;
  for (int i = 0; i < kMaxPartitions; ++i) {
    auto rest = line_of(text, i);
    // Stops at the first gap, because a size's position in the vector is its partition number.
    if (!rest) break;
    auto size = hex_word(*rest);
    if (!size) break;
    p.sizes.push_back(*size);
  }
  if (auto rest = line_of(text, 0)) {
    p.has_mtd0 = true;
    std::string s(*rest);
    unsigned size = 0, erase = 0;
    p.mtd0_numbers = std::sscanf(s.c_str(), "%x %x", &size, &erase);
    // sscanf returns EOF, a negative value, for an empty rest of line.
    if (p.mtd0_numbers < 0) p.mtd0_numbers = 0;
    if (p.mtd0_numbers == 2) p.erase_size = erase;
  }
  return p;
}

std::optional<Table> Table::from(const std::vector<uint32_t>& sizes) {
  Table t;
  uint64_t at = kWindowStart;
  for (uint32_t s : sizes) {
    // Sizes 0x40000 and 0xC0000 give the boundaries 0x2000000, 0x2040000 and 0x2100000.
    at += s;
    if (at > UINT32_MAX) return std::nullopt;
    t.starts_.push_back(static_cast<uint32_t>(at));
  }
  return t;
}

int Table::find(uint64_t addr) const {
  // An empty table has equal first and last entries, so each address is refused here.
  if (addr < starts_.front() || addr >= starts_.back()) return -1;
  // Looks for the first boundary above addr. With the boundaries 0x2000000, 0x2040000 and
  // 0x2100000, address 0x2040000 stops at i = 2 and gives partition 1.
  for (uint32_t i = 1; i < starts_.size(); ++i)
    if (addr < starts_[i]) return static_cast<int>(i) - 1;
  return -1;
}

}  // namespace quern::flash
