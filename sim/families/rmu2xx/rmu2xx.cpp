// Indoor monitors RMU210, RMU205A, RMU205H, RMU330A, RMU340D, RMU330C and RMU660E: five panel
// keys (lines 65, 66, 67, 70, 71), RMU340D's call button (72), the handset's hook switch (60, or
// 68 on RMU660E; on the hook at rest, reading 1), LEDs, the microphone switch and the alarm
// output on GPIO lines, alarm inputs on the expander (bits 3 and 4) and the analog inputs (active
// when non-zero), the sound device on the models with a handset. RMU330A of hardware version 8
// starts the MCU link; RMU330C of version 4 has six alarm inputs.
#include "families/family.h"

namespace quern::sim {
namespace {

const std::vector<PanelLine> kKeys = {{"key1", 65}, {"key2", 66}, {"key3", 67}, {"key4", 70}, {"key5", 71}};

PanelBoard monitor(const char* model, int version) {
  PanelBoard b;
  b.model = model;
  b.version = version;
  b.devices = {.adc = true};
  b.adc_idle = 0;
  b.buttons = kKeys;
  b.outputs = {{"alarm-output", 109}};
  return b;
}

// With a handset: the LEDs on 53, 54, 55, the hook switch and the microphone switch.
PanelBoard handset(const char* model, int hook, std::vector<PanelLine> mic) {
  PanelBoard b = monitor(model, 0);
  b.devices.dsp = true;
  b.switches = {{"hook", hook, 1}};
  std::vector<PanelLine> out = {{"led-0x25", 53}, {"led-0x23", 54}, {"led-0x2e", 55}};
  out.insert(out.end(), mic.begin(), mic.end());
  out.insert(out.end(), b.outputs.begin(), b.outputs.end());
  b.outputs = out;
  return b;
}

// The LED of code 0x25 on line 68.
PanelBoard one_led(const char* model, int version) {
  PanelBoard b = monitor(model, version);
  b.outputs.insert(b.outputs.begin(), {"led-0x25", 68});
  return b;
}

PanelBoard rmu340d() {
  PanelBoard b = one_led("RMU340D", 0);
  b.buttons.insert(b.buttons.begin(), {"call", 72});
  return b;
}

const Family kRmu2xx{"rmu2xx",
                     {handset("RMU210", 60, {{"mic", 58}}), handset("RMU205A", 60, {{"mic", 58}}),
                      handset("RMU205H", 60, {{"mic", 58}}), one_led("RMU330A", 0), one_led("RMU330A", 8), rmu340d(),
                      one_led("RMU330C", 0), one_led("RMU330C", 4),
                      handset("RMU660E", 68, {{"mic-61", 61}, {"mic-51", 51}})}};
const FamilyRegistration kRegistered(kRmu2xx);

}  // namespace
}  // namespace quern::sim
