/*
 * Keeps a table of which small peripherals a model has, and uses it both to register their devices
 * on the board and to answer the console's bell command. Both ways go through peripherals_of,
 * which matches the model name exactly. A model without a row gets no devices, and the bell
 * command reports an error for it.
 */
#include "devices/peripherals.h"

#include <stdexcept>

#include "board.h"
#include "control.h"
#include "devices/battery.h"
#include "devices/pstn.h"
#include "devices/usb_finger.h"
#include "json.h"

namespace quern::sim {

namespace {

// Built at the first call and kept for the life of the program, so the row pointers that
// peripherals_of hands out stay valid.
const std::vector<PeripheralRow>& rows() {
  static const std::vector<PeripheralRow> all = {
      {"QLM750A", true, true, {62}, false},
      {"TBC610D", false, false, {55, 59}, true},
      {"TAC620A", false, false, {55, 59}, true},
      // The line is fitted on hardware variant 1; the library decides by the version.
      {"LXU830A", false, true, {}, false},
  };
  return all;
}

}  // namespace

const PeripheralRow* peripherals_of(const std::string& model) {
  for (const auto& r : rows())
    if (model == r.model) return &r;
  return nullptr;
}

void add_peripheral_devices(Board& board) {
  const PeripheralRow* row = peripherals_of(board.profile().model);
  if (!row) return;
  // A charger already found at the node is kept, and so is a line below; a device added earlier is
  // not replaced.
  if (row->battery && !board.device<BatteryDevice>("/dev/BQ24295"))
    board.add_device("/dev/BQ24295", std::make_shared<BatteryDevice>());
  if (row->pstn && !board.device<PstnDevice>("/dev/spi_pstn"))
    board.add_device("/dev/spi_pstn", std::make_shared<PstnDevice>());
  if (row->usb_finger) add_usb_finger(board);
}

namespace {

// 1 when every bell line is high.
int bell_level(Board& b, const PeripheralRow& row) {
  // One low line is enough for off: 55 high and 59 low give 1 & 0 = 0. An empty list would count
  // as on, which is why the callers get their row from bell_row, where such a list is refused.
  int on = 1;
  for (int line : row.bell) on &= b.gpio().level(line);
  return on;
}

const PeripheralRow& bell_row(Control& c) {
  const PeripheralRow* row = peripherals_of(c.board().profile().model);
  if (!row || row->bell.empty()) throw std::runtime_error("no bell on this board");
  return *row;
}

ControlExtension bell_commands([](Control& c) {
  c.add("bell", "bell (the bell: on or off, and its GPIO lines)", [&c](const Control::Args& a) -> std::string {
    if (a.size() != 1) throw std::runtime_error("usage: bell");
    const PeripheralRow& row = bell_row(c);
    std::string s = std::string("bell ") + (bell_level(c.board(), row) ? "on" : "off") + "\n";
    for (int line : row.bell) s += "line " + std::to_string(line) + " " + std::to_string(c.board().gpio().level(line)) + "\n";
    return s;
  });
  c.add_json("bell", [&c](const Control::Args& a) {
    if (a.size() != 1) throw std::runtime_error("usage: --json bell");
    const PeripheralRow& row = bell_row(c);
    tools::Json j;
    j.object().field("on", bell_level(c.board(), row) != 0).key("lines").array();
    for (int line : row.bell) j.object().field("line", line).field("level", c.board().gpio().level(line)).end();
    // The first end closes the array of lines, the second the outer object.
    return j.end().end().str();
  });
});

}  // namespace

}  // namespace quern::sim
