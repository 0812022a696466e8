// Door stations GSU460C, GSU450C, GSU725 and GSU470B of hardware version 0: no MCU; the call
// button on line 52 and the light level from the video shared memory (GSU725 also drives PWM).
#include "families/family.h"

namespace quern::sim {
namespace {

PanelBoard door_station(const char* model, int version, bool pwm) {
  PanelBoard b;
  b.model = model;
  b.version = version;
  b.devices = {.pwm = pwm, .video = true};
  b.buttons = {{"call", 52}};
  return b;
}

const Family kGsu4xx{"gsu4xx",
                     {door_station("GSU460C", 0, false), door_station("GSU450C", 0, false),
                      door_station("GSU725", 0, true), door_station("GSU470B", 0, false)}};
const FamilyRegistration kRegistered(kGsu4xx);

}  // namespace
}  // namespace quern::sim
