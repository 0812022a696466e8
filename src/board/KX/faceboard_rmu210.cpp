// Indoor monitors RMU210, RMU205A, RMU205H, RMU330A, RMU340D, RMU330C and RMU660E: five panel keys,
// LEDs and the alarm output on GPIO lines, the handset hook switch watched by the audio thread,
// keys of the "i2ckey" input device, the microphone switch on "/dev/dsp", alarm inputs on the
// expander and the analog inputs, RMU340D's call button and blinking LED.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/mouse.h>
#include <quern/spi.h>
#include <quern/ver.h>

#include "faceboard/adc_alarm.h"
#include "faceboard/faceboard_priv.h"
#include "faceboard/hook_switch.h"
#include "faceboard/key_tables.h"
#include "faceboard/panel.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

namespace fb = quern::faceboard;
using FbPriv = quern::faceboard::priv_module;

namespace quern::faceboard {
namespace {

// Read with gpio_read_bit like a line, but create tests the result with mask 0x40, so it is a word
// of bits and not a single level.
constexpr int kExpanderWord = 104;
constexpr int kKeyLines[5] = {65, 66, 67, 70, 71};
constexpr int kCallButtonLine = 72;  // RMU340D
constexpr int kBlinkLine = 68;       // RMU330A, RMU340D, RMU330C
constexpr int kAlarmOutLine = 109;
constexpr const char* kDsp = "/dev/dsp";
constexpr unsigned long kMicChoose = 0x4004500C;

// Key codes of the key device's keys 2 to 6.
constexpr uint32_t kKeyDevice[5] = {0x12, 0x82, 0xE8, 0x80, 0x81};
// The same five codes as kKeyDevice in another order, indexed by key number minus 2: key 2 is 0x81
// here and 0x12 in the other table.
constexpr uint32_t kKeyDeviceRmu330c[5] = {0x81, 0x80, 0x82, 0x12, 0xE8};

struct LineLevel {
  int line;
  int32_t level;
};
// The microphone switch for states 0 and 1: the lines set, then the microphone chosen.
struct MicSwitch {
  LineLevel lines[2][2];
  int line_count;
  unsigned long mic[2];
};
constexpr MicSwitch kMicLine58{{{{58, 0}}, {{58, 1}}}, 1, {0, 1}};
constexpr MicSwitch kMicRmu660e{{{{61, 1}, {51, 0}}, {{61, 0}, {51, 1}}}, 2, {0, 2}};

// The bit lowers the count to 6 when it is set; otherwise the row's alarm_in stands.
enum class Fewer { Never, HwinfoBit2, ExpanderBit6 };  // when the board has 6 alarm inputs
enum class StartsMcu { Never, Always, WithVersionBit3 };

struct Model {
  const char* name;
  const uint32_t* keys;
  const uint32_t* key_device;
  // A row with false here needs a non-null mic, because faceboard_write_rmu2xx returns -1 without
  // one.
  bool lit_by_330a;        // faceboard_write_rmu330a; else faceboard_write_rmu2xx with mic
  const MicSwitch* mic;    // faceboard_write_rmu2xx
  int hook_line;           // -1: none
  uint8_t alarm_in, alarm_out;
  Fewer fewer;
  StartsMcu mcu;
  bool call_button_and_blink;  // RMU340D
};

constexpr uint32_t kKeysRmu205[5] = {0xE8, 0x25, 0x27, 0x0D, 0x1B};
constexpr uint32_t kKeysRmu330[5] = {0x82, 0x80, 0x12, 0xE8, 0x81};
constexpr uint32_t kKeysRmu340d[5] = {0x82, 0x28, 0x26, 0xE8, 0x81};

// The rows are positional, so a new field in Model must be added at the same place in each of
// them. The first row whose name IsModel accepts is used.
const Model kModels[] = {
    {"RMU210", kFiveKeys, kKeyDevice, false, &kMicLine58, 60, 8, 0, Fewer::Never, StartsMcu::Never, false},
    {"RMU205A", kKeysRmu205, kKeyDevice, false, &kMicLine58, 60, 8, 0, Fewer::Never, StartsMcu::Never, false},
    {"RMU205H", kKeysRmu205, kKeyDevice, false, &kMicLine58, 60, 8, 0, Fewer::Never, StartsMcu::Never, false},
    {"RMU330A", kKeysRmu330, kKeyDevice, true, nullptr, -1, 8, 1, Fewer::HwinfoBit2, StartsMcu::WithVersionBit3,
     false},
    {"RMU340D", kKeysRmu340d, kKeyDevice, true, nullptr, -1, 4, 1, Fewer::Never, StartsMcu::Never, true},
    {"RMU330C", kKeysRmu330, kKeyDeviceRmu330c, true, nullptr, -1, 8, 1, Fewer::HwinfoBit2, StartsMcu::Never,
     false},
    {"RMU660E", kFiveKeys, kKeyDevice, false, &kMicRmu660e, 68, 8, 1, Fewer::ExpanderBit6, StartsMcu::Always, false},
};

// Null for a product outside the table; create, read and faceboard_write_rmu2xx then return -1.
const Model* model_of_product() {
  for (const Model& m : kModels)
    if (IsModel(m.name)) return &m;
  return nullptr;
}

// read's remembered states (-1 at first: each key is reported once) and the key device.
uint32_t g_keys[5] = {~0u, ~0u, ~0u, ~0u, ~0u};
uint32_t g_call_button = ~0u;
// Filled by the first read and kept open from then on; a negative value makes take_key_device
// report nothing.
std::atomic<int> g_key_device{-1};
std::atomic<bool> g_looked_up{false};

// Opened by the first faceboard_write_rmu2xx and kept for later ones.
std::atomic<int> g_dsp{-1};
AdcAlarmReader g_adc;

// RMU340D's LED 0x25: the record write keeps and the blink thread.
BlinkRecord g_blink;
ThreadHandle g_blink_thread = 0;

// True means the object cannot be used, so callers leave at once when it returns true.
bool bad_object(FaceBoard* thiz) {
  if (thiz && thiz->priv) return false;
  QERROR(stdout, "param FaceBoard is invalid\n");
  return true;
}

void report(FaceBoardInput* input, uint32_t code, uint32_t state) {
  input->code = code;
  input->state = state;
  QPLAIN("input code: %x, state: %x.\n", code, state);
}

// One event of the key device: a key 2 to 6 is reported with its code.
bool take_key_device(const Model& m, FaceBoardInput* input) {
  // An event is three words: a type that must be 1, the key number and the state. On RMU210 the
  // event {1, 3, 1} takes index 1 of kKeyDevice and is reported as code 0x82 with state 1. An
  // event that doesn't fit has already been read by then, so it is dropped.
  int fd = g_key_device.load();
  if (fd < 0) return false;
  uint32_t ev[3];
  if (input_read(ev, fd) <= 0) return false;
  if (ev[0] != 1 || ev[1] < 2 || ev[1] > 6) return false;
  report(input, m.key_device[ev[1] - 2], ev[2]);
  return true;
}

// Reports at most one event per call, in a fixed order: hook switch, call button, panel keys, key
// device. A panel key further down the list isn't compared yet, so its change is still found by
// the next call.
bool take_input(const Model& m, FaceBoardInput* input) {
  if (take_hook_event(input)) {
    QPLAIN("input code: %x, state: %x.\n", input->code, input->state);
    return true;
  }
  uint32_t state;
  if (m.call_button_and_blink) {
    int32_t level = gpio_read_bit(kCallButtonLine);
    // A negative reading is an error, not a level. Passing it to button_changed could look like a
    // key change.
    if (level >= 0 && button_changed(g_call_button, level, &state)) {
      report(input, FB_IN_CALL_BUTTON, state);
      return true;
    }
  }
  for (int i = 0; i < 5; ++i) {
    int32_t level = gpio_read_bit(kKeyLines[i]);
    if (level >= 0 && button_changed(g_keys[i], level, &state)) {
      report(input, m.keys[i], state);
      return true;
    }
  }
  return take_key_device(m, input);
}

// The LED that can blink: 1 while on, the off phase first after a pause.
void blink_thread(const std::atomic<bool>& stop) {
  QINFO("BlinkThread RMU340 create success,pid[%d]\n", static_cast<int>(::getpid()));
  bool on = false;
  while (!stop) {
    // Loaded afresh each pass, so a record stored by faceboard_write_rmu330a takes effect once the
    // current sleep is over.
    FaceBoardOutput o = g_blink.load();
    // Blinking needs both phases to be at least 1 ms. Otherwise the thread leaves the line alone,
    // and the LED keeps the level that the write gave it. Clearing on makes the next blinking pass
    // flip it to true, so that pass drives the line to 1.
    if (o.onCycle < 1 || o.offCycle < 1) {
      on = false;
      platform::sleep_ms(100);
      continue;
    }
    if (o.code != FB_OUT_BLINK_LED) {
      QWARN("blink code is invalid.\n");
      platform::sleep_ms(50);
    } else if (o.state == 1) {
      on = !on;
      gpio_write_bit(kBlinkLine, on ? 1 : 0);
    } else if (o.state == 0) {
      QWARN("blink state is invalid.\n");
      platform::sleep_ms(50);
    } else {
      QWARN("blink state is invalid\xEF\xBC\x8C" "code=%d, state=%d, onCycle=%d, offCycle=%d\n", o.code, o.state,
            o.onCycle, o.offCycle);
      platform::sleep_ms(50);
    }
    // The wait belongs to the phase just driven: with onCycle 500 and offCycle 1500 the line is 1
    // for 500 ms, then 0 for 1500 ms. Since stop is tested only at the top of the loop, it is
    // noticed after this sleep returns.
    platform::sleep_ms(static_cast<uint32_t>(on ? o.onCycle : o.offCycle));
  }
}

bool dsp_open() {
  // A failed open leaves g_dsp at -1, so the next write tries again.
  if (g_dsp.load() >= 0) return true;
  int fd = platform::open(kDsp, O_RDWR);
  if (fd < 0) {
    QPLAIN("open /dev/dsp failed: %s\n", std::strerror(errno));
    return false;
  }
  g_dsp = fd;
  return true;
}

// The microphone switch for state 0 or 1; false when a line or the request is refused.
bool switch_mic(const MicSwitch& mic, uint32_t state) {
  // The state indexes two-entry arrays unchecked, so the caller must have refused anything above
  // 1. The microphone is requested only after every line was accepted.
  for (int i = 0; i < mic.line_count; ++i)
    if (gpio_write_bit(mic.lines[state][i].line, mic.lines[state][i].level) < 0) return false;
  if (platform::ioctl_value(g_dsp.load(), kMicChoose, mic.mic[state]) < 0) {
    QPLAIN("SNDCTL_MIC_CHOOSE ioctl error\n");
    return false;
  }
  return true;
}

// The family has no cards or door, but the slots get functions that fail, so a call through them
// returns -1 instead of going through a null pointer.
int32_t stub_minus_one_card(FaceBoard*, FaceBoardCard*) noexcept try { return -1; } QUERN_CATCH(-1)
int32_t stub_minus_one_door(FaceBoard*, uint32_t, uint32_t) noexcept try { return -1; } QUERN_CATCH(-1)

const state::Registrar kReset{{.forget = [] {
  // All bits set matches no level seen so far, so the keys are reported afresh after a reset.
  for (uint32_t& k : g_keys) k = ~0u;
  g_call_button = ~0u;
  // The exchange takes the descriptor out and leaves -1 in one step, so it is closed once and a
  // later read can't use the old number.
  int fd = g_key_device.exchange(-1);
  if (fd >= 0) platform::close(fd);
  // Without this the next read would skip the lookup and run without the key device.
  g_looked_up = false;
  fd = g_dsp.exchange(-1);
  if (fd >= 0) platform::close(fd);
  g_adc.forget();
  g_blink.clear();
  g_blink_thread = 0;
}}};

}  // namespace
}  // namespace quern::faceboard

extern "C" {

// Fills the function slots and capabilities first and starts threads last. A failing SPI or hook
// switch thread makes create return -1 with the slots already set.
int32_t faceboard_create_rmu2xx(FaceBoard* thiz, void* priv) noexcept try {
  QASSERT(thiz && priv);
  const fb::Model* m = fb::model_of_product();
  if (!thiz || !priv || !m) return -1;
  auto* p = static_cast<FbPriv*>(priv);
  thiz->readAlarm = faceboard_readalarm_rmu2xx;
  thiz->writeAlarm = faceboard_writealarm_rmu2xx;
  thiz->read = faceboard_read_rmu2xx;
  thiz->write = m->lit_by_330a ? faceboard_write_rmu330a : faceboard_write_rmu2xx;
  thiz->probe = faceboard_probe_rmu2xx;
  thiz->readCard = fb::stub_minus_one_card;
  thiz->openDoor = fb::stub_minus_one_door;
  p->caps.alarmInNum = m->alarm_in;
  p->caps.alarmOutNum = m->alarm_out;
  // A hardware word of 4 or 6 has the bit and gives 6 inputs; 3 doesn't, and the table's 8 stays.
  if (m->fewer == fb::Fewer::HwinfoBit2 && (get_dvr_hwinfo(13) & 4)) p->caps.alarmInNum = 6;
  if (m->fewer == fb::Fewer::ExpanderBit6) {
    int32_t e = gpio_read_bit(fb::kExpanderWord);
    if (e >= 0 && (e & 0x40)) p->caps.alarmInNum = 6;  // a failed read is no reading
  }
  p->lastAlarmIn = ~0u;

  // RMU660E starts the receiver each time, RMU330A only when the version mask matches, and the
  // other models never do.
  if (m->mcu == fb::StartsMcu::Always || (m->mcu == fb::StartsMcu::WithVersionBit3 && IsVerMask(8, 8))) {
    if (SPI_createRxThread() != 0) {
      QERROR(stdout, "create_spi_rx_thread.\n");
      return -1;
    }
  }
  if (m->hook_line >= 0) {
    if (!fb::start_hook_switch(m->hook_line)) {
      QERROR(stdout, "create audio thread\n");
      return -1;
    }
    QPLAIN("create audio input thread success!\n");
  }
  QINFO("alarm num:%d\n", p->caps.alarmInNum);
  // A failure here is only printed: RMU340D still works without a blinking LED. The handle is kept
  // so that FB_delete_rmu2xx can stop the thread.
  if (m->call_button_and_blink &&
      !fb::start_process_thread([](const std::atomic<bool>& stop) { fb::blink_thread(stop); }, &fb::g_blink_thread))
    QERROR(stdout, "create blink thread error\n");
  return 0;
} QUERN_CATCH(-1)

int32_t FB_delete_rmu2xx(FaceBoard*, void*) noexcept try {
  fb::stop_process_thread(fb::g_blink_thread);
  // Zero means no thread, so a second delete doesn't name the stopped one again.
  fb::g_blink_thread = 0;
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_read_rmu2xx(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  if (fb::bad_object(thiz)) return -1;
  if (!input) {
    QERROR(stdout, "param input is invalid\n");
    return -1;
  }
  const fb::Model* m = fb::model_of_product();
  if (!m) return -1;
  // The exchange lets only the first read look the device up. If it isn't found, the other inputs
  // still work and no further lookup is made until the state is reset.
  if (!fb::g_looked_up.exchange(true)) fb::g_key_device = poll_input_by_name("i2ckey");
  // Blocks until there is an input or the waits are aborted. The lines are polled about every 20
  // ms, so a change that comes and goes between two passes isn't seen.
  for (;;) {
    if (fb::take_input(*m, input)) return 0;
    if (fb::waits_aborted()) return -1;
    quern::platform::sleep_ms(20);
  }
} QUERN_CATCH(-1)

int32_t faceboard_write_rmu2xx(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  if (fb::bad_object(thiz)) return -1;
  if (!output) {
    QERROR(stdout, "param output is invalid\n");
    return -1;
  }
  const fb::Model* m = fb::model_of_product();
  // The audio device must be open for any output, LEDs included; if it can't be opened, no line is
  // touched.
  if (!m || !m->mic || !fb::dsp_open()) return -1;
  // Stays -1 for codes that light no LED, which skips the shared GPIO write after the switch.
  int line = -1;
  switch (output->code) {
    case FB_OUT_BLINK_LED: line = 53; break;
    case FB_OUT_LED: line = 54; break;
    case FB_OUT_LED3: line = 55; break;
    case FB_OUT_MIC_SWITCH:
      if (output->state > 1)
        QPLAIN("faceboard write audio output state is invalid.\n");
      else if (!fb::switch_mic(*m->mic, output->state))
        return -1;
      break;
    // An unknown code is only printed; the call still returns 0.
    default: QPLAIN("faceboard write invalid output code!\n"); break;
  }
  // A write the GPIO object refuses is a failure.
  if (line >= 0 && gpio_write_bit(line, output->state != 0) < 0) return -1;
  QINFO("output code=0x%x, state=0x%x.\n", output->code, output->state);
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_write_rmu330a(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  QASSERT(thiz && thiz->priv && output);
  if (!thiz || !thiz->priv || !output) return -1;
  if (output->code == FB_OUT_BLINK_LED) {
    // The level is set at once, so a steady LED needs no help from the blink thread. If the line
    // refuses it, the record isn't stored and the thread goes on with the previous one.
    if (gpio_write_bit(fb::kBlinkLine, output->state != 0) < 0) return -1;
    fb::g_blink.store(*output);
  } else {
    QINFO("faceboard write invalid output code!\n");
  }
  QINFO("output code=0x%x, state=0x%x.\n", output->code, output->state);
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_readalarm_rmu2xx(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  if (!thiz || !thiz->priv || !bitmap || !fb::have_gpio()) return -1;
  return fb::read_monitor_alarms(fb::g_adc, fb::priv_of(thiz)->lastAlarmIn, bitmap);
} QUERN_CATCH(-1)

int32_t faceboard_writealarm_rmu2xx(FaceBoard*, uint32_t* value) noexcept try {
  if (!value || !fb::have_gpio()) return -1;
  // The value is the level to drive, so only 0 and 1 pass.
  if (*value > 1) {
    QERROR(stdout, "Not support alarmOutChn:0x%08X\n", *value);
    return -1;
  }
  // Success is 1 here, not 0 as in the other calls; failure is -1.
  return gpio_write_bit(fb::kAlarmOutLine, static_cast<int32_t>(*value)) < 0 ? -1 : 1;
} QUERN_CATCH(-1)

int32_t faceboard_probe_rmu2xx(FaceBoard*) noexcept try { return 0; } QUERN_CATCH(-1)

}  // extern "C"
