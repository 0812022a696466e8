// Terminals BXU810 and BXU820C and the adapter LXU830A: keys, alarm inputs and outputs, LEDs,
// power switches and locks behind the front-panel MCU. BXU810 blinks its two LEDs from two
// threads; BXU820C has a call button on GPIO 37; LXU830A a reset button there which, held, erases
// the network settings and reboots.
#include "board/KX/faceboard_bxu810.h"

#include <atomic>
#include <mutex>
#include <unistd.h>

#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/spi.h>
#include <quern/sys.h>
#include <quern/ver.h>

#include "board/KX/mcu_panel.h"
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

// Implements the face board of three models over the MCU link and a few GPIO lines.
// FB_createBxu810 fills the slots, starts the link's receive thread and, on BXU810, the two blink
// threads, which faceboard_delete_bxu810 stops. The read functions block: each pass arms a watch
// on the MCU FIFOs, checks its sources and sleeps up to 50 ms. LED writes on BXU810 only change a
// LedBlink that its thread sends later; on the other models they go straight to the MCU.
constexpr int kExpanderWord = 104;
constexpr int kButtonLine = 37;
constexpr uint8_t kLedBacklight = 0;
constexpr uint8_t kLedBack = 1;
constexpr uint8_t kLedAlarm = 2;
constexpr uint8_t kLedReset = 0x22;

enum class Model { Bxu810, Bxu820c, Lxu830a };
// Anything that is neither BXU810 nor BXU820C is treated as LXU830A, so a new model served here
// needs its own case.
Model model() { return IsModel("BXU810") ? Model::Bxu810 : IsModel("BXU820C") ? Model::Bxu820c : Model::Lxu830a; }

LedBlink g_back{kLedBack};
LedBlink g_alarm{kLedAlarm};
// The two blink threads (BXU810), running between create and teardown.
std::mutex g_threads_mu;
ThreadHandle g_back_thread = 0, g_alarm_thread = 0;

LightAverager g_light{5, 6};
uint32_t g_button = 0xFFFFFFFF;  // line 37; -1 so that the first reading is reported
// Progress of the reset button between passes: last and count time the press, then armed reuses
// count for the delay before the reset.
struct ResetHold {
  bool armed = false;
  uint32_t count = 0;
  uint32_t last = 0xFFFFFFFF;
} g_reset;

std::atomic<ResetAction> g_reset_action{nullptr};

void put_led(uint8_t led, uint32_t state) {
  const uint8_t m[2] = {led, static_cast<uint8_t>(state)};
  SPI_putLedData(m, 2);
}

void blink_thread(LedBlink& b, const char* name, const std::atomic<bool>& stop) {
  QINFO("%s create success,pid[%d]\n", name, static_cast<int>(::getpid()));
  // The stop flag is looked at once per round, so stopping during a blink with 500 ms on and 500
  // ms off can take about a second.
  while (!stop) {
    LedBlink::Snapshot s = b.read();
    // Blinking needs state 1 and both times at least 1. State 1 with either time at 0 falls to the
    // next branch and is sent as steady on.
    if (s.on >= 1 && s.off >= 1 && s.state == 1) {
      put_led(b.led(), 1);
      platform::sleep_ms(static_cast<uint32_t>(s.on));
      put_led(b.led(), 0);
      platform::sleep_ms(static_cast<uint32_t>(s.off));
    } else if (s.state == 0 || s.state == 1) {
      put_led(b.led(), s.state);
      // The sequence number comes from the snapshot, so the mark refers to the state just sent and
      // not to one written in the meantime.
      b.mark_sent(s.seq);
      platform::sleep_ms(50);
    } else {
      platform::sleep_ms(50);
    }
  }
}

bool start_blink(ThreadHandle& handle, LedBlink& b, const char* name) {
  // A handle already set counts as started, so a second create doesn't put two threads on one LED.
  if (handle) return true;
  return start_process_thread([&b, name](const std::atomic<bool>& stop) { blink_thread(b, name, stop); }, &handle);
}

void reset_and_reboot() {
  if (ResetAction a = g_reset_action.load()) return a();
  resetIp();
  rebootSystem();
}

// One pass of LXU830A's reset button: held for 200 passes it arms; 200 passes later the reset.
void reset_pass() {
  ResetHold& r = g_reset;
  if (!r.armed) {
    int32_t level = gpio_read_bit(kButtonLine);
    if (level < 0) return;  // no reading
    uint32_t state = button_state(level);
    if (state != r.last) {
      r.last = state;
      r.count = 0;
    } else if (++r.count > 199 && state == 1) {
      r.count = 0;
      r.armed = true;
    }
    return;
  }
  // Once armed the button is no longer read, so letting go doesn't cancel the reset. The LED
  // command goes out on the first armed pass only.
  if (r.count == 0) put_led(kLedReset, 2);
  // The count is raised before the test, so the action comes on the 201st armed pass. Passes run
  // only while FB_readBxu810 is being called.
  if (++r.count > 200) {
    put_led(kLedReset, 1);
    reset_and_reboot();
    r = {};  // only a test's action comes back
  }
}

bool take_key(FaceBoardInput* input) {
  uint8_t code, state;
  if (!take_mcu_key(&code, &state)) return false;
  input->code = code;
  // Only the lowest bit is reported: a raw state of 3 becomes 1.
  input->state = state & 1u;
  QINFO("intput code: 0x%x, state: 0x%x\n", input->code, input->state);
  return true;
}

const state::Registrar kReset{{.forget = [] {
  g_back.reset();
  g_alarm.reset();
  g_back_thread = g_alarm_thread = 0;
  g_light.reset();
  g_button = 0xFFFFFFFF;
  g_reset = {};
}}};

}  // namespace

// A null action brings back the default, which resets the network settings and reboots. The
// pointer is atomic because the thread in FB_readBxu810 loads it.
void set_bxu_reset_action(ResetAction action) { g_reset_action.store(action); }

}  // namespace quern::faceboard

extern "C" {

int32_t FB_createBxu810(FaceBoard* thiz, void* priv) noexcept try {
  QASSERT(thiz && priv);
  if (!thiz || !priv) return -1;
  auto* p = static_cast<FbPriv*>(priv);
  thiz->read = FB_readBxu810;
  thiz->write = FB_writeBxu810;
  thiz->readAlarm = FB_readAlarmBxu810;
  thiz->writeAlarm = FB_writeAlarmBxu810;
  thiz->readCard = FB_readCardBxu810;
  thiz->openDoor = FB_openDoorBxu810;
  p->caps.alarmInNum = 12;
  p->caps.alarmOutNum = 2;
  // Zero is the reference for the first FB_readAlarmBxu810, so inputs already active are reported
  // at once, while all clear counts as no change.
  p->lastAlarmIn = 0;
  if (SPI_createRxThread() != 0) {
    QERROR(stdout, "create_spi_rx_thread.\n");
    return -1;
  }
  if (fb::model() != fb::Model::Bxu810) return 0;
  std::lock_guard<std::mutex> g(fb::g_threads_mu);
  if (!fb::start_blink(fb::g_back_thread, fb::g_back, "blinkBack_thread")) {
    QERROR(stdout, "create blinkBack_thread\n");
    return -1;
  }
  if (!fb::start_blink(fb::g_alarm_thread, fb::g_alarm, "blinkAlarm_thread")) {
    QERROR(stdout, "create blinkAlarm_thread\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_delete_bxu810(FaceBoard*, void*) noexcept try {
  if (fb::model() != fb::Model::Bxu810) return 0;
  std::lock_guard<std::mutex> g(fb::g_threads_mu);
  // The handles go back to 0 so that a later create starts the threads again.
  for (fb::ThreadHandle* h : {&fb::g_back_thread, &fb::g_alarm_thread}) {
    fb::stop_process_thread(*h);
    *h = 0;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t FB_readBxu810(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  QASSERT(thiz && thiz->priv && input);
  if (!thiz || !thiz->priv || !input) return -1;
  const fb::Model m = fb::model();
  quern::FifoWatch watch({gpSpiRxFifo[CMD_KEY], gpSpiRxFifo[CMD_RESET_BUTTON]});
  for (;;) {
    // Arming comes before the checks. Done after them, a key landing between an empty check and
    // the arming could wait for the next pass.
    watch.arm();
    if (fb::take_key(input)) return 0;
    if (m == fb::Model::Bxu820c) {
      int32_t level = gpio_read_bit(fb::kButtonLine);
      uint32_t state;
      // A failed reading, below 0, is skipped so that it isn't taken for a button change. The line
      // has no FIFO to wake the sleep, so a press is noticed on the next pass.
      if (level >= 0 && fb::button_changed(fb::g_button, level, &state)) {
        input->code = FB_IN_CALL_BUTTON;
        input->state = state;
        QINFO("intput code: 0x%x, state: 0x%x\n", input->code, input->state);
        return 0;
      }
    } else if (m == fb::Model::Lxu830a) {
      // Produces no input event; the loop goes on to the light sensor.
      fb::reset_pass();
    }
    uint32_t level;
    if (fb::g_light.sample(&level)) {
      input->code = FB_IN_LIGHT_LEVEL;
      input->state = level;
      QINFO("intput code: 0x%x, state: 0x%x\n", input->code, input->state);
      return 0;
    }
    if (fb::waits_aborted()) return -1;
    // The sleep is given take_key as its check, so a key that arrives during it ends the call
    // without another pass.
    if (watch.sleep_ms(50, [&] { return fb::take_key(input); })) return 0;
  }
} QUERN_CATCH(-1)

int32_t FB_writeBxu810(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  QASSERT(thiz && thiz->priv && output);
  if (!thiz || !thiz->priv || !output) return -1;
  const bool bxu810 = fb::model() == fb::Model::Bxu810;
  switch (output->code) {
    case FB_OUT_KEY_BACKLIGHT:
      if (bxu810)
        fb::g_back.write(output->state, output->onCycle, output->offCycle);
      else
        fb::put_led(fb::kLedBack, output->state);
      break;
    case FB_OUT_LED2:
      if (bxu810)
        fb::g_alarm.write(output->state, output->onCycle, output->offCycle);
      else
        fb::put_led(FB_OUT_LED2, output->state);
      break;
    case FB_OUT_EXT_POWER: fb::put_ext_power(output->state); break;
    case FB_OUT_BACKLIGHT: fb::put_led(fb::kLedBacklight, output->state); break;
    default: QINFO("faceboard write invalid output code 0x%x!\n", output->code); return -1;
  }
  QINFO("output code=0x%x, state=0x%x.\n", output->code, output->state);
  return 0;
} QUERN_CATCH(-1)

int32_t FB_readAlarmBxu810(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  QASSERT(thiz && thiz->priv && bitmap);
  if (!thiz || !thiz->priv || !bitmap || !fb::have_gpio()) return -1;
  FbPriv* p = fb::priv_of(thiz);
  const fb::Model m = fb::model();
  quern::FifoWatch watch({gpSpiRxFifo[CMD_ALARM]});
  // Each pass starts from the bitmap last reported.
  auto changed = [&] {
    uint32_t b = p->lastAlarmIn;
    if (fb::take_mcu_alarm16(&b)) QINFO("0alarm in state : 0x%08x\n", b);
    int32_t e = gpio_read_bit(fb::kExpanderWord);
    // The bit and its polarity depend on the model. With e = 0x2, BXU810 gets true because 0x4 is
    // clear, BXU820C gets false because its input is active low, and LXU830A gets true.
    if (e >= 0)  // a failed read is no reading
      fb::set_bit(b, 1, m == fb::Model::Bxu810 ? !(e & 0x4) : m == fb::Model::Bxu820c ? !(e & 0x2) : (e & 0x2) != 0);
    // Only a difference from the last report ends the wait, so an MCU message that repeats the
    // known state is swallowed.
    if (b == p->lastAlarmIn) return false;
    p->lastAlarmIn = b;
    *bitmap = b;
    QINFO("alarm in state : 0x%08x\n", b);
    return true;
  };
  for (;;) {
    watch.arm();
    if (changed()) return 4;
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, changed)) return 4;
  }
} QUERN_CATCH(-1)

int32_t FB_writeAlarmBxu810(FaceBoard* thiz, uint32_t* value) noexcept try {
  QASSERT(thiz && thiz->priv && value);
  if (!thiz || !thiz->priv || !value) return -1;
  // Larger values send nothing and answer 0, while a value that was sent answers 1. The value 5
  // goes out as the bytes 5 and 0, low byte first.
  if (*value >= 32) {
    QERROR(stdout, "Not support alarmOutChn:0x%04X\n", *value);
    return 0;
  }
  const uint8_t out[2] = {static_cast<uint8_t>(*value), static_cast<uint8_t>(*value >> 8)};
  SPI_putAlarmData(out, 2);
  QINFO("alarm out state : 0x%02x%02x\n", out[1], out[0]);
  return 1;
} QUERN_CATCH(-1)

int32_t FB_readCardBxu810(FaceBoard* thiz, FaceBoardCard* card) noexcept try {
  if (fb::model() == fb::Model::Bxu810) {
    // BXU810 never delivers a card here; the pause keeps a caller that retries in a loop from
    // spinning.
    quern::platform::sleep_ms(5000);
    return -1;
  }
  QASSERT(thiz && thiz->priv && card);
  if (!thiz || !thiz->priv || !card) return -1;
  quern::FifoWatch watch({gpSpiRxFifo[CMD_IC_CARD]});
  // One take serves both the direct check and the check during the sleep, so a card is handled the
  // same way in either place.
  auto take = [&] { return fb::take_ic_card(card, 16, fb::CardEcho::Digits); };
  for (;;) {
    watch.arm();
    if (take()) return 0;
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, take)) return 0;
  }
} QUERN_CATCH(-1)

int32_t FB_openDoorBxu810(FaceBoard*, uint32_t doorIndex, uint32_t open) noexcept try {
  return fb::lock_request(doorIndex, open);
} QUERN_CATCH(-1)

}  // extern "C"
