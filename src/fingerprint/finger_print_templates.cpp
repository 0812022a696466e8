#define QUERN_UNIT "../src/fingerprint/finger_print_comm.cpp"
// Raw templates to and from the module behind the MCU, in packets of at most 28 bytes: the
// first carries the index (writes) or the status (reads), the last has bit 7 of its number set.
#include <algorithm>
#include <cstring>
#include <string.h>

#include <quern/fingerprint.h>

#include "fingerprint/finger_spi.h"
#include "module/entry.h"
#include "module/log.h"
#include "platform/platform.h"

namespace {

namespace spi = quern::finger::spi;

constexpr int32_t kPacketWaitMs = 3000;
constexpr int32_t kStoreAnswerMs = 5000;
constexpr int32_t kDetectMs = 300;
constexpr int kMaxPackets = 50;
constexpr uint8_t kLast = 0x80;
constexpr size_t kFirstData = 20;  // after the index in packet 0
constexpr size_t kNextData = 24;
constexpr uint32_t kPacketPauseMs = 30;

// A packet buffer wiped when it goes: it held template bytes.
template <size_t N>
struct Wiped {
  uint8_t bytes[N] = {};
  ~Wiped() { ::explicit_bzero(bytes, N); }
};

// Packet n of a template write: {number, length, 0x42, 0x03, [index], data}.
int32_t send_part(uint8_t number, const int32_t* index, const uint8_t* data, size_t n) {
  Wiped<4 + 4 + kNextData> p;
  size_t at = 4;
  if (index) {
    for (int i = 0; i < 4; ++i) p.bytes[at++] = static_cast<uint8_t>(static_cast<uint32_t>(*index) >> (8 * i));
  }
  std::memcpy(p.bytes + at, data, n);
  at += n;
  p.bytes[0] = number;
  p.bytes[1] = static_cast<uint8_t>(at - 2);
  p.bytes[2] = static_cast<uint8_t>(spi::kStoreDirect);
  p.bytes[3] = static_cast<uint8_t>(spi::kStoreDirect >> 8);
  int32_t r = spi::send(p.bytes, static_cast<int32_t>(at));
  quern::platform::sleep_ms(kPacketPauseMs);
  return r;
}

// Sends the template: packet 0 with the index and up to 20 bytes, then 24 bytes a packet; the
// last bit on the packet that ends it. The bytes sent, or -1 when a packet did not go out.
int32_t send_template(int32_t index, const uint8_t* data, size_t length) {
  size_t first = std::min(length, kFirstData);
  if (send_part(first == length ? kLast : 0, &index, data, first) < 0) return -1;
  size_t at = first;
  for (uint8_t n = 1; at < length; ++n) {
    const size_t part = std::min(length - at, kNextData);
    const bool last = at + part == length;
    if (send_part(static_cast<uint8_t>(last ? kLast | n : n), nullptr, data + at, part) < 0) return -1;
    at += part;
  }
  return static_cast<int32_t>(at);
}

}  // namespace

extern "C" {

int32_t FINGERPRINT_find(FingerPrint*, int32_t index, int32_t size, uint8_t* buf) noexcept try {
  if (!buf || size <= FINGERPRINT_TEMPLATE_SIZE - 1) {
    QERROR(stdout, "para err !!");
    return -1;
  }
  spi::empty(spi::kReadDirect);
  std::memset(buf, 0, static_cast<size_t>(size));
  const auto i = static_cast<uint32_t>(index);
  if (spi::request(spi::kReadDirect, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                                      static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 24)}) < 0)
    return -1;
  int32_t total = 0;
  uint8_t expected = 0;
  bool failed = false;
  Wiped<64> p;
  for (int k = 0; k < kMaxPackets && !failed; ++k) {
    const int32_t n = PINGERPRINT_getData(spi::kReadDirect, p.bytes, sizeof p.bytes, kPacketWaitMs);
    // A packet shorter than its fields (or than its length byte says) is dropped.
    const int32_t head = expected == 0 ? 6 : 4;
    if (n < head || p.bytes[1] + 2 > n || p.bytes[1] + 2 < head) {
      QERROR(stdout, "data length err! len=%d\n", n);
      continue;
    }
    const bool last = (p.bytes[0] & kLast) != 0;
    if ((p.bytes[0] & 0x7F) != expected) {
      QERROR(stdout, "FrameNo is err :%d!\n", p.bytes[0]);
      failed = true;
      break;
    }
    if (expected == 0) {
      // Packet 0 carries the module's status: a template it could not read is not one.
      if (spi::le16(p.bytes + 4)) {
        QERROR(stdout, "FINGERPRINT_find FaiL!\n");
        failed = true;
        break;
      }
      QINFO("FINGERPRINT_find OK!\n");
    }
    const int32_t count = p.bytes[1] + 2 - head;
    if (total + count > size) {
      QERROR(stdout, "template longer than the buffer of %d bytes\n", size);
      failed = true;
      break;
    }
    std::memcpy(buf + total, p.bytes + head, static_cast<size_t>(count));
    total += count;
    if (last) {
      QINFO("data len :%d\n", total);
      FINGERPRINT_changeStatus();
      return total;
    }
    ++expected;
  }
  std::memset(buf, 0, static_cast<size_t>(size));
  FINGERPRINT_changeStatus();
  return -1;
} QUERN_CATCH(-1)

int32_t FINGERPRINT_insertData(FingerPrint*, FingerPrintData* data) noexcept try {
  // 1 to 810 bytes: what the packets and the module's template hold.
  if (!data || !data->data || data->length < 1 || data->length > FINGERPRINT_TEMPLATE_SIZE) {
    QERROR(stdout, "para err!\n");
    return -1;
  }
  if (FINGERPRINT_detectFinger(kDetectMs) == 0) {
    FINGERPRINT_changeStatus();
    return -3;
  }
  if (data->id < 0) {
    data->id = FINGERPRINT_getIndex();
    if (data->id < 0) {
      QERROR(stdout, "FINGERPRINT_getIndex err!\n");
      FINGERPRINT_changeStatus();
      return -1;
    }
  }
  spi::empty(spi::kStoreDirect);
  const int32_t sent = send_template(data->id, data->data, static_cast<size_t>(data->length));
  if (sent < 0) return -1;
  QINFO("offset: %d \n", sent);
  uint8_t answer[46];
  const int32_t n = PINGERPRINT_getData(spi::kStoreDirect, answer, sizeof answer, kStoreAnswerMs);
  int32_t result = -1;
  if (n != 6)
    QERROR(stdout, "data length err! len=%d\n", n);
  else if (spi::le16(answer + 4))
    QERROR(stdout, "FINGERPRINT_insertData FaiL:0x%04X\n", spi::le16(answer + 4));
  else {
    QINFO("FINGERPRINT_insertData OK,%d\n", data->id);
    result = 0;
  }
  FINGERPRINT_changeStatus();
  return result;
} QUERN_CATCH(-1)

}  // extern "C"
