// Indoor monitors, the home gateway, the access terminals, the alarm panel and GSU740D. Most keep
// keys, alarm bytes, cards and LEDs behind the front-panel MCU: RMU215, RMU265, ZGW500A and
// RMU216 add five GPIO keys (65, 66, 67, 70, 71) and their LED on line 72; RMU660D and RMU670D
// have touch keys and the LED on line 68; RMU270W the key device "i2ckey"; RMU275 touch keys, the
// analog inputs and its LEDs and alarm output on GPIO lines. The terminals: a lock on 57, a
// two-line alarm output (56, 60), expander inputs and line 51. QLM750A: a second MCU, the button
// on 52, LEDs on 74 and 75, the alarm output on 63, a selector on 60, 73 and 37. GSU740D: two
// buttons, PWM backlight and call LED with the latch on 66 and 67, the infrared receiver on 59
// (reads 1 when nobody is there), the radio-card reader, expander inputs active low.
#include "families/family.h"

namespace quern::sim {
namespace {

PanelBoard behind_mcu(const char* model, int version = 0) {
  PanelBoard b;
  b.model = model;
  b.version = version;
  b.keypad = Keypad::Mcu;
  return b;
}

// RMU215, RMU265, ZGW500A, RMU216: hardware version 12 (bits 2 and 3) has no alarm output.
PanelBoard five_keys(const char* model, int version = 0) {
  PanelBoard b = behind_mcu(model, version);
  b.buttons = {{"key0", 65}, {"key1", 66}, {"key2", 67}, {"key3", 70}, {"key4", 71}};
  b.outputs = {{"led", 72}};
  return b;
}

PanelBoard touch_keys(const char* model) {
  PanelBoard b = behind_mcu(model);
  b.outputs = {{"led", 68}};
  return b;
}

PanelBoard rmu270w() {
  PanelBoard b = behind_mcu("RMU270W");
  b.outputs = {{"led", 72}};
  return b;
}

PanelBoard rmu275() {
  PanelBoard b;
  b.model = "RMU275";
  b.devices = {.adc = true};
  b.outputs = {{"led", 68}, {"call-led", 73}, {"alarm-output", 109}};
  return b;
}

PanelBoard terminal(const char* model) {
  PanelBoard b = behind_mcu(model);
  b.outputs = {{"door", 57}, {"alarm-output-1", 56}, {"alarm-output-2", 60}, {"led", 72}};
  b.idle_lines = {{51, 1}};
  // Bit 1 active low, bits 0 and 2 active high.
  b.expander_idle = 0x02;
  return b;
}

PanelBoard qlm750a() {
  PanelBoard b = behind_mcu("QLM750A");
  b.buttons = {{"call", 52}};
  b.outputs = {{"alarm-output", 63}, {"led2", 74}, {"led3", 75},
               {"select-1", 60},     {"select-2", 73}, {"select-3", 37}};
  b.idle_lines = {{51, 1}};
  b.expander_idle = 0x00;  // bit 1 active high
  return b;
}

PanelBoard gsu740d() {
  PanelBoard b = behind_mcu("GSU740D");
  b.devices = {.pwm = true, .video = true, .mfrc522 = true};
  b.buttons = {{"call", 37}, {"second", 51}};
  b.outputs = {{"door", 57}, {"led", 72}, {"latch-66", 66}, {"latch-67", 67}};
  b.idle_lines = {{59, 1}, {66, 1}, {67, 1}};
  b.expander_idle = 0x07;  // bits 0 to 2 active low
  return b;
}

const Family kRmu215{"rmu215",
                     {five_keys("RMU215"), five_keys("RMU215", 12), five_keys("RMU265"), five_keys("ZGW500A"),
                      five_keys("RMU216"), touch_keys("RMU660D"), touch_keys("RMU670D"), rmu270w(), rmu275(),
                      terminal("TBC610D"), terminal("TAC620A"), qlm750a(), gsu740d()}};
const FamilyRegistration kRegistered(kRmu215);

}  // namespace
}  // namespace quern::sim
