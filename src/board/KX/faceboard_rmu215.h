// The rmu215 family's models as data, and the state its parts share (one instance a process).
#pragma once

#include <cstdint>

#include <quern/faceboard.h>

#include "faceboard/panel.h"

namespace quern::faceboard::rmu215 {

// Where FB_readRmu215 takes keys.
enum class Keys : uint8_t {
  McuFive,  // MCU key bytes '0'-'4' through the five-key table
  McuRaw,   // MCU key bytes as they are (the terminals)
  McuQlm,   // MCU key bytes 0-22 through key_code_QLM750A, and the button on line 52
  Touch,    // touch keys '0'-'4' through the five-key table
  Other,    // the model has its own read
};
enum class AlarmIn : uint8_t { Mcu, Terminal, Qlm750a, Gsu740d, Adc };
enum class AlarmOut : uint8_t { Mcu, Lines56And60, Line63, Line109 };
enum class Card : uint8_t { None, Terminal, Qlm750a, Radio };
enum class Blink : uint8_t { None, Line68, Lines68And73, Pwm };

struct Slots {
  int32_t (*read)(FaceBoard*, FaceBoardInput*);
  int32_t (*write)(FaceBoard*, FaceBoardOutput*);
  int32_t (*readAlarm)(FaceBoard*, uint32_t*);
  int32_t (*writeAlarm)(FaceBoard*, uint32_t*);
  int32_t (*readCard)(FaceBoard*, FaceBoardCard*);
  int32_t (*openDoor)(FaceBoard*, uint32_t, uint32_t);
  int32_t (*powerMiscDevice)(FaceBoard*);
  int32_t (*readAnalogCaptureByPercent)(FaceBoard*, int32_t, uint32_t*);
};

struct Model {
  const char* name;
  const Slots* slots;
  Keys keys;
  bool gpio_keys;  // the five keys on lines 65, 66, 67, 70, 71
  AlarmIn alarm_in;
  AlarmOut alarm_out;
  Card card;
  bool door;              // the lock on GPIO 57
  int led_line;           // the GPIO line output 0x25 drives
  bool pwm_backlight;     // output 0x200 is the PWM backlight
  bool no_alarm_out_by_variant;  // alarmOutNum 0 when hardware item 13 has bits 2 and 3 set
  bool mcu;               // the front-panel MCU link
  bool mcu2;              // the second MCU link and the heartbeat
  Blink blink;
};

// The product's row; null for a model outside the family.
const Model* model();

// The five-key table by key character '0' to '4' (also the GPIO keys by position).
inline constexpr uint32_t kFiveKeys[5] = {0xE8, 0x12, 0x80, 0x82, 0x81};

// Output 0x25's and 0x201's last writes.
BlinkRecord& blink_a();
BlinkRecord& blink_b();

// GSU740D: one reading of the infrared receiver, if one is queued.
bool infrared_take(uint8_t* reading);

// Starts the blink threads the model has: false when one cannot be started (after its error).
bool start_blink_threads(const Model& m);

// QLM750A: the heartbeat thread, started once; false when it cannot be started.
bool start_heartbeat();

}  // namespace quern::faceboard::rmu215
