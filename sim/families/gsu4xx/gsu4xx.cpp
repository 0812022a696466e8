// Door stations GSU460C, GSU450C, GSU725 and GSU470B of hardware version 0: no MCU. The call button
// on line 52; the second button on 50 (GSU460C, GSU450C) or 51 (GSU725), GSU470B's on the key
// device "i2ckey"; the door on 57; the call-status LED on lines 53 and 54 (PWM channel 0 on
// GSU725), the backlight on 70 (PWM channel 3 on GSU725), GSU470B's touch-key light on
// "/dev/touchkey"; the radio-card reader; the light level from the video shared memory; GSU725's
// key queue. Alarm inputs on the expander word, at rest: GSU460C and GSU450C bit 2 high, bits 0
// and 1 low; GSU470B bits 0 (its second key when it has no key device, active low) and 1 high;
// GSU725 bit 2 high.
#include "families/family.h"

namespace quern::sim {
namespace {

PanelBoard door_station(const char* model, int version) {
  PanelBoard b;
  b.model = model;
  b.version = version;
  b.devices = {.video = true, .mfrc522 = true};
  b.buttons = {{"call", 52}};
  b.outputs = {{"door", 57}, {"call-led-53", 53}, {"call-led-54", 54}, {"backlight", 70}, {"line-65", 65}};
  return b;
}

PanelBoard gsu460c(const char* model) {
  PanelBoard b = door_station(model, 0);
  b.buttons.push_back({"second", 50});
  b.expander_idle = 0x04;
  return b;
}

PanelBoard gsu470b() {
  PanelBoard b = door_station("GSU470B", 0);
  b.devices.touchkey = true;
  b.outputs.push_back({"line-50", 50});
  b.expander_idle = 0x03;
  return b;
}

PanelBoard gsu725() {
  PanelBoard b = door_station("GSU725", 0);
  b.devices.pwm = true;
  b.devices.key_queue = true;
  b.buttons.push_back({"second", 51});
  b.outputs = {{"door", 57}};
  b.expander_idle = 0x04;
  return b;
}

const Family kGsu4xx{"gsu4xx", {gsu460c("GSU460C"), gsu460c("GSU450C"), gsu725(), gsu470b()}};
const FamilyRegistration kRegistered(kGsu4xx);

}  // namespace
}  // namespace quern::sim
