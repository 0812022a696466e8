// The touch screen: the panel opened through tslib and the read loop that turns its raw samples
// into touch-down and touch-up events (two-sample average, a distance limit, a debounce after
// each touch-down) and its touch keys into key messages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include <quern/module.h>
#include <quern/mouse.h>

#include "module/entry.h"
#include "module/log.h"
#include "module/object.h"
#include "mouse/mouse_internal.h"
#include "mouse/tslib.h"
#include "platform/platform.h"

static_assert(sizeof(TouchEvent) == 128);

namespace {

using quern::mouse::Tslib;
using quern::mouse::TsSample;
using quern::mouse::tsdev;

enum Chip : int32_t { kOther = 0, kTsc2007 = 1, kFt5x0x = 2, kIlitek = 3 };

struct Correction {
  int32_t offset, scale, sign;
};

struct MousePriv {
  priv_common common;
  Tslib lib;
  tsdev* panel;
  struct timeval last_down;
  TouchEvent last;
  int32_t chip;
  Correction cx, cy;
};

// Never released: a state reset closes the panel and lets go of the library.
void forget_mouse(void*, void* priv) {
  auto* p = static_cast<MousePriv*>(priv);
  if (p->panel) p->lib.ts_close(p->panel);
  if (p->lib.handle) ::dlclose(p->lib.handle);
}
const quern::ObjectKind kMouseKind{nullptr, 0, nullptr, forget_mouse};
const quern::AllocMessages kAllocMessages{stdout, "Create Mouse failed!\n", "Create Mouse failed!\n"};

constexpr int kEventNodes = 4;
constexpr int kMaxDistance2 = 799;
constexpr int64_t kDebounceMs = 80;
constexpr int kNameLength = 32;

struct ChipName {
  const char* name;
  Chip chip;
};
constexpr ChipName kChips[] = {{"tsc2007", kTsc2007}, {"ft5x0x", kFt5x0x}, {"ilitek", kIlitek}};

// Opens `path` through tslib (blocking reads); the panel when it reports absolute axes.
tsdev* open_abs(const Tslib& lib, const char* path) {
  tsdev* ts = lib.ts_open(quern::platform::resolve(path).c_str(), 0);
  if (!ts) return nullptr;
  if (__is_abs_dev(lib.ts_fd(ts))) return ts;
  lib.ts_close(ts);
  return nullptr;
}

tsdev* open_panel(const Tslib& lib) {
  if (const char* dev = std::getenv("TSLIB_TSDEVICE")) return open_abs(lib, dev);
  for (int i = 0; i < kEventNodes; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/event%d", i);
    if (tsdev* ts = open_abs(lib, path)) return ts;
  }
  return nullptr;
}

int32_t chip_type(int fd) {
  char name[kNameLength];
  if (get_input_name(fd, name, sizeof name) < 0) return kOther;
  for (const ChipName& c : kChips)
    if (std::strcmp(name, c.name) == 0) return c.chip;
  QERROR(stdout, "can not get touch screen name.\n");
  return kOther;
}

// Steps of the set-up after the library is loaded; false when the panel is missing.
bool set_up_panel(MousePriv* p) {
  p->panel = open_panel(p->lib);
  if (!p->panel) {
    QERROR(stdout, "can't open pTSDev dev\n");
    return false;
  }
  int fd = p->lib.ts_fd(p->panel);
  int32_t xmax = 0, ymax = 0;
  bool ok = get_input_max(fd, &xmax, &ymax) > 0;
  // A maximum of 0 (or less) gives no scale.
  if (ok && (xmax <= 0 || ymax <= 0)) {
    QERROR(stdout, "touch screen range %d x %d is invalid\n", xmax, ymax);
    ok = false;
  }
  if (ok) {
    p->cx = {0, 65535 / xmax, -1};
    p->cy = {0, 65535 / ymax, -1};
    p->chip = chip_type(fd);
    if (p->lib.ts_config(p->panel) != 0) {
      QERROR(stdout, "can't config pTSDev dev");
      ok = false;
    }
  }
  if (!ok) {
    p->lib.ts_close(p->panel);
    p->panel = nullptr;
  }
  return ok;
}

// The object of a panel that could not be set up: its read never returns.
int32_t getData_idle(MouseDevice*, TouchEvent*) noexcept try {
  for (;;) quern::platform::sleep_ms(100 * 1000);
} QUERN_CATCH(-1)

bool pressed(const TouchEvent& e) { return e.type & 1; }

int64_t ms_between(const timeval& from, const timeval& to) {
  return (int64_t(to.tv_usec) - from.tv_usec) / 1000 + 1000 * (int64_t(to.tv_sec) - from.tv_sec);
}

uint8_t down_type(int32_t chip) { return chip == kTsc2007 ? TOUCH_TSC2007_DOWN : TOUCH_FT5X0X_DOWN; }
uint8_t up_type(int32_t chip) { return chip == kTsc2007 ? TOUCH_TSC2007_UP : TOUCH_FT5X0X_UP; }

uint16_t corrected(const Correction& c, int v) {
  return static_cast<uint16_t>(c.sign * (c.offset - c.scale * v));
}

// A touch-down from two samples, into the last event; false when they are ignored.
bool touch_down(MousePriv* p, const TsSample& s0, const TsSample& s1) {
  int dx = s0.x - s1.x, dy = s0.y - s1.y;
  if (int64_t(dx) * dx + int64_t(dy) * dy > kMaxDistance2) return false;
  if (ms_between(p->last_down, s1.tv) <= kDebounceMs) return false;
  int x = (s0.x + s1.x) / 2, y = (s0.y + s1.y) / 2;
  TouchEvent& e = p->last;
  e.type = down_type(p->chip);
  if (p->chip == kTsc2007) {
    e.x = corrected(p->cx, x);
    e.y = corrected(p->cy, y);
  } else {
    e.x = static_cast<uint16_t>(x);
    e.y = static_cast<uint16_t>(y);
  }
  p->last_down = s1.tv;
  QPLAIN("down (%d, %d) %x\n", e.x, e.y, e.type);
  return true;
}

int32_t getData(MouseDevice* thiz, TouchEvent* event) noexcept try {
  MousePriv* p = thiz ? static_cast<MousePriv*>(thiz->priv) : nullptr;
  if (!p || !event) return -1;
  for (;;) {
    TsSample w[2] = {};
    int n = 0;
    bool produced = false;
    for (;;) {
      TsSample& s = w[n];
      if (p->lib.ts_read_raw(p->panel, &s, 1) < 1) {
        QINFO("pTSDev read error\n");
        return -1;
      }
      ++n;
      if (s.x == quern::mouse::kKeyX) {  // a touch key
        p->last.x = static_cast<uint16_t>(s.x);
        p->last.y = static_cast<uint16_t>(s.y);
        p->last.type = static_cast<uint8_t>(s.pressure);
        break;
      }
      if (s.pressure != 0) {
        if (n == 1) continue;
        // Moves while pressed and ignored pairs report nothing.
        if (pressed(p->last) || !touch_down(p, w[0], w[1])) {
          n = 0;
          continue;
        }
        produced = true;
        break;
      }
      if (!pressed(p->last)) {  // nothing was down
        n = 0;
        continue;
      }
      p->last.type = up_type(p->chip);
      QPLAIN("up (%d, %d) %x\n", p->last.x, p->last.y, p->last.type);
      produced = true;
      break;
    }
    if (quern::mouse::take_touch_key(p->last)) continue;
    if (produced) {
      std::memcpy(event, &p->last, sizeof p->last);
      return 0;
    }
  }
} QUERN_CATCH(-1)

}  // namespace

int32_t createMouseDevice(void* desc, MouseDevice** mouse) noexcept try {
  if (!desc || !mouse || *static_cast<int*>(desc) > 1) return -1;
  // The object is made whatever fails after the allocation; it lives until the process ends.
  return quern::object_create<MouseDevice, MousePriv>(
      mouse, kMouseKind, kAllocMessages, QUERN_LOG_SITE, quern::PrivAttach::BeforeInit,
      [](MouseDevice* m, MousePriv* p) {
        if (quern::mouse::load_tslib(p->lib) && set_up_panel(p)) {
          m->getData = getData;
          quern::mouse::set_idle_key_lines();
        } else {
          QERROR(stdout, "Create Mouse failed!\n");
          QERROR(stdout, "TP_getDataNull!\n");
          m->getData = getData_idle;
        }
        return true;
      });
} QUERN_CATCH(-1)
