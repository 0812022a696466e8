// The door stations of the gsu310 family on the virtual board: their wiring, their board variant
// and the devices they have (the MCU message device, PWM, the video process's shared memory).
#pragma once

#include <cstdint>
#include <string_view>

namespace quern::sim {

class Board;
class GpioDevice;

struct DoorStationWiring {
  const char* model;
  int variant;  // the low four bits of the hardware version
  // GPIO lines (active low button; outputs) and the expander word's idle inputs.
  int call_button = 52;
  int door = 57;
  int alarm_out = 61;
  int backlight = 70;
  uint32_t expander_idle;  // no alarm input active, dark
};

// The wiring of a gsu310-family model, or null for other models.
const DoorStationWiring* door_station_wiring(std::string_view model);

// The panel's inputs at rest: the call button up, no alarm input active, dark.
void set_idle_inputs(GpioDevice& gpio, const DoorStationWiring& w);
// Puts a door station's inputs at rest now (quern-board does at start, so an application that
// starts before the MCU link sees no spurious press or alarm).
void settle_door_station(Board& board);

// Serves the door station's devices (called by Board::start). The call button and the expander
// word take their idle levels when "/dev/mcu_spi" is first opened.
void serve_door_station(Board& board);

}  // namespace quern::sim
