// The module behind the front-panel MCU: its command ids, and the request and answer steps the
// operations share.
#pragma once

#include <cstdint>
#include <initializer_list>

#include <quern/fifo.h>

namespace quern::finger::spi {

// Command ids; on the wire the low byte, then 0x03.
constexpr uint16_t kDetect = 801;
constexpr uint16_t kRedressImage = 803;
constexpr uint16_t kGenChar = 805;
constexpr uint16_t kStoreChar = 807;
constexpr uint16_t kSearchChar = 808;  // sent by the module when it recognises a finger
constexpr uint16_t kDeleteChar = 809;
constexpr uint16_t kEmptyChar = 810;
constexpr uint16_t kGetChar = 812;
constexpr uint16_t kReadParaTable = 817;
constexpr uint16_t kMergeChar = 822;
constexpr uint16_t kStoreDirect = 834;
constexpr uint16_t kReadDirect = 835;
constexpr uint16_t kFirstFree = 836;

constexpr int32_t kAnswerMs = 3000;

// The answer queue of a command (null: none, or not made yet).
fifo* queue_of(uint16_t id);
// Empties the command's queue: what is left there answers no request of ours.
void empty(uint16_t id);
// One packet to the module; 0, or -1 when it did not go out.
int32_t send(const uint8_t* packet, int32_t length);
// A single-packet request {0x80, 2 + n, id, params...}, the command's queue emptied first.
int32_t request(uint16_t id, std::initializer_list<uint8_t> params);

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A short answer (at most 32 bytes).
struct Answer {
  int32_t length = -1;
  uint8_t bytes[32] = {};
  // Waits for the command's answer; true when one came (of any length).
  bool wait(uint16_t id, int32_t timeout_ms = kAnswerMs);
  uint16_t status() const { return le16(bytes + 4); }
};

}  // namespace quern::finger::spi
