#define QUERN_UNIT "../src/fingerprint/finger_print_comm.cpp"
// The operations of the module behind the MCU that take one answer each: finger detection,
// collecting and merging, storing, deleting, the parameter table and the wait for a match.
#include <quern/fingerprint.h>

#include "fingerprint/finger_spi.h"
#include "module/entry.h"
#include "module/fifo_watch.h"
#include "module/log.h"
#include "platform/platform.h"

namespace {

namespace spi = quern::finger::spi;
using spi::Answer;

#define LENGTH_ERROR(n) QERROR(stdout, "data length err! len=%d\n", (n))

constexpr int32_t kCollectFingerMs = 15000;
constexpr int32_t kDetectAnswerMs = 300;
constexpr int32_t kMatchWaitMs = 1000;
constexpr uint32_t kMatchPauseMs = 50;

uint8_t lo(uint32_t v) { return static_cast<uint8_t>(v); }
uint8_t hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }

int64_t now_s() { return quern::platform::monotonic_ms() / 1000; }

// Sends the request and waits for an answer of `want` bytes: 1 with status 0, 0 with another
// status, -1 when no answer of that length came (the caller prints the length error), -2 when
// the request did not go out.
int exchange(uint16_t id, std::initializer_list<uint8_t> params, int32_t want, Answer& a) {
  if (spi::request(id, params) < 0) return -2;
  a.wait(id);
  if (a.length != want) return -1;
  return a.status() == 0 ? 1 : 0;
}

// The image of the finger on the sensor into character buffer b (803), then its characters
// (805).
int32_t FINGERPRINT_getRedressImage(uint8_t b) {
  Answer a;
  if (spi::request(spi::kRedressImage, {b, 0, 0, 0}) < 0) return -1;
  a.wait(spi::kRedressImage);
  if (a.length != 6) {
    LENGTH_ERROR(a.length);
    return -1;
  }
  if (a.status()) {
    QERROR(stdout, "FINGERPRINT_collect FaiL:0x%02x\n", a.status());
    return -1;
  }
  QINFO("FINGERPRINT_collect OK\n");
  return 0;
}

int32_t FINGERPRINT_genMould(uint8_t b) {
  Answer a;
  if (spi::request(spi::kGenChar, {b, 0, 0, 0}) < 0) return -1;
  a.wait(spi::kGenChar);
  if (a.length != 6) {
    LENGTH_ERROR(a.length);
    return -1;
  }
  if (a.status()) {
    QERROR(stdout, "FINGERPRINT_collect FaiL:0x%02x\n", a.status());
    return -1;
  }
  QINFO("FINGERPRINT_collect OK\n");
  return 0;
}

}  // namespace

extern "C" {

int32_t FINGERPRINT_detectFinger(int32_t timeout_ms) noexcept try {
  const int64_t start = now_s();
  do {
    Answer a;
    if (spi::request(spi::kDetect, {}) < 0) break;
    a.wait(spi::kDetect, kDetectAnswerMs);
    if (a.length == 6) {
      if (a.status() == 0) {
        QINFO("FINGERPRINT_detectFinger OK\n");
        return 0;
      }
      if (timeout_ms <= kDetectAnswerMs) break;
    } else {
      LENGTH_ERROR(a.length);
    }
  } while (now_s() - start <= timeout_ms / 1000);
  QERROR(stdout, "FINGERPRINT_detectFinger Fail \n");
  return -1;
} QUERN_CATCH(-1)

int32_t FINGERPRINT_getIndex(void) noexcept try {
  Answer a;
  int r = exchange(spi::kFirstFree, {0, 0}, 10, a);
  if (r == 1) {
    const auto index = static_cast<int32_t>(spi::le32(a.bytes + 6));
    QINFO("FINGERPRINT_getIndex OK,%d\n", index);
    return index;
  }
  if (r == 0)
    QERROR(stdout, "FINGERPRINT_getIndex FaiL:0x%02x\n", a.status());
  else if (r == -1)
    LENGTH_ERROR(a.length);
  return -1;
} QUERN_CATCH(-1)

int32_t FINGERPRINT_collect(FingerPrint*, int32_t sample) noexcept try {
  if (FINGERPRINT_detectFinger(kCollectFingerMs) != 0) return -1;
  const uint8_t b = sample <= 1 ? 1 : sample == 2 ? 2 : 3;
  if (FINGERPRINT_getRedressImage(b) != 0 || FINGERPRINT_genMould(b) != 0) {
    FINGERPRINT_changeStatus();
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t FINGERPRINT_compose(FingerPrint*) noexcept try {
  Answer a;
  int r = exchange(spi::kMergeChar, {0, 0}, 8, a);
  if (r == 1) {
    QINFO("FINGERPRINT_compose OK,%d\n", spi::le16(a.bytes + 6));
    return 0;
  }
  if (r == 0)
    QERROR(stdout, "FINGERPRINT_compose FaiL:0x%02x\n", a.status());
  else if (r == -1)
    LENGTH_ERROR(a.length);
  FINGERPRINT_changeStatus();
  return -1;
} QUERN_CATCH(-1)

int32_t FINGERPRINT_storeChar(FingerPrint*, FingerPrintData* data) noexcept try {
  // The index goes back in the record: without one the store is not asked for.
  if (!data) {
    QERROR(stdout, "para err!\n");
    return -1;
  }
  // The store names the index in 16 bits: a larger one would name another template.
  const int32_t index = FINGERPRINT_getIndex();
  if (index < 0 || index > 0xFFFF) {
    FINGERPRINT_changeStatus();
    return -1;
  }
  Answer a;
  int r = exchange(spi::kStoreChar, {lo(index), hi(index)}, 10, a);
  int32_t result = -1;
  if (r == 1) {
    QINFO("FINGERPRINT_storeChar OK,%d\n", spi::le16(a.bytes + 6));
    data->id = index;
    result = 0;
  } else if (r == 0) {
    QERROR(stdout, "FINGERPRINT_storeChar FaiL:0x%02x\n", a.status());
    // 0x12: the module refused the store; the index is reported all the same.
    if (a.status() == 0x12) {
      data->id = index;
      result = -2;
    }
  } else if (r == -1) {
    LENGTH_ERROR(a.length);
  }
  FINGERPRINT_changeStatus();
  return result;
} QUERN_CATCH(-1)

int32_t FINGERPRINT_remove(FingerPrint*, int32_t index) noexcept try {
  // The index goes in 16 bits: one outside them would delete another template.
  if (index < 0 || index > 0xFFFF) {
    QERROR(stdout, "para err!\n");
    return -1;
  }
  Answer a;
  const auto i = static_cast<uint32_t>(index);
  int r = exchange(spi::kDeleteChar, {lo(i), hi(i)}, 6, a);
  if (r == 1)
    QINFO("FINGERPRINT_remove OK,%d\n", index);
  else if (r == 0)
    QERROR(stdout, "FINGERPRINT_remove FaiL:0x%02x\n", a.status());
  else if (r == -1)
    LENGTH_ERROR(a.length);
  FINGERPRINT_changeStatus();
  return r == 1 ? 0 : -1;
} QUERN_CATCH(-1)

int32_t FINGERPRINT_removeAll(FingerPrint*) noexcept try {
  Answer a;
  int r = exchange(spi::kEmptyChar, {}, 6, a);
  FINGERPRINT_changeStatus();
  if (r == 1) {
    QINFO("FINGERPRINT_remove OK,%d\n", a.status());
    return 0;
  }
  if (r == 0)
    QERROR(stdout, "FINGERPRINT_remove FaiL:0x%02x\n", a.status());
  else if (r == -1)
    LENGTH_ERROR(a.length);
  FINGERPRINT_changeStatus();
  return -1;
} QUERN_CATCH(-1)

int32_t FINGERPRINT_getCaps(FingerPrint*, int32_t* capacity) noexcept try {
  if (!capacity) {
    QERROR(stdout, "para err!\n");
    return -1;
  }
  Answer a;
  int r = exchange(spi::kReadParaTable, {0, 0}, 14, a);
  uint32_t count = 0;
  if (r == 1) {
    count = spi::le32(a.bytes + 10);
    QINFO("FINGERPRINT_getCaps OK,sn:%08X,num:%d\n", spi::le32(a.bytes + 6), static_cast<int32_t>(count));
  } else if (r == 0) {
    QERROR(stdout, "FINGERPRINT_getCaps FaiL:0x%02x\n", a.status());
  } else if (r == -1) {
    LENGTH_ERROR(a.length);
  }
  FINGERPRINT_changeStatus();
  if (r != 1) return -1;
  *capacity = static_cast<int32_t>(count);
  return 0;
} QUERN_CATCH(-1)

int32_t FINGERPRINT_read(FingerPrint*, FingerPrintData* data) noexcept try {
  if (!data) {
    QERROR(stdout, "para err!\n");
    return -1;
  }
  // Matches reported before this wait began answer no one.
  spi::empty(spi::kSearchChar);
  FINGERPRINT_changeStatus();
  quern::FifoWatch watch({spi::queue_of(spi::kSearchChar)});
  for (;;) {
    Answer a;
    if (a.wait(spi::kSearchChar, kMatchWaitMs)) {
      if (a.length == 10) {
        if (a.status()) {
          QERROR(stdout, "FINGERPRINT_read FaiL:0x%02x\n", a.status());
          return -1;
        }
        data->id = spi::le16(a.bytes + 6);
        QINFO("FINGERPRINT_read OK,id:%d\n", data->id);
        return 0;
      }
      LENGTH_ERROR(a.length);
      continue;
    }
    watch.arm();
    watch.sleep_ms(kMatchPauseMs, [] { return true; });
  }
} QUERN_CATCH(-1)

int32_t FINGERPRINT_isFingerPresent(FingerPrint*) noexcept try { return -1; } QUERN_CATCH(-1)

}  // extern "C"
