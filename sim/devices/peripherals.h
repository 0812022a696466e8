// The alarm panel's and the terminals' small peripherals: the battery charger, the telephone
// line, the bell lines and the USB fingerprint module, per model.
#pragma once

#include <string>
#include <vector>

namespace quern::sim {

class Board;

struct PeripheralRow {
  const char* model;
  bool battery;           // "/dev/BQ24295"
  bool pstn;              // "/dev/spi_pstn"
  std::vector<int> bell;  // GPIO lines the bell drives
  bool usb_finger;        // the fingerprint module on "/dev/sg1" (devices/usb_finger.h)
};

// The model's row; null for a model without any of them.
const PeripheralRow* peripherals_of(const std::string& model);
// Serves the charger, the line and the fingerprint module of the board's model (called from Board::start).
void add_peripheral_devices(Board& board);

}  // namespace quern::sim
