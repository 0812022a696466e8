// Touch keys: the queue the face boards read, and the keys of each model's panel.
#define QUERN_UNIT "../src/mouse/mouse.cpp"
#include <quern/gpio.h>
#include <quern/mouse.h>
#include <quern/spi.h>
#include <quern/ver.h>

#include <mutex>

#include "board/KX/mcu_link.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "mouse/mouse_internal.h"

fifo* gpTouchKeyRxFifo = nullptr;

namespace {

constexpr uint32_t kQueueSize = 256;
constexpr int32_t kLongestKey = 64;

std::mutex g_alloc_mu;

const quern::state::Registrar kReset{{.forget = [] {
  fifo_free(gpTouchKeyRxFifo);
  gpTouchKeyRxFifo = nullptr;
}}};

fifo* queue() {
  std::lock_guard<std::mutex> g(g_alloc_mu);
  if (!gpTouchKeyRxFifo) gpTouchKeyRxFifo = fifo_alloc(kQueueSize);
  return gpTouchKeyRxFifo;
}

// "RMU215": the key by the event's y; the state is the event's type (bit 0 pressed).
struct ByY {
  uint16_t y;
  uint8_t key;
};
constexpr ByY kRmu215Keys[] = {{30, '0'}, {75, '1'}, {120, '3'}, {160, '2'}, {220, '4'}};

// Panels reporting x 2000: the code in y, the key character and its line.
struct ByCode {
  uint16_t code;
  uint8_t key;
  int line;
  bool inverted;  // the line is driven to the inverted state
};
constexpr ByCode kCodeKeys[] = {
    {48, '0', 71, false}, {49, '3', 72, false}, {50, '1', 70, true}, {51, '2', 73, false}, {52, '4', 74, false},
};

struct LineLevel {
  int line;
  int level;
};
struct KeyModel {
  const char* model;
  bool drives_lines;        // the x 2000 keys drive their lines
  bool reports_keys;        // the panel reports x 2000 keys
  const LineLevel* idle;    // idle levels set when the panel is opened
  size_t idle_count;
};
constexpr LineLevel kIdle660D[] = {{71, 0}, {70, 1}, {73, 0}, {72, 0}, {74, 0}};
constexpr LineLevel kIdle670D[] = {{71, 0}, {70, 1}, {72, 0}, {73, 0}, {74, 0}};
constexpr LineLevel kIdle660E[] = {{73, 0}, {74, 0}};
constexpr KeyModel kModels[] = {
    {"RMU660D", true, true, kIdle660D, std::size(kIdle660D)},
    {"RMU670D", true, true, kIdle670D, std::size(kIdle670D)},
    {"RMU660E", false, false, kIdle660E, std::size(kIdle660E)},
    {"RMU275", false, true, nullptr, 0},
};

const KeyModel* this_model() {
  for (const KeyModel& m : kModels)
    if (IsModel(m.model)) return &m;
  return nullptr;
}

bool is_touch_up(uint8_t type) { return type == TOUCH_TSC2007_UP || type == TOUCH_FT5X0X_UP; }

}  // namespace

int32_t TP_putTouchKey(const uint8_t* msg, int32_t len) noexcept try {
  fifo* f = queue();
  if (!f) {
    QERROR(stdout, "gpTouchKeyRxFifo is alloc fail\n");
    return -1;
  }
  if (len > kLongestKey) {
    QERROR(stdout, "len is too long :%d\n", len);
    return -1;
  }
  if (len < 0 || (len > 0 && !msg)) return -1;
  // A full queue keeps the keys it holds and refuses the new one.
  if (!quern::mcu::put_framed(f, msg, static_cast<uint8_t>(len), quern::mcu::WhenFull::Refuse)) {
    QWARN("FIFO full, TouchKey\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t TP_getTouchKey(uint8_t* key) noexcept try {
  fifo* f = queue();
  if (!f) {
    QERROR(stdout, "gpTouchKeyRxFifo is alloc fail\n");
    return -1;
  }
  if (!key) return -1;
  // The whole entry comes out, whatever its length: the next one starts at its length byte.
  return quern::mcu::take_entry(f, key, 2);
} QUERN_CATCH(-1)

namespace quern::mouse {

bool take_touch_key(const TouchEvent& last) {
  if (last.x == kRmu215KeyX && IsModel("RMU215")) {
    for (const ByY& k : kRmu215Keys) {
      if (k.y != last.y) continue;
      uint8_t message[2] = {k.key, last.type};
      // The face board takes it with the MCU's keys; none is queued before the link runs.
      if (fifo* f = gpSpiRxFifo[CMD_KEY]; f && !mcu::put_framed(f, message, 2))
        QWARN_SHORT("FIFO full, MSG_TYPE:%d\n", CMD_KEY);
      QINFO("Touch Key 0x%x,0x%x", message[0], message[1]);
      return true;
    }
    return true;  // a code outside the table is dropped
  }
  if (last.x != kKeyX) return false;
  const KeyModel* m = this_model();
  if (!m || !m->reports_keys) return true;  // other models drop such samples
  for (const ByCode& k : kCodeKeys) {
    if (k.code != last.y) continue;
    // A touch-up that follows a key is its release, not a second press.
    uint8_t state = last.type != 0 && !is_touch_up(last.type);
    if (m->drives_lines) gpio_write_bit(k.line, k.inverted ? !state : state);
    uint8_t message[2] = {k.key, state};
    TP_putTouchKey(message, 2);
    return true;
  }
  return true;
}

void set_idle_key_lines() {
  const KeyModel* m = this_model();
  if (!m) return;
  for (size_t i = 0; i < m->idle_count; ++i) gpio_write_bit(m->idle[i].line, m->idle[i].level);
}

}  // namespace quern::mouse
