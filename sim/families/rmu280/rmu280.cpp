// Indoor monitor RMU280: five keys ('0' to '4') and the LED behind the front-panel MCU, which
// answers each LED message; alarm inputs on the expander (bits 3 and 4) and the analog inputs
// (active when non-zero).
#include "families/family.h"

namespace quern::sim {
namespace {

PanelBoard rmu280() {
  PanelBoard b;
  b.model = "RMU280";
  b.keypad = Keypad::Mcu;
  b.answers_leds = true;
  b.devices = {.adc = true};
  b.adc_idle = 0;
  return b;
}

const Family kRmu280{"rmu280", {rmu280()}};
const FamilyRegistration kRegistered(kRmu280);

}  // namespace
}  // namespace quern::sim
