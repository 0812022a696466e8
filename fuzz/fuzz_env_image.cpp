// The boot environment's entry area from arbitrary bytes: first byte = length of a name taken
// from the next bytes, then the area (cut or zero-padded to its size). Walking, finding,
// removing and appending never leave the area, a removal takes every entry of the name, an entry
// that was appended is found, and salvaging leaves a closed list of readable entries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "misc/env.h"

using namespace quern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t name_len = std::min<size_t>(data[0] % 32, size - 1);
  std::string name(reinterpret_cast<const char*>(data + 1), name_len);
  if (name.find('\0') != std::string::npos || name.find('=') != std::string::npos || name.empty())
    name = "HWID";
  // The area lives in a buffer of exactly its size, so that any read past it is caught.
  std::vector<uint8_t> area(env::kAreaSize, 0);
  size_t rest = size - 1 - name_len;
  std::copy_n(data + 1 + name_len, std::min<size_t>(rest, area.size()), area.begin());

  auto list = env::entries(area);
  auto end = env::list_end(area);
  for (auto& e : list) {
    if (e.offset + e.text.size() >= area.size()) std::abort();
    if (end && e.offset >= *end) std::abort();
  }
  (void)env::find(area, name);
  (void)env::crc32(area);

  size_t named = 0;
  for (auto& e : list) named += e.text.size() > name.size() && e.text.substr(0, name.size()) == name &&
                                e.text[name.size()] == '=';
  std::vector<uint8_t> edited = area;
  bool removed = env::remove(edited, name);
  if (removed != (named > 0) && end) std::abort();
  // Every entry of the name goes, however many there were.
  if (end && env::entries(edited).size() + named != list.size()) std::abort();
  std::string value(rest % 300, 'v');
  if (env::append(edited, name, value)) {
    auto found = env::find(edited, name);
    if (!found || *found != value) std::abort();
    if (!env::list_end(edited)) std::abort();
  }

  // What a set of a damaged image starts from: a closed list of readable entries, in order.
  std::vector<uint8_t> salvaged = area;
  env::salvage(salvaged);
  if (!env::list_end(salvaged)) std::abort();
  auto kept = env::entries(salvaged);
  if (kept.size() > list.size()) std::abort();
  for (auto& e : kept)
    if (e.text.find('=') == 0 || e.text.find('=') == std::string_view::npos) std::abort();
  return 0;
}
