// Firmware upgrade of the 433 MHz MCU on either MCU link: its packet protocol (type 86), whose
// packets the MCU asks for one by one.
#include <cstring>
#include <pthread.h>

#include <quern/mcu_upgrade.h>
#include <quern/spi.h>

#include "board/KX/mcu_link.h"
#include "module/entry.h"
#include "module/fifo_watch.h"
#include "module/log.h"
#include "platform/platform.h"

namespace {

namespace platform = quern::platform;

// The answer of a request: what SPI_getData gave (framed: the length of one message).
constexpr int32_t kAnswerBuffer = 256;

// Values of byte 7 of a block. 0x82, 0x85 and 0x86 are sent to the MCU; 0x83 and 0x84 are expected
// from it.
constexpr uint8_t kStart = 0x82, kStarted = 0x83, kRequest = 0x84, kData = 0x85, kEnd = 0x86;
// With the 9 bytes in front and the check byte behind, a full chunk makes a 122-byte command, and
// its length value of 120 still fits one byte.
constexpr int32_t kChunk = 112;
constexpr uint8_t kWakeUp[7] = {0x5A, 0x56, 0x03, 0x01, 0x15, 0x00, 0xB1};

// One lock for both links: an upgrade on link 1 waits until one on link 0 has ended.
pthread_mutex_t g_433_lock = PTHREAD_MUTEX_INITIALIZER;

// The two links differ only in these functions and FIFOs, so the protocol steps are written once
// and take the link as a parameter.
struct Link {
  int32_t (*send)(uint8_t type, const uint8_t* data, int32_t length);
  int32_t (*get)(int32_t type, uint8_t* buf, int32_t size);
  int32_t (*extend_send)(int32_t port, const uint8_t* data, int32_t length);
  // The FIFOs those gets take from: extension port 3, and type 86.
  fifo* const* port3;
  fifo* const* upgrade;
};

// Indexed by the link number the caller passes, 0 or 1, so the order of the rows matters.
const Link kLinks[2] = {{SPI_send, SPI_getData, SPI_extendUartSend, &gpSpiRxFifoCom[0], &gpSpiRxFifoUpgrade433},
                        {SPI2_send, SPI2_getData, SPI2_extendUartSend, &gpSpi2RxFifoCom, &gpSpi2RxFifoUpgrade433}};

// A command block {length value, 0x0D, 0x00, 0xFD, device, packet, code, data length, data}
// followed by its check byte, the sum of the block's bytes.
int32_t command(uint8_t* out, uint8_t length_value, uint16_t device, uint8_t packet, uint8_t code,
                const uint8_t* data, uint8_t n) {
  // The length value comes from the caller and is not derived from n here: the start block passes
  // 8, a data block n + 8, the end block 7. The buffer must hold 10 + n bytes.
  out[0] = length_value;
  out[1] = 0x0D;
  out[2] = 0x00;
  out[3] = 0xFD;
  // High byte first: device 0x1234 is stored as 12 34.
  out[4] = static_cast<uint8_t>(device >> 8);
  out[5] = static_cast<uint8_t>(device);
  out[6] = packet;
  out[7] = code;
  out[8] = n;
  if (n) std::memcpy(out + 9, data, n);
  // The sum wraps at 256. A start block for device 1 adds 08, 0D, 00, FD, 00, 01, 00, 82 and 00 to
  // 405, so its check byte is 405 - 256 = 149 (0x95).
  uint8_t sum = 0;
  for (int i = 0; i < 9 + n; ++i) sum = static_cast<uint8_t>(sum + out[i]);
  out[9 + n] = sum;
  return 10 + n;
}

// Sums bytes 3 to 8 only, unlike the sum sent in a command, which starts at byte 0. It reads up to
// a[9], so the caller tests for a 10-byte answer first.
bool answer_checks(const uint8_t* a) {
  uint8_t sum = 0;
  for (int i = 3; i <= 8; ++i) sum = static_cast<uint8_t>(sum + a[i]);
  return a[9] == sum;
}

// Returns no result: after five rounds of ten polls the failure is only logged and the upgrade
// goes on with the start block, since the MCU may already be in boot.
void wake_up(const Link& link) {
  quern::FifoWatch watch({*link.port3});
  auto awake = [&] {
    // Byte 0 is set to 3, the port the wake-up is sent on. The rest start at zero, so bytes a
    // short message does not fill cannot pass the test on buf[5].
    uint8_t buf[7] = {3};
    if (link.get(CMD_SERIAL_EXTEND, buf, sizeof buf) <= 0) return false;
    if (buf[5] == 1) return true;
    QINFO("buf[5]:0x%02x\n", buf[5]);
    return false;
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    link.extend_send(3, kWakeUp, sizeof kWakeUp);
    for (int poll = 0; poll < 10; ++poll)
      if (watch.sleep_ms(50, awake) || awake()) return;
  }
  QWARN("mcu can't response CMD_UPGRADE_433MCU.\n");
  QERROR(stdout, "Start upgrade mcu fail, mcu may be in boot.\n");
}

bool upgradeMcuStep1(const Link& link, uint16_t device, quern::FifoWatch& watch) {
  uint8_t cmd[16];
  int32_t n = command(cmd, 8, device, 0, kStart, nullptr, 0);
  // A 10-byte answer must carry the started code, otherwise it is logged and polling goes on. An
  // answer of 1 to 9 bytes is taken as started without a look at its content.
  auto started = [&] {
    uint8_t a[kAnswerBuffer] = {};
    int32_t r = link.get(CMD_UPGRADE_433MCU, a, kAnswerBuffer);
    if (r == 10) {
      if (a[7] == kStarted) return true;
      QINFO("buf[7]:0x%02x\n", a[7]);
    } else if (r >= 1 && r <= 9) {
      QINFO("ret:%d\n", r);
      return true;
    }
    return false;
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    link.send(CMD_UPGRADE_433MCU, cmd, n);
    for (int poll = 0; poll < 10; ++poll)
      if (watch.sleep_ms(50, started) || started()) return true;
  }
  QWARN("mcu can't response CMD_UPGRADE_433MCU.\n");
  QERROR(stdout, "upgradeMcuStep1 fail, try again.\n");
  return false;
}

// The MCU's next request: the packet number it asks for, or -1.
int wait_request(const Link& link, quern::FifoWatch& watch) {
  // Set only by an answer that passes all three tests. A packet number is one byte, 0 to 255, so
  // -1 cannot be confused with one.
  int requested = -1;
  auto asked = [&] {
    uint8_t a[kAnswerBuffer] = {};
    if (link.get(CMD_UPGRADE_433MCU, a, kAnswerBuffer) != 10 || a[7] != kRequest || !answer_checks(a)) return false;
    requested = a[6];
    return true;
  };
  for (int poll = 0; poll < 20; ++poll)
    if (watch.sleep_ms(50, asked) || asked()) return requested;
  return -1;
}

// The MCU sets the pace: each request confirms the previous packet or asks for it again. For 300
// bytes, request 0 gets bytes 0 to 111, request 1 bytes 112 to 223, and request 2 the last 76.
// Request 3 brings the remainder to 0, so an empty data block goes out and the loop ends. If
// request 1 comes twice, chunk steps back from 2 to 1 and bytes 112 to 223 go out again.
bool upgradeMcuStep2(const Link& link, uint16_t device, const uint8_t* image, int32_t length, int32_t* progress,
                     quern::FifoWatch& watch) {
  int32_t chunk = 0;  // position in the image, in chunks of 112 bytes
  int32_t remaining = length;
  uint32_t acknowledged = 0;
  uint8_t cmd[10 + kChunk];
  while (remaining > 0) {
    int requested = wait_request(link, watch);
    if (requested < 0) {
      QWARN("mcu can't response CMD_UPGRADE_433MCU_DATA.\n");
      QERROR(stdout, "upgradeMcuStep2 fail, try again.\n");
      return false;
    }
    // The mask follows the one-byte packet number: after 255 confirmed packets the next number
    // expected is 0.
    if (static_cast<uint32_t>(requested) >= ((acknowledged + 1) & 0xFF)) {
      // The previous packet arrived.
      remaining = remaining > kChunk ? remaining - kChunk : 0;
      ++acknowledged;
    } else if (chunk > 0) {
      --chunk;  // send the previous chunk again
    }
    int64_t at = int64_t{chunk} * kChunk;
    int32_t n = remaining < kChunk ? remaining : kChunk;
    // Keeps the copy inside the image. In the 300-byte example the fourth block would start at
    // 336, past the end, so n is 0 and the image pointer below is left without an offset.
    if (at + n > length) n = at < length ? static_cast<int32_t>(length - at) : 0;
    int32_t size = command(cmd, static_cast<uint8_t>(n + 8), device, static_cast<uint8_t>(requested), kData,
                           image + (n ? at : 0), static_cast<uint8_t>(n));
    link.send(CMD_UPGRADE_433MCU, cmd, size);
    // Counts confirmed chunks only, so it trails the block just sent and reaches the full length
    // with the closing empty block.
    if (progress) *progress = length - remaining;
    ++chunk;
  }
  return true;
}

int32_t upgrade_433_locked(int32_t link_index, uint16_t device, const uint8_t* image, int32_t length,
                           int32_t* progress) {
  const Link& link = kLinks[link_index];
  wake_up(link);
  platform::sleep_ms(1000);
  // One watch on this link's type 86 FIFO serves both steps; the wake-up listens on port 3 and has
  // its own.
  quern::FifoWatch watch({*link.upgrade});
  if (!upgradeMcuStep1(link, device, watch)) return -1;
  if (!upgradeMcuStep2(link, device, image, length, progress, watch)) return -1;
  uint8_t cmd[16];
  // The inner call fills cmd and gives its size before the send starts. No answer to the end block
  // is awaited.
  link.send(CMD_UPGRADE_433MCU, cmd, command(cmd, 7, device, 0, kEnd, nullptr, 0));
  return 0;
}

}  // namespace

extern "C" {

int32_t UPGRADE_upgradeMcu(int32_t link, int32_t device, const uint8_t* image, int32_t length,
                           int32_t* progress) noexcept try {
  if ((link != 0 && link != 1) || length < 0 || (!image && length > 0)) return -1;
  QINFO("upgrade mcu[%d][%d] start.\n", link, device);
  pthread_mutex_lock(&g_433_lock);
  // The device number is cut to its low 16 bits, as the command has two bytes for it; the log line
  // above prints the uncut value.
  int32_t r = upgrade_433_locked(link, static_cast<uint16_t>(device), image, length, progress);
  pthread_mutex_unlock(&g_433_lock);
  QINFO(r == 0 ? "upgrade mcu success.\n" : "upgrade mcu fail.\n");
  return r;
} QUERN_CATCH(-1)

}  // extern "C"
