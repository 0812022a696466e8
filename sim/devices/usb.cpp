/*
 * Models a USB bus as a map from position ("1", "1.3") to slot and shows its state in three
 * places: a sysfs tree on disk, uevents, and the text list that reads return. plug and set_power
 * change the map or the power flag and then call settle_locked, which compares each slot with
 * should_be_on_locked and makes devices arrive or leave; unplug makes them leave directly. An open
 * takes a snapshot of the list, so the reads of one descriptor agree while the bus changes. Events
 * are sent with the bus's mutex held, so the lock order is the bus first, then the event device.
 */
#include "devices/usb.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quern::sim {

namespace fs = std::filesystem;

namespace {

using Kind = UsbGadget::Kind;

// Texts joined by appends (GCC 12's -O2 misreads literal-plus-string).
template <class... T>
std::string cat(const T&... parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

std::vector<UsbGadget> make_catalog() {
  // These braces fill UsbGadget by position, so its field order matters here; speed is left out
  // and keeps its default "480".
  auto modem = [](std::string name, std::string m, std::string p, unsigned v, unsigned id, int ifs) {
    return UsbGadget{std::move(name), Kind::Serial, std::move(m), std::move(p), v, id, "usbserial_generic", ifs};
  };
  auto wifi = [](std::string name, unsigned v, unsigned id, std::string driver) {
    return UsbGadget{std::move(name), Kind::Wifi, "Wireless LAN", "802.11 bg WLAN", v, id, std::move(driver), 1};
  };
  return {
      modem("modem0", "HUA?WEI TECHNOLOGIES", "HUAWEI Mobile", 0x12d1, 0x1001, 3),
      modem("modem1", "ZTE, Incorporated", "CDMA Modem", 0x19d2, 0xffed, 4),
      modem("modem2", "ZTE, Incorporated", "CDMA Modem", 0x19d2, 0xfff1, 4),
      modem("modem3", "Qualcomm, Incorporated", "Mobile Broadband", 0x19d2, 0x0026, 2),
      modem("modem4", "HUAWEI Technology", "HUAWEI Mobile", 0x12d1, 0x1001, 3),
      modem("modem5", "AnyDATA Corporation", "CDMA 2000 1x EV-DO", 0x16d5, 0x6502, 2),
      modem("modem6", "Motorola Inc.", "Motorola Modem", 0x22b8, 0x4264, 2),
      modem("modem-other", "Generic", "3G Modem", 0x1ab7, 0x5700, 2),
      wifi("wifi-rt73", 0x148f, 0x2573, "rt73"),
      wifi("wifi-rt2070", 0x148f, 0x2070, "rt2070"),
      wifi("wifi-8188eu", 0x0bda, 0x8179, "rtl8188eu"),
      {"disk", Kind::Other, "Generic", "Flash Disk", 0x090c, 0x1000, "usb-storage", 1},
      {"hub", Kind::Hub, "", "", 0x1a40, 0x0101, "hub", 1},
  };
}

std::string hex4(unsigned v) {
  // The mask holds the value to four digits, which fit in b with their NUL.
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
  return b;
}

// "1" -> 1, "1.3" -> 3: the port on its hub; the level is 1 or 2.
int port_of(const std::string& position) { return std::stoi(position.substr(position.rfind('.') + 1)); }
int level_of(const std::string& position) { return position.find('.') == std::string::npos ? 1 : 2; }
// "1.3" gives "1"; "1" gives an empty string, which stands for the root hub in should_be_on_locked
// and devices_text.
std::string parent_of(const std::string& position) {
  auto dot = position.rfind('.');
  return dot == std::string::npos ? std::string() : position.substr(0, dot);
}
// The kernel's name of the device: "1-1", "1-1.3".
std::string kernel_name(const std::string& position) { return cat("1-", position); }

// "1.3" gives /devices/platform/musb_hdrc/usb1/1-1/1-1.3 and "1" stops at 1-1, so a child's folder
// lies inside its hub's.
std::string devpath(const std::string& position) {
  std::string p = cat("/devices/platform/musb_hdrc/usb1/", kernel_name("1"));
  if (level_of(position) == 2) p += cat("/", kernel_name(position));
  return p;
}

// A failed open or write goes unreported: the stream only sets its error state.
void put(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

void link(const std::string& target, const fs::path& at) {
  // With an error_code the call does not throw, so a link that already exists simply stays.
  std::error_code ec;
  fs::create_symlink(target, at, ec);
}

// parent is a device number, not a position, and port counts from 0. children is the number of
// ports the device offers (MxCh), not how many are in use. The widths keep the columns fixed: a
// speed of "480" is padded to four characters.
std::string t_line(int level, int parent, int port, int count, int devnum, const std::string& speed, int children) {
  char b[128];
  std::snprintf(b, sizeof b, "T:  Bus=01 Lev=%02d Prnt=%02d Port=%02d Cnt=%02d Dev#=%3d Spd=%-4s MxCh=%2d\n", level,
                parent, port, count, devnum, speed.c_str(), children);
  return b;
}

std::string root_hub_text(int children) {
  return t_line(0, 0, 0, 0, 1, "480", children) +
         "B:  Alloc=  0/800 us ( 0%), #Int=  0, #Iso=  0\n"
         "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
         "P:  Vendor=0000 ProdID=0000 Rev= 2.06\n"
         "S:  Manufacturer=Linux 2.6.32 musb-hcd\n"
         "S:  Product=MUSB HDRC host driver\n"
         "S:  SerialNumber=musb_hdrc\n"
         "C:* #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=  0mA\n"
         "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
         "E:  Ad=81(I) Atr=03(Int.) MxPS=   4 Ivl=256ms\n";
}

std::string device_text(const UsbGadget& g, int level, int parent, int port, int count, int devnum) {
  const bool hub = g.kind == Kind::Hub;
  std::string s = t_line(level, parent, port, count, devnum, g.speed, hub ? UsbBusDevice::kHubPorts : 0);
  s += hub ? "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
           : "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n";
  s += cat("P:  Vendor=", hex4(g.vendor), " ProdID=", hex4(g.product_id), " Rev= 0.00\n");
  if (!g.manufacturer.empty()) s += cat("S:  Manufacturer=", g.manufacturer, "\n");
  if (!g.product.empty()) s += cat("S:  Product=", g.product, "\n");
  char b[128];
  std::snprintf(b, sizeof b, "C:* #Ifs=%2d Cfg#= 1 Atr=e0 MxPwr=500mA\n", g.interfaces);
  s += b;
  for (int i = 0; i < g.interfaces; ++i) {
    // The longest driver name in the catalogue makes a line of 80 characters; one too long for b
    // would be cut and lose its newline.
    std::snprintf(b, sizeof b, "I:* If#=%2d Alt= 0 #EPs= 2 Cls=%s Sub=ff Prot=ff Driver=%s\n", i,
                  hub ? "09(hub  )" : "ff(vend.)", g.driver.c_str());
    s += b;
    s += "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n";
  }
  return s;
}

}  // namespace

const std::vector<UsbGadget>& usb_catalog() {
  // Built once and never changed, so the pointers find_gadget returns, which the slots keep, stay
  // valid.
  static const std::vector<UsbGadget> all = make_catalog();
  return all;
}

const UsbGadget* find_gadget(std::string_view name) {
  for (const UsbGadget& g : usb_catalog())
    if (g.name == name) return &g;
  return nullptr;
}

// Power starts off, so a device plugged at the supplied position or behind it waits for
// set_power(true).
UsbBusDevice::UsbBusDevice(std::string root, std::shared_ptr<UeventDevice> events, std::string supplied)
    : Device("usb"), root_(std::move(root)), events_(std::move(events)), supplied_(std::move(supplied)) {
  fs::path usb1 = root_ + kSysfs + "/usb1";
  fs::create_directories(usb1);
  put(usb1 / "idVendor", "0000\n");
  put(usb1 / "idProduct", "0000\n");
  put(usb1 / "speed", "480\n");
  link("../../../../bus/usb", usb1 / "subsystem");
}

std::string UsbBusDevice::host_dir(const std::string& position) const { return root_ + "/sys" + devpath(position); }

bool UsbBusDevice::should_be_on_locked(const std::string& position) const {
  // The second test is a prefix match. With "1" supplied, power off takes "1" and "1.3" alike;
  // with "1.1" supplied, the hub and its other ports stay on.
  if (!power_ && (position == supplied_ || position.rfind(supplied_ + ".", 0) == 0)) return false;
  std::string parent = parent_of(position);
  if (parent.empty()) return true;
  // This asks whether the hub is on the bus right now, so a hub must arrive before its children
  // are asked. When power goes, the children are asked while their hub is still on, which is why
  // the power test above has to match their positions itself.
  auto it = slots_.find(parent);
  return it != slots_.end() && it->second.on_bus && it->second.gadget->kind == Kind::Hub;
}

// The caller holds mu_ and has found that the slot should be on the bus.
void UsbBusDevice::arrive_locked(const std::string& position, Slot& slot) {
  const UsbGadget& g = *slot.gadget;
  slot.on_bus = true;
  // Counts up from 2, as 1 is the root hub, and is not reused: a device that leaves and returns
  // gets a new number.
  slot.devnum = next_devnum_++;
  // Interface numbers: the lowest the other devices of the kind do not hold.
  std::vector<int> taken;
  for (auto& [p, s] : slots_)
    if (&s != &slot && s.on_bus && s.gadget->kind == g.kind) taken.insert(taken.end(), s.numbers.begin(), s.numbers.end());
  slot.numbers.clear();
  if (g.kind == Kind::Serial || g.kind == Kind::Wifi) {
    // Gaps are filled first and the numbers need not be consecutive. If another modem holds
    // ttyUSB3 and ttyUSB4, one with four interfaces gets 0, 1, 2 and 5.
    for (int n = 0; static_cast<int>(slot.numbers.size()) < g.interfaces; ++n)
      if (std::find(taken.begin(), taken.end(), n) == taken.end()) slot.numbers.push_back(n);
  }
  fs::path dir = host_dir(position);
  fs::create_directories(dir);
  if (!g.manufacturer.empty()) put(dir / "manufacturer", g.manufacturer + "\n");
  if (!g.product.empty()) put(dir / "product", g.product + "\n");
  put(dir / "version", " 2.00\n");
  put(dir / "idVendor", hex4(g.vendor) + "\n");
  put(dir / "idProduct", hex4(g.product_id) + "\n");
  put(dir / "speed", g.speed + "\n");
  put(dir / "devnum", std::to_string(slot.devnum) + "\n");
  link("../../../../../bus/usb", dir / "subsystem");
  link("..", dir / "port");  // back up the tree: a walk that follows links goes round
  const std::string path = devpath(position);
  const std::string product = hex4(g.vendor) + "/" + hex4(g.product_id) + "/0";
  // Each event goes out after the files it speaks of are written, so a listener that looks them up
  // at once finds them. The device comes first, then each interface followed by its tty or net
  // node.
  events_->send("add", path, {{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}, {"PRODUCT", product}});
  for (int i = 0; i < g.interfaces; ++i) {
    const std::string iface = kernel_name(position) + ":1." + std::to_string(i);
    fs::path idir = dir / iface;
    fs::create_directories(idir);
    put(idir / "bInterfaceNumber", cat("0", std::to_string(i), "\n"));
    link(cat("../../../../../../bus/usb/drivers/", g.driver), idir / "driver");
    events_->send("add", path + "/" + iface, {{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_interface"}, {"PRODUCT", product}});
    if (g.kind == Kind::Serial) {
      // numbers has one entry for each interface of a Serial or Wifi gadget, so indexing it by i
      // stays in range.
      const std::string tty = cat("ttyUSB", std::to_string(slot.numbers[i]));
      fs::create_directories(idir / tty / "tty" / tty);
      put(idir / tty / "tty" / tty / "dev", cat("188:", std::to_string(slot.numbers[i]), "\n"));
      events_->send("add", path + "/" + iface + "/" + tty + "/tty/" + tty, {{"SUBSYSTEM", "tty"}, {"DEVNAME", tty}});
    } else if (g.kind == Kind::Wifi) {
      const std::string wlan = cat("wlan", std::to_string(slot.numbers[i]));
      fs::create_directories(idir / "net" / wlan);
      // The remainder keeps the last octet at two digits: wlan3 ends in 73, and so would wlan13.
      put(idir / "net" / wlan / "address", cat("00:0c:43:30:50:7", std::to_string(slot.numbers[i] % 10), "\n"));
      events_->send("add", path + "/" + iface + "/net/" + wlan, {{"SUBSYSTEM", "net"}, {"INTERFACE", wlan}});
    }
  }
}

// The caller holds mu_. A hub's folder contains those of its children, so remove_all would take
// them too; both callers let the children leave first, and each child sends its own remove event
// before the hub's.
void UsbBusDevice::leave_locked(const std::string& position, Slot& slot) {
  slot.on_bus = false;
  // Frees the ttyUSB or wlan numbers for the next device of the kind.
  slot.numbers.clear();
  std::error_code ec;
  fs::remove_all(host_dir(position), ec);
  events_->send("remove", devpath(position), {{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_device"}});
}

// Brings the bus to what power and plugs say: leaving devices go children first, arriving
// ones parents first.
void UsbBusDevice::settle_locked() {
  // String order puts "1" before "1.1", so the reverse walk meets a hub's children before the hub,
  // and the forward walk below meets the hub first.
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it)
    if (it->second.on_bus && !should_be_on_locked(it->first)) leave_locked(it->first, it->second);
  for (auto& [position, slot] : slots_)
    if (!slot.on_bus && should_be_on_locked(position)) arrive_locked(position, slot);
}

void UsbBusDevice::plug(const std::string& position, const std::string& gadget) {
  const UsbGadget* g = find_gadget(gadget);
  if (!g) throw std::invalid_argument(cat("no USB device ", gadget));
  std::lock_guard<std::mutex> lock(mu_);
  bool ok = position == "1";
  // With seven ports '8' is the first character refused: "1.7" passes, "1.8" does not.
  if (!ok && position.size() == 3 && position.compare(0, 2, "1.") == 0 && position[2] >= '1' &&
      position[2] < '1' + kHubPorts) {
    // The hub has to be plugged but need not be on the bus; behind an unpowered hub the new device
    // waits in its slot until a later settle_locked finds the hub on.
    auto hub = slots_.find("1");
    ok = hub != slots_.end() && hub->second.gadget->kind == Kind::Hub;
    if (!ok) throw std::invalid_argument(cat("no hub at 1 for ", position));
  }
  if (!ok) throw std::invalid_argument(cat("no USB port ", position, " (1, or 1.1 to 1.7 behind a hub)"));
  if (slots_.count(position)) throw std::invalid_argument(cat("port ", position, " is taken"));
  // Every check that can refuse the request comes before this, so those throws leave slots_ as it
  // was and no slot is left without a gadget.
  slots_[position].gadget = g;
  note(cat("plug ", gadget, " at ", position));
  settle_locked();
}

void UsbBusDevice::unplug(const std::string& position) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!slots_.count(position)) throw std::invalid_argument(cat("nothing at ", position));
  // A slot that power already took off the bus sends no second remove event; it is just erased by
  // the loop below.
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    if (it->first != position && parent_of(it->first) != position) continue;
    if (it->second.on_bus) leave_locked(it->first, it->second);
  }
  for (auto it = slots_.begin(); it != slots_.end();)
    it = it->first == position || parent_of(it->first) == position ? slots_.erase(it) : std::next(it);
  note(cat("unplug ", position));
}

void UsbBusDevice::set_power(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (power_ == on) return;
  power_ = on;
  note(on ? "power on" : "power off");
  settle_locked();
}

bool UsbBusDevice::powered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return power_;
}

std::vector<UsbBusDevice::Plugged> UsbBusDevice::plugged() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Plugged> out;
  for (auto& [position, slot] : slots_) {
    Plugged p{position, slot.gadget->name, slot.on_bus, {}};
    const char* stem = slot.gadget->kind == Kind::Serial ? "ttyUSB" : slot.gadget->kind == Kind::Wifi ? "wlan" : nullptr;
    for (int n : slot.numbers)
      if (stem) p.interfaces.push_back(stem + std::to_string(n));
    out.push_back(std::move(p));
  }
  return out;
}

std::string UsbBusDevice::devices_text() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto on_bus = [&](const std::string& parent) {
    int n = 0;
    for (auto& [position, slot] : slots_)
      if (slot.on_bus && parent_of(position) == parent) ++n;
    return n;
  };
  std::string text = root_hub_text(1);
  for (auto& [position, slot] : slots_) {
    if (!slot.on_bus) continue;
    const int level = level_of(position);
    const std::string parent = parent_of(position);
    // A device behind a hub is on the bus only while the hub is, and unplugging a hub erases its
    // ports too, so at() finds the hub and its current number.
    const int parent_dev = level == 1 ? 1 : slots_.at(parent).devnum;
    const int count = level == 1 ? on_bus("") : on_bus(parent);
    // The list counts ports from 0: "1.3" shows as Port=02.
    text += device_text(*slot.gadget, level, parent_dev, port_of(position) - 1, count, slot.devnum);
  }
  return text;
}

Result UsbBusDevice::on_open(Session& s, int) {
  // devices_text locks mu_ itself, so it has to run before the lock below.
  std::string text = devices_text();
  std::lock_guard<std::mutex> lock(mu_);
  reads_[s.id] = std::move(text);
  return Result::ok();
}

Result UsbBusDevice::on_read(Session& s, std::vector<uint8_t>& buf) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& text = reads_[s.id];
  // At or past the end of the snapshot a read gives 0 bytes, the end of the file.
  if (s.position >= static_cast<int64_t>(text.size())) return Result::ok(0);
  size_t n = std::min(buf.size(), text.size() - static_cast<size_t>(s.position));
  std::copy_n(text.begin() + s.position, n, buf.begin());
  s.position += static_cast<int64_t>(n);
  return Result::ok(static_cast<int64_t>(n));
}

void UsbBusDevice::on_close(Session& s) {
  std::lock_guard<std::mutex> lock(mu_);
  reads_.erase(s.id);
}

}  // namespace quern::sim
