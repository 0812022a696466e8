/*
 * Turns MCU frames and their payloads into hex text for reading, with secret bytes masked. The
 * choice of what is secret lies in one helper, which gives the index of the first byte to hide;
 * the payload and the frame writers both ask it, so a new secret type is added there. The code
 * keeps no state beyond a constant table of type names.
 */
#include "frames.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace quern::sim {

namespace {
constexpr uint8_t kHead = 0x5A;
constexpr uint8_t kCardKey = 25;
constexpr uint8_t kFingerprint = 64;

// Fingerprint packets of a template write (834) or read (835): {number, length, id, ...}.
bool is_template_packet(std::span<const uint8_t> p) {
  // Bytes 2 and 3 hold the command, low byte first: 0x42 0x03 is 0x342, or 834, and 0x43 0x03 is
  // 835. More than four bytes are required, so there is something after the head to hide.
  return p.size() > 4 && p[3] == 0x03 && (p[2] == 0x42 || p[2] == 0x43);
}

// Bytes masked, each as "**".
std::string masked(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? " **" : "**";
  return s;
}

// Whether a frame's payload (and with it its checksum) is masked, and from which byte on.
size_t secret_from(uint8_t type, std::span<const uint8_t> payload) {
  if (type == kCardKey) return 0;
  if (type == kFingerprint && is_template_packet(payload)) return 4;
  return payload.size();
}
}  // namespace

std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  // Room for a blank, two digits and the terminating zero.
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
  const size_t from = secret_from(type, payload);
  if (from >= payload.size()) return hex(payload);
  std::string s = hex(payload.first(from));
  return s + (s.empty() ? "" : " ") + masked(payload.size() - from);
}

std::string frame_text(std::span<const uint8_t> bytes) {
  // Frame by frame: a secret payload is masked with the checksum after it (the sum of its
  // bytes); bytes that start no frame go as they are.
  std::string s;
  auto add = [&s](const std::string& part) {
    if (part.empty()) return;
    if (!s.empty()) s += ' ';
    s += part;
  };
  size_t at = 0;
  while (at < bytes.size()) {
    std::span<const uint8_t> rest = bytes.subspan(at);
    // Fewer than three bytes cannot hold head, type and length. The search for the next head
    // starts at 1, so a cut-off head at the front is still consumed and the loop moves on.
    if (rest.size() < 3 || rest[0] != kHead) {
      size_t next = 1;
      while (next < rest.size() && rest[next] != kHead) ++next;
      add(hex(rest.first(next)));
      at += next;
      continue;
    }
    // A frame cut short ends where the bytes do. With length 2 and all bytes there, end is 5 and
    // whole is 6, which takes in the checksum.
    const size_t end = std::min(rest.size(), size_t{3} + rest[2]);
    std::span<const uint8_t> payload = rest.subspan(3, end - 3);
    const size_t from = secret_from(rest[1], payload);
    const size_t whole = std::min(rest.size(), end + 1);
    add(hex(rest.first(3)));
    if (from >= payload.size()) {
      add(hex(rest.subspan(3, whole - 3)));
    } else {
      add(hex(payload.first(from)));
      // For a type 25 frame of length 2, whole is 6 and from is 0, so three bytes are masked: the
      // payload and the checksum.
      add(masked(whole - 3 - from));
    }
    at += whole;
  }
  return s;
}

}  // namespace quern::sim
