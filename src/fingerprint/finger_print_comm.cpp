// The module behind the front-panel MCU (message type 64): its answer queues filled by the MCU
// receive thread, the wait for an answer, the requests, and the object with its slots.
#include <cstring>
#include <string.h>

#include <quern/fingerprint.h>
#include <quern/spi.h>

#include "board/KX/mcu_link.h"
#include "fingerprint/finger_object.h"
#include "fingerprint/finger_spi.h"
#include "module/entry.h"
#include "module/fifo_watch.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

fifo* gpFifoDetectFinger = nullptr;
fifo* gpFifogetRedressImage = nullptr;
fifo* gpFifoGenChar = nullptr;
fifo* gpFifoStoreChar = nullptr;
fifo* gpFifoSearchChar = nullptr;
fifo* gpFifoDeleteChar = nullptr;
fifo* gpFifoEmptyChar = nullptr;
fifo* gpFifoGetChar = nullptr;
fifo* gpFifoReadParaTable = nullptr;
fifo* gpFifoMergeChar = nullptr;
fifo* gpFifoStoreCharDirect = nullptr;
fifo* gpFifoReadCharDirect = nullptr;
fifo* gpFifoGetFirstValidAdd = nullptr;

namespace {

namespace spi = quern::finger::spi;

// The commands whose answers are queued, each with its queue and that queue's capacity.
struct AnswerQueue {
  uint16_t id;
  fifo** queue;
  uint32_t capacity;
};
constexpr AnswerQueue kQueues[] = {
    {spi::kDetect, &gpFifoDetectFinger, 32},      {spi::kRedressImage, &gpFifogetRedressImage, 32},
    {spi::kGenChar, &gpFifoGenChar, 32},          {spi::kStoreChar, &gpFifoStoreChar, 32},
    {spi::kSearchChar, &gpFifoSearchChar, 128},   {spi::kDeleteChar, &gpFifoDeleteChar, 32},
    {spi::kEmptyChar, &gpFifoEmptyChar, 32},      {spi::kGetChar, &gpFifoGetChar, 32},
    {spi::kReadParaTable, &gpFifoReadParaTable, 32}, {spi::kMergeChar, &gpFifoMergeChar, 32},
    {spi::kStoreDirect, &gpFifoStoreCharDirect, 32}, {spi::kReadDirect, &gpFifoReadCharDirect, 300},
    {spi::kFirstFree, &gpFifoGetFirstValidAdd, 32},
};

// The longest packet the queues take (their length byte holds it).
constexpr int32_t kMaxPacket = 257;
constexpr uint32_t kPollMs = 10;

const AnswerQueue* row_of(uint32_t id) {
  for (const AnswerQueue& q : kQueues)
    if (q.id == id) return &q;
  return nullptr;
}

// The queues are made once, by the first create, and kept: a later create reuses them, so an
// answer on its way is not lost and nothing leaks. Only the missing ones are made.
bool FINGERPRINT_initFifo() {
  for (const AnswerQueue& q : kQueues)
    if (!*q.queue && !(*q.queue = fifo_alloc(q.capacity))) {
      QERROR(stdout, "fifo alloc fail\n");
      return false;
    }
  return true;
}

const quern::state::Registrar kReset{{.forget = [] {
  for (const AnswerQueue& q : kQueues) {
    fifo_free(*q.queue);
    *q.queue = nullptr;
  }
}}};

// One entry of the queue into buf: its length; 0 when none is queued, or when the entry was
// longer than the buffer (dropped, with the message).
int32_t FINGERPRINT_fifoGet(fifo* f, uint8_t* buf, int32_t size) {
  int32_t dropped = -1;
  int32_t n = quern::mcu::take_framed(f, buf, size, &dropped);
  if (dropped >= 0) QERROR(stdout, "finger Buf size is not enough! len:%d\n", dropped);
  return n;
}

bool init_spi(FingerPrint* obj, quern::finger::Head*, void*) {
  if (!FINGERPRINT_initFifo()) return false;
  obj->addRef = FINGERPRINT_addRef;
  obj->release = FINGERPRINT_release;
  obj->collect = FINGERPRINT_collect;
  obj->compose = FINGERPRINT_compose;
  obj->insert = FINGERPRINT_storeChar;
  obj->remove = FINGERPRINT_remove;
  obj->removeAll = FINGERPRINT_removeAll;
  obj->find = FINGERPRINT_find;
  obj->getCapacity = FINGERPRINT_getCaps;
  obj->getSize = FINGERPRINT_getCaps;
  obj->read = FINGERPRINT_read;
  obj->insertData = FINGERPRINT_insertData;
  obj->isFingerPresent = FINGERPRINT_isFingerPresent;
  // The queues exist before the receive thread is told to fill them.
  quern::mcu::set_fingerprint_hook(PINGERPRINT_parseMsg);
  return true;
}

}  // namespace

namespace quern::finger::spi {

fifo* queue_of(uint16_t id) {
  const AnswerQueue* q = row_of(id);
  return q ? *q->queue : nullptr;
}

void empty(uint16_t id) {
  if (fifo* f = queue_of(id)) fifo_reset(f);
}

int32_t send(const uint8_t* packet, int32_t length) { return SPI_putFingerPrintData(packet, length) > 0 ? 0 : -1; }

int32_t request(uint16_t id, std::initializer_list<uint8_t> params) {
  uint8_t p[4 + 8] = {0x80, static_cast<uint8_t>(2 + params.size()), static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
  size_t n = 4;
  for (uint8_t b : params)
    if (n < sizeof p) p[n++] = b;
  empty(id);
  return send(p, static_cast<int32_t>(n));
}

bool Answer::wait(uint16_t id, int32_t timeout_ms) {
  length = PINGERPRINT_getData(id, bytes, sizeof bytes, timeout_ms);
  return length > 0;
}

}  // namespace quern::finger::spi

extern "C" {

int32_t PINGERPRINT_parseMsg(const uint8_t* packet, int32_t length) noexcept try {
  // A packet without its command id is nobody's answer.
  if (!packet || length < 4) return 0;
  const uint32_t id = packet[2] | (packet[3] << 8);
  const AnswerQueue* q = row_of(id);
  if (!q) {
    QWARN("unknow finger packet:%04X\n", id);
    return 0;
  }
  fifo* f = *q->queue;
  if (!f) return 0;
  if (length > kMaxPacket || length > 255) {
    QWARN_SHORT("data len is too long,len:%d\n", length);
    return 0;
  }
  if (!quern::mcu::put_framed(f, packet, static_cast<uint8_t>(length)))
    QWARN_SHORT("finger FIFO full, MSG_TYPE:%d\n", packet[0]);
  return 0;
} QUERN_CATCH(-1)

int32_t PINGERPRINT_getData(int32_t cmd, uint8_t* buf, int32_t size, int32_t timeout_ms) noexcept try {
  const AnswerQueue* q = cmd >= 0 ? row_of(static_cast<uint32_t>(cmd)) : nullptr;
  if (!q) {
    QWARN("unsupport data type: %d\n", cmd);
    return -1;
  }
  fifo* f = *q->queue;
  if (!f || !buf || size <= 0) return -1;
  const int attempts = timeout_ms > 0 ? (timeout_ms + 9) / 10 : 0;
  quern::FifoWatch watch({f});
  int32_t got = 0;
  auto take = [&] { return (got = FINGERPRINT_fifoGet(f, buf, size)) > 0; };
  for (int a = 0; a < attempts; ++a) {
    watch.arm();
    if (take()) return got;
    // The sleep ends when an answer arrives; the next attempt takes it.
    watch.sleep_ms(kPollMs, [] { return true; });
  }
  return -1;
} QUERN_CATCH(-1)

int32_t FINGERPRINT_changeStatus(void) noexcept try {
  static const uint8_t kPacket[] = {0x80, 0x02, 0xAA, 0xAA};
  if (SPI_putFingerPrintData(kPacket, sizeof kPacket) < 0) {
    QERROR(stdout, "SPI_putFingerPrintData failed !\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t createFingerPrint_spi(void* desc, FingerPrint** fingerPrint) noexcept try {
  if (!desc || !fingerPrint) {
    QERROR(stdout, "Parameter desc or fingerPrint is NULL!\n");
    return -1;
  }
  return quern::finger::create(fingerPrint, sizeof(quern::finger::Head), "Fail to malloc faceBoard->FINGERPRINT_Priv!\n",
                               QUERN_LOG_SITE, init_spi, nullptr);
} QUERN_CATCH(-1)

int32_t FINGERPRINT_addRef(FingerPrint* thiz) noexcept try { return quern::finger::add_ref(thiz); } QUERN_CATCH(-1)
int32_t FINGERPRINT_release(FingerPrint* thiz) noexcept try { return quern::finger::release(thiz); } QUERN_CATCH(-1)

}  // extern "C"
