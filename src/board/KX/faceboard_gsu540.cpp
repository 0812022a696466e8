// Door station GSU540: keys, the key backlight, alarm bytes and the IC-card reader behind the
// front-panel MCU; the door lock, display backlight and alarm output on GPIO lines; alarm inputs
// on the expander and on channel 0 of the analog inputs; the light level over four samples.
#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/spi.h>

#include "board/KX/mcu_link.h"
#include "board/KX/mcu_panel.h"
#include "faceboard/adc_alarm.h"
#include "faceboard/faceboard_priv.h"
#include "faceboard/light.h"
#include "faceboard/panel.h"
#include "module/entry.h"
#include "module/fifo_watch.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

namespace fb = quern::faceboard;
using FbPriv = quern::faceboard::priv_module;

namespace quern::faceboard {
namespace {

constexpr int kExpanderWord = 104;
constexpr int kDoorLine = 57;
constexpr int kAlarmOutLine = 60;
constexpr int kBacklightLine = 70;

// Four samples; the attach is tried on every pass.
LightAverager g_light{4, LightAverager::kUnlimited};
AdcAlarmReader g_adc;

// The MCU's key code is passed on unchanged, with no filter or mapping; only bit 0 of the state is
// kept.
bool take_key(FaceBoardInput* input) {
  uint8_t code, state;
  if (!take_mcu_key(&code, &state)) return false;
  input->code = code;
  input->state = state & 1u;
  QINFO("input code: 0x%x, key state: 0x%x\n", input->code, input->state);
  return true;
}

// Drops the light samples and the analog reader's state, both of which live outside the FaceBoard
// object.
const state::Registrar kReset{{.forget = [] {
  g_light.reset();
  g_adc.forget();
}}};

}  // namespace
}  // namespace quern::faceboard

extern "C" {

int32_t FB_create_gsu540(FaceBoard* thiz, void* priv) noexcept try {
  QASSERT(thiz && priv);
  if (!thiz || !priv) return -1;
  auto* p = static_cast<FbPriv*>(priv);
  thiz->read = FB_read_gsu540;
  thiz->write = FB_write_gsu540;
  thiz->readAlarm = FB_readAlarm_gsu540;
  thiz->writeAlarm = FB_writeAlarm_gsu540;
  thiz->readCard = FB_readCard_gsu540;
  thiz->openDoor = FB_openDoor_gsu540;
  p->caps.alarmInNum = 8;
  p->caps.alarmOutNum = 1;
  // Zero stands for no alarm, so the first read reports at once any input that is already active,
  // and stays silent if none is.
  p->lastAlarmIn = 0;
  if (SPI_createRxThread() != 0) {
    QERROR(stdout, "create_spi_rx_thread.\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t FB_read_gsu540(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  QASSERT(thiz && input);
  if (!thiz || !input) return -1;
  quern::FifoWatch watch({gpSpiRxFifo[CMD_KEY], gpSpiRxFifo[CMD_RESET_BUTTON]});
  for (;;) {
    // Arming precedes the queue check, so that no message slips in unwatched between the check and
    // the sleep.
    watch.arm();
    if (fb::take_key(input)) return 0;
    uint32_t level;
    if (fb::g_light.sample(&level)) {
      input->code = FB_IN_LIGHT_LEVEL;
      input->state = level;
      QINFO("brightness: %d\n", level);
      return 0;
    }
    if (fb::waits_aborted()) return -1;
    // True means the predicate has already taken a key into input; a second take would lose it.
    if (watch.sleep_ms(50, [&] { return fb::take_key(input); })) return 0;
  }
} QUERN_CATCH(-1)

int32_t FB_write_gsu540(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  QASSERT(thiz && output);
  if (!thiz || !output) return -1;
  switch (output->code) {
    case FB_OUT_MCU_KEY_BACKLIGHT: {
      // The output code doubles as the LED number in the message, so changing that constant
      // changes what the MCU receives.
      const uint8_t led[2] = {static_cast<uint8_t>(FB_OUT_MCU_KEY_BACKLIGHT), static_cast<uint8_t>(output->state)};
      SPI_putLedData(led, 2);
      // The light averager used by FB_read_gsu540 is told the key backlight's state as well, which
      // ties the two calls together through g_light.
      fb::g_light.set_key_backlight(output->state);
      break;
    }
    // Any nonzero state is written as 1.
    case FB_OUT_BACKLIGHT: gpio_write_bit(fb::kBacklightLine, output->state != 0); break;
    default: QINFO("faceboard write invalid output code!\n"); break;
  }
  QINFO("output code=0x%x, state=0x%x.\n", output->code, output->state);
  return 0;
} QUERN_CATCH(-1)

int32_t FB_readAlarm_gsu540(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  QASSERT(thiz && thiz->priv && bitmap);
  if (!thiz || !thiz->priv || !bitmap) return -1;
  if (!fb::g_adc.open()) return -1;
  FbPriv* p = fb::priv_of(thiz);
  *bitmap = 0;
  // From the state last reported: an MCU alarm the MCU has not cleared stays set.
  uint32_t b = p->lastAlarmIn;
  fifo* alarms = gpSpiRxFifo[CMD_ALARM];
  quern::FifoWatch watch({alarms});
  for (;;) {
    watch.arm();
    int32_t e = gpio_read_bit(fb::kExpanderWord);
    if (e >= 0) {  // a failed read is no reading
      // Both inputs are active low and cross over: expander bit 3 drives alarm bit 4, and expander
      // bit 4 drives alarm bit 3. A word of 0xF7 has only bit 3 clear among its low eight, so it
      // sets alarm bit 4 and clears alarm bit 3.
      fb::set_bit(b, 4, !(e & 0x8));
      fb::set_bit(b, 3, !(e & 0x10));
    }
    uint8_t ch[fb::AdcAlarmReader::kChannels];
    int n = fb::g_adc.read(ch);
    // Unlike a failed expander read, which is skipped, an incomplete analog read ends the call
    // with -1. Bits gathered in this pass are then not stored in lastAlarmIn.
    if (n != fb::AdcAlarmReader::kChannels) {
      QINFO("read /dev/dm365_ad, ret=%d\n", n);
      return -1;
    }
    // Channel 0 sets bit 7 when it reads 0. This runs on every pass, before the MCU byte, so an
    // MCU byte taken in the same pass has the last word on bit 7.
    fb::set_bit(b, 7, ch[0] == 0);
    uint8_t a;
    if (SPI_getAlarmData(&a, 1) == 1) {
      // Bits 1 and 0 are written only here and hold until the next MCU byte. A byte of 0x06 sets
      // both, and a following 0x02 keeps bit 1 and clears bit 0.
      fb::set_bit(b, 1, a & 0x2);
      fb::set_bit(b, 0, a & 0x4);
      fb::set_bit(b, 7, a & 0x8);
    }
    // The caller hears of changes only. Storing the word first makes it the baseline for the next
    // call, so one state is not reported twice in a row.
    if (b != p->lastAlarmIn) {
      p->lastAlarmIn = b;
      *bitmap = b;
      QINFO("alarm in state : 0x%x\n", b);
      return 6;
    }
    if (fb::waits_aborted()) return -1;
    // An MCU alarm ends the wait: the next pass takes it.
    watch.sleep_ms(100, [&] { return quern::mcu::queued(alarms) > 0; });
  }
} QUERN_CATCH(-1)

int32_t FB_writeAlarm_gsu540(FaceBoard* thiz, uint32_t* value) noexcept try {
  QASSERT(thiz && value);
  if (!thiz || !value) return -1;
  // There is a single output line, so 0 and 1 are the only values; success returns 1, not 0.
  if (*value > 1) {
    QERROR(stdout, "Not support alarmChn:0x%04X\n", *value);
    return -1;
  }
  // A write the GPIO object refuses sets no output.
  return gpio_write_bit(fb::kAlarmOutLine, static_cast<int32_t>(*value)) < 0 ? -1 : 1;
} QUERN_CATCH(-1)

int32_t FB_readCard_gsu540(FaceBoard* thiz, FaceBoardCard* card) noexcept try {
  QASSERT(thiz && thiz->priv && card);
  if (!thiz || !thiz->priv || !card) return -1;
  quern::FifoWatch watch({gpSpiRxFifo[CMD_IC_CARD]});
  // Used for the direct check and as the sleep's predicate. It fills the caller's card, so either
  // way true means the card is complete.
  auto take = [&] { return fb::take_ic_card(card, 15, fb::CardEcho::CharCodes); };
  for (;;) {
    watch.arm();
    if (take()) return 0;
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, take)) return 0;
  }
} QUERN_CATCH(-1)

int32_t FB_openDoor_gsu540(FaceBoard* thiz, uint32_t, uint32_t open) noexcept try {
  QASSERT(thiz);
  if (!thiz) return -1;
  return gpio_write_bit(fb::kDoorLine, static_cast<int32_t>(open)) < 0 ? -1 : 0;
} QUERN_CATCH(-1)

}  // extern "C"
