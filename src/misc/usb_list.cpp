// Parses the kernel's text list of USB devices into records, then finds which network or serial
// interfaces belong to each. read_list fills a temporary array, both entry points copy it into
// their own record type, and a walk of sysfs fills a table of groups that are matched to the
// records by bus and port. The count argument is the array's room on entry and the number of
// records on return. When a later step fails, the records and the count are already filled
// although the result is -1.
#define QUERN_UNIT "../src/misc/gpio_3g.cpp"
// The kernel's USB device list and the devices it names: get_usb_devs, get_mult3Ginfo_FromFile.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <quern/module.h>
#include <quern/usb3g.h>

#include "misc/gpio_3g.h"
#include "module/entry.h"
#include "module/log.h"
#include "platform/platform.h"

// Callers pass arrays of these records, so a changed size would shift each element after the
// first.
static_assert(sizeof(UsbDevInfo) == 256);
static_assert(sizeof(Mult3GInfo) == 128);
static_assert(sizeof(Module3GInfo) == 160);

namespace quern::usb {

namespace {

constexpr int kOpenAttempts = 5;
constexpr uint32_t kOpenRetryMs = 500;
constexpr const char* kSerialDriver = "usbserial_generic";
constexpr const char* kWifiDrivers[] = {"rt2070", "rt73", "rtl8188eu"};
constexpr size_t kNameStep = 16;
constexpr size_t kNames = 8;

bool begins(const char* text, const char* head) { return std::strncmp(text, head, std::strlen(head)) == 0; }

// The number right after key in line ("%x" or "%d"): 0 read, -1 after the message.
int str_ctoi(const char* line, const char* key, const char* format, int32_t* value) {
  const char* at = std::strstr(line, key);
  if (!at) {
    QERROR(stdout, "%s can't find %s\n", line, key);
    return -1;
  }
  int n = 0;
  // The format sets the base: "Vendor=12d1" read with %x gives 4817. Text that is no number counts
  // as 0 and success; a line that ends right after the key is an error.
  int r = std::sscanf(at + std::strlen(key), format, &n);
  if (r == EOF) {
    QERROR(stdout, "sscanf failed:%s\n", line);
    return -1;
  }
  *value = r == 1 ? n : 0;
  return 0;
}

int hex_str_ctoi(const char* line, const char* key, int32_t* value) { return str_ctoi(line, key, "%x", value); }
int dec_str_ctoi(const char* line, const char* key, int32_t* value) { return str_ctoi(line, key, "%d", value); }

// The text after key to the end of the line, at most 31 characters; the newline stays.
void copy_value(char (&field)[32], const char* line, const char* key) {
  // The key must be in the line, which read_list checks first: strstr's result is used without a
  // test.
  const char* from = std::strstr(line, key) + std::strlen(key);
  size_t n = strnlen(from, sizeof field - 1);
  std::memcpy(field, from, n);
  field[n] = 0;
}

void drop_newline(char* text) {
  size_t n = std::strlen(text);
  if (n && text[n - 1] == '\n') text[n - 1] = 0;
}

FILE* open_list() {
  for (int attempt = 1;; ++attempt) {
    if (FILE* f = platform::fopen(kDevices, "r")) return f;
    // Five attempts with four pauses of 500 ms between them: a missing list costs about 2 s before
    // the error.
    if (attempt == kOpenAttempts) break;
    platform::sleep_ms(kOpenRetryMs);
  }
  QERROR(stdout, "Fail to open usb USB_DEVICE_NAME:%s!\n", kDevices);
  return nullptr;
}

int kind_of(const char* driver) {
  // Prefixes are compared because the driver text still carries its newline, so an exact
  // comparison would fail. "rt73usb" therefore counts as "rt73".
  if (begins(driver, kSerialDriver)) return QUERN_USB_SERIAL;
  for (const char* w : kWifiDrivers)
    if (begins(driver, w)) return QUERN_USB_WIFI;
  return QUERN_USB_OTHER;
}

char* name_at(UsbDevInfo& d, size_t i) { return d.ifNames + i * kNameStep; }
// Names start every 16 bytes. The eighth, at offset 112, may use whatever is left of the array.
size_t name_room(size_t i) { return i + 1 < kNames ? kNameStep : sizeof(UsbDevInfo::ifNames) - i * kNameStep; }

}  // namespace

int32_t read_list(ListedDevice* out, int32_t room, int32_t* count) {
  *count = 0;
  FILE* f = open_list();
  if (!f) return -1;
  char line[128];
  int32_t bus = 0, level = 0, parent = 0, port = 0, n = 0;
  // Closes the list and reports the devices completed so far, so the caller can still use them
  // next to the -1.
  auto fail = [&](const char* message) {
    QERROR(stdout, "%s", message);
    std::fclose(f);
    *count = n;
    return -1;
  };
  while (std::fgets(line, sizeof line, f)) {
    if (std::strstr(line, "Bus=")) {
      // Position and ids stand on different lines, so the position is kept in variables until a
      // vendor line turns up to use it.
      if (dec_str_ctoi(line, "Bus=", &bus) || dec_str_ctoi(line, "Lev=", &level) ||
          dec_str_ctoi(line, "Prnt=", &parent) || dec_str_ctoi(line, "Port=", &port))
        return fail("str_search_toi failed\n");
      continue;
    }
    const char* vendor = std::strstr(line, "Vendor=");
    if (!vendor || begins(vendor + 7, "0000")) continue;  // root hubs
    // A full array ends the reading without an error: the caller gets the first devices and no
    // sign that there were more.
    if (n >= room) break;
    ListedDevice& d = out[n];
    // n grows just for a complete device, so this element may hold the remains of one given up
    // halfway; they are wiped here.
    d = {};
    if (hex_str_ctoi(line, "Vendor=", &d.vendor) || hex_str_ctoi(line, "ProdID=", &d.product_id)) continue;
    if (!std::fgets(line, sizeof line, f)) return fail("fgets Manufacturer failed\n");
    // A device is listed only when its manufacturer and product lines directly follow the vendor
    // line; otherwise it is dropped and its element reused.
    if (!std::strstr(line, "Manufacturer=")) continue;
    copy_value(d.manufacturer, line, "Manufacturer=");
    if (!std::fgets(line, sizeof line, f)) return fail("fgets Product failed\n");
    if (!std::strstr(line, "Product=")) continue;
    copy_value(d.product, line, "Product=");
    d.bus = bus;
    d.level = level;
    d.parent = parent;
    d.port = port;
    // The first driver line found decides. If the list ends without one, the driver stays empty
    // and the device still counts, later as QUERN_USB_OTHER.
    while (std::fgets(line, sizeof line, f)) {
      if (const char* drv = std::strstr(line, "Driver=")) {
        std::strcpy(d.driver, drv + 7);
        break;
      }
    }
    ++n;
  }
  std::fclose(f);
  *count = n;
  return 0;
}

// Bytes of 0xFF make an index of -1, which marks an unused group and ends the loops over the
// table.
void clear_groups(UsbSubdevGroup* table, int32_t size) { std::memset(table, 0xFF, sizeof *table * size); }

void report_index_overflow(const char* what, int32_t index, const char* message) {
  QPLAIN("%s->index\xA3\xBA%d > %d\n", what, index, kMaxGroups);
  QERROR(stdout, "%s", message);
}

}  // namespace quern::usb

using namespace quern;
using namespace quern::usb;

namespace {

// Heap arrays of the C library, freed also when the call runs out of memory on its way.
template <class T>
using Heap = std::unique_ptr<T[], void (*)(void*)>;

// The list read into a heap array; null after the messages (out of memory: -1 in *result).
Heap<ListedDevice> read_devices(int32_t room, int32_t* count, int32_t* result) {
  // At least one element is requested, because calloc may return null for none and that would pass
  // for being out of memory.
  Heap<ListedDevice> list(static_cast<ListedDevice*>(std::calloc(room > 0 ? room : 1, sizeof(ListedDevice))), std::free);
  if (!list) {
    QERROR(stdout, "malloc failed:%s\n", std::strerror(errno));
    *result = -1;
    return list;
  }
  *result = read_list(list.get(), room, count);
  return list;
}

// What both record kinds take of a listed device: its texts as listed, ids and position.
template <class Record>
void copy_listed(const ListedDevice& from, Record& d) {
  // The copies below take the record's size, so a smaller source would be read past its end.
  static_assert(sizeof d.manufacturer == sizeof from.manufacturer && sizeof d.product == sizeof from.product);
  std::memcpy(d.manufacturer, from.manufacturer, sizeof d.manufacturer);
  std::memcpy(d.product, from.product, sizeof d.product);
  d.vendorId = from.vendor;
  d.productId = from.product_id;
  d.bus = from.bus;
  d.level = from.level;
  d.parent = from.parent;
  d.port = from.port;
}

Heap<UsbSubdevGroup> new_groups(int32_t size) {
  Heap<UsbSubdevGroup> table(static_cast<UsbSubdevGroup*>(std::malloc(sizeof(UsbSubdevGroup) * size)), std::free);
  if (!table) {
    QERROR(stdout, "malloc failed:%s\n", std::strerror(errno));
    return table;
  }
  clear_groups(table.get(), size);
  return table;
}

}  // namespace

extern "C" {

int32_t get_usb_devs(UsbDevInfo* devs, int32_t* count) noexcept try {
  if (!devs || !count) {
    QERROR(stdout, "arguments  error\n");
    return -1;
  }
  // A count of zero or less means no room: nothing is written to the array and the result holds 0
  // devices.
  int32_t room = *count > 0 ? *count : 0;
  std::memset(devs, 0, sizeof *devs * room);
  int32_t n = 0, r = 0;
  Heap<ListedDevice> list = read_devices(room, &n, &r);
  for (int32_t i = 0; list && i < n; ++i) {
    UsbDevInfo& d = devs[i];
    copy_listed(list[i], d);
    // The list's texts end in a newline, which is taken off for these records;
    // get_mult3Ginfo_FromFile keeps it.
    drop_newline(d.manufacturer);
    drop_newline(d.product);
    d.kind = kind_of(list[i].driver);
  }
  list.reset();
  *count = n;
  if (r != 0) return -1;
  // Leaving here also keeps new_groups from asking malloc for 0 bytes.
  if (n == 0) return 0;

  Heap<UsbSubdevGroup> table = new_groups(n);
  if (!table) return -1;
  bool walked = true;
  // Both patterns fill the same table. A failed first walk skips the second.
  for (const char* pattern : {"wlan", "ttyUSB"}) {
    UsbFindRequest req{pattern, kSysfsRoot, table.get(), n, resolve_subusb_info};
    if (walked && dvr_find_file(&req) != 0) {
      QERROR(stdout, "dvr_find_file failed\n");
      walked = false;
    }
  }
  if (!walked) return -1;
  for (int32_t i = 0; i < n; ++i) {
    if (devs[i].kind != QUERN_USB_WIFI) continue;
    // A default for Wi-Fi devices that no group matches; a match below wipes it and writes the
    // wlan names instead.
    std::snprintf(devs[i].ifNames, kNameStep, "eth2");
    devs[i].ifCount = 1;
  }
  for (int32_t g = 0; g < n && table[g].index != -1; ++g) {
    const UsbSubdevGroup& grp = table[g];
    if (grp.index >= kMaxGroups) {
      report_index_overflow("pusb", grp.index, "usb_save_index_sheet failed\n");
      break;
    }
    for (int32_t i = 0; i < n; ++i) {
      UsbDevInfo& d = devs[i];
      // The list counts ports from 0 and the groups from 1: a device listed with Port=01 belongs
      // to the group with port 2 on the same bus.
      if (grp.bus != d.bus || grp.port != d.port + 1) continue;
      const char* format = d.kind == QUERN_USB_WIFI ? "wlan%d" : d.kind == QUERN_USB_SERIAL ? "ttyUSB%d" : nullptr;
      std::memset(d.ifNames, 0, sizeof d.ifNames);
      // A serial device whose group holds 0, 1 and 2 gets "ttyUSB0" at offset 0, "ttyUSB1" at 16
      // and "ttyUSB2" at 32. Other kinds have no format: their names stay empty while the count
      // and index are still set.
      for (int32_t k = 0; format && k < grp.count; ++k) std::snprintf(name_at(d, k), name_room(k), format, grp.subdevs[k]);
      d.ifCount = grp.count;
      d.index = grp.index;
    }
  }
  return 0;
} QUERN_CATCH(-1)

int32_t get_mult3Ginfo_FromFile(Mult3GInfo* devs, int32_t* count) noexcept try {
  if (!devs || !count) {
    QERROR(stdout, "parameter invalid:desc\n");
    return -1;
  }
  int32_t room = *count > 0 ? *count : 0;
  std::memset(devs, 0, sizeof *devs * room);
  int32_t n = 0, r = 0;
  Heap<ListedDevice> list = read_devices(room, &n, &r);
  for (int32_t i = 0; list && i < n; ++i) {
    copy_listed(list[i], devs[i]);
    devs[i].isSerial = begins(list[i].driver, kSerialDriver);
  }
  list.reset();
  *count = n;
  if (r != 0) return -1;
  if (n == 0) return 0;

  Heap<UsbSubdevGroup> table = new_groups(n);
  if (!table) return -1;
  // Done before the walk below, which fills the new table for this call.
  reset_tty_grouping();
  UsbFindRequest req{"ttyUSB", kSysfsRoot, table.get(), n, nullptr};
  if (find_File(&req, table.get(), n) != 0) {
    QERROR(stdout, "find_File failed\n");
    return -1;
  }
  for (int32_t g = 0; g < n && table[g].index != -1; ++g) {
    const UsbSubdevGroup& grp = table[g];
    if (grp.index >= kMaxGroups) {
      // Matching stops at this group, but the call still returns 0 with what was matched before
      // it.
      report_index_overflow("ptty", grp.index, "save_index_sheet failed\n");
      break;
    }
    for (int32_t i = 0; i < n; ++i) {
      Mult3GInfo& d = devs[i];
      if (grp.bus != d.bus || grp.port != d.port + 1) continue;
      // The whole array is copied, so ttyCount tells how many entries count. A device without a
      // group keeps the zeros from the start, where 0 is not ttyUSB0.
      std::memcpy(d.ttyNumbers, grp.subdevs, sizeof d.ttyNumbers);
      d.ttyCount = grp.count;
      d.index = grp.index;
    }
  }
  return 0;
} QUERN_CATCH(-1)

int32_t ScanWirelessDevice(const char* name) noexcept try {
  if (!name) return -1;
  // The lookup's own code reaches the caller: -2, for example, is not turned into -1.
  int32_t r = string_get_value("/proc/net/wireless", name, 0, nullptr, nullptr);
  return r == 0 ? 0 : r;
} QUERN_CATCH(-1)

}  // extern "C"
