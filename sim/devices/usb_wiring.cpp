/*
 * Picks the wiring row for the board's model and hardware version, builds the USB bus from it and
 * keeps the bus's supply in step with one GPIO or expander line. add_usb_devices applies the
 * line's present level, then watches it for changes, and last plugs in the row's gadgets. The
 * control command "usb" finds the same bus again by its node path to list, plug, unplug or switch
 * power by hand.
 */
#include "devices/usb_wiring.h"

#include <stdexcept>

#include "board.h"
#include "control.h"
#include "devices/memory.h"
#include "devices/usb.h"
#include "platform/uevent.h"

namespace quern::sim {

namespace {

using Line = UsbWiring::Line;

// Order counts where a model has several rows: usb_wiring keeps the last one that fits, so rows of
// one model must stand in rising min_version.
const std::vector<UsbWiring>& rows() {
  static const std::vector<UsbWiring> all = {
      {"LGC-C01", 0, Line::Expander, 6, 1, {{"1", "modem4"}}},
      {"LGC-C06", 0, Line::Gpio, 32, 1, {{"1", "modem1"}}},
      {"LGC-C10", 0, Line::None, 0, 1, {{"1", "modem2"}}},
      {"LGC-C12", 0, Line::Gpio, 26, 0, {{"1", "modem3"}}},
      {"LGC-C12", 2, Line::Gpio, 26, 1, {{"1", "modem3"}}},
      {"LGC-S20", 0, Line::Expander, 6, 0, {{"1", "modem0"}}},
      {"LGC-R25", 0, Line::Gpio, 32, 0, {{"1", "modem5"}}},
      {"LGC-R29", 0, Line::None, 0, 1, {{"1", "modem6"}}},
      // The on-board hub has its own supply; the line supplies the module's port behind it.
      {"LGC-R30", 0, Line::Gpio, 37, 1, {{"1", "hub"}, {"1.1", "modem1"}, {"1.2", "wifi-rt73"}}, "1.1"},
  };
  return all;
}

constexpr const char* kList = "/proc/bus/usb/devices";
// The system module's USB PHY control word: the PHY's clock is good (bit 8).
constexpr uint64_t kPhyCtrl = kPllBase + 0x34;
constexpr uint32_t kPhyReady = 0x100;

}  // namespace

// A later fit overwrites an earlier one: LGC-C12 at version 1 gets the row with on_level 0, while
// at version 3 both rows fit and the second, with on_level 1, wins.
UsbWiring usb_wiring(const std::string& model, int hw_version) {
  UsbWiring found;
  found.model = model;
  for (const UsbWiring& w : rows())
    if (w.model == model && w.min_version <= hw_version) found = w;
  return found;
}

void add_usb_devices(Board& board) {
  // A second call finds the node and stops here, so the bus and its line watch are made once.
  if (board.device<UsbBusDevice>(kList)) return;
  auto events = std::make_shared<UeventDevice>();
  const UsbWiring w = usb_wiring(board.profile().model, board.profile().hw_version);
  auto bus = std::make_shared<UsbBusDevice>(board.root(), events, w.supplied);
  board.add_device(platform::kUeventNode, events);
  board.add_device(kList, bus);
  if (auto mem = board.device<MemoryDevice>("/dev/mem")) mem->poke(kPhyCtrl, kPhyReady);

  // The watcher holds the bus weakly, so it does not keep the bus alive, and a level change after
  // the bus is gone does nothing. `on` is copied because w ends with this function.
  std::weak_ptr<UsbBusDevice> weak = bus;
  auto follow = [weak, on = w.on_level](int, int level) {
    if (auto b = weak.lock()) b->set_power(level == on);
  };
  switch (w.line) {
    case Line::None: bus->set_power(true); break;
    case Line::Gpio:
      bus->set_power(board.gpio().level(w.number) == w.on_level);
      board.gpio().watch(w.number, follow);
      break;
    case Line::Expander:
      // Bit w.number of the output word is the line's level: with number 6, a word of 0x40 gives
      // 1, which is on for LGC-C01 (on_level 1) and off for LGC-S20 (on_level 0).
      bus->set_power(((board.expander_outputs().levels() >> w.number) & 1) == w.on_level);
      board.expander_outputs().watch(w.number, follow);
      break;
  }
  // Rows name a hub before the positions behind it ("1", then "1.1" and "1.2"), and this loop
  // keeps that order.
  for (auto& [position, gadget] : w.plugged) bus->plug(position, gadget);
}

namespace {

const char* const kUsage =
    "usb | usb plug POSITION DEVICE | usb unplug POSITION | usb power on|off | usb catalog  (POSITION 1, or "
    "1.1 to 1.7 behind a hub at 1)";

ControlExtension usb_commands([](Control& c) {
  c.add("usb", std::string(kUsage) + " (the USB bus; the supply follows the product's 3G line)",
        [&c](const Control::Args& a) -> std::string {
          auto bus = c.board().device<UsbBusDevice>(kList);
          if (!bus) throw std::runtime_error("no USB bus on this board");
          try {
            if (a.size() == 1) {
              std::string s = std::string("power ") + (bus->powered() ? "on" : "off") + "\n";
              for (const auto& p : bus->plugged()) {
                s += p.position + " " + p.gadget + (p.on_bus ? " on-bus" : " off-bus");
                for (const auto& i : p.interfaces) s += " " + i;
                s += "\n";
              }
              return s;
            }
            if (a[1] == "catalog" && a.size() == 2) {
              std::string s;
              for (const auto& g : usb_catalog()) s += g.name + " " + g.driver + " " + g.manufacturer + "\n";
              return s;
            }
            if (a[1] == "plug" && a.size() == 4) return bus->plug(a[2], a[3]), "";
            if (a[1] == "unplug" && a.size() == 3) return bus->unplug(a[2]), "";
            // Sets the supply without touching the line, so the next change the watched line
            // reports overrides it.
            if (a[1] == "power" && a.size() == 3 && (a[2] == "on" || a[2] == "off"))
              return bus->set_power(a[2] == "on"), "";
          } catch (const std::invalid_argument& e) {
            throw std::runtime_error(e.what());
          }
          throw std::runtime_error(std::string("usage: ") + kUsage);
        });
});

}  // namespace

}  // namespace quern::sim
