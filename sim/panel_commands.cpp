// Front-panel words for the board's control interface: press and release the buttons, and one
// view of every output the application drives (door lock, alarm output, LEDs, backlight, PWM).
#include <cstdio>
#include <stdexcept>

#include "board.h"
#include "control.h"
#include "devices/door_mcu.h"
#include "devices/pwm.h"
#include "door_station.h"
#include "json.h"

namespace quern::sim {
namespace {

const DoorStationWiring& wiring(Control& c) {
  const DoorStationWiring* w = door_station_wiring(c.board().profile().model);
  if (!w) throw std::runtime_error("this board has no front-panel wiring for that");
  return *w;
}

int button_line(Control& c, const std::string& name) {
  if (name == "call") return wiring(c).call_button;
  throw std::runtime_error("unknown button '" + name + "' (call)");
}

ControlExtension panel_commands([](Control& c) {
  c.add("press", "press BUTTON | press KEY (a hex key code of the MCU's keypad) — a button goes down",
        [&c](const Control::Args& a) -> std::string {
          if (a.size() != 2) throw std::runtime_error("usage: press BUTTON|KEY");
          if (a[1] == "call") {
            c.board().gpio().set_level(button_line(c, a[1]), 0);  // active low
            return "";
          }
          auto mcu = c.board().device<DoorMcuDevice>("/dev/mcu_spi");
          if (!mcu) throw std::runtime_error("no keypad on this board");
          mcu->press_key(static_cast<uint8_t>(parse_long(a[1], 0, 255)), true);
          return "";
        });
  c.add("release", "release BUTTON | release KEY — it comes back up",
        [&c](const Control::Args& a) -> std::string {
          if (a.size() != 2) throw std::runtime_error("usage: release BUTTON|KEY");
          if (a[1] == "call") {
            c.board().gpio().set_level(button_line(c, a[1]), 1);
            return "";
          }
          auto mcu = c.board().device<DoorMcuDevice>("/dev/mcu_spi");
          if (!mcu) throw std::runtime_error("no keypad on this board");
          mcu->press_key(static_cast<uint8_t>(parse_long(a[1], 0, 255)), false);
          return "";
        });
  c.add("outputs", "outputs (door lock, alarm output, backlight, the MCU's LEDs, PWM channels)",
        [&c](const Control::Args& a) -> std::string {
          if (a.size() != 1) throw std::runtime_error("usage: outputs");
          const DoorStationWiring& w = wiring(c);
          GpioDevice& g = c.board().gpio();
          std::string s = "door " + std::string(g.level(w.door) ? "open" : "closed") + "\n";
          s += "alarm-output " + std::to_string(g.level(w.alarm_out)) + "\n";
          s += "backlight " + std::to_string(g.level(w.backlight)) + "\n";
          char b[64];
          if (auto mcu = c.board().device<DoorMcuDevice>("/dev/mcu_spi"))
            for (auto [code, state] : mcu->leds()) {
              std::snprintf(b, sizeof b, "led 0x%02x %d\n", code, state);
              s += b;
            }
          if (auto pwm = c.board().device<PwmDevice>("/dev/pwm_gpio"))
            for (uint32_t ch = 0; ch < 4; ++ch)
              if (auto p = pwm->channel(ch)) {
                std::snprintf(b, sizeof b, "pwm %u period %u duty %u\n", ch, p->period, p->duty);
                s += b;
              }
          return s;
        });
  c.add_json("outputs", [&c](const Control::Args& a) {
    if (a.size() != 1) throw std::runtime_error("usage: --json outputs");
    const DoorStationWiring& w = wiring(c);
    GpioDevice& g = c.board().gpio();
    tools::Json j;
    j.object().field("door", g.level(w.door) ? "open" : "closed").field("alarm_output", g.level(w.alarm_out));
    j.field("backlight", g.level(w.backlight)).key("leds").array();
    if (auto mcu = c.board().device<DoorMcuDevice>("/dev/mcu_spi"))
      for (auto [code, state] : mcu->leds()) j.object().field("code", static_cast<unsigned>(code)).field("state", state).end();
    j.end().key("pwm").array();
    if (auto pwm = c.board().device<PwmDevice>("/dev/pwm_gpio"))
      for (uint32_t ch = 0; ch < 4; ++ch)
        if (auto p = pwm->channel(ch)) j.object().field("channel", ch).field("period", p->period).field("duty", p->duty).end();
    return j.end().end().str();
  });
});

}  // namespace
}  // namespace quern::sim
