// Which line supplies the 3G module's USB port on each product, and what is
// plugged in when the board is made: the legacy 3G products of the profiles; any other product
// has its port always supplied and nothing plugged.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quern::sim {

class Board;

struct UsbWiring {
  enum class Line { None, Gpio, Expander };
  std::string model;
  int min_version = 0;  // the row holds from this hardware version on
  Line line = Line::None;
  int number = 0;
  int on_level = 1;  // the level that switches the supply on
  std::vector<std::pair<std::string, std::string>> plugged;  // position, gadget
  std::string supplied = "1";  // the position the line supplies
};

// The row for a model at a hardware version (the default row of no line and nothing plugged
// for a model without one).
UsbWiring usb_wiring(const std::string& model, int hw_version);

// Serves "/proc/bus/usb/devices", the kernel's events on "/dev/.board/uevent" and the sysfs tree,
// with the profile's wiring (Board::start calls it).
void add_usb_devices(Board& board);

}  // namespace quern::sim
