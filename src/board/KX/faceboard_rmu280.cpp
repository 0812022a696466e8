// Indoor monitor RMU280: five keys and the LED behind the front-panel MCU, alarm inputs on the
// expander and the analog inputs as the other indoor monitors have them.
#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/spi.h>

#include "board/KX/mcu_link.h"
#include "board/KX/mcu_panel.h"
#include "faceboard/adc_alarm.h"
#include "faceboard/faceboard_priv.h"
#include "faceboard/key_tables.h"
#include "faceboard/panel.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"

namespace fb = quern::faceboard;
using FbPriv = quern::faceboard::priv_module;

namespace quern::faceboard {
namespace {

constexpr uint8_t kLed = 1;
AdcAlarmReader g_adc;

// One key '0' to '4'; other key bytes are dropped.
bool take_key(FaceBoardInput* input) {
  uint8_t code, state;
  // A rejected byte does not end the take: the loop moves on to the next queued message, so false
  // means the queue ran dry.
  while (take_mcu_key(&code, &state)) {
    if (code < '0' || code > '4') {
      QWARN("key code 0x%x is invalid.\n", code);
      continue;
    }
    // The check above keeps the index within 0 to 4: key '3' (0x33) less '0' (0x30) picks entry 3.
    input->code = kFiveKeys[code - '0'];
    input->state = state & 1u;
    QINFO("intput code: %x, key state: %x\n", input->code, input->state);
    return true;
  }
  return false;
}

// Succeeds without touching the bitmap, so a caller of writeAlarm finds a working slot although
// alarmOutNum is 0.
int32_t zero_alarm_out(FaceBoard*, uint32_t*) noexcept try { return 0; } QUERN_CATCH(-1)

const state::Registrar kReset{{.forget = [] { g_adc.forget(); }}};

}  // namespace

}  // namespace quern::faceboard

extern "C" {

int32_t faceboard_create_rmu280(FaceBoard* thiz, void* priv) noexcept try {
  QASSERT(thiz && priv);
  if (!thiz || !priv) return -1;
  auto* p = static_cast<FbPriv*>(priv);
  thiz->readAlarm = faceboard_readalarm_rmu280;
  thiz->writeAlarm = fb::zero_alarm_out;
  thiz->read = faceboard_read_rmu280;
  thiz->write = faceboard_write_rmu280;
  p->caps.alarmInNum = 8;
  p->caps.alarmOutNum = 0;
  // Eight inputs cannot set all 32 bits, so this value stands for no bitmap reported yet.
  p->lastAlarmIn = ~0u;
  // Key reads and the LED answer in faceboard_write_rmu280 depend on what this thread receives. If
  // it cannot start, the result is -1 with the slots already filled.
  if (SPI_createRxThread() != 0) {
    QERROR(stdout, "create_spi_rx_thread.\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_read_rmu280(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  if (!thiz || !input) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  return fb::read_mcu_keys(fb::take_key, input);
} QUERN_CATCH(-1)

int32_t faceboard_write_rmu280(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  if (!thiz || !output) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  if (output->code == FB_OUT_BLINK_LED) {
    const uint8_t led[2] = {fb::kLed, static_cast<uint8_t>(output->state)};
    uint8_t answer[2];
    // At most 3 sends, each followed by 6 waits of 50 ms, so about 900 ms pass before the write
    // fails. Only the answer's length is checked, not its two bytes.
    if (quern::mcu::request(SPI_send, CMD_LED_DATA, led, 2, SPI_getData, CMD_LED_DATA, gpSpiRxFifo[CMD_LED_DATA],
                            answer, 2, 3, 6, 50) != 2) {
      QWARN("mcu can't response CMD_LED_DATA.\n");
      return -1;
    }
  } else {
    // An unknown code sends nothing to the MCU and still returns 0.
    QINFO("faceboard write invalid output code!\n");
  }
  QINFO("output code=0x%x, state=0x%x.\n", output->code, output->state);
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_readalarm_rmu280(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  if (!thiz || !thiz->priv || !bitmap || !pg_gpio) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  return fb::read_monitor_alarms(fb::g_adc, fb::priv_of(thiz)->lastAlarmIn, bitmap);
} QUERN_CATCH(-1)

}  // extern "C"
