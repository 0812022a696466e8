// Front-panel words for the board's control interface, read from the board's family description:
// press and release its buttons and keys, one view of every output the application drives (GPIO
// outputs, the MCU's LEDs, locks, alarm output and power switches, PWM channels), and the
// devices beside the panel (the video shared memory, PWM, the analog inputs).
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>

#include "board.h"
#include "control.h"
#include "devices/adc.h"
#include "devices/door_mcu.h"
#include "devices/dsp.h"
#include "devices/key_queue.h"
#include "devices/touchkey.h"
#include "devices/mcu.h"
#include "devices/pwm.h"
#include "devices/video_shm.h"
#include "families/family.h"
#include "json.h"

namespace quern::sim {
namespace {

// Turns a missing description into a command error, so callers can use the reference without a
// null test.
const PanelBoard& panel(Control& c) {
  const PanelBoard* b = panel_of(c.board());
  if (!b) throw std::runtime_error("this board has no front-panel wiring for that");
  return *b;
}

std::string names(const std::vector<PanelLine>& lines) {
  std::string s;
  for (const PanelLine& l : lines) s += (s.empty() ? "" : ", ") + l.name;
  return s.empty() ? "none" : s;
}

// Points into the caller's vector, so the result is good only while that vector lives and is not
// resized. Null means no line has the name.
const PanelLine* find_line(const std::vector<PanelLine>& lines, const std::string& name) {
  for (const PanelLine& l : lines)
    if (l.name == name) return &l;
  return nullptr;
}

uint32_t u32_of(const std::string& w) { return static_cast<uint32_t>(parse_long(w, 0, 0xFFFFFFFF)); }

// A button of the description goes down (active low) or up; any other word is a key code of the
// panel's keypad.
void press(Control& c, const std::string& what, bool down) {
  const PanelBoard& b = panel(c);
  // Buttons are looked up before key codes, so a button whose name starts with a digit would still
  // be found as a button.
  if (const PanelLine* l = find_line(b.buttons, what)) {
    c.board().gpio().set_level(l->line, down ? 0 : 1);
    return;
  }
  // Without a keypad, or when the word does not start with a digit, the error lists the button
  // names that would have worked. With a keypad "12" goes on as a key code, while "F1" ends here
  // unless it is a button.
  if (b.keypad == Keypad::None || (what.empty() || !std::isdigit(static_cast<unsigned char>(what[0]))))
    throw std::runtime_error("unknown button '" + what + "' (" + names(b.buttons) + ")");
  auto code = static_cast<uint8_t>(parse_long(what, 0, 255));
  // The keypad kind decides which device takes the key. None was ruled out above, so the other
  // branch serves each remaining kind.
  if (b.keypad == Keypad::DoorMcu) {
    auto mcu = c.board().device<DoorMcuDevice>("/dev/mcu_spi");
    if (!mcu) throw std::runtime_error("no keypad on this board");
    mcu->press_key(code, down);
  } else {
    auto mcu = c.board().device<McuDevice>("/dev/spi_mcu");
    if (!mcu) throw std::runtime_error("no keypad on this board");
    mcu->key(code, down ? 1 : 0);
  }
}

// What the application last asked of the front-panel MCU: LEDs, door locks, the alarm output,
// the power switches.
struct McuOutputs {
  std::map<uint8_t, uint8_t> leds;
  std::map<unsigned, bool> locks;  // door -> open
  // Stays empty until an alarm frame is found, which lets the output tell "never set" from a value
  // of 0.
  std::optional<unsigned> alarm_out;
  std::map<unsigned, bool> power;  // switch -> on
};

McuOutputs mcu_outputs(Control& c, const PanelBoard& b) {
  McuOutputs o;
  if (b.keypad == Keypad::DoorMcu) {
    // This kind of keypad fills in the LEDs alone; locks, alarm output and power stay empty.
    if (auto mcu = c.board().device<DoorMcuDevice>("/dev/mcu_spi")) o.leds = mcu->leds();
    return o;
  }
  auto mcu = c.board().device<McuDevice>("/dev/spi_mcu");
  if (b.keypad != Keypad::Mcu || !mcu) return o;
  o.leds = mcu->leds();
  // The state is rebuilt by replaying the frames: a later frame in the list overwrites an earlier
  // one for the same door or switch, and the last alarm frame wins. Frames whose type or length
  // does not match are passed over.
  for (const McuFrame& f : mcu->frames()) {
    // The low bit is the state and the bits above it are the door: 5 gives door 2 open, 4 gives
    // door 2 closed.
    if (f.type == 7 && f.payload.size() == 1) o.locks[f.payload[0] >> 1] = f.payload[0] & 1;
    // The low byte comes first, and a second byte is optional: 0x34 then 0x12 gives 0x1234, and
    // 0x34 alone gives 0x0034.
    if (f.type == 1 && !f.payload.empty())
      o.alarm_out = f.payload[0] | (f.payload.size() > 1 ? unsigned{f.payload[1]} << 8 : 0u);
    // The first byte is the switch and any nonzero second byte means on, so 2 then 1 turns switch
    // 2 on.
    if (f.type == 16 && f.payload.size() == 2) o.power[f.payload[0]] = f.payload[1] != 0;
  }
  return o;
}

// Works on its own copy of the name, so the description keeps its dashes: "a-b" becomes "a_b" in
// the JSON output only.
std::string json_key(std::string name) {
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

// Each handler keeps a reference to c, so the handlers may run only as long as that Control
// exists. Errors are thrown as exceptions, and a command with nothing to report returns an empty
// string.
ControlExtension panel_commands([](Control& c) {
  c.add("press", "press BUTTON | press KEY (a key code of the panel's keypad) — a button goes down",
        [&c](const Control::Args& a) -> std::string {
          if (a.size() != 2) throw std::runtime_error("usage: press BUTTON|KEY");
          press(c, a[1], true);
          return "";
        });
  c.add("release", "release BUTTON | release KEY — it comes back up",
        [&c](const Control::Args& a) -> std::string {
          if (a.size() != 2) throw std::runtime_error("usage: release BUTTON|KEY");
          press(c, a[1], false);
          return "";
        });
  c.add("outputs", "outputs (GPIO outputs, the MCU's LEDs, locks, alarm output and power, PWM channels, the touch "
        "keys' light, the microphone)",
        [&c](const Control::Args& a) -> std::string {
          if (a.size() != 1) throw std::runtime_error("usage: outputs");
          const PanelBoard& b = panel(c);
          GpioDevice& g = c.board().gpio();
          std::string s;
          char buf[64];
          for (const PanelLine& l : b.outputs) {
            // The line named "door" is spelled out, with level 1 as open; other lines show their
            // level as a number.
            if (l.name == "door")
              s += "door " + std::string(g.level(l.line) ? "open" : "closed") + "\n";
            else
              s += l.name + " " + std::to_string(g.level(l.line)) + "\n";
          }
          McuOutputs m = mcu_outputs(c, b);
          for (auto [door, open] : m.locks) s += "lock " + std::to_string(door) + (open ? " open\n" : " closed\n");
          // The line is left out until the application has set the alarm output. The value is
          // padded to four hex digits, so 0x34 prints as 0x0034.
          if (m.alarm_out) {
            std::snprintf(buf, sizeof buf, "alarm-output 0x%04x\n", *m.alarm_out);
            s += buf;
          }
          for (auto [sw, on] : m.power) s += "power " + std::to_string(sw) + (on ? " on\n" : " off\n");
          for (auto [code, state] : m.leds) {
            std::snprintf(buf, sizeof buf, "led 0x%02x %d\n", code, state);
            s += buf;
          }
          // Looks at channels 0 to 3 and skips those without a setting, so a board with no PWM
          // device or an untouched one adds no lines.
          if (auto pwm = c.board().device<PwmDevice>("/dev/pwm_gpio"))
            for (uint32_t ch = 0; ch < 4; ++ch)
              if (auto p = pwm->channel(ch)) {
                std::snprintf(buf, sizeof buf, "pwm %u period %u duty %u\n", ch, p->period, p->duty);
                s += buf;
              }
          // Two tests are needed before the light is read: the device may be absent, and it may
          // not have been set yet. Either way no line is printed.
          if (auto keys = c.board().device<TouchKeyDevice>(TouchKeyDevice::kPath); keys && keys->last())
            s += std::string("touchkey ") + (*keys->last() ? "on" : "off") + "\n";
          // As with the touch keys, both the device and the choice of microphone may be missing,
          // and dereferencing an empty choice would be undefined.
          if (auto dsp = c.board().device<DspDevice>(DspDevice::kPath); dsp && dsp->microphone())
            s += "microphone " + std::to_string(*dsp->microphone()) + "\n";
          return s;
        });
  c.add_json("outputs", [&c](const Control::Args& a) {
    if (a.size() != 1) throw std::runtime_error("usage: --json outputs");
    const PanelBoard& b = panel(c);
    GpioDevice& g = c.board().gpio();
    tools::Json j;
    j.object();
    for (const PanelLine& l : b.outputs) {
      if (l.name == "door")
        j.field("door", g.level(l.line) ? "open" : "closed");
      else
        j.field(json_key(l.name), g.level(l.line));
    }
    McuOutputs m = mcu_outputs(c, b);
    // These three keys exist only for this keypad kind. There they are written even when nothing
    // was set, as empty arrays and a null, so a reader can tell "nothing set yet" from "no such
    // outputs".
    if (b.keypad == Keypad::Mcu) {
      j.key("locks").array();
      for (auto [door, open] : m.locks) j.object().field("door", door).field("open", open).end();
      j.end().key("mcu_alarm_output");
      // Writes the value for the key opened just before; one of the two branches must run, or the
      // key would be left without a value.
      if (m.alarm_out)
        j.value(*m.alarm_out);
      else
        j.null();
      j.key("power").array();
      for (auto [sw, on] : m.power) j.object().field("switch", sw).field("on", on).end();
      j.end();
    }
    // Written for every panel, and empty when no LED state is known.
    j.key("leds").array();
    for (auto [code, state] : m.leds) j.object().field("code", static_cast<unsigned>(code)).field("state", state).end();
    j.end().key("pwm").array();
    if (auto pwm = c.board().device<PwmDevice>("/dev/pwm_gpio"))
      for (uint32_t ch = 0; ch < 4; ++ch)
        if (auto p = pwm->channel(ch)) j.object().field("channel", ch).field("period", p->period).field("duty", p->duty).end();
    // The first end closes the pwm array and the second the outer object; a section added after
    // pwm has to go between them.
    return j.end().end().str();
  });
  c.add("hook", "hook LEVEL | hook (the handset's hook switch: its line reads 1 with the handset on the hook)",
        [&c](const Control::Args& a) -> std::string {
          const PanelBoard& b = panel(c);
          // Stays null when the description has no switch of this name, which is then reported as
          // an error rather than read as a level.
          const PanelSwitch* hook = nullptr;
          for (const PanelSwitch& sw : b.switches)
            if (sw.name == "hook") hook = &sw;
          if (!hook) throw std::runtime_error("no hook switch on this board");
          // The word alone reads the line back; with a level it drives the line, where 1 puts the
          // handset on the hook and 0 lifts it.
          if (a.size() == 1) return std::to_string(c.board().gpio().level(hook->line)) + "\n";
          if (a.size() != 2) throw std::runtime_error("usage: hook LEVEL | hook");
          c.board().gpio().set_level(hook->line, static_cast<int>(parse_long(a[1], 0, 1)));
          return "";
        });
  c.add("sound", "sound (the microphone chosen on \"/dev/dsp\")", [&c](const Control::Args& a) -> std::string {
    auto dsp = c.board().device<DspDevice>(DspDevice::kPath);
    if (!dsp) throw std::runtime_error("no sound device on this board");
    if (a.size() != 1) throw std::runtime_error("usage: sound");
    // Empty when no microphone is chosen, which prints as "none", so that a chosen microphone 0
    // stays distinct.
    auto mic = dsp->microphone();
    return "microphone " + (mic ? std::to_string(*mic) : std::string("none")) + "\n";
  });
  c.add("vkey", "vkey CODE STATE [BYTES] | vkey (a key event posted into GSU725's key queue, with BYTES bytes "
        "of text, 128 by default / messages waiting)",
        [&c](const Control::Args& a) -> std::string {
          // The cast gives null both when the board has no node at this path and when the node is
          // of another type, so one test covers both.
          auto queue = std::dynamic_pointer_cast<KeyQueue>(c.board().node(KeyQueue::kPath));
          if (!queue) throw std::runtime_error("no key queue on this board");
          if (a.size() == 1) return "waiting " + std::to_string(queue->waiting()) + "\n";
          if (a.size() != 3 && a.size() != 4) throw std::runtime_error("usage: vkey CODE STATE [BYTES] | vkey");
          // The size is optional and falls back to the queue's own default; an explicit one is
          // parsed with the bounds 4 and 4096.
          size_t text = a.size() == 4 ? static_cast<size_t>(parse_long(a[3], 4, 4096)) : KeyQueue::kText;
          // A false result becomes an error, so the caller does not take an undelivered key event
          // for a delivered one.
          if (!queue->post(static_cast<uint32_t>(parse_long(a[1], 1, 0x7FFFFFFF)), u32_of(a[2]), text))
            throw std::runtime_error("the key queue took no message");
          return "";
        });
  c.add("touchkey", "touchkey (the touch keys' light as the application last set it: on, off or unset)",
        [&c](const Control::Args& a) -> std::string {
          auto keys = c.board().device<TouchKeyDevice>(TouchKeyDevice::kPath);
          if (!keys) throw std::runtime_error("no touch-key device on this board");
          if (a.size() != 1) throw std::runtime_error("usage: touchkey");
          auto last = keys->last();
          // The optional is tested before its value, since reading an empty one is undefined.
          // "unset" means the light was not set yet, which differs from "off".
          return std::string("light ") + (!last ? "unset" : *last ? "on" : "off") + "\n";
        });
  c.add("video", "video level N | video backlight (the video process's shared memory)",
        [&c](const Control::Args& a) -> std::string {
          auto video = c.board().device<VideoShmDevice>(VideoShmDevice::kPath);
          // The device can be present while its memory is not usable, so both are checked before
          // any access.
          if (!video || !video->ok()) throw std::runtime_error("no video shared memory on this board");
          if (a.size() == 3 && a[1] == "level") {
            video->set_level(u32_of(a[2]));
            return "";
          }
          if (a.size() == 2 && a[1] == "backlight") return std::to_string(video->backlight()) + "\n";
          throw std::runtime_error("usage: video level N | video backlight");
        });
  c.add("pwm", "pwm CHANNEL (period and duty)", [&c](const Control::Args& a) -> std::string {
    auto pwm = c.board().device<PwmDevice>("/dev/pwm_gpio");
    if (!pwm || a.size() != 2) throw std::runtime_error("usage: pwm CHANNEL");
    auto s = pwm->channel(static_cast<uint32_t>(parse_long(a[1], 0, 255)));
    // A channel without a setting is a normal answer here, not an error.
    if (!s) return "unset\n";
    return "period " + std::to_string(s->period) + " duty " + std::to_string(s->duty) + "\n";
  });
  c.add_json("pwm", [&c](const Control::Args& a) {
    auto pwm = c.board().device<PwmDevice>("/dev/pwm_gpio");
    if (!pwm || a.size() != 2) throw std::runtime_error("usage: --json pwm CHANNEL");
    auto ch = static_cast<uint32_t>(parse_long(a[1], 0, 255));
    tools::Json j;
    j.object().field("channel", ch);
    // Both keys are present either way, with null for an unset channel, so a reader need not test
    // for missing keys.
    if (auto s = pwm->channel(ch))
      j.field("period", s->period).field("duty", s->duty);
    else
      j.key("period").null().key("duty").null();
    return j.end().str();
  });
  c.add_json("video", [&c](const Control::Args& a) {
    auto video = c.board().device<VideoShmDevice>(VideoShmDevice::kPath);
    if (!video || !video->ok()) throw std::runtime_error("no video shared memory on this board");
    // The JSON form only reads the backlight; setting the level is left to the plain command.
    if (a.size() != 2 || a[1] != "backlight") throw std::runtime_error("usage: --json video backlight");
    return tools::Json().object().field("backlight", video->backlight()).end().str();
  });
  c.add("analog", "analog CHANNEL VALUE | analog ready on|off | analog (the analog inputs \"/dev/dm365_ad\")",
        [&c](const Control::Args& a) -> std::string {
          auto adc = c.board().device<AdcDevice>(AdcDevice::kPath);
          if (!adc) throw std::runtime_error("no analog inputs on this board");
          // Must come before the general three-word form below, which would try to parse "ready"
          // as a channel number.
          if (a.size() == 3 && a[1] == "ready") {
            if (a[2] != "on" && a[2] != "off") throw std::runtime_error("on or off, not " + a[2]);
            adc->set_ready(a[2] == "on");
            return "";
          }
          if (a.size() == 3) {
            // Both numbers are parsed with bounds before the casts: the channel up to the last one
            // the device has, the value within one byte.
            adc->set_channel(static_cast<size_t>(parse_long(a[1], 0, AdcDevice::kChannels - 1)),
                             static_cast<uint8_t>(parse_long(a[2], 0, 255)));
            return "";
          }
          if (a.size() == 1) {
            std::string s;
            char buf[16];
            for (uint8_t v : adc->values()) {
              // s is empty only for the first value, so the separating space goes in front of each
              // later one: "0x01 0x80".
              std::snprintf(buf, sizeof buf, s.empty() ? "0x%02x" : " 0x%02x", v);
              s += buf;
            }
            return s + "\n";
          }
          throw std::runtime_error("usage: analog CHANNEL VALUE | analog ready on|off | analog");
        });
});

}  // namespace
}  // namespace quern::sim
