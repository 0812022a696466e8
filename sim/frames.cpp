#include "frames.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace quern::sim {

namespace {
constexpr uint8_t kHead = 0x5A;
constexpr uint8_t kCardKey = 25;
}  // namespace

std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
    s += b;
  }
  return s;
}

std::string frame_note(const char* dir, uint8_t type, std::span<const uint8_t> payload) {
  static const std::map<uint8_t, const char*> names = {
      {0, "resound"},      {1, "alarm"},        {2, "uart"},         {3, "uart-settings"},
      {4, "key"},          {5, "can"},          {6, "ic-card"},      {7, "lock"},
      {8, "upgrade"},      {9, "upgrade-data"}, {10, "upgrade-state"}, {11, "led"},
      {12, "version"},     {13, "module-power"}, {14, "card"},       {15, "reset-button"},
      {16, "ext-power"},   {17, "alarm-count"}, {19, "extend-port"}, {20, "adc"},
      {23, "buzzer"},      {25, "card-key"},    {34, "mcu-settings"}, {64, "fingerprint"},
      {86, "upgrade-433"}, {128, "card-reader"},
  };
  std::string s = std::string(dir) + " type " + std::to_string(type);
  if (auto it = names.find(type); it != names.end()) s += std::string(" (") + it->second + ")";
  return s + " [" + payload_text(type, payload) + "]";
}

std::string payload_text(uint8_t type, std::span<const uint8_t> payload) {
  if (type != kCardKey) return hex(payload);
  std::string masked;
  for (size_t i = 0; i < payload.size(); ++i) masked += i ? " **" : "**";
  return masked;
}

std::string frame_text(std::span<const uint8_t> bytes) {
  if (bytes.size() < 3 || bytes[0] != kHead || bytes[1] != kCardKey) return hex(bytes);
  size_t end = std::min(bytes.size(), size_t{3} + bytes[2]);
  std::string s = hex(bytes.first(3));
  // The byte after the key is its checksum (the sum of the key's bytes): masked with it.
  const size_t sum = std::min(bytes.size(), end + 1);
  for (auto part : {payload_text(kCardKey, bytes.subspan(3, sum - 3)), hex(bytes.subspan(sum))}) {
    if (part.empty()) continue;
    s += ' ';
    s += part;
  }
  return s;
}

}  // namespace quern::sim
