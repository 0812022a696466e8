// Indoor monitors, access terminals, the home gateway, the alarm panel and GSU740D: the family's
// models, its create and teardown, outputs, alarm output, cards and door, its blink threads.
// Inputs and alarm inputs are in faceboard_rmu215_read.cpp, QLM750A's own parts in
// faceboard_qlm750a.cpp.
#include "board/KX/faceboard_rmu215.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include <quern/gpio.h>
#include <quern/module.h>
#include <quern/spi.h>
#include <quern/ver.h>

#include "faceboard/card_text.h"
#include "faceboard/families.h"
#include "faceboard/infrared.h"
#include "module/fifo_watch.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

namespace quern::faceboard {

void rmu215_refresh_caps(priv_module* priv) {
  int32_t n = SPI_GetMcuAlarmNum();
  // A negative answer leaves the count already in caps, so the previous value serves as the
  // default.
  if (n >= 0) {
    priv->caps.alarmInNum = static_cast<uint8_t>(n);
    QINFO("SPI_GetMcuAlarmNum:%d\n", n);
  } else {
    QINFO("default AlarmInNum:%d\n", priv->caps.alarmInNum);
  }
}

namespace rmu215 {
namespace {

constexpr int kDoorLine = 57;
constexpr int kAlarmOutLines[] = {56, 60};
constexpr int kQlmAlarmOutLine = 63;
constexpr int kRmu275AlarmOutLine = 109;
constexpr int kLedLine68 = 68;
constexpr int kCallLedLine = 73;

// The entries follow the order in which FB_create_rmu215 copies them: read, write, readAlarm,
// writeAlarm, readCard, openDoor, powerMiscDevice, readAnalogCaptureByPercent. A null is copied as
// it is, so the object then has no such operation.
const Slots kCommon{FB_readRmu215,      FB_writeRmu215,    FB_readAlarmRmu215, FB_writeAlarmRmu215,
                    FB_readCardRmu215, FB_openDoorRmu215, nullptr,            nullptr};
// Differs from kCommon only in how inputs are read.
const Slots kRmu270w{faceboard_read_rmu270, FB_writeRmu215,    FB_readAlarmRmu215, FB_writeAlarmRmu215,
                     FB_readCardRmu215,    FB_openDoorRmu215, nullptr,            nullptr};
const Slots kQlm750a{FB_readRmu215,     FB_writeQLM750A,   FB_readAlarmRmu215, FB_writeAlarmRmu215,
                     FB_readCardRmu215, FB_openDoorRmu215, FB_powerMiscDevice, FB_readAnalogCaptureByPercent};
const Slots kGsu740d{FB_readGsu740d,             FB_writeRmu215,    FB_readAlarmRmu215, FB_writeAlarmRmu215,
                     faceboard_readcard_gsu740d, FB_openDoorRmu215, nullptr,            nullptr};
// RMU275 has neither card reader nor door, so those slots are null as well.
const Slots kRmu275{FB_readRmu275, FB_writeRmu275, FB_readAlarmRmu275, FB_writeAlarmRmu275,
                    nullptr,       nullptr,        nullptr,            nullptr};

// name, slots, keys, GPIO keys, alarm in, alarm out, card, door, 0x25 line, PWM backlight,
// alarm output by variant, MCU, second MCU, blink threads
const Model kModels[] = {
    {"RMU215", &kCommon, Keys::McuFive, true, AlarmIn::Mcu, AlarmOut::Mcu, Card::None, false, 72, false, true, true, false, Blink::None},
    {"RMU265", &kCommon, Keys::McuFive, true, AlarmIn::Mcu, AlarmOut::Mcu, Card::None, false, 72, false, false, true, false, Blink::None},
    {"ZGW500A", &kCommon, Keys::McuFive, true, AlarmIn::Mcu, AlarmOut::Mcu, Card::None, false, 72, false, false, true, false, Blink::None},
    {"RMU216", &kCommon, Keys::McuFive, true, AlarmIn::Mcu, AlarmOut::Mcu, Card::None, false, 72, false, false, true, false, Blink::None},
    {"RMU660D", &kCommon, Keys::Touch, false, AlarmIn::Mcu, AlarmOut::Mcu, Card::None, false, 68, false, false, true, false, Blink::Line68},
    {"RMU670D", &kCommon, Keys::Touch, false, AlarmIn::Mcu, AlarmOut::Mcu, Card::None, false, 68, false, false, true, false, Blink::Line68},
    {"RMU270W", &kRmu270w, Keys::Other, false, AlarmIn::Mcu, AlarmOut::Mcu, Card::None, false, 72, false, false, true, false, Blink::None},
    {"RMU275", &kRmu275, Keys::Other, false, AlarmIn::Adc, AlarmOut::Line109, Card::None, false, 68, false, false, false, false, Blink::Lines68And73},
    {"TBC610D", &kCommon, Keys::McuRaw, false, AlarmIn::Terminal, AlarmOut::Lines56And60, Card::Terminal, true, 72, false, false, true, false, Blink::None},
    {"TAC620A", &kCommon, Keys::McuRaw, false, AlarmIn::Terminal, AlarmOut::Lines56And60, Card::Terminal, true, 72, false, false, true, false, Blink::None},
    {"QLM750A", &kQlm750a, Keys::McuQlm, false, AlarmIn::Qlm750a, AlarmOut::Line63, Card::Qlm750a, false, 72, false, false, true, true, Blink::None},
    {"GSU740D", &kGsu740d, Keys::Other, false, AlarmIn::Gsu740d, AlarmOut::Mcu, Card::Radio, true, 72, true, false, true, false, Blink::Pwm},
};

// The two records link the write functions to the blink threads: a write stores the whole output,
// and the thread that was given the record's address takes its timing from there.
BlinkRecord g_blink_a;  // output 0x25
BlinkRecord g_blink_b;  // output 0x201

// blink_thread and FB_blinkThread run from create to teardown; GSU740D's PWM LED and infrared
// thread, once started, for the process.
std::mutex g_threads_mu;
// Zero while no thread runs. Start and teardown change both handles under g_threads_mu.
ThreadHandle g_blink_thread = 0;
ThreadHandle g_call_blink_thread = 0;
// faceboard_delete_rmu215 doesn't stop the PWM thread, so this flag keeps a second create from
// starting another one beside it.
std::atomic<bool> g_pwm_blink_started{false};
InfraredReader g_infrared;

constexpr int kLed68[] = {kLedLine68};
constexpr int kLed73[] = {kCallLedLine};
constexpr BlinkLines kOnState1[] = {{1, 1}};

bool start_line_blink(ThreadHandle& handle, const GpioBlink& blink) {
  // A non-zero handle means the thread is already running, so repeated creates share one thread
  // and succeed.
  if (handle) return true;
  // The blink is captured by value because the caller's copy is a local that is gone while the
  // thread still runs. The record it points to is a global and stays.
  return start_process_thread([blink](const std::atomic<bool>& stop) { gpio_blink_thread(blink, stop); }, &handle);
}

// The reader's memory comes first, then the PWM thread, then the infrared thread. If the last step
// fails, the PWM thread keeps running with its flag set, and a later create only has to repeat the
// other steps.
bool start_gsu740d_threads() {
  if (!g_infrared.alloc()) {
    QERROR(stdout, "alloc mem fail!!\n");
    return false;
  }
  if (!g_pwm_blink_started.load()) {
    PwmBlink blink{&g_blink_b, FB_OUT_CALL_LED, kPwmCallLed, kPwmPeriodCallLed, "blink_thread_pwm"};
    if (!start_process_thread([blink](const std::atomic<bool>& stop) { pwm_blink_thread(blink, stop); })) {
      QERROR(stdout, "GSU740D create blink thread\n");
      return false;
    }
    // Set only after a successful start, so a failed one is tried again by the next create.
    g_pwm_blink_started = true;
  }
  if (!g_infrared.start(InfraredReader::Emitter::Pulsed)) {
    QERROR(stdout, "create pwm_ir_thread failed\n");
    return false;
  }
  return true;
}

void put_led(uint32_t code, uint32_t state) {
  // Both values are cut to their low 8 bits: code 0x25 with state 1 is sent as 0x25, 0x01, and a
  // state of 0x100 would arrive as 0.
  const uint8_t m[2] = {static_cast<uint8_t>(code), static_cast<uint8_t>(state)};
  SPI_putLedData(m, 2);
}

// Output 0x202: no model of the family has the audio device open.
void audio_switch(uint32_t state) {
  QINFO("###########faceBoardAudioSwitch######pOutput->state %d\n", static_cast<int>(state));
  if (state == 0 || state == 1)
    QPLAIN("SNDCTL_MIC_CHOOSE ioctl error\n");
  else
    QPLAIN("faceboard write audio output state is invalid.\n");
}

// A card message of the terminals or the alarm panel.
bool take_card(const Model& m, FaceBoardCard* card) {
  uint8_t msg[16];
  int32_t n = SPI_getCardData(msg, sizeof msg);
  // With no message the card is left untouched, which lets FB_readCardRmu215 call this repeatedly
  // on the same card.
  if (n <= 0) return false;
  // The first byte holds attributes, so the card number is the remaining n - 1 bytes.
  card_text(*card, msg + 1, static_cast<size_t>(n - 1), HexCase::Upper);
  echo_card_info(*card, CardEcho::Digits);
  if (m.card == Card::Qlm750a) {
    card->attr0 = msg[0];
  } else {
    // The terminals pack two attributes into the byte: 0x21 gives attr0 = 1 and attr1 = 2. On the
    // alarm panel the same byte becomes attr0 = 0x21 as a whole, and attr1 isn't written.
    card->attr0 = msg[0] & 15u;
    card->attr1 = msg[0] >> 4;
  }
  return true;
}

// The alarm output; a value above 1 is refused with 0, a GPIO write the object refuses gives -1.
int32_t write_alarm(FaceBoard* thiz, uint32_t* value, AlarmOut out) {
  QASSERT(thiz && thiz->priv && value);
  if (!thiz || !thiz->priv || !value) return -1;
  if (*value > 1) {
    QERROR(stdout, "Not support alarmOutChn:0x%08lX\n", static_cast<unsigned long>(*value));
    return 0;
  }
  const uint8_t v = static_cast<uint8_t>(*value & 1);
  // Fails when there is no GPIO and stops at the first line that refuses the level, so later lines
  // in the list aren't written.
  auto set = [&](std::initializer_list<int> lines) {
    if (!have_gpio()) return false;
    for (int line : lines)
      if (gpio_write_bit(line, v) < 0) return false;
    return true;
  };
  bool ok = true;
  switch (out) {
    case AlarmOut::Mcu: SPI_putAlarmData(&v, 1); break;
    // The terminals drive both lines to the same level; one refusal makes the whole call fail.
    case AlarmOut::Lines56And60: ok = set({kAlarmOutLines[0], kAlarmOutLines[1]}); break;
    case AlarmOut::Line63: ok = set({kQlmAlarmOutLine}); break;
    case AlarmOut::Line109: ok = set({kRmu275AlarmOutLine}); break;
  }
  if (!ok) return -1;
  QINFO("alarm out state : %02x\n", v);
  // The three results differ: 1 is done, 0 is a value out of range, -1 is a bad argument or a
  // refused line.
  return 1;
}

const state::Registrar kReset{{.forget = [] {
  // Clears the records so that timings stored before the reset don't carry over into blink threads
  // started after it.
  g_blink_a.clear();
  g_blink_b.clear();
  g_blink_thread = g_call_blink_thread = 0;
  g_pwm_blink_started = false;
  g_infrared.forget();
}}};

}  // namespace

const Model* model() {
  for (const Model& m : kModels)
    if (IsModel(m.name)) return &m;
  return nullptr;
}

// The records have internal linkage, so other sources of the family reach the same objects through
// these references.
BlinkRecord& blink_a() { return g_blink_a; }
BlinkRecord& blink_b() { return g_blink_b; }

bool infrared_take(uint8_t* reading) { return g_infrared.take(reading); }

bool start_blink_threads(const Model& m) {
  // Covers the tests of the handles and the starts together, so two creates can't both find a
  // handle empty, and a teardown can't run in between.
  std::lock_guard<std::mutex> g(g_threads_mu);
  const GpioBlink led{&g_blink_a, FB_OUT_BLINK_LED, kLed68, kOnState1, "blink_thread create success,pid[%d]\n"};
  const GpioBlink call{&g_blink_b, FB_OUT_CALL_LED, kLed73, kOnState1,
                       "blink_thread led call create success,pid[%d]\n"};
  switch (m.blink) {
    case Blink::None: return true;
    case Blink::Line68:
      if (start_line_blink(g_blink_thread, led)) return true;
      QERROR(stdout, "create blink thread\n");
      return false;
    // The second thread is tried even if the first fails, so one LED can still blink. The result
    // is true only if both run.
    case Blink::Lines68And73: {
      bool ok = true;
      if (!start_line_blink(g_blink_thread, led)) {
        QERROR(stdout, "create blink_thread\n");
        ok = false;
      }
      if (!start_line_blink(g_call_blink_thread, call)) {
        QERROR(stdout, "create FB_blinkThread\n");
        ok = false;
      }
      return ok;
    }
    case Blink::Pwm: return start_gsu740d_threads();
  }
  return true;
}

}  // namespace rmu215
}  // namespace quern::faceboard

namespace fb = quern::faceboard;
namespace r = quern::faceboard::rmu215;
using FbPriv = quern::faceboard::priv_module;

extern "C" {

int32_t FB_create_rmu215(FaceBoard* thiz, void* priv) noexcept try {
  QASSERT(thiz && priv);
  const r::Model* m = r::model();
  if (!thiz || !priv || !m) return -1;
  auto* p = static_cast<FbPriv*>(priv);
  const r::Slots& s = *m->slots;
  thiz->read = s.read;
  thiz->write = s.write;
  thiz->readAlarm = s.readAlarm;
  thiz->writeAlarm = s.writeAlarm;
  thiz->readCard = s.readCard;
  thiz->openDoor = s.openDoor;
  thiz->powerMiscDevice = s.powerMiscDevice;
  thiz->readAnalogCaptureByPercent = s.readAnalogCaptureByPercent;
  p->lastAlarmIn = 0;
  // Of the table only RMU275 has no MCU. Its counts are therefore fixed, and no SPI thread is
  // started.
  if (!m->mcu) {
    p->caps.alarmInNum = 6;
    p->caps.alarmOutNum = 1;
    r::start_blink_threads(*m);  // failures are printed, not returned
    return 0;
  }
  p->caps.alarmInNum = 8;
  // The && binds before the ?:, so the output is dropped only when the model has the flag and both
  // bits of mask 12 are set. On RMU215 a hardware word of 12 gives 0 outputs, while 8 gives 1.
  p->caps.alarmOutNum = m->no_alarm_out_by_variant && (get_dvr_hwinfo(13) & 12) == 12 ? 0 : 1;
  // Only QLM750A has a second MCU. Its receiver starts first, and if that fails, create returns
  // without starting the other.
  if (m->mcu2 && SPI2_createRxThread() != 0) {
    QERROR(stdout, "create_spi2_rx_thread fail.\n");
    return -1;
  }
  if (SPI_createRxThread() != 0) {
    QERROR(stdout, "create_spi_rx_thread.\n");
    return -1;
  }
  int32_t n = SPI_GetMcuAlarmNum();
  // The 8 set above stays when the MCU gives no valid count.
  if (n >= 0) p->caps.alarmInNum = static_cast<uint8_t>(n);
  QWARN_PLAIN("SPI_GetMcuAlarmNum:%d\n", n);
  // GSU740D is the exception: a failure of its threads fails create, while for the other models a
  // failed blink thread is only printed.
  if (m->blink == r::Blink::Pwm) return r::start_blink_threads(*m) ? 0 : -1;
  r::start_blink_threads(*m);
  // start_heartbeat returns true if the thread is already running, so a repeated create doesn't
  // add a second one.
  if (m->mcu2 && !r::start_heartbeat()) QERROR(stdout, "create heartBeatThread thread\n");
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_delete_rmu215(FaceBoard*, void*) noexcept try {
  // Stops only the two GPIO blink threads; the PWM, infrared, receiver and heartbeat threads run
  // on. The lock is held while stopping, so a create at the same time waits and then finds the
  // handles at zero.
  std::lock_guard<std::mutex> g(r::g_threads_mu);
  for (fb::ThreadHandle* h : {&r::g_blink_thread, &r::g_call_blink_thread}) {
    if (*h) fb::stop_process_thread(*h);
    *h = 0;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t FB_writeRmu215(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  QASSERT(thiz && thiz->priv && output);
  if (!thiz || !thiz->priv || !output) return -1;
  const r::Model* m = r::model();
  int32_t result = 0;
  switch (output->code) {
    case FB_OUT_LED:
    case FB_OUT_LED3: r::put_led(output->code, output->state); break;
    case FB_OUT_BLINK_LED:
      // A refused line is remembered in result, but the MCU still gets its message and the blink
      // record is still stored.
      if (gpio_write_bit(m ? m->led_line : 72, output->state != 0 ? 1 : 0) < 0) result = -1;
      r::put_led(output->code, output->state);
      break;
    case FB_OUT_BACKLIGHT:
      // On models without a PWM backlight this output does nothing and succeeds. A failing PWM
      // write returns at once, before the final log line.
      if (m && m->pwm_backlight && fb::pwm_backlight(output->state) != 0) return -1;
      break;
    case FB_OUT_CALL_LED: break;  // the blink record is its whole effect
    case FB_OUT_MIC_SWITCH: r::audio_switch(output->state); break;
    default: QINFO("faceboard write invalid output code!\n"); break;
  }
  // The Line68 thread follows g_blink_a and the GSU740D PWM thread follows g_blink_b. On a model
  // without such a thread, storing the record starts no blinking.
  if (output->code == FB_OUT_BLINK_LED) r::g_blink_a.store(*output);
  if (output->code == FB_OUT_CALL_LED) r::g_blink_b.store(*output);
  QINFO("output code=0x%x, state=%x, onCycle=%d, offCycle=%d\n", output->code, output->state, output->onCycle,
        output->offCycle);
  return result;
} QUERN_CATCH(-1)

int32_t FB_writeRmu275(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  QASSERT(thiz && thiz->priv && output);
  if (!thiz || !thiz->priv || !output) return -1;
  int32_t result = 0;
  switch (output->code) {
    case FB_OUT_BLINK_LED:
      // The level applies at once, and the record is stored even if the line refuses it, so the
      // blink thread gets the new timing either way.
      if (gpio_write_bit(r::kLedLine68, output->state != 0 ? 1 : 0) < 0) result = -1;
      r::g_blink_a.store(*output);
      break;
    case FB_OUT_CALL_LED:
      if (gpio_write_bit(r::kCallLedLine, output->state != 0 ? 1 : 0) < 0) result = -1;
      r::g_blink_b.store(*output);
      break;
    default: QINFO("faceboard write invalid output code!\n"); break;
  }
  QINFO("output code=0x%x, state=%x, onCycle=%d, offCycle=%d\n", output->code, output->state, output->onCycle,
        output->offCycle);
  return result;
} QUERN_CATCH(-1)

int32_t FB_writeAlarmRmu215(FaceBoard* thiz, uint32_t* value) noexcept try {
  const r::Model* m = r::model();
  return r::write_alarm(thiz, value, m ? m->alarm_out : r::AlarmOut::Mcu);
} QUERN_CATCH(-1)

int32_t FB_writeAlarmRmu275(FaceBoard* thiz, uint32_t* value) noexcept try {
  // The output is fixed, so no model lookup is needed.
  return r::write_alarm(thiz, value, r::AlarmOut::Line109);
} QUERN_CATCH(-1)

int32_t FB_readCardRmu215(FaceBoard* thiz, FaceBoardCard* card) noexcept try {
  const r::Model* m = r::model();
  if (!m || m->card == r::Card::None || m->card == r::Card::Radio) {
    // The wait comes before the failure, so a caller that retries in a tight loop gets one answer
    // every five seconds instead of spinning.
    quern::platform::sleep_ms(5000);
    return -1;
  }
  QASSERT(thiz && thiz->priv && card);
  if (!thiz || !thiz->priv || !card) return -1;
  quern::FifoWatch watch({gpSpiRxFifo[CMD_CARD_NUMBER]});
  auto take = [&] { return r::take_card(*m, card); };
  for (;;) {
    // Armed before the check, so a card that arrives between the check and the sleep falls within
    // the watched time.
    watch.arm();
    if (take()) return 0;
    if (fb::waits_aborted()) return -1;
    // The sleep is given the same check, so true means that card is already filled in. Otherwise
    // the loop looks for an abort again after at most about 50 ms.
    if (watch.sleep_ms(50, take)) return 0;
  }
} QUERN_CATCH(-1)

int32_t FB_openDoorRmu215(FaceBoard* thiz, uint32_t, uint32_t open) noexcept try {
  const r::Model* m = r::model();
  // The table gives a door to TBC610D, TAC620A and GSU740D only; the other models get -1 and no
  // line is touched.
  if (!m || !m->door) return -1;
  // A level the GPIO object refuses leaves the lock as it was.
  return gpio_write_bit(r::kDoorLine, static_cast<int32_t>(open)) < 0 ? -1 : 0;
} QUERN_CATCH(-1)

}  // extern "C"
