// The alarm panel's second MCU on "/dev/spi_mcu2": the frames of the first link with fewer
// message types (version, extension port 3, the 433 MHz upgrade channel).
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <quern/spi.h>

#include "board/KX/mcu_link.h"
#include "module/backoff.h"
#include "module/entry.h"
#include "module/log.h"
#include "platform/platform.h"

// This link has three FIFOs, each with its own pointer instead of an array by type. They are null
// until alloc_fifos has run and again after forget, so users test them first.
fifo* gpSpi2RxFifoVer = nullptr;
fifo* gpSpi2RxFifoUpgrade433 = nullptr;
fifo* gpSpi2RxFifoCom = nullptr;
// Port 4 has no FIFO on this link.
const SPI_COM_EXTEND gComExtend2Table[2] = {{3, 0}, {4, 1}};

namespace {

using quern::mcu::Link;
namespace platform = quern::platform;

constexpr uint32_t kUnknown = 0xFFFFFFFFu;
// The driver's request after the MCU stopped answering.
constexpr unsigned long kNoAnswer = 0;

// Filled by SPI2_getMcuVersion, which SPI2_createRxThread also calls, so a successful start
// normally leaves the version cached.
std::atomic<uint32_t> g_version{kUnknown};

bool alloc_fifos() {
  if (!gpSpi2RxFifoVer && !(gpSpi2RxFifoVer = fifo_alloc(64))) return false;
  if (!gpSpi2RxFifoUpgrade433 && !(gpSpi2RxFifoUpgrade433 = fifo_alloc(64))) return false;
  if (!gpSpi2RxFifoCom && !(gpSpi2RxFifoCom = fifo_alloc(256))) return false;
  return true;
}

void forget() {
  // Walks over the addresses of the pointers, so that the globals themselves become null and a
  // later alloc_fifos makes new FIFOs.
  for (fifo** f : {&gpSpi2RxFifoVer, &gpSpi2RxFifoUpgrade433, &gpSpi2RxFifoCom}) {
    fifo_free(*f);
    *f = nullptr;
  }
  g_version = kUnknown;
}

// The leading 2 is the link number also given to notify_frame, which lets its receiver tell the
// two MCUs apart.
const quern::mcu::LinkSpec kSpec{2,       "/dev/spi_mcu2", "spi2 tx msg: ", "spi2 rx msg: ", false,
                                 SPI2_RX_MAX_LENGTH, SPI2_parseMsg, alloc_fifos, forget};

Link& link() { return quern::mcu::second_link(); }

void queue_framed(uint8_t type, fifo* f, const SPI_MSG& m) {
  if (f && !quern::mcu::put_framed(f, m.payload, m.length)) QWARN_SHORT("FIFO full, MSG_TYPE:%d\n", type);
}

}  // namespace

namespace quern::mcu {

Link& second_link() {
  // Never destroyed: the receive thread goes on while the process exits.
  static Link* l = new Link(kSpec);
  return *l;
}

}  // namespace quern::mcu

extern "C" {

uint8_t SPI2_calcSum(SPI_MSG* msg) noexcept try {
  if (!msg) {
    QERROR(stdout, "param msg is invalid.\n");
    return 255;
  }
  msg->checksum = quern::mcu::checksum(*msg);
  return msg->checksum;
} QUERN_CATCH(255)

int32_t SPI2_txMsg(const SPI_MSG* msg) noexcept try {
  if (!msg) {
    QASSERT(msg);
    return -1;
  }
  ssize_t r = link().write_record(*msg);
  // Four bytes of framing are added to the payload, so an empty message must report 4 bytes
  // written.
  if (r != 4 + msg->length) QWARN("write spi data error.\n");
  link().dump(true, *msg);
  return static_cast<int32_t>(r);
} QUERN_CATCH(-1)

int32_t SPI2_send(uint8_t type, const uint8_t* data, int32_t length) noexcept try {
  if (length < 0 || length > 255 || (length > 0 && !data)) {
    QERROR(stdout, "invalid data, type:%d, len:%d\n", type, length);
    return -1;
  }
  SPI_MSG m;
  quern::mcu::build(m, type, data, static_cast<uint8_t>(length));
  SPI2_txMsg(&m);
  return length;
} QUERN_CATCH(-1)

int32_t SPI2_parseMsg(const uint8_t* frame, int32_t size) noexcept try {
  SPI_MSG m;
  if (!quern::mcu::unpack(m, frame, size)) return -1;
  if (m.magic != SPI_MSG_MAGIC) {
    QERROR(stdout, "spi2 rx magic error.\n");
    return -1;
  }
  switch (m.type) {
    case CMD_VERSION:
      queue_framed(m.type, gpSpi2RxFifoVer, m);
      break;
    case CMD_UPGRADE_433MCU:
      queue_framed(m.type, gpSpi2RxFifoUpgrade433, m);
      break;
    case CMD_SERIAL_EXTEND: {
      uint8_t port = m.length ? m.payload[0] : 0;
      // An empty payload reads as port 0 and is refused here with a warning. So is port 4,
      // although the table lists it, because it has no FIFO.
      if (port != 3) {
        QWARN_PLAIN("CMD_SERIAL_EXTEND ch:%d is err\n", port);
        break;
      }
      // The port byte is skipped, so a 5-byte payload queues 4 bytes of stream data.
      if (gpSpi2RxFifoCom && m.length > 1 && !quern::mcu::put_raw(gpSpi2RxFifoCom, m.payload + 1, m.length - 1u))
        QWARN_PLAIN("FIFO full, MSG_TYPE:%d\n", m.type);
      break;
    }
    default:
      QWARN("unknow packet:%d\n", m.type);
      break;
  }
  // Reached for unknown types and full FIFOs too, so the log and the notification cover every
  // frame with a valid magic.
  link().dump(false, m);
  quern::mcu::notify_frame(2, false, frame, static_cast<uint32_t>(size));
  return 0;
} QUERN_CATCH(-1)

void* SPI2_rxThread(void*) noexcept try {
  QINFO("create SPI2_rxThread success, pid = %d\n", static_cast<int>(::getpid()));
  quern::FailureBackoff backoff(Link::kRetryFirstMs, Link::kRetryMaxMs);
  for (;;) {
    switch (link().receive_one()) {
      case Link::Rx::Byte: backoff.succeeded(); break;
      case Link::Rx::ReadError:
        QWARN("read spi data error.\n");
        // Keeps a device that fails on each read from turning this loop into a busy one; the next
        // byte received resets the wait.
        backoff.failed();
        break;
      case Link::Rx::Stopped: return nullptr;
    }
  }
} QUERN_CATCH(nullptr)

int32_t SPI2_createRxThread(void) noexcept try {
  {
    // The lock covers the set-up but not the version request below, so other callers of create do
    // not wait for a slow MCU.
    std::lock_guard<std::mutex> g(link().create_lock());
    if (link().up()) return 0;
    if (!alloc_fifos()) {
      QERROR(stdout, "can not alloc fifo.\n");
      return -1;
    }
    if (!link().open_device()) {
      QERROR(stdout, "can not open /dev/spi_mcu2.\n");
      return -1;
    }
    if (!link().start_thread(SPI2_rxThread)) {
      QERROR(stdout, "can not create SPI2_rxThread.\n");
      return -1;
    }
    // Follows the thread start directly, with no failing return between them that would leave the
    // thread running on a link that is down. It must also precede the version request, which is
    // refused until the link is up.
    link().set_up();
  }
  uint32_t version;
  // The result is ignored on purpose of the return value below: a silent MCU costs a warning and
  // the wait, but the create still succeeds.
  SPI2_getMcuVersion(&version, 0);
  return 0;
} QUERN_CATCH(-1)

int32_t mcu2IsInit(void) noexcept try { return link().up() ? 1 : 0; } QUERN_CATCH(0)

int32_t SPI2_getData(int32_t type, uint8_t* buf, int32_t size) noexcept try {
  if (!buf) {
    QASSERT(buf);
    return -1;
  }
  switch (type) {
    case CMD_VERSION:
    case CMD_UPGRADE_433MCU: {
      fifo* f = type == CMD_VERSION ? gpSpi2RxFifoVer : gpSpi2RxFifoUpgrade433;
      if (!f) return -1;
      int32_t dropped;
      int32_t n = quern::mcu::take_framed(f, buf, size, &dropped);
      if (dropped >= 0) QERROR(stdout, "Buf size is not enough! type:%d,len:%d\n", type, dropped);
      return n;
    }
    case CMD_SERIAL_EXTEND:
      if (buf[0] != 3 && buf[0] != 4) {
        QWARN_PLAIN("CMD_SERIAL_EXTEND ch:%d is err\n", buf[0]);
        return -1;
      }
      // Port 4 passes the test above and ends here with -1 and no warning, as does port 3 before
      // its FIFO exists.
      if (buf[0] != 3 || !gpSpi2RxFifoCom) return -1;
      return quern::mcu::take_raw(gpSpi2RxFifoCom, buf, size);
    default:
      QWARN("unsupport data type: %d\n", type);
      return -1;
  }
} QUERN_CATCH(-1)

int32_t SPI2_extendUartSend(int32_t port, const uint8_t* data, int32_t length) noexcept try {
  if (length == 0) return 0;
  // Port 4 may be sent to, even though data received from it has no FIFO on this link.
  if (port != 3 && port != 4) {
    QERROR(stdout, "the comId:%d is not support!\n", port);
    return -1;
  }
  if (length < 0 || !data) {
    QERROR(stdout, "invalid data, type:%d, len:%d\n", CMD_SERIAL_EXTEND, length);
    return -1;
  }
  quern::mcu::send_chunks(SPI2_send, CMD_SERIAL_EXTEND, port, data, length, 0);
  return length;
} QUERN_CATCH(-1)

int32_t SPI2_extendUartGet(int32_t port, uint8_t* buf, int32_t size) noexcept try {
  if (port != 3 && port != 4) {
    QERROR(stdout, "the comId:%d is not support!\n", port);
    return -1;
  }
  if (!buf) {
    QASSERT(buf);
    return -1;
  }
  if (size <= 0) return 0;
  // SPI2_getData reads the port from the first byte of the buffer, so it is placed there and later
  // overwritten by the data. The size test above guarantees room for it.
  buf[0] = static_cast<uint8_t>(port);
  return SPI2_getData(CMD_SERIAL_EXTEND, buf, size);
} QUERN_CATCH(-1)

void SPI2_clearUartBuf(int32_t port) noexcept try {
  // Other ports, 4 included, have nothing to clear and are ignored silently.
  if (port == 3 && gpSpi2RxFifoCom) fifo_reset(gpSpi2RxFifoCom);
} QUERN_CATCH()

int32_t SPI2_getMcuVersion(uint32_t* version, int32_t refresh) noexcept try {
  if (!version) {
    QASSERT(version);
    return -1;
  }
  uint32_t cached = g_version;
  // The cache is consulted before the link state, so a known version is returned even while the
  // link is down. SPI_getMcuVersion on the first link checks in the opposite order.
  if (cached != kUnknown && !refresh) {
    *version = cached;
    return 0;
  }
  if (!mcu2IsInit()) return -1;
  const uint8_t ask[4] = {0, 0, 0, 0};
  uint8_t v[4];
  // At most three sends with six 50 ms waits each, about 900 ms. The answer is taken from the FIFO
  // that the receive thread fills, so calling this on that thread would wait in vain.
  if (quern::mcu::request(SPI2_send, CMD_VERSION, ask, 4, SPI2_getData, CMD_VERSION, gpSpi2RxFifoVer, v, 4, 3,
                          6, 50) != 4) {
    QWARN("mcu 2 can't response CMD_VERSION.\n");
    // Reached after all sends went unanswered. The result of the call is not looked at, and the
    // cached version stays as it was.
    platform::ioctl_value(link().fd(), kNoAnswer, 0);
    return -1;
  }
  // The answer {2, 0, 1, 7} becomes 0x02000107, the first byte being the highest.
  uint32_t value = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
  g_version = value;
  *version = value;
  QINFO("version:0x%08x\n", value);
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
