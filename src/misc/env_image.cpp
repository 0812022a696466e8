// Parsing and editing of the boot environment's entry area, and the IEEE CRC-32.
#include <algorithm>
#include <array>
#include <cstring>

#include <quern/env.h>

#include "misc/env.h"

namespace {

// Parses and edits a list of zero-terminated "name=value" texts in place and guards it with a
// CRC-32. walk is the one parser: entries, list_end, find and remove_first hand it a callback, so
// they agree on where an entry starts and where the list ends. remove and append change the area
// but not the stored CRC, so an edited image needs a new one before intact accepts it. make_image
// follows that order: entries first, CRC last.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    // The polynomial is mixed in for each 1 bit shifted out: n = 128 shifts down to 1 in seven
    // steps, and the eighth gives t[128] = 0xEDB88320.
    t[n] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

}  // namespace

extern "C" {
const uint32_t crc32_table[256] = {
#define Q(i) kCrcTable[i], kCrcTable[i + 1], kCrcTable[i + 2], kCrcTable[i + 3]
#define Q16(i) Q(i), Q(i + 4), Q(i + 8), Q(i + 12)
    Q16(0),   Q16(16),  Q16(32),  Q16(48),  Q16(64),  Q16(80),  Q16(96),  Q16(112),
    Q16(128), Q16(144), Q16(160), Q16(176), Q16(192), Q16(208), Q16(224), Q16(240),
#undef Q16
#undef Q
};
}

namespace quern::env {

uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = crc32_table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {

// Walks the list: calls fn(offset, text) for each entry; returns the list end or nothing when
// the list is not closed inside the area.
template <class Fn>
std::optional<size_t> walk(std::span<const uint8_t> area, Fn&& fn) {
  size_t pos = 0;
  while (pos < area.size()) {
    if (area[pos] == 0) return pos;
    const uint8_t* start = area.data() + pos;
    const void* z = std::memchr(start, 0, area.size() - pos);
    if (!z) return std::nullopt;
    size_t len = static_cast<const uint8_t*>(z) - start;
    // When the callback returns false, the position returned is that entry's offset, not the list
    // end. Callers that use the result therefore pass callbacks that return true throughout.
    if (!fn(pos, std::string_view(reinterpret_cast<const char*>(start), len))) return pos;
    pos += len + 1;
  }
  return std::nullopt;
}

bool matches(std::string_view text, std::string_view name) {
  return text.size() > name.size() && text.compare(0, name.size(), name) == 0 &&
         text[name.size()] == '=';
}

}  // namespace

std::vector<Entry> entries(std::span<const uint8_t> area) {
  std::vector<Entry> out;
  walk(area, [&](size_t off, std::string_view text) {
    out.push_back({off, text});
    return true;
  });
  return out;
}

std::optional<size_t> list_end(std::span<const uint8_t> area) {
  return walk(area, [](size_t, std::string_view) { return true; });
}

std::optional<std::string_view> find(std::span<const uint8_t> area, std::string_view name) {
  std::optional<std::string_view> value;
  walk(area, [&](size_t, std::string_view text) {
    if (!matches(text, name)) return true;
    // The first match wins when a name occurs twice. The view points into the area, so an edit of
    // the area can change or move what it shows.
    value = text.substr(name.size() + 1);
    return false;
  });
  return value;
}

namespace {

bool remove_first(std::span<uint8_t> area, std::string_view name) {
  std::optional<Entry> hit;
  std::optional<size_t> end = walk(area, [&](size_t off, std::string_view text) {
    if (!hit && matches(text, name)) hit = Entry{off, text};
    return true;
  });
  if (!hit) return false;
  size_t gap = hit->text.size() + 1;
  size_t from = hit->offset + gap;
  // Without a closed list, everything after the entry moves down.
  size_t stop = end ? *end + 1 : area.size();
  stop = std::min(stop, area.size());
  // For "a=1\0b=2\0\0" and the name "a", gap and from are 4 and stop is 9: five bytes move to
  // offset 0, the closing zero included, and the freed bytes 5 to 8 are zeroed. Source and target
  // can overlap, hence memmove.
  std::memmove(area.data() + hit->offset, area.data() + from, stop - from);
  std::memset(area.data() + stop - gap, 0, gap);
  return true;
}

// A name of printable characters, '=', and no byte of erased flash anywhere.
bool readable(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i)
    if (text[i] <= ' ' || text[i] > '~') return false;
  return text.find('\xFF') == std::string_view::npos;
}

}  // namespace

bool remove(std::span<uint8_t> area, std::string_view name) {
  // Each pass takes bytes out of the list, so the loop ends.
  bool any = false;
  while (remove_first(area, name)) any = true;
  return any;
}

bool intact(std::span<const uint8_t> image) {
  if (image.size() < kEnvSize) return false;
  std::span<const uint8_t> area = image.subspan(4, kAreaSize);
  uint32_t stored = uint32_t(image[0]) | uint32_t(image[1]) << 8 | uint32_t(image[2]) << 16 |
                    uint32_t(image[3]) << 24;
  return stored == crc32(area) && list_end(area).has_value();
}

void salvage(std::span<uint8_t> area) {
  // A second buffer is needed because the texts of the entries are views into the area being
  // replaced.
  std::vector<uint8_t> out(area.size(), 0);
  size_t pos = 0;
  for (const Entry& e : entries(area)) {
    // Room for the terminator and the closing zero.
    if (!readable(e.text) || pos + e.text.size() + 1 >= out.size()) continue;
    std::memcpy(out.data() + pos, e.text.data(), e.text.size());
    pos += e.text.size() + 1;
  }
  std::copy(out.begin(), out.end(), area.begin());
}

bool append(std::span<uint8_t> area, std::string_view name, std::string_view value) {
  // An older entry of the same name stays in front and find keeps returning it, so replacing a
  // value means calling remove first.
  std::optional<size_t> end = list_end(area);
  if (!end) return false;
  // The 3 covers '=', the terminator and the closing zero. In an area of 8 bytes whose list ends
  // at 3, "a" and "1" need 5 bytes and just fit.
  size_t need = name.size() + value.size() + 3;
  if (need > area.size() - *end) return false;
  uint8_t* p = area.data() + *end;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '=';
  std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = 0;
  *p = 0;
  return true;
}

std::vector<uint8_t> make_image(const std::vector<std::pair<std::string, std::string>>& list,
                                size_t sector, uint8_t fill) {
  std::vector<uint8_t> img(std::max<size_t>(sector, kEnvSize), fill);
  // Zeros make the area a closed, empty list. append finds no list end in an area still full of
  // 0xFF and would refuse every entry.
  std::fill(img.begin(), img.begin() + kEnvSize, 0);
  std::span<uint8_t> area(img.data() + 4, kAreaSize);
  for (auto& [name, value] : list) append(area, name, value);
  uint32_t crc = crc32(area);
  for (int i = 0; i < 4; ++i) img[i] = static_cast<uint8_t>(crc >> (8 * i));
  return img;
}

}  // namespace quern::env
