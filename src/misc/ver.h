// Parsers of the product identity, shared with the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quern/ver.h>

namespace quern::ver {

inline constexpr const char* kProductDefinition = "/mnt/custom/ProductDefinition";
inline constexpr const char* kLegacyRecord = "/mnt/mtdblock1";
inline constexpr uint32_t kLegacyMagic = 0x89ABCDEF;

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

}  // namespace quern::ver
