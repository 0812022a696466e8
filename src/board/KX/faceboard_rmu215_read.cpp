// The rmu215 family's inputs: keys of the MCU, the touch keys, the GPIO keys, the key input
// device, GSU740D's buttons and light level; its alarm inputs.
#define QUERN_UNIT "../src/board/KX/faceboard_rmu215.cpp"
#include <cerrno>
#include <optional>

#include <quern/gpio.h>
#include <quern/module.h>
#include <quern/mouse.h>
#include <quern/spi.h>

#include "board/KX/faceboard_rmu215.h"
#include "board/KX/mcu_panel.h"
#include "faceboard/adc_alarm.h"
#include "faceboard/faceboard_priv.h"
#include "module/fifo_watch.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

extern "C" const uint8_t key_code_QLM750A[23] = {0x31, 0x32, 0x33, 0x08, 0xE8, 0x34, 0x35, 0x36, 0x26, 0x7F, 0x37, 0x38,
                                                 0x39, 0x28, 0x63, 0x24, 0x30, 0x81, 0x0D, 0x62, 0x60, 0x61, 0xFA};

namespace quern::faceboard::rmu215 {
namespace {

constexpr int kGpioKeyLines[5] = {65, 66, 67, 70, 71};
constexpr int kQlmButtonLine = 52;
constexpr int kExpanderWord = 104;
constexpr int kAlarmLine51 = 51;
constexpr uint32_t kRmu275Keys[5] = {0xE8, 0x82, 0x80, 0x12, 0x81};
constexpr uint32_t kNoKey = 0xFFFFFFFF;

// The remembered states of the waiting operations.
struct KeyMemory {
  uint32_t gpio_keys[5] = {1, 1, 1, 1, 1};
  uint32_t touch_code = 1, touch_state = 1;          // RMU660D, RMU670D
  uint32_t rmu275_code = kNoKey, rmu275_state = kNoKey;  // RMU275
  uint32_t qlm_button = 0;                             // QLM750A, line 52
} g_keys;
DoorButtons g_gsu740d_buttons;
AdcAlarmReader g_adc;         // RMU275
std::atomic<int> g_i2ckey{-1};  // RMU270W

const state::Registrar kReset{{.forget = [] {
  g_keys = KeyMemory{};
  g_gsu740d_buttons.forget();
  g_adc.forget();
  int fd = g_i2ckey.exchange(-1);
  if (fd >= 0) platform::close(fd);
}}};

// A key character '0'-'4' through a five-entry table; false for any other byte (dropped).
bool by_character(const uint32_t (&table)[5], uint8_t key, uint32_t* code) {
  if (key < '0' || key > '4') {
    QWARN("key code 0x%x is invalid.\n", key);
    return false;
  }
  *code = table[key - '0'];
  return true;
}

void report(FaceBoardInput* input, uint32_t code, uint32_t state) {
  input->code = code;
  input->state = state;
  QINFO("intput code: 0x%02x, key state: 0x%02x\n", code, state);
}

// One MCU key message through the model's table. The reset button's 0xE9 passes as it is.
bool take_mcu_key(Keys keys, FaceBoardInput* input) {
  uint8_t key, state;
  while (faceboard::take_mcu_key(&key, &state)) {
    uint32_t code = key;
    if (keys == Keys::McuQlm) {
      if (key < sizeof key_code_QLM750A) {
        code = key_code_QLM750A[key];
      } else if (key != FB_IN_CALL_BUTTON) {
        QERROR(stdout, "keyvalue is wrong\n");
        continue;
      }
    } else if (keys == Keys::McuFive && key != FB_IN_CALL_BUTTON && !by_character(kFiveKeys, key, &code)) {
      continue;
    }
    report(input, code, state & 1u);
    return true;
  }
  return false;
}

// A touch key that differs from the one last reported (RMU660D, RMU670D, RMU275).
bool take_touch_key(const uint32_t (&table)[5], uint32_t& last_code, uint32_t& last_state, FaceBoardInput* input) {
  uint8_t key[2];
  while (TP_getTouchKey(key) > 0) {
    uint32_t code;
    if (!by_character(table, key[0], &code)) continue;
    uint32_t state = key[1] & 1u;
    if (code == last_code && state == last_state) continue;
    last_code = code;
    last_state = state;
    report(input, code, state);
    return true;
  }
  return false;
}

// What the receive threads queue: MCU keys or touch keys.
bool take_queued(const Model& m, FaceBoardInput* input) {
  if (m.keys == Keys::Touch) return take_touch_key(kFiveKeys, g_keys.touch_code, g_keys.touch_state, input);
  return take_mcu_key(m.keys, input);
}

bool take_qlm_button(FaceBoardInput* input) {
  int32_t level = gpio_read_bit(kQlmButtonLine);
  uint32_t state;
  if (level < 0 || !button_changed(g_keys.qlm_button, level, &state)) return false;
  input->code = FB_IN_CALL_BUTTON;
  input->state = state;
  QPLAIN("key code: %x, key state: %x\n\n", input->code, input->state);
  return true;
}

bool take_gpio_key(FaceBoardInput* input) {
  for (size_t i = 0; i < std::size(kGpioKeyLines); ++i) {
    int32_t level = gpio_read_bit(kGpioKeyLines[i]);
    uint32_t state;
    if (level >= 0 && button_changed(g_keys.gpio_keys[i], level, &state)) {
      report(input, kFiveKeys[i], state);
      return true;
    }
  }
  return false;
}

// One pass: the button on line 52, then what is queued, then the GPIO keys.
bool take_pass(const Model& m, FaceBoardInput* input) {
  if (m.keys == Keys::McuQlm && take_qlm_button(input)) return true;
  if (take_queued(m, input)) return true;
  return m.gpio_keys && take_gpio_key(input);
}

bool take_alarm_byte(uint8_t* byte) { return SPI_getAlarmData(byte, 1) == 1; }

// One pass of the inputs beside the MCU's alarm byte, into b.
void poll_alarm_inputs(const Model& m, uint32_t& b) {
  int32_t e = gpio_read_bit(kExpanderWord);
  switch (m.alarm_in) {
    case AlarmIn::Terminal: {
      if (e >= 0) {
        set_bit(b, 3, !(e & 0x2));
        set_bit(b, 4, e & 0x1);
        set_bit(b, 1, e & 0x4);
      }
      int32_t l51 = gpio_read_bit(kAlarmLine51);
      if (l51 >= 0) set_bit(b, 8, l51 == 0);
      break;
    }
    case AlarmIn::Qlm750a: {
      if (e >= 0) set_bit(b, 1, e & 0x2);
      int32_t l51 = gpio_read_bit(kAlarmLine51);
      if (l51 >= 0) set_bit(b, 5, l51 == 0);
      break;
    }
    case AlarmIn::Gsu740d: {
      if (e >= 0) {
        set_bit(b, 3, !(e & 0x2));
        set_bit(b, 4, !(e & 0x1));
        set_bit(b, 1, !(e & 0x4));
      }
      uint8_t ir;
      if (infrared_take(&ir)) set_bit(b, 7, ir == 0);
      break;
    }
    case AlarmIn::Mcu:
    case AlarmIn::Adc: break;
  }
}

}  // namespace
}  // namespace quern::faceboard::rmu215

namespace fb = quern::faceboard;
namespace r = quern::faceboard::rmu215;
using FbPriv = quern::faceboard::priv_module;

extern "C" {

int32_t FB_readRmu215(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  QASSERT(thiz && thiz->priv && input);
  const r::Model* m = r::model();
  if (!thiz || !thiz->priv || !input || !m) return -1;
  auto queued = [&] { return r::take_queued(*m, input); };
  if (r::take_pass(*m, input)) return 0;
  // The touch-key queue exists once the first pass asked for it.
  quern::FifoWatch watch({gpSpiRxFifo[CMD_KEY], gpSpiRxFifo[CMD_RESET_BUTTON], gpTouchKeyRxFifo});
  for (;;) {
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, queued)) return 0;
    watch.arm();
    if (r::take_pass(*m, input)) return 0;
  }
} QUERN_CATCH(-1)

int32_t faceboard_read_rmu270(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  QASSERT(thiz && thiz->priv && input);
  if (!thiz || !thiz->priv || !input) return -1;
  constexpr uint32_t kKeys[] = {0x12, 0x82, 0xE8, 0x80, 0x81};  // key codes 2 to 6
  for (;;) {
    int fd = r::g_i2ckey.load();
    if (fd < 0) {
      // Looked for again while it is not there (without a message each time).
      fd = poll_input_by_name("i2ckey");
      if (fd >= 0) {
        int none = -1;
        if (!r::g_i2ckey.compare_exchange_strong(none, fd)) {
          quern::platform::close(fd);
          fd = none;
        }
      }
    }
    uint32_t ev[3];
    while (fd >= 0 && input_read(ev, fd) > 0) {
      if (ev[0] != 1 || ev[1] < 2 || ev[1] > 6) continue;
      input->code = kKeys[ev[1] - 2];
      input->state = ev[2];
      QPLAIN("input code: %x, state: %x.\n", input->code, input->state);
      return 0;
    }
    if (fb::waits_aborted()) return -1;
    quern::platform::sleep_ms(20);
  }
} QUERN_CATCH(-1)

int32_t FB_readGsu740d(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  return r::g_gsu740d_buttons.read(thiz, input);
} QUERN_CATCH(-1)

int32_t FB_readRmu275(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  QASSERT(thiz && thiz->priv && input);
  if (!thiz || !thiz->priv || !input) return -1;
  auto take = [&] { return r::take_touch_key(r::kRmu275Keys, r::g_keys.rmu275_code, r::g_keys.rmu275_state, input); };
  if (take()) return 0;
  quern::FifoWatch watch({gpTouchKeyRxFifo});
  for (;;) {
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, take)) return 0;
    watch.arm();
    if (take()) return 0;
  }
} QUERN_CATCH(-1)

int32_t FB_readAlarmRmu215(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  QASSERT(thiz && thiz->priv && bitmap);
  const r::Model* m = r::model();
  if (!thiz || !thiz->priv || !bitmap || !m) return -1;
  FbPriv* p = fb::priv_of(thiz);
  const bool terminal = m->alarm_in == r::AlarmIn::Terminal;
  const bool polled = m->alarm_in != r::AlarmIn::Mcu;
  if (polled && !fb::have_gpio()) return -1;
  uint32_t b = p->lastAlarmIn;
  // The MCU's byte: reported as it is, or (the terminals) its two bits into the bitmap.
  auto take_mcu = [&] {
    uint8_t a;
    if (!r::take_alarm_byte(&a)) return false;
    if (terminal) {
      fb::set_bit(b, 9, a & 0x1);
      fb::set_bit(b, 10, a & 0x2);
      return false;
    }
    *bitmap = a;
    QINFO("alarm in: 0x%x\n", *bitmap);
    return true;
  };
  // A byte that comes during the sleep is taken at once; the terminals then compare.
  bool reported = false;
  auto look = [&] {
    if (terminal) {
      take_mcu();
      return true;
    }
    return reported = take_mcu();
  };
  quern::FifoWatch watch({gpSpiRxFifo[CMD_ALARM]});
  for (;;) {
    watch.arm();
    if (take_mcu()) return 1;
    if (polled) {
      r::poll_alarm_inputs(*m, b);
      if (b != p->lastAlarmIn) {
        p->lastAlarmIn = b;
        *bitmap = b;
        QINFO("alarm in: 0x%x\n", b);
        return 1;
      }
    }
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, look) && reported) return 1;
  }
} QUERN_CATCH(-1)

int32_t FB_readAlarmRmu275(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  QASSERT(thiz && thiz->priv && bitmap);
  if (!thiz || !thiz->priv || !bitmap) return -1;
  if (!r::g_adc.open()) return -1;
  FbPriv* p = fb::priv_of(thiz);
  for (;;) {
    uint8_t ch[fb::AdcAlarmReader::kChannels];
    int n = r::g_adc.read(ch);
    if (n == fb::AdcAlarmReader::kChannels) {
      uint32_t b = 0;
      for (int i = 0; i < fb::AdcAlarmReader::kChannels; ++i) fb::set_bit(b, i, ch[i] != 0);
      if (b != p->lastAlarmIn) {
        p->lastAlarmIn = b;
        *bitmap = b;
        QINFO("alarm in state : %x\n", b);
        return 6;
      }
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // A converter with no reading ready yet is waited for, not a failure.
      return -1;
    }
    if (fb::waits_aborted()) return -1;
    quern::platform::sleep_ms(100);
  }
} QUERN_CATCH(-1)

}  // extern "C"
