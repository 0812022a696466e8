// Terminals BXU810 and BXU820C and the adapter LXU830A: keys, alarm inputs, LEDs, power switches
// and locks behind the front-panel MCU; one alarm input on the expander; BXU820C's call button
// and LXU830A's reset button on line 37 (held about 20 s, it erases the network settings and
// reboots); the light level from the video shared memory.
#include "families/family.h"

namespace quern::sim {
namespace {

PanelBoard terminal(const char* model, std::vector<PanelLine> buttons, uint32_t expander_idle) {
  PanelBoard b;
  b.model = model;
  b.keypad = Keypad::Mcu;
  b.answers_locks = true;
  b.devices = {.video = true};
  b.buttons = std::move(buttons);
  b.expander_idle = expander_idle;
  return b;
}

// The expander input: bit 2 active low (BXU810), bit 1 active low (BXU820C), bit 1 active high
// (LXU830A).
const Family kBxu810{"bxu810",
                     {terminal("BXU810", {}, 0x04), terminal("BXU820C", {{"call", 37}}, 0x02),
                      terminal("LXU830A", {{"reset", 37}}, 0x00)}};
const FamilyRegistration kRegistered(kBxu810);

}  // namespace
}  // namespace quern::sim
