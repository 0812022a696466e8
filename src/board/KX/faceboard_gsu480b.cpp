// Door stations GSU480B and GSU730D, and GSU470B of hardware version 1. GSU480B and GSU470B keep
// keys, alarm bytes, cards, LEDs, backlight and locks behind the front-panel MCU; GSU730D has two
// buttons, a PWM call-status LED and backlight, infrared presence detection and a two-line alarm
// output, and only starts the MCU link.
#include <atomic>
#include <cstring>

#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/module.h>
#include <quern/spi.h>
#include <quern/ver.h>

#include "board/KX/mcu_panel.h"
#include "faceboard/card_text.h"
#include "faceboard/faceboard_priv.h"
#include "faceboard/infrared.h"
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

// Read through gpio_read_bit, yet the result is used as a word of several inputs; callers mask out
// the bits they need.
constexpr int kExpanderWord = 104;
constexpr int kAlarmOutLine1 = 57;
constexpr int kAlarmOutLine2 = 60;
constexpr uint8_t kLedBacklight = 0;
constexpr uint8_t kLedKeyBacklight = 1;

// GSU480B and GSU470B: their own light sampling, five samples, six attach attempts.
LightAverager g_light{5, 6};

// GSU730D: the buttons' remembered states, the call-status LED's blink record, the infrared
// reader and the LED thread (made once for the process).
DoorButtons g_buttons;
// Shared between FB_writeGsu730D, which stores requests here, and the blink thread, which holds a
// pointer to it. It has to outlive that thread, hence static storage.
BlinkRecord g_blink;
InfraredReader g_infrared;
std::atomic<bool> g_blink_started{false};

bool is_gsu730d() { return IsModel("GSU730D"); }

// GSU730D's threads and FIFO, each made once.
int32_t start_gsu730d() {
  // The reader's memory has to exist before its thread starts. A failure at any step returns -1
  // and leaves the earlier steps in place.
  if (!g_infrared.alloc()) {
    QERROR(stdout, "alloc mem fail!!\n");
    return -1;
  }
  if (!g_infrared.start(InfraredReader::Emitter::Continuous)) {
    QERROR(stdout, "create pwm_ir_thread\n");
    return -1;
  }
  if (!g_blink_started.load()) {
    PwmBlink blink{&g_blink, FB_OUT_CALL_LED, kPwmCallLed, kPwmPeriodCallLed, "blink_thread"};
    if (!start_process_thread([blink](const std::atomic<bool>& stop) { pwm_blink_thread(blink, stop); })) {
      QERROR(stdout, "create blink_thread\n");
      return -1;
    }
    // Set only after the thread has started, so a failed start is tried again by the next create
    // call.
    g_blink_started = true;
  }
  return 0;
}

// One key message: dropped unless it is two bytes of a key the keypad has.
bool take_key(FaceBoardInput* input) {
  uint8_t code, state;
  // The loop skips over rejected codes, so a bad message does not hide a good one queued behind
  // it. False means the queue gave nothing usable, and input is then untouched.
  while (take_mcu_key(&code, &state)) {
    // The keypad sends '0' for its one key; the reset button comes as 0xE9.
    if (code != '0' && code != FB_IN_CALL_BUTTON) {
      QWARN("key code 0x%x is invalid.\n", code);
      continue;
    }
    input->code = code == '0' ? FB_IN_SECOND_BUTTON : FB_IN_CALL_BUTTON;
    // Only bit 0 of the state byte counts: 0x31 gives 1 and 0x30 gives 0.
    input->state = state & 1u;
    QINFO("input code: 0x%x, key state: 0x%x\n", input->code, input->state);
    return true;
  }
  return false;
}

// The MCU's byte replaces the whole bitmap and is not compared with lastAlarmIn, so a repeated
// byte is reported again. On false the bitmap keeps its value, which FB_readAlarmGsu480b relies
// on.
bool take_alarm(uint32_t* bitmap) {
  uint8_t a;
  if (SPI_getAlarmData(&a, 1) != 1) return false;
  *bitmap = a;
  QINFO("alarm in: 0x%x\n", *bitmap);
  return true;
}

// One card message of a kind, or IC data; messages too short for their fields are dropped.
bool take_card(FaceBoardCard* card) {
  // Byte 0 is the kind and the number starts at byte 1. For kinds other than 3 the number ends at
  // byte 4, and bytes 5 and 6 are the attributes.
  uint8_t m[16];
  int32_t n;
  while ((n = SPI_getCardData(m, sizeof m)) > 0) {
    const uint8_t kind = m[0];
    // Kind 3 carries eight number bytes, the others four and two attributes.
    const int32_t want = kind == 3 ? 9 : 5;
    // The minimum covers kind and number only: 1 + 8 = 9 for kind 3, 1 + 4 = 5 otherwise. A
    // five-byte message of kind 1 is therefore accepted without attributes.
    if (n >= want) {
      // Clears what an earlier card left in the caller's buffer, since a four-byte number gives
      // less text than an eight-byte one.
      std::memset(card->number, 0, sizeof card->number);
      fb::card_text(*card, m + 1, static_cast<size_t>(want - 1), fb::HexCase::Upper);
      card->attr0 = kind;
      // In kind 3, bytes 5 and 6 belong to the number, so attr1 and attr2 are left as the caller
      // had them. For other kinds both attributes need all seven bytes: a six-byte message gives 0
      // for both, even though m[5] arrived.
      if (kind != 3) {
        card->attr1 = n >= 7 ? m[5] : 0;
        card->attr2 = n >= 7 ? m[6] : 0;
      }
      fb::echo_card_info(*card, fb::CardEcho::Digits);
      return true;
    }
    QWARN("card message of %d bytes is short.\n", n);
  }
  // Reached only once the card-number queue has nothing usable, so those messages go ahead of IC
  // data.
  return take_ic_card(card, 15, CardEcho::CharCodes);
}

// Puts the state kept outside the FaceBoard object back to its start. With g_blink_started false,
// the next create on a GSU730D starts a blink thread again.
const state::Registrar kReset{{.forget = [] {
  g_light.reset();
  g_buttons.forget();
  g_blink.clear();
  g_infrared.forget();
  g_blink_started = false;
}}};

}  // namespace
}  // namespace quern::faceboard

extern "C" {

// Fills the method table for both hardware groups. The model is tested once here, and later calls
// reach the right group through the pointers.
int32_t FB_createGsu480b(FaceBoard* thiz, void* priv) noexcept try {
  QASSERT(thiz && priv);
  if (!thiz || !priv) return -1;
  auto* p = static_cast<FbPriv*>(priv);
  bool gsu730d = fb::is_gsu730d();
  thiz->read = gsu730d ? FB_readGsu730D : FB_readGsu480b;
  thiz->write = gsu730d ? FB_writeGsu730D : FB_writeGsu480b;
  thiz->readAlarm = gsu730d ? FB_readAlarmGsu730D : FB_readAlarmGsu480b;
  thiz->writeAlarm = gsu730d ? FB_writeAlarmGsu730D : FB_writeAlarmGsu480b;
  thiz->readCard = gsu730d ? FB_readCardGsu730D : FB_readCardGsu480b;
  thiz->openDoor = gsu730d ? FB_openDoorGsu730D : FB_openDoorGsu480b;
  p->caps.alarmInNum = 8;
  p->caps.alarmOutNum = gsu730d ? 2 : 0;
  // The value the first alarm read is compared with. For GSU730D, 127 means bits 0 to 6 set and
  // bit 7 clear; bits its reader does not write keep that value in every report. For the others it
  // is a raw expander word, so any first word but 255 counts as a change.
  p->lastAlarmIn = gsu730d ? 127 : 255;
  if (SPI_createRxThread() != 0) {
    QERROR(stdout, "create_spi_rx_thread.\n");
    return -1;
  }
  return gsu730d ? fb::start_gsu730d() : 0;
} QUERN_CATCH(-1)

// ---- GSU480B, GSU470B ----------------------------------------------------------------------------

int32_t FB_readGsu480b(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  QASSERT(thiz && thiz->priv && input);
  if (!thiz || !thiz->priv || !input) return -1;
  quern::FifoWatch watch({gpSpiRxFifo[CMD_KEY], gpSpiRxFifo[CMD_RESET_BUTTON]});
  for (;;) {
    // Armed before the queues are checked; in the other order a message could arrive between the
    // check and the arming, unwatched.
    watch.arm();
    if (fb::take_key(input)) return 0;
    uint32_t level;
    // The light level is sampled only when no key is waiting, so keys come first.
    if (fb::g_light.sample(&level)) {
      input->code = FB_IN_LIGHT_LEVEL;
      input->state = level;
      QINFO("input code: 0x%x, key state: 0x%x\n", input->code, input->state);
      return 0;
    }
    if (fb::waits_aborted()) return -1;
    // The predicate itself takes the key, so true means input is already filled and must not be
    // taken again. Otherwise the loop goes round and samples the light once more.
    if (watch.sleep_ms(50, [&] { return fb::take_key(input); })) return 0;
  }
} QUERN_CATCH(-1)

int32_t FB_writeGsu480b(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  QASSERT(thiz && thiz->priv && output);
  if (!thiz || !thiz->priv || !output) return -1;
  // Message layout: LED number, then state cut to its low byte, so 0x101 is sent as 1.
  uint8_t led[2] = {0, static_cast<uint8_t>(output->state)};
  switch (output->code) {
    case FB_OUT_KEY_BACKLIGHT:
      led[0] = fb::kLedKeyBacklight;
      SPI_putLedData(led, 2);
      break;
    case FB_OUT_BACKLIGHT:
      led[0] = fb::kLedBacklight;
      SPI_putLedData(led, 2);
      break;
    default: QINFO("faceboard write invalid output code!\n"); break;
  }
  QINFO("output code=0x%x, state=0x%x.\n", output->code, output->state);
  return 0;
} QUERN_CATCH(-1)

int32_t FB_readAlarmGsu480b(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  QASSERT(thiz && thiz->priv && bitmap);
  if (!thiz || !thiz->priv || !bitmap) return -1;
  FbPriv* p = fb::priv_of(thiz);
  *bitmap = 0;
  quern::FifoWatch watch({gpSpiRxFifo[CMD_ALARM]});
  for (;;) {
    watch.arm();
    int32_t e = gpio_read_bit(fb::kExpanderWord);
    // A failed read is no reading (its -1 would differ from every word).
    if (e >= 0 && static_cast<uint32_t>(e) != p->lastAlarmIn) {
      // The input is active low: going from 0xFF to 0xFB clears bit 2 and reports 0x2, and going
      // back reports 0. The OR needs the bitmap still zero here, which holds because take_alarm
      // writes it only when the call is about to return.
      if (!(e & 0x4)) *bitmap |= 0x2;
      p->lastAlarmIn = static_cast<uint32_t>(e);
      QINFO("alarm in: 0x%x\n", *bitmap);
      return 1;
    }
    if (fb::take_alarm(bitmap)) return 1;
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, [&] { return fb::take_alarm(bitmap); })) return 1;
  }
} QUERN_CATCH(-1)

int32_t FB_writeAlarmGsu480b(FaceBoard*, uint32_t*) noexcept try { return 0; } QUERN_CATCH(-1)

int32_t FB_readCardGsu480b(FaceBoard* thiz, FaceBoardCard* card) noexcept try {
  QASSERT(thiz && thiz->priv && card);
  if (!thiz || !thiz->priv || !card) return -1;
  // Watches both queues that take_card draws from; a source added there needs its FIFO here to end
  // the wait early.
  quern::FifoWatch watch({gpSpiRxFifo[CMD_CARD_NUMBER], gpSpiRxFifo[CMD_IC_CARD]});
  for (;;) {
    watch.arm();
    if (fb::take_card(card)) return 0;
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, [&] { return fb::take_card(card); })) return 0;
  }
} QUERN_CATCH(-1)

int32_t FB_openDoorGsu480b(FaceBoard* thiz, uint32_t doorIndex, uint32_t open) noexcept try {
  QASSERT(thiz && thiz->priv);
  if (!thiz || !thiz->priv) return -1;
  if (doorIndex >= 16) {
    QERROR(stdout, "door index %d is invalid.\n", doorIndex);
    return -1;
  }
  // Door and action share one byte, with the action in bit 0: opening door 3 gives 7, closing it
  // gives 6. The limit of 16 doors keeps the byte at 31 or below.
  uint8_t lock = static_cast<uint8_t>(doorIndex * 2 + (open != 0 ? 1 : 0));
  SPI_putLockData(&lock, 1);
  QINFO("door %d is %d(0. close 1 open).\n", doorIndex, open);
  return 0;
} QUERN_CATCH(-1)

// ---- GSU730D -------------------------------------------------------------------------------------

int32_t FB_readGsu730D(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  return fb::g_buttons.read(thiz, input);
} QUERN_CATCH(-1)

int32_t FB_writeGsu730D(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  if (!output) {
    QERROR(stderr, "output == null\n");
    return -1;
  }
  switch (output->code) {
    case FB_OUT_BACKLIGHT:
      if (output->state > 100) {
        QINFO("set bcaklight error\n");
        return -1;
      }
      if (output->state != 0) return 0;  // only off is taken
      // Only a missing device counts as failure; any other result goes on to return 0.
      if (fb::pwm_set_level(fb::kPwmBacklight, fb::kPwmPeriodBacklight, 0) == fb::PwmLevel::NoDevice) {
        QINFO("Open /dev/pwm error\n");
        return -1;
      }
      break;
    case FB_OUT_CALL_LED:
      // The LED is not driven here. The blink thread works from this record.
      fb::g_blink.store(*output);
      QINFO("output code=0x%x, state=%x, onCycle=%d, offCycle=%d\n", output->code, output->state, output->onCycle,
            output->offCycle);
      break;
    default: break;
  }
  QINFO("output code=%d, state=%d.\n", output->code, output->state);
  return 0;
} QUERN_CATCH(-1)

int32_t FB_readAlarmGsu730D(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  QASSERT(bitmap);
  if (!bitmap || !fb::have_gpio()) return -1;
  FbPriv* p = fb::priv_of(thiz);
  // Starts from the last reported word, so a failed expander read or an absent infrared result
  // leaves the affected bits unchanged.
  uint32_t b = p->lastAlarmIn;
  for (;;) {
    int32_t e = gpio_read_bit(fb::kExpanderWord);
    if (e >= 0) {
      // Expander bit 0 is active high, bits 1 and 2 active low. With the initial 0x7F and a word
      // of 0x6, alarm bits 3, 4 and 1 are cleared, giving 0x65 if bit 7 stays clear.
      fb::set_bit(b, 3, e & 0x1);
      fb::set_bit(b, 4, !(e & 0x2));
      fb::set_bit(b, 1, !(e & 0x4));
    }
    uint8_t ir;
    if (fb::g_infrared.take(&ir)) fb::set_bit(b, 7, ir == 1);
    if (b != p->lastAlarmIn) {
      p->lastAlarmIn = b;
      *bitmap = b;
      QINFO("alarm: %08x\n", b);
      return 1;
    }
    if (fb::waits_aborted()) return -1;
    // A plain sleep, since these inputs are polled and no MCU queue is involved.
    quern::platform::sleep_ms(50);
  }
} QUERN_CATCH(-1)

int32_t FB_writeAlarmGsu730D(FaceBoard* thiz, uint32_t* value) noexcept try {
  QASSERT(thiz && thiz->priv);
  if (!thiz || !thiz->priv || !fb::have_gpio()) return -1;
  if (!value) {
    QERROR(stdout, "pData is null\n");
    return -1;
  }
  if (*value >= 4) {
    QERROR(stdout, "Not support alarmOutChn:0x%04X\n", *value);
    return -1;
  }
  // A write the GPIO object refuses is a failure, not a set output.
  if (gpio_write_bit(fb::kAlarmOutLine1, static_cast<int32_t>(*value & 1)) < 0 ||
      gpio_write_bit(fb::kAlarmOutLine2, static_cast<int32_t>((*value >> 1) & 1)) < 0)
    return -1;
  QINFO("alarm out: 0x%x\n", *value);
  return 1;
} QUERN_CATCH(-1)

int32_t FB_readCardGsu730D(FaceBoard*, FaceBoardCard*) noexcept try {
  // There is no card source to wait on; the pause keeps a caller that reads in a loop from
  // spinning on -1.
  quern::platform::sleep_ms(5000);
  return -1;
} QUERN_CATCH(-1)

int32_t FB_openDoorGsu730D(FaceBoard*, uint32_t doorIndex, uint32_t open) noexcept try {
  QINFO("door %d is %d(0. close 1 open).\n", doorIndex, open);
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
