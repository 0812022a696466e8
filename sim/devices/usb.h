// The board's USB bus: the host controller's root port (bus 1) with a device or a hub on it, the
// kernel's list "/proc/bus/usb/devices" served from the bus as it is at each open, the sysfs
// folders under "/sys/devices/platform/musb_hdrc/usb1" kept as files of the root, and the
// kernel's events of each device that comes or goes. One position is supplied by the product's 3G
// line (the root port, or the hub's first port where an on-board hub carries the module): off,
// what is plugged there (and behind it) leaves the bus; on, it enumerates at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/uevent.h"
#include "host.h"

namespace quern::sim {

// A kind of USB device the board can be given.
struct UsbGadget {
  enum class Kind { Serial, Wifi, Other, Hub };
  std::string name;
  Kind kind = Kind::Other;
  std::string manufacturer;  // empty: no string descriptor
  std::string product;
  unsigned vendor = 0, product_id = 0;
  std::string driver;   // bound to every interface
  int interfaces = 1;   // each gives one ttyUSB (Serial) or wlan (Wifi) interface
  std::string speed = "480";
};

// Every gadget: the modems "modem0" to "modem6" (the rows of the known-modem table), Wi-Fi dongles
// "wifi-rt73", "wifi-rt2070" and "wifi-8188eu", the flash disk "disk", an unknown modem
// "modem-other" and the seven-port "hub".
const std::vector<UsbGadget>& usb_catalog();
const UsbGadget* find_gadget(std::string_view name);

class UsbBusDevice final : public Device {
 public:
  static constexpr const char* kSysfs = "/sys/devices/platform/musb_hdrc";
  static constexpr int kHubPorts = 7;

  UsbBusDevice(std::string root, std::shared_ptr<UeventDevice> events, std::string supplied = "1");
  // Positions: "1" the root port, "1.N" port N of the hub on the root port. Throws
  // std::invalid_argument for an unknown gadget, a taken or impossible position.
  void plug(const std::string& position, const std::string& gadget);
  // Throws std::invalid_argument when nothing is plugged there (a hub takes its ports with it).
  void unplug(const std::string& position);
  void set_power(bool on);
  bool powered() const;

  struct Plugged {
    std::string position;
    std::string gadget;
    bool on_bus = false;
    std::vector<std::string> interfaces;  // "ttyUSB0", "wlan0" while on the bus
  };
  std::vector<Plugged> plugged() const;
  // The kernel's list as a read gives it now.
  std::string devices_text() const;

 protected:
  Result on_open(Session& s, int flags) override;
  Result on_read(Session& s, std::vector<uint8_t>& buf) override;
  void on_close(Session& s) override;

 private:
  struct Slot {
    const UsbGadget* gadget = nullptr;
    bool on_bus = false;
    int devnum = 0;
    std::vector<int> numbers;  // ttyUSB or wlan numbers
  };
  void settle_locked();
  void arrive_locked(const std::string& position, Slot& slot);
  void leave_locked(const std::string& position, Slot& slot);
  bool should_be_on_locked(const std::string& position) const;
  std::string host_dir(const std::string& position) const;

  std::string root_;
  std::shared_ptr<UeventDevice> events_;
  const std::string supplied_;
  mutable std::mutex mu_;
  bool power_ = false;
  std::map<std::string, Slot> slots_;
  int next_devnum_ = 2;
  std::map<uint64_t, std::string> reads_;  // each open's snapshot of the list
};

}  // namespace quern::sim
