// Door stations GSU480B and GSU730D, and GSU470B of hardware version 1. GSU480B and GSU470B keep
// keys, alarm bytes, cards, LEDs, backlight and locks behind the front-panel MCU, with one alarm
// input on the expander (bit 2, active low) and the light level from the video shared memory.
// GSU730D has two buttons, an infrared receiver on line 59 (its emitter on PWM channel 1), a PWM
// call-status LED and backlight, expander alarm inputs and a two-line alarm output.
#include "families/family.h"

namespace quern::sim {
namespace {

PanelBoard behind_mcu(const char* model, int version) {
  PanelBoard b;
  b.model = model;
  b.version = version;
  b.keypad = Keypad::Mcu;
  b.devices = {.video = true};
  b.expander_idle = 0x04;
  return b;
}

PanelBoard gsu730d() {
  PanelBoard b;
  b.model = "GSU730D";
  b.keypad = Keypad::Mcu;
  b.devices = {.pwm = true, .video = true};
  b.buttons = {{"call", 37}, {"second", 51}};
  b.outputs = {{"alarm-output-1", 57}, {"alarm-output-2", 60}};
  b.idle_lines = {{59, 0}};  // the infrared receiver sees nothing
  // Inputs on bit 0 (active high) and bits 1 and 2 (active low).
  b.expander_idle = 0x06;
  return b;
}

const Family kGsu480b{"gsu480b", {behind_mcu("GSU480B", 0), behind_mcu("GSU470B", 1), gsu730d()}};
const FamilyRegistration kRegistered(kGsu480b);

}  // namespace
}  // namespace quern::sim
