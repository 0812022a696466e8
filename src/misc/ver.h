// Parsers of the product identity, shared with the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include <quern/ver.h>

namespace quern::ver {

inline constexpr const char* kProductDefinition = "/mnt/custom/ProductDefinition";
inline constexpr const char* kLegacyRecord = "/mnt/mtdblock1";
inline constexpr uint32_t kLegacyMagic = 0x89ABCDEF;

// The build the start-up banner reports.
struct Build {
  const char* date;  // "Mar 21 2019"
  const char* time;  // "21:51:53"
  int svn;           // source revision
};
Build build();

// Fills `info` from an identity in the current form ("MODEL:hex:hex:..."); `info` is cleared
// first. Elements past the record's room are ignored.
void parse_current_hwid(const char* text, dev_hwinfo_t& info);

// The product name of a ProductDefinition file: the text between the first and the last
// double quote after the colon of the first line holding "Device". False when there is none.
bool read_product_definition(const char* path, char* name, size_t cap);

// Reads a legacy record file: the magic, then the 20 words (little-endian); the bytes past the
// count of valid bytes in "[hwinfo_ver]" are taken as zero.
enum class LegacyRecord { Ok, NoFile, Short, BadMagic };
LegacyRecord read_legacy_record(const char* path, uint32_t words[20], uint32_t* magic);

// Name and category of a legacy product type (1 to 32); null for any other type.
struct LegacyProduct {
  const char* name;
  uint16_t category;
  bool product_definition;  // the name is first sought in the ProductDefinition file
};
const LegacyProduct* legacy_product(uint32_t type);

// True when the product is one of these models.
inline bool any_model(std::span<const char* const> models) {
  for (const char* m : models)
    if (IsModel(m)) return true;
  return false;
}
inline bool any_model(std::initializer_list<const char*> models) {
  return any_model(std::span<const char* const>(models.begin(), models.size()));
}

// The gsu310 door stations: their face board and their MCU on "/dev/mcu_spi".
inline constexpr const char* kGsu310Models[] = {"GSU310A", "GSU320A", "GSU310B", "GSU320B", "GSU310C", "QWU500B"};

}  // namespace quern::ver
