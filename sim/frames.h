// MCU frames in words, for the transcript: "<-" a frame the MCU received, "->" one it sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quern::sim {

// Bytes as two-digit hex separated by blanks ("5a 0b 02").
std::string hex(std::span<const uint8_t> bytes);

// A frame's payload in hex. The card sector key (type 25) is a secret: each of its bytes shows
// as "**".
std::string payload_text(uint8_t type, std::span<const uint8_t> payload);
// Bytes in hex; when they hold a card-key frame (head, type, length, payload...), its payload is
// masked as above.
std::string frame_text(std::span<const uint8_t> bytes);
// "<dir> type N (name) [payload]".
std::string frame_note(const char* dir, uint8_t type, std::span<const uint8_t> payload);

}  // namespace quern::sim
