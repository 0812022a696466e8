// Door stations GSU460C, GSU450C, GSU725 and GSU470B of hardware version 0: no MCU. The call button
// on GPIO 52, the second button (51 on GSU725, 50 on GSU460C and GSU450C, the "i2ckey" key device
// on GSU470B), the door on 57, the call-status LED (PWM channel 0 on GSU725, two colours on lines
// 53 and 54 on the others) from a blink thread, the backlight (PWM channel 3 on GSU725, line 70 on
// the others), GSU470B's touch-key light on "/dev/touchkey", alarm inputs on the expander word,
// cards from the radio-card reader, the light level from the video process's shared memory, and
// GSU725's key events posted by another process into a System V message queue.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/mouse.h>
#include <quern/ver.h>

#include "faceboard/faceboard_priv.h"
#include "faceboard/light.h"
#include "faceboard/mfrc522.h"
#include "faceboard/panel.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

pthread_t blink_thread_id = {};

namespace fb = quern::faceboard;
using FbPriv = quern::faceboard::priv_module;

namespace quern::faceboard {
namespace {

constexpr int kExpanderWord = 104;
constexpr int kCallButtonLine = 52;
constexpr int kDoorLine = 57;
constexpr int kLedLine1 = 53;  // the call-status LED's two colours
constexpr int kLedLine2 = 54;
constexpr int kBacklightLine = 70;
constexpr int kPanelLine = 65;           // set on every write
constexpr int kGsu470bSecondLine = 50;   // GSU470B drives it low
constexpr const char* kTouchKey = "/dev/touchkey";
constexpr uint8_t kTouchKeyOn = 0x3F;
constexpr const char* kKeyQueuePath = "/tmp/vkey";
constexpr int kKeyQueueId = 1;
constexpr size_t kKeyText = 128;

enum class Kind { Gsu725, Gsu460c, Gsu470b };  // GSU450C is a GSU460C here

Kind kind() {
  if (IsModel("GSU725")) return Kind::Gsu725;
  if (IsModel("GSU470B")) return Kind::Gsu470b;
  return Kind::Gsu460c;
}

// read's remembered button states (unknown at first: each is reported once).
uint32_t g_call_button = ~0u;
uint32_t g_second_button = ~0u;
std::atomic<int> g_key_device{-1};  // GSU470B's "i2ckey"
bool g_bit4_seen = false;           // GSU460C, GSU450C: alarm bit 4 is wired once it read 0

LightAverager g_light{5, 6};  // get_brightness
RadioCardReader g_cards;
std::atomic<int> g_key_queue{-1};  // GSU725
ThreadHandle g_blink_thread = 0;

// Input codes another process may post on GSU725: the panel's keys and buttons.
constexpr uint32_t kPostedCodes[] = {0xE9, 0x83, 0x84, 0x85, 0xE8, 0x12, 0x80, 0x82,
                                     0x81, 0x0D, 0x1B, 0x25, 0x26, 0x27, 0x28};

bool report(FaceBoardInput* input, uint32_t code, uint32_t state) {
  input->code = code;
  input->state = state;
  QPLAIN("input code=%x, state=%x\n", code, state);
  return true;
}

bool take_light(FaceBoardInput* input) {
  uint32_t level;
  return g_light.sample(&level) && report(input, FB_IN_LIGHT_LEVEL, level);
}

bool take_call_button(FaceBoardInput* input) {
  uint32_t state;
  int32_t level = gpio_read_bit(kCallButtonLine);
  return level >= 0 && button_changed(g_call_button, level, &state) && report(input, FB_IN_CALL_BUTTON, state);
}

// One message of the key queue, without waiting; messages of fewer than 128 text bytes, and
// codes that are no key or button of the panel, are dropped.
bool take_posted_key(FaceBoardInput* input) {
  int id = g_key_queue.load();
  if (id < 0) return false;
  struct {
    long type;
    char text[kKeyText];
  } m{};
  for (;;) {
    ssize_t n = ::msgrcv(id, &m, kKeyText, 0, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) return false;
    if (n != static_cast<ssize_t>(kKeyText)) continue;
    auto code = static_cast<uint32_t>(m.type);
    uint32_t state;
    std::memcpy(&state, m.text, sizeof state);
    for (uint32_t c : kPostedCodes)
      if (c == code) return report(input, code, state);
    QWARN("key code 0x%x is invalid.\n", code);
  }
}

bool take_gsu725(FaceBoardInput* input) {
  uint32_t state;
  if (take_call_button(input)) return true;
  if (button_debounced(51, g_second_button, &state)) return report(input, FB_IN_SECOND_BUTTON, state);
  return take_light(input) || take_posted_key(input);
}

bool take_gsu4xx(Kind k, FaceBoardInput* input) {
  uint32_t state;
  if (take_call_button(input)) return true;
  if (k == Kind::Gsu460c) {
    if (button_debounced(50, g_second_button, &state)) return report(input, FB_IN_SECOND_BUTTON, state);
  } else if (int fd = g_key_device.load(); fd < 0) {
    QINFO("Get event_fd fail! Read Gpio GPIO_PRCTSS\n");
    int32_t e = gpio_read_bit(kExpanderWord);
    if (e >= 0) {  // a failed read is no reading
      state = 1u - (static_cast<uint32_t>(e) & 1u);
      if (state != g_second_button) {
        g_second_button = state;
        return report(input, FB_IN_SECOND_BUTTON, state);
      }
    }
  } else {
    uint32_t ev[3];
    if (input_read(ev, fd) > 0 && ev[0] == 1 && ev[1] == 2) return report(input, FB_IN_SECOND_BUTTON, ev[2] & 1u);
  }
  return take_light(input);
}

// The two-colour LED: which lines a state lights (0: neither; states 1, 3 and 4 only).
struct Colours {
  bool valid, line1, line2;
};
Colours colours(uint32_t state) {
  switch (state) {
    case 0: return {true, false, false};
    case 1: return {true, true, false};
    case 3: return {true, false, true};
    case 4: return {true, true, true};
    default: return {false, false, false};
  }
}

bool bad_record(const FaceBoardOutput& o) {
  if (o.code != FB_OUT_CALL_LED) {
    QWARN("blink code is invalid.\n");
    return true;
  }
  return false;
}

// GSU725: the LED on PWM channel 0, kept open by the thread.
void blink_pwm(const std::atomic<bool>& stop) {
  int fd = pwm_open();
  if (fd < 0) {
    QERROR(stdout, "Open /dev/pwm error\n");
    return;
  }
  auto set = [fd](uint32_t percent) {
    uint32_t duty;
    if (pwm_duty(kPwmPeriodCallLed, percent, &duty)) pwm_request(fd, kPwmCallLed, kPwmPeriodCallLed, duty);
  };
  while (!stop) {
    FaceBoardOutput o = load_call_blink();
    if (o.onCycle < 1 || o.offCycle < 1) {
      if (o.code == FB_OUT_CALL_LED) set(o.state);
      platform::sleep_ms(100);
    } else if (bad_record(o)) {
      platform::sleep_ms(50);
    } else if (o.state < 1 || o.state > 99) {
      QWARN("blink state is invalid:%d.\n", o.state);
      platform::sleep_ms(50);
    } else {
      set(o.state);
      platform::sleep_ms(static_cast<uint32_t>(o.onCycle));
      set(0);
      platform::sleep_ms(static_cast<uint32_t>(o.offCycle));
    }
  }
  platform::close(fd);
}

// The other models: the two-colour LED on lines 53 and 54.
void blink_lines(const std::atomic<bool>& stop) {
  while (!stop) {
    FaceBoardOutput o = load_call_blink();
    Colours c = colours(o.state);
    if (o.onCycle < 1 || o.offCycle < 1) {
      if (o.code == FB_OUT_CALL_LED && c.valid) {
        // Steady: a colour is switched on; only state 0 switches them off.
        if (o.state == 0 || c.line1) gpio_write_bit(kLedLine1, c.line1);
        if (o.state == 0 || c.line2) gpio_write_bit(kLedLine2, c.line2);
      }
      platform::sleep_ms(100);
    } else if (bad_record(o)) {
      platform::sleep_ms(50);
    } else if (o.state == 0) {
      QWARN("blink state is invalid.\n");
      platform::sleep_ms(50);
    } else if (!c.valid) {
      QWARN("blink state is invalid\xEF\xBC\x8C" "code=%d, state=%d, onCycle=%d, offCycle=%d\n", o.code, o.state,
            o.onCycle, o.offCycle);
      platform::sleep_ms(50);
    } else {
      for (bool on : {true, false}) {
        if (c.line1) gpio_write_bit(kLedLine1, on);
        if (c.line2) gpio_write_bit(kLedLine2, on);
        platform::sleep_ms(static_cast<uint32_t>(on ? o.onCycle : o.offCycle));
      }
    }
  }
}

void blink_thread(const std::atomic<bool>& stop) {
  blink_thread_id = ::pthread_self();
  QINFO("blink_thread create success,pid[%d]\n", static_cast<int>(::getpid()));
  if (kind() == Kind::Gsu725)
    blink_pwm(stop);
  else
    blink_lines(stop);
}

// GSU725's key queue: "/tmp/vkey" made when missing (never through a link, never truncated), its
// key, the queue readable and writable by the owner and the group only.
void key_queue_init() {
  if (g_key_queue.load() >= 0) return;
  int fd = platform::open(kKeyQueuePath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) {
    QERROR(stdout, "create file %s failed\n", kKeyQueuePath);
    return;
  }
  platform::close(fd);
  key_t key = platform::ftok(kKeyQueuePath, kKeyQueueId);
  if (key == -1) {
    QERROR(stdout, "ftok failed\n");
    return;
  }
  int id = ::msgget(key, IPC_CREAT | 0660);
  if (id < 0) {
    QERROR(stdout, "msgget failed\n");
    return;
  }
  g_key_queue = id;
}

bool bad_object(FaceBoard* thiz, const char* message) {
  if (thiz && thiz->priv) return false;
  QERROR(stdout, "%s", message);
  return true;
}

int32_t zero_alarm_out(FaceBoard*, uint32_t*) noexcept try { return 0; } QUERN_CATCH(-1)

// The alarm bits of the expander word; lastAlarmIn keeps the masked word last reported.
int32_t read_alarm(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  if (!thiz || !thiz->priv || !bitmap) return -1;
  FbPriv* p = priv_of(thiz);
  const Kind k = kind();
  *bitmap = 0;
  for (;;) {
    int32_t e = gpio_read_bit(kExpanderWord);
    if (e >= 0) {  // a failed read is no reading
      auto word = static_cast<uint32_t>(e);
      const uint32_t mask = k == Kind::Gsu470b ? 2 : k == Kind::Gsu725 ? 4 : 7;
      const uint32_t w = word & mask;
      if (k == Kind::Gsu460c && !(word & 1)) g_bit4_seen = true;
      if (w != p->lastAlarmIn) {
        if (k == Kind::Gsu460c) {
          set_bit(*bitmap, 3, !(word & 4));
          set_bit(*bitmap, 1, word & 2);
          if (g_bit4_seen) set_bit(*bitmap, 4, word & 1);
        } else {
          set_bit(*bitmap, 1, w == 0);
        }
        p->lastAlarmIn = w;
        QPLAIN("alarm in:%x\n", *bitmap);
        return 1;
      }
    }
    if (waits_aborted()) return -1;
    platform::sleep_ms(50);
  }
} QUERN_CATCH(-1)

const state::Registrar kReset{{.forget = [] {
  g_call_button = g_second_button = ~0u;
  int fd = g_key_device.exchange(-1);
  if (fd >= 0) platform::close(fd);
  g_bit4_seen = false;
  g_light.reset();
  g_cards.forget();
  g_key_queue = -1;
  g_blink_thread = 0;
}}};

}  // namespace
}  // namespace quern::faceboard

extern "C" {

int32_t faceboard_create_gsu4xx(FaceBoard* thiz, void* priv) noexcept try {
  QASSERT(thiz && priv);
  if (!thiz || !priv) return -1;
  auto* p = static_cast<FbPriv*>(priv);
  const fb::Kind k = fb::kind();
  thiz->read = k == fb::Kind::Gsu725 ? FB_readGsu7xx : faceboard_read_gsu4xx;
  thiz->write = k == fb::Kind::Gsu725 ? FB_writeGsu7xx : faceboard_write_gsu4xx;
  thiz->readAlarm = fb::read_alarm;
  thiz->writeAlarm = fb::zero_alarm_out;
  thiz->probe = faceboard_probe_gsu4xx;
  thiz->readCard = faceboard_readcard_gsu4xx;
  thiz->openDoor = faceboard_opendoor_gsu4xx;
  p->caps.alarmInNum = 8;
  p->caps.alarmOutNum = 0;
  p->lastAlarmIn = ~0u;
  if (!fb::start_process_thread([](const std::atomic<bool>& stop) { fb::blink_thread(stop); }, &fb::g_blink_thread))
    QERROR(stdout, "create blink thread\n");
  if (k == fb::Kind::Gsu725) {
    fb::key_queue_init();
  } else {
    if (k == fb::Kind::Gsu470b) gpio_write_bit(fb::kGsu470bSecondLine, 0);
    gpio_write_bit(fb::kPanelLine, 1);
  }
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_delete_gsu4xx(FaceBoard*, void*) noexcept try {
  fb::stop_process_thread(fb::g_blink_thread);
  fb::g_blink_thread = 0;
  return 0;
} QUERN_CATCH(-1)

int32_t FB_readGsu7xx(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  if (fb::bad_object(thiz, "param FaceBoard is invalid\n")) return -1;
  if (!input) {
    QERROR(stdout, "param input is invalid\n");
    return -1;
  }
  for (;;) {
    if (fb::take_gsu725(input)) return 0;
    if (fb::waits_aborted()) return -1;
    quern::platform::sleep_ms(50);
  }
} QUERN_CATCH(-1)

int32_t faceboard_read_gsu4xx(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  if (fb::bad_object(thiz, "param FaceBoard is invalid\n")) return -1;
  if (!input) {
    QERROR(stdout, "param input is invalid\n");
    return -1;
  }
  const fb::Kind k = fb::kind();
  if (k == fb::Kind::Gsu470b && fb::g_key_device.load() < 0) {
    int fd = poll_input_by_name("i2ckey");
    int none = -1;
    if (fd >= 0 && !fb::g_key_device.compare_exchange_strong(none, fd)) quern::platform::close(fd);
  }
  for (;;) {
    if (fb::take_gsu4xx(k, input)) return 0;
    if (fb::waits_aborted()) return -1;
    quern::platform::sleep_ms(50);
  }
} QUERN_CATCH(-1)

int32_t FB_writeGsu7xx(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  if (fb::bad_object(thiz, "param is invalid\n")) return -1;
  if (!output) {
    QERROR(stdout, "param output is invalid\n");
    return -1;
  }
  if (output->code == FB_OUT_BACKLIGHT || output->code == FB_OUT_CALL_LED) {
    const bool backlight = output->code == FB_OUT_BACKLIGHT;
    switch (fb::pwm_set_level(backlight ? fb::kPwmBacklight : fb::kPwmCallLed,
                              backlight ? fb::kPwmPeriodBacklight : fb::kPwmPeriodCallLed, output->state)) {
      case fb::PwmLevel::Refused: QINFO("set bcaklight error\n"); return -1;
      case fb::PwmLevel::NoDevice: QINFO("Open /dev/pwm error\n"); return -1;
      case fb::PwmLevel::Set: break;
    }
    if (output->code == FB_OUT_CALL_LED) fb::store_call_blink(*output);
  }
  QINFO("output code=0x%x, state=%x, onCycle=%d, offCycle=%d\n", output->code, output->state, output->onCycle,
        output->offCycle);
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_write_gsu4xx(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  if (fb::bad_object(thiz, "param is invalid\n")) return -1;
  if (!output) {
    QERROR(stdout, "param output is invalid\n");
    return -1;
  }
  FbPriv* p = fb::priv_of(thiz);
  gpio_write_bit(fb::kPanelLine, 1);
  // The touch-key device lives in the object's descriptor: the last release closes it, and a
  // new object opens it again.
  if (fb::kind() == fb::Kind::Gsu470b && p->common.fd < 0) {
    int fd = quern::platform::open(fb::kTouchKey, O_RDWR | O_NONBLOCK);
    if (fd < 0)
      std::perror("open touchkey");
    else
      p->common.fd = fd;
  }
  switch (output->code) {
    case FB_OUT_BACKLIGHT:
      if (gpio_write_bit(fb::kBacklightLine, output->state != 0) < 0) return -1;
      break;
    case FB_OUT_CALL_LED: {
      fb::Colours c = fb::colours(output->state);
      // The colour switched on goes first.
      const int first = c.line1 ? fb::kLedLine1 : fb::kLedLine2, second = c.line1 ? fb::kLedLine2 : fb::kLedLine1;
      const bool first_on = c.line1 || c.line2, second_on = c.line1 && c.line2;
      if (c.valid && (gpio_write_bit(first, first_on) < 0 || gpio_write_bit(second, second_on) < 0)) return -1;
      fb::store_call_blink(*output);
      break;
    }
    case FB_OUT_KEY_BACKLIGHT: {
      if (p->common.fd < 0) return -1;
      const uint8_t b = output->state ? fb::kTouchKeyOn : 0;
      if (quern::platform::write(p->common.fd, &b, 1) != 1) {
        std::perror(output->state ? "ioctl enable led" : "ioctl disable led");
        return -1;
      }
      break;
    }
    default: break;
  }
  QINFO("output code=0x%x, state=%x, onCycle=%d, offCycle=%d\n", output->code, output->state, output->onCycle,
        output->offCycle);
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_probe_gsu4xx(FaceBoard*) noexcept try { return -1; } QUERN_CATCH(-1)

int32_t faceboard_readcard_gsu4xx(FaceBoard* thiz, FaceBoardCard* card) noexcept try {
  return fb::g_cards.read_card(thiz, card);
} QUERN_CATCH(-1)

int32_t faceboard_opendoor_gsu4xx(FaceBoard* thiz, uint32_t, uint32_t open) noexcept try {
  if (!thiz) return -1;
  if (open == 0)
    QINFO("close the door.\n");
  else if (open == 1)
    QINFO("open the door.\n");
  else
    QWARN("invalid open param.\n");
  // A write the GPIO object refuses (a value above 1 among them) is a failure.
  return gpio_write_bit(fb::kDoorLine, static_cast<int32_t>(open)) < 0 ? -1 : 0;
} QUERN_CATCH(-1)

}  // extern "C"
