// Master station CSU100A: keys behind the front-panel MCU; LEDs on lines 53, 54 and 56 (56 lit
// low) and the audio switch on line 55.
#include "families/family.h"

namespace quern::sim {
namespace {

PanelBoard csu100a() {
  PanelBoard b;
  b.model = "CSU100A";
  b.keypad = Keypad::Mcu;
  b.outputs = {{"led-0x25", 53}, {"led-0x23", 54}, {"led-0x2e", 56}, {"audio", 55}};
  return b;
}

const Family kCsu{"csu", {csu100a()}};
const FamilyRegistration kRegistered(kCsu);

}  // namespace
}  // namespace quern::sim
