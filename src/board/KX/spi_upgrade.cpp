// Sends a firmware image to the MCU in three phases: announce the length, send numbered blocks,
// then ask for the final state. One send-and-poll helper carries the commands of the three phases,
// and each phase repeats an unanswered command up to five times. The first phase that fails ends
// the upgrade, because the calls are chained with &&. One lock covers the whole sequence, and the
// caller's progress value moves after each accepted block.
#define QUERN_UNIT "../src/board/KX/spi_mcu.cpp"
// Firmware upgrade of the front-panel MCU on the MCU link: the block procedure (types 8, 9, 10).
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

// The last block may be shorter: a 300-byte image goes out as blocks 0, 1 and 2 with 128, 128 and
// 44 bytes.
constexpr int32_t kBlock = 128;

// Sends the command, then polls the type's FIFO `polls` times, `interval_ms` apart, for an
// answer of `want` bytes; what arrives is taken at once.
bool ask(uint8_t type, const uint8_t* cmd, int32_t length, uint8_t* answer, int32_t want, int polls,
         uint32_t interval_ms) {
  // Set up before the command goes out, so the watch already exists when the answer can first
  // arrive.
  quern::FifoWatch watch({gpSpiRxFifo[type]});
  SPI_send(type, cmd, length);
  // A message of any other length counts as no answer, and polling goes on.
  auto answered = [&] { return SPI_getData(type, answer, kAnswerBuffer) == want; };
  for (int i = 0; i < polls; ++i)
    if (watch.sleep_ms(interval_ms, answered) || answered()) return true;
  return false;
}

bool upgrade_start(int32_t length) {
  // The length fills the first four bytes, low byte first, and the other eight stay zero: 1000
  // (0x3E8) gives E8 03 00 00 and then zeros.
  uint8_t cmd[12] = {};
  quern::mcu::put_le32(cmd, static_cast<uint32_t>(length));
  uint8_t answer[kAnswerBuffer];
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Cleared before each attempt, so that a late answer to an earlier one is not taken for this
    // one's. Only the answer's length of 12 is tested, not its content.
    SPI_clearData(CMD_UPGRADE);
    if (ask(CMD_UPGRADE, cmd, sizeof cmd, answer, 12, 100, 10)) return true;
  }
  QWARN("mcu can't response CMD_UPGRADE.\n");
  return false;
}

bool upgrade_data(const uint8_t* image, int32_t length, int32_t* progress) {
  uint8_t frame[4 + kBlock];
  uint8_t answer[kAnswerBuffer];
  int32_t sent = 0;
  for (uint32_t block = 0; sent < length; ++block) {
    int32_t n = length - sent < kBlock ? length - sent : kBlock;
    quern::mcu::put_le32(frame, block);
    std::memcpy(frame + 4, image + sent, static_cast<size_t>(n));
    bool accepted = false;
    // The frame is built once outside this loop, so a retry repeats the same block number and
    // data.
    for (int attempt = 0; attempt < 5 && !accepted; ++attempt) {
      if (!ask(CMD_UPGRADE_DATA, frame, 4 + n, answer, 4, 100, 10)) continue;
      // The answer is read high byte first, while the block number goes out low byte first. All
      // ones means the block was refused and is sent again; any other value accepts it.
      uint32_t v = uint32_t{answer[0]} << 24 | uint32_t{answer[1]} << 16 | uint32_t{answer[2]} << 8 | answer[3];
      if (v == 0xFFFFFFFF)
        QWARN("spi failed to receive data!\n");
      else
        accepted = true;
    }
    if (!accepted) {
      QWARN("mcu can't response CMD_UPGRADE_DATA.\n");
      return false;
    }
    // Moves only after acceptance, so the progress value counts bytes the MCU has confirmed and
    // ends at the image length.
    sent += n;
    if (progress) *progress = sent;
  }
  return true;
}

bool upgrade_state() {
  const uint8_t cmd = 0;
  uint8_t answer[kAnswerBuffer];
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Only silence is retried. A one-byte answer of any value decides the result at once, and 1
    // (still processing) counts as failure.
    if (!ask(CMD_UPGRADE_STATE, &cmd, 1, answer, 1, 10, 50)) continue;
    switch (answer[0]) {
      case 0: QINFO("mcu upgrade state=%x is success.\n", answer[0]); return true;
      case 1: QWARN("mcu upgrade state=%x is processing.\n", answer[0]); return false;
      case 0xFF: QWARN("mcu upgrade state=%x is fail.\n", answer[0]); return false;
      default: QWARN("mcu upgrade state=%x is invalid.\n", answer[0]); return false;
    }
  }
  QWARN("mcu can't response CMD_UPGRADE_STATE.\n");
  return false;
}

}  // namespace

extern "C" {

int32_t SPI_upgradeMcu(const uint8_t* image, int32_t length, int32_t* progress) noexcept try {
  // A null image is accepted only with length 0; then no block is sent and the state query follows
  // the start directly.
  if (length < 0 || (!image && length > 0)) return -1;
  QINFO("upgrade mcu start.\n");
  pthread_mutex_t& lock = quern::mcu::upgrade_lock();
  pthread_mutex_lock(&lock);
  bool ok = upgrade_start(length) && upgrade_data(image, length, progress) && upgrade_state();
  if (!ok) {
    QERROR(stdout, "upgrade mcu fail, try again.\n");
    pthread_mutex_unlock(&lock);
    return -1;
  }
  pthread_mutex_unlock(&lock);
  QINFO("upgrade mcu success.\n");
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
