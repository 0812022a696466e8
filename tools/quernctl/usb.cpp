// quernctl usb list|tty|phy, 3g info|wait|power|reset, wifi check: USB devices, the 3G module and
// its supply.
#include <string>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Prints what the library finds on the USB bus and drives the supply and PHY switches. The list
// commands hand the library a fixed array with its size and walk the count that comes back, while
// the 3G commands fill one module record and share the same printing. Failures set the exit status
// through quernctl::fail, and the switching commands print nothing when they succeed. This
// constant is the room in both arrays, so it bounds how many devices one listing can show.
constexpr int kRoom = 16;
constexpr uint32_t kSystemModule = 0x01C40000;

struct Args {
  std::string state;
  double timeout_s = 0;
  bool block = false;
  std::string name;
};

// The texts are literals, so the pointer stays valid and nobody frees it. Unknown kinds fall to
// "other".
const char* kind_name(int kind) {
  switch (kind) {
    case QUERN_USB_SERIAL: return "serial";
    case QUERN_USB_WIFI: return "wifi";
    default: return "other";
  }
}

// Texts joined by appends (GCC 12's -O2 misreads literal-plus-string).
template <class... T>
std::string cat(const T&... parts) {
  // The appends run from left to right. Parts must be strings or C strings, so callers pass
  // numbers through std::to_string.
  std::string s;
  (s.append(parts), ...);
  return s;
}

// The mask keeps the result to four digits, which the buffer relies on: 0x12D1 gives "12d1", and
// -1 gives "ffff" rather than eight digits.
std::string hex4(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
  return b;
}

// Strips however many newlines stand at the end and leaves inner ones; the empty test protects
// back() when the text is nothing but newlines.
std::string chomp(const char* text) {
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void list() {
  UsbDevInfo devs[kRoom];
  // Goes in as the room and comes out as the number of entries filled, so it must be set before
  // the call.
  int32_t count = kRoom;
  int32_t r = get_usb_devs(devs, &count);
  if (r != 0) return quernctl::set_status(quernctl::fail("cannot read the USB device list"));
  for (int i = 0; i < count; ++i) {
    const UsbDevInfo& d = devs[i];
    std::string names;
    // Names sit in slots of 16 bytes, so the second starts at offset 16. The limit of 8 keeps a
    // larger ifCount from reading past the slots used here.
    for (int k = 0; k < d.ifCount && k < 8; ++k) names += cat(k ? " " : "", d.ifNames + 16 * k);
    if (quernctl::json()) {
      quern::tools::Json j;
      j.object().field("bus", d.bus).field("level", d.level).field("parent", d.parent).field("port", d.port);
      j.field("vendor", hex4(d.vendorId)).field("product_id", hex4(d.productId)).field("kind", kind_name(d.kind));
      j.field("manufacturer", d.manufacturer).field("product", d.product).field("group", d.index);
      j.key("interfaces").array();
      // JSON gives the names as separate values, with the same bound as the joined text above.
      for (int k = 0; k < d.ifCount && k < 8; ++k) j.value(d.ifNames + 16 * k);
      quernctl::answer(j.end().end());
    } else {
      std::string line = "bus ";
      line += std::to_string(d.bus);
      line += cat(" level ", std::to_string(d.level), " port ", std::to_string(d.port), " ", hex4(d.vendorId), ":",
                  hex4(d.productId), " ", kind_name(d.kind), " \"", d.manufacturer, "\" \"", d.product, "\"");
      // Without interfaces the line ends after the product, with no trailing space.
      if (!names.empty()) line += cat(" ", names);
      quernctl::answer(line);
    }
  }
}

void ttys() {
  Mult3GInfo devs[kRoom];
  int32_t count = kRoom;
  int32_t r = get_mult3Ginfo_FromFile(devs, &count);
  if (r != 0) return quernctl::set_status(quernctl::fail("cannot read the USB device list"));
  for (int i = 0; i < count; ++i) {
    const Mult3GInfo& d = devs[i];
    // Devices that are not serial are skipped in both output forms, so the lines may be fewer than
    // count.
    if (!d.isSerial) continue;
    std::string names;
    // Each name brings its own leading space, so it can follow the quoted manufacturer directly:
    // numbers 0 and 1 give " ttyUSB0 ttyUSB1".
    for (int k = 0; k < d.ttyCount && k < 8; ++k) names += cat(" ttyUSB", std::to_string(d.ttyNumbers[k]));
    if (quernctl::json()) {
      quern::tools::Json j;
      j.object().field("vendor", hex4(d.vendorId)).field("product_id", hex4(d.productId));
      j.field("manufacturer", chomp(d.manufacturer)).field("group", d.index).key("ttys").array();
      for (int k = 0; k < d.ttyCount && k < 8; ++k) j.value(cat("ttyUSB", std::to_string(d.ttyNumbers[k])));
      quernctl::answer(j.end().end());
    } else {
      quernctl::answer(hex4(d.vendorId) + ":" + hex4(d.productId) + " \"" + chomp(d.manufacturer) + "\"" + names);
    }
  }
}

// Takes the record by plain reference because the two library checks want a pointer they may write
// through. Both run before printing, so the two output forms show the same results.
void show(Module3GInfo& m) {
  const int kind = analy_product(&m);
  const int row = check_3g_module(&m);
  if (quernctl::json()) {
    quernctl::answer(quern::tools::Json()
                         .object()
                         .field("manufacturer", m.manufacturer)
                         .field("product", m.product)
                         .field("vendor", m.vendorId)
                         .field("product_id", m.productId)
                         .field("version", m.version)
                         .field("speed", m.speed)
                         .field("vendor_kind", kind)
                         .field("known_row", row)
                         .end());
    return;
  }
  quernctl::answer(std::string("manufacturer: ") + m.manufacturer);
  quernctl::answer(std::string("product: ") + m.product);
  quernctl::answer(std::string("id: ") + m.vendorId + ":" + m.productId);
  quernctl::answer(std::string("usb: ") + m.version + ", " + m.speed + " Mbit/s");
  quernctl::answer(cat("vendor kind: ", std::to_string(kind)));
  // Row 0 is a match too, so the test is for a negative number. JSON passes the row on as it is,
  // and a reader there must apply the same rule.
  quernctl::answer(row >= 0 ? cat("known modem: row ", std::to_string(row)) : std::string("known modem: no"));
}

quernctl::Registrar usb(50, [](CLI::App& app) {
  // Static, as the options keep references to it. The PHY and supply commands share state, which
  // is fine because one run takes one of them.
  static Args a;
  auto* usb = app.add_subcommand("usb", "USB devices of the kernel's list");
  usb->require_subcommand(1);
  usb->add_subcommand("list", "every device with its kind and interfaces (ttyUSB, wlan)")->callback(list);
  usb->add_subcommand("tty", "the ttyUSB interfaces of each serial device")->callback(ttys);
  auto* phy = usb->add_subcommand("phy", "switch the SoC's USB PHY");
  phy->add_option("STATE", a.state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  phy->callback([] {
    // The option's check leaves "on" and "off", so anything that is not "on" here means off.
    int32_t r = USB_Phy_RegSet(kSystemModule, a.state == "on" ? 1 : 0);
    // The text follows the direction asked for, since switching on can fail in a different way
    // from switching off.
    if (r != 0) quernctl::set_status(quernctl::fail(a.state == "on" ? "the USB PHY did not come up" : "cannot reach the USB PHY"));
  });

  auto* g3 = app.add_subcommand("3g", "the 3G module and its supply");
  g3->require_subcommand(1);
  g3->add_subcommand("info", "the module as the USB list shows it")->callback([] {
    Module3GInfo m;
    int32_t r = get_3Ginfo_FromFile(&m);
    if (r != 0) return quernctl::set_status(quernctl::fail("no 3G module on the USB bus"));
    show(m);
  });
  auto* wait = g3->add_subcommand("wait", "wait for the module to come onto the bus");
  wait->add_option("--timeout", a.timeout_s, "seconds (0: no limit)")->check(CLI::Range(0.0, 214748364.0));
  wait->callback([] {
    Module3GInfo m;
    // The library counts in tenths of a second: 2.5 gives 25, the added half rounding to the
    // nearest. The option's upper bound gives 2147483640, which still fits int32_t. A zero passes
    // through as no limit.
    int32_t r = scan_3G_device(&m, static_cast<int32_t>(a.timeout_s * 10 + 0.5));
    if (r != 0) return quernctl::set_status(quernctl::fail("no 3G module came"));
    show(m);
  });
  auto* power = g3->add_subcommand("power", "switch the module's supply line");
  power->add_option("STATE", a.state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  power->callback([] {
    int32_t r = a.state == "on" ? power_on_3g() : power_off_3g();
    // Only a negative result is a failure; other values leave the status alone.
    if (r < 0) quernctl::set_status(quernctl::fail("this product has no 3G supply line"));
  });
  auto* reset = g3->add_subcommand("reset", "power-cycle the module");
  reset->add_flag("--block", a.block, "return once the module is on the bus again");
  reset->callback([] {
    a.block ? reset_3g_module_block() : reset_3g_module_no_block();
  });

  auto* wifi = app.add_subcommand("wifi", "Wi-Fi interfaces");
  wifi->require_subcommand(1);
  auto* check = wifi->add_subcommand("check", "whether the kernel lists an interface as wireless");
  check->add_option("NAME", a.name, "interface, as wlan0")->required();
  check->callback([] {
    // Zero means the interface was found; the failure sets the status, so a script can test the
    // command without reading its output.
    if (ScanWirelessDevice(a.name.c_str()) != 0)
      return quernctl::set_status(quernctl::fail(a.name + " is not in /proc/net/wireless"));
    quernctl::answer(a.name + " is wireless");
  });
});

}  // namespace
