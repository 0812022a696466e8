// MCU frames in words, for the transcript: "<-" a frame the MCU received, "->" one it sent.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quern::sim {

// Bytes as two-digit hex separated by blanks ("5a 0b 02").
std::string hex(std::span<const uint8_t> bytes);

// A frame's payload in hex. Secrets show each byte as "**": the card sector key (type 25), and
// the template bytes of fingerprint packets (type 64, commands 834 and 835) after their
// four-byte head.
std::string payload_text(uint8_t type, std::span<const uint8_t> payload);
// Bytes in hex, frame by frame (head, type, length, payload, checksum); a secret payload is
// masked as above together with its checksum.
std::string frame_text(std::span<const uint8_t> bytes);
// "<dir> type N (name) [payload]".
std::string frame_note(const char* dir, uint8_t type, std::span<const uint8_t> payload);

}  // namespace quern::sim
