// Door station GSU900A: its panel and its fingerprint module behind the front-panel MCU, the
// light level from the video shared memory; board variant 1 adds an alarm input on the expander
// (bit 2, active low).
#include "families/family.h"

namespace quern::sim {
namespace {

PanelBoard gsu900a(int variant) {
  PanelBoard b;
  b.model = "GSU900A";
  b.version = variant;
  b.keypad = Keypad::Mcu;
  b.answers_locks = true;
  b.devices = {.video = true, .mcu_fingerprint = true};
  b.expander_idle = 0x04;
  return b;
}

const Family kGsu900a{"gsu900a", {gsu900a(0), gsu900a(1)}};
const FamilyRegistration kRegistered(kGsu900a);

}  // namespace
}  // namespace quern::sim
