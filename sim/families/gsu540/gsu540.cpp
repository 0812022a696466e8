// Door station GSU540: keys, the key backlight, alarm bytes and the IC-card reader behind the
// front-panel MCU; the door lock, display backlight and alarm output on GPIO lines; alarm inputs
// on the expander (bits 3 and 4, active low) and on channel 0 of the analog inputs (active at 0);
// the light level from the video shared memory.
#include "families/family.h"

namespace quern::sim {
namespace {

PanelBoard gsu540() {
  PanelBoard b;
  b.model = "GSU540";
  b.keypad = Keypad::Mcu;
  b.devices = {.video = true, .adc = true};
  b.outputs = {{"door", 57}, {"alarm-output", 60}, {"backlight", 70}};
  b.expander_idle = 0x18;
  return b;
}

const Family kGsu540{"gsu540", {gsu540()}};
const FamilyRegistration kRegistered(kGsu540);

}  // namespace
}  // namespace quern::sim
