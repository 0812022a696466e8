// Door station GSU900A: its panel behind the front-panel MCU, apart from one alarm input on the
// expander of board variant 1. The only family with its own capability query.
#include <cstring>

#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/spi.h>

#include "board/KX/mcu_panel.h"
#include "faceboard/faceboard_priv.h"
#include "faceboard/light.h"
#include "faceboard/panel.h"
#include "module/entry.h"
#include "module/fifo_watch.h"
#include "module/log.h"
#include "module/state.h"

namespace fb = quern::faceboard;
using FbPriv = quern::faceboard::priv_module;

namespace quern::faceboard {
namespace {

constexpr int kExpanderWord = 104;
constexpr uint32_t kNoReading = 255;  // lastAlarmIn before the first expander reading

LightAverager g_light{5, 6};

// Sends LED number and state as two bytes; a state above 255 loses its upper bits.
void put_led(uint8_t led, uint32_t state) {
  const uint8_t m[2] = {led, static_cast<uint8_t>(state)};
  SPI_putLedData(m, 2);
}

bool take_key(FaceBoardInput* input) {
  uint8_t code, state;
  if (!take_mcu_key(&code, &state)) return false;
  input->code = code;
  input->state = state & 1u;
  QINFO("intput code: 0x%x, state: 0x%x\n", input->code, input->state);
  return true;
}

// Hands over the MCU's alarm word as it is. lastAlarmIn is not touched, so it tracks the expander
// input alone.
bool take_alarm(uint32_t* bitmap) {
  uint32_t b;
  if (!take_mcu_alarm16(&b)) return false;
  *bitmap = b;
  QINFO("alarm in: 0x%08x\n", b);
  return true;
}

const state::Registrar kReset{{.forget = [] { g_light.reset(); }}};

}  // namespace
}  // namespace quern::faceboard

extern "C" {

int32_t FB_createGsu900a(FaceBoard* thiz, void* priv) noexcept try {
  QASSERT(thiz && priv);
  if (!thiz || !priv) return -1;
  auto* p = static_cast<FbPriv*>(priv);
  thiz->getCaps = FB_getCapsGsu900a;
  thiz->read = FB_readGsu900a;
  thiz->write = FB_writeGsu900a;
  thiz->readAlarm = FB_readAlarmGsu900a;
  thiz->writeAlarm = FB_writeAlarmGsu900a;
  thiz->readCard = FB_readCardGsu900a;
  thiz->openDoor = FB_openDoorGsu900a;
  p->caps.alarmInNum = 8;
  p->caps.alarmOutNum = 0;
  // The reader turns the expander word into 0 or 2 before comparing, so 255 can never be mistaken
  // for a real reading.
  p->lastAlarmIn = fb::kNoReading;
  if (SPI_createRxThread() != 0) {
    QERROR(stdout, "create_spi_rx_thread.\n");
    return -1;
  }
  int32_t n = SPI_GetMcuAlarmNum();
  // A negative result leaves the default of 8 in place. The count goes into the private caps only;
  // FB_getCapsGsu900a does not read it.
  if (n >= 0) p->caps.alarmInNum = static_cast<uint8_t>(n);
  QWARN_PLAIN("SPI_GetMcuAlarmNum:%d\n", n);
  return 0;
} QUERN_CATCH(-1)

int32_t FB_getCapsGsu900a(FaceBoard* thiz, FaceBoardCaps* caps) noexcept try {
  QASSERT(thiz && caps);
  if (!thiz || !caps) return -1;
  // Clears the reserved bytes too, so that only the two set below are nonzero.
  std::memset(caps, 0, sizeof *caps);
  caps->alarmInNum = 8;
  caps->alarmOutNum = 0;
  // The reserved array starts at offset 2, behind the two counts, hence index 10 for byte 12.
  caps->reserved[10] = 1;  // byte 12
  caps->reserved[11] = 2;  // byte 13
  return 0;
} QUERN_CATCH(-1)

int32_t FB_readGsu900a(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  QASSERT(thiz && thiz->priv && input);
  if (!thiz || !thiz->priv || !input) return -1;
  quern::FifoWatch watch({gpSpiRxFifo[CMD_KEY], gpSpiRxFifo[CMD_RESET_BUTTON]});
  for (;;) {
    // Armed ahead of the check, so a key arriving just after an empty check still falls under the
    // watch.
    watch.arm();
    if (fb::take_key(input)) return 0;
    uint32_t level;
    if (fb::g_light.sample(&level)) {
      input->code = FB_IN_LIGHT_LEVEL;
      input->state = level;
      QINFO("intput code: 0x%x, state: 0x%x\n", input->code, input->state);
      return 0;
    }
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, [&] { return fb::take_key(input); })) return 0;
  }
} QUERN_CATCH(-1)

int32_t FB_writeGsu900a(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  QASSERT(thiz && thiz->priv && output);
  if (!thiz || !thiz->priv || !output) return -1;
  switch (output->code) {
    case FB_OUT_EXT_POWER: fb::put_ext_power(output->state); break;
    case FB_OUT_BACKLIGHT: fb::put_led(0, output->state); break;
    case FB_OUT_KEY_BACKLIGHT: fb::put_led(1, output->state); break;
    // An unknown code fails with -1 here, before the closing log line.
    default: QINFO("faceboard write invalid output code 0x%x!\n", output->code); return -1;
  }
  QINFO("output code=0x%x, state=0x%x.\n", output->code, output->state);
  return 0;
} QUERN_CATCH(-1)

int32_t FB_readAlarmGsu900a(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  QASSERT(thiz && thiz->priv && bitmap);
  if (!thiz || !thiz->priv || !bitmap) return -1;
  FbPriv* p = fb::priv_of(thiz);
  const bool variant1 = fb::hw_variant() == 1;
  *bitmap = 0;
  quern::FifoWatch watch({gpSpiRxFifo[CMD_ALARM]});
  for (;;) {
    watch.arm();
    // MCU alarms are taken before the expander is read, so a waiting one is returned first and the
    // expander change stays for a later pass or call.
    if (fb::take_alarm(bitmap)) return 4;
    // On other variants -1 takes the same path as a failed read, which leaves MCU alarms as the
    // sole source.
    int32_t e = variant1 ? gpio_read_bit(fb::kExpanderWord) : -1;
    if (e >= 0) {  // a failed read is no reading
      // Active low: bit 2 clear gives alarm 0x2, bit 2 set gives 0. Other bits of the word have no
      // effect.
      uint32_t b = (e & 0x4) ? 0 : 0x2;
      if (b != p->lastAlarmIn) {
        // The first reading only sets the baseline. If it gives 2, nothing is reported; when the
        // input is later released, the call returns 4 with a bitmap of 0. An input already active
        // at start is thus not announced.
        bool first = p->lastAlarmIn == fb::kNoReading;
        p->lastAlarmIn = b;
        if (!first) {
          *bitmap = b;
          QINFO("alarm in: 0x%08x\n", b);
          return 4;
        }
      }
    }
    if (fb::waits_aborted()) return -1;
    // True means take_alarm has already written the bitmap. On a timeout the loop reads the
    // expander again, so that input is polled about every 50 ms.
    if (watch.sleep_ms(50, [&] { return fb::take_alarm(bitmap); })) return 4;
  }
} QUERN_CATCH(-1)

int32_t FB_writeAlarmGsu900a(FaceBoard*, uint32_t*) noexcept try { return 0; } QUERN_CATCH(-1)

int32_t FB_readCardGsu900a(FaceBoard* thiz, FaceBoardCard* card) noexcept try {
  QASSERT(thiz && thiz->priv && card);
  if (!thiz || !thiz->priv || !card) return -1;
  quern::FifoWatch watch({gpSpiRxFifo[CMD_IC_CARD]});
  // One closure serves the check and the wait, so both fill the same card with the same settings.
  auto take = [&] { return fb::take_ic_card(card, 16, fb::CardEcho::Digits); };
  for (;;) {
    watch.arm();
    if (take()) return 0;
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, take)) return 0;
  }
} QUERN_CATCH(-1)

int32_t FB_openDoorGsu900a(FaceBoard*, uint32_t doorIndex, uint32_t open) noexcept try {
  // The result of lock_request is passed straight back to the caller; no state of this object is
  // used.
  return fb::lock_request(doorIndex, open);
} QUERN_CATCH(-1)

}  // extern "C"
