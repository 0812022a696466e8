#include "door_station.h"

#include <memory>

#include "board.h"
#include "devices/door_mcu.h"
#include "devices/pwm.h"
#include "devices/video_shm.h"

namespace quern::sim {

namespace {

// Variant 0: alarm inputs on expander bits 0 (active high) and 1 (active low), the light sensor
// on bit 2. Variant 1: five active-low inputs on bits 0 to 4, a PWM backlight, an alarm output.
constexpr uint32_t kIdleVariant0 = 0x02;
constexpr uint32_t kIdleVariant1 = 0x1F;

const DoorStationWiring kWiring[] = {
    {"GSU310A", 0, 52, 57, 61, 70, kIdleVariant0}, {"GSU320A", 0, 52, 57, 61, 70, kIdleVariant0},
    {"GSU310B", 1, 52, 57, 61, 70, kIdleVariant1}, {"GSU320B", 1, 52, 57, 61, 70, kIdleVariant1},
    {"GSU310C", 1, 52, 57, 61, 70, kIdleVariant1}, {"QWU500B", 0, 52, 57, 61, 70, kIdleVariant0},
};

}  // namespace

const DoorStationWiring* door_station_wiring(std::string_view model) {
  for (const auto& w : kWiring)
    if (model == w.model) return &w;
  return nullptr;
}

void serve_door_station(Board& board) {
  const DoorStationWiring* w = door_station_wiring(board.profile().model);
  if (!w) return;
  // The panel's inputs take their idle levels when the application first starts the MCU link
  // (until then the GPIO lines are as the GPIO model starts them).
  auto mcu = std::make_shared<DoorMcuDevice>();
  GpioDevice* gpio = &board.gpio();
  mcu->on_first_open([gpio, w] {
    gpio->set_level(w->call_button, 1);
    gpio->set_bank2(w->expander_idle);
  });
  board.add_device("/dev/mcu_spi", mcu);
  board.add_device("/dev/pwm_gpio", std::make_shared<PwmDevice>());
  auto video = std::make_shared<VideoShmDevice>();
  board.add_device(VideoShmDevice::kPath, video);
  video->create(board.root() + VideoShmDevice::kPath);
}

}  // namespace quern::sim
