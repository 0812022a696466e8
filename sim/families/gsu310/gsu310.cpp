// Door stations GSU310A, GSU320A, GSU310B, GSU320B, GSU310C and the network controller QWU500B:
// the call button, door lock, alarm output and backlight on GPIO lines, alarm inputs on the
// expander, keys and cards from the MCU message device, PWM and the video shared memory.
#include "families/family.h"

namespace quern::sim {
namespace {

// Variant 0: alarm inputs on expander bits 0 (active high) and 1 (active low), the light sensor
// on bit 2. Variant 1: five active-low inputs on bits 0 to 4, a PWM backlight, an alarm output.
constexpr uint32_t kIdleVariant0 = 0x02;
constexpr uint32_t kIdleVariant1 = 0x1F;

PanelBoard door_station(const char* model, int variant) {
  PanelBoard b;
  b.model = model;
  b.version = variant;
  b.keypad = Keypad::DoorMcu;
  b.devices = {.pwm = true, .video = true};
  b.buttons = {{"call", 52}};
  b.outputs = {{"door", 57}, {"alarm-output", 61}, {"backlight", 70}};
  b.expander_idle = variant == 1 ? kIdleVariant1 : kIdleVariant0;
  return b;
}

const Family kGsu310{"gsu310",
                     {door_station("GSU310A", 0), door_station("GSU320A", 0), door_station("GSU310B", 1),
                      door_station("GSU320B", 1), door_station("GSU310C", 1), door_station("QWU500B", 0)}};
const FamilyRegistration kRegistered(kGsu310);

}  // namespace
}  // namespace quern::sim
