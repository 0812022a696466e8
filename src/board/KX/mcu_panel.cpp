/*
 * Turns the MCU's queued messages into face-board input and panel requests into MCU messages. The
 * key and alarm functions skip wrong-sized messages until a usable one appears or the queue is
 * empty. read_mcu_keys repeats such a function under a FIFO watch until it yields input or waiting
 * is aborted. Power and lock requests are packed into one or two bytes, and the lock waits for its
 * answer.
 */
#include "board/KX/mcu_panel.h"

#include <quern/spi.h>

#include "board/KX/mcu_link.h"
#include "faceboard/panel.h"
#include "module/fifo_watch.h"
#include "module/log.h"

namespace quern::faceboard {

bool take_mcu_key(uint8_t* code, uint8_t* state) {
  for (;;) {
    uint8_t key[2];
    int32_t n = SPI_getKeyData(key, sizeof key);
    if (n <= 0) return false;
    if (n == 2) {
      *code = key[0];
      *state = key[1];
      return true;
    }
    QWARN("key message of %d bytes is invalid.\n", n);
  }
}

bool take_mcu_alarm16(uint32_t* bitmap) {
  for (;;) {
    uint8_t a[2];
    int32_t n = SPI_getAlarmData(a, sizeof a);
    if (n <= 0) return false;
    if (n == 2) {
      *bitmap = a[0] | uint32_t{a[1]} << 8;
      return true;
    }
    QWARN("alarm message of %d bytes is invalid.\n", n);
  }
}

bool take_ic_card(FaceBoardCard* card, int32_t size, CardEcho echo) {
  uint8_t m[16];
  int32_t n = SPI_getIcData(m, size < 16 ? size : 16);
  if (n <= 0) return false;
  card_text(*card, m, static_cast<size_t>(n), HexCase::Lower);
  echo_card_info(*card, echo);
  return true;
}

int32_t read_mcu_keys(bool (*take)(FaceBoardInput*), FaceBoardInput* input) {
  quern::FifoWatch watch({gpSpiRxFifo[CMD_KEY], gpSpiRxFifo[CMD_RESET_BUTTON]});
  for (;;) {
    // Armed before the look at the queues, so that a message arriving between the look and the
    // sleep still ends the sleep.
    watch.arm();
    if (take(input)) return 0;
    if (waits_aborted()) return -1;
    if (watch.sleep_ms(50, [&] { return take(input); })) return 0;
  }
}

void put_ext_power(uint32_t state) {
  // State 5 gives {2, 1}: selection 2, switched on.
  const uint8_t power[2] = {static_cast<uint8_t>(state >> 1), static_cast<uint8_t>(state & 1)};
  SPI_putExtPowerData(power, 2);
}

int32_t lock_request(uint32_t doorIndex, uint32_t open) {
  if (doorIndex > 15) {
    QERROR(stdout, "door index %d is invalid.\n", doorIndex);
    return -1;
  }
  // Door 3 gives 7 to open and 6 to close; the index limit keeps the value within 31.
  const uint8_t lock = static_cast<uint8_t>(doorIndex * 2 + (open != 0 ? 1 : 0));
  uint8_t answer = 0;
  if (mcu::request(SPI_send, CMD_UNLOCK, &lock, 1, SPI_getData, CMD_UNLOCK, gpSpiRxFifo[CMD_UNLOCK], &answer, 1, 3, 5,
                   50) != 1) {
    QWARN("mcu can't response CMD_UNLOCK.\n");
    return -1;
  }
  QINFO("door%d is %d (0.close 1.open).\n", doorIndex, open);
  return 0;
}

}  // namespace quern::faceboard
