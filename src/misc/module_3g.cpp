#define QUERN_UNIT "../src/misc/gpio_3g.cpp"
// The 3G module: found in the kernel's USB list, or waited for through the kernel's device
// events and read from its sysfs folder; classified by vendor and matched with the known modems.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include <quern/usb3g.h>
#include <quern/ver.h>

#include "misc/gpio_3g.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"
#include "platform/uevent.h"

int32_t product_id_type = 0;

namespace quern::usb {

namespace {

constexpr int32_t kHubProduct = 30;
constexpr size_t kHeld = 4096;        // accepted events kept between checks
constexpr size_t kEventRoom = 8192;   // one whole event; a longer one is dropped
constexpr int kRcvBuf = 16384;
constexpr uint32_t kTickMs = 100;
constexpr int kCheckTicks = 20;        // with a time limit
constexpr int kCheckIdle = 10;         // without one: empty receives in a row
constexpr size_t kDirMax = 127;

int32_t g_product_kind = 0;

struct KnownModem {
  const char* manufacturer;
  const char* vendor;
  const char* product;
};
constexpr KnownModem kKnownModems[] = {
    {"HUA?WEI TECHNOLOGIES", "12d1", "1001"}, {"ZTE, Incorporated", "19d2", "ffed"},
    {"ZTE, Incorporated", "19d2", "fff1"},    {"Qualcomm, Incorporated", "19d2", "0026"},
    {"HUAWEI Technology", "12d1", "1001"},    {"AnyDATA Corporation", "16d5", "6502"},
    {"Motorola Inc.", "22b8", "4264"},
};

const state::Registrar kReset{{.forget = [] {
  product_id_type = 0;
  g_product_kind = 0;
  reset_tty_grouping();
}}};

bool blank(char c) { return c == ' ' || c == '\t'; }

// A field of the record equals text (a field without its NUL is read no further than its room).
template <size_t N>
bool same(const char (&field)[N], const char* text) {
  return std::strncmp(field, text, N) == 0;
}

// The word after key and any blanks, up to the next blank, cut to the field.
template <size_t N>
void copy_word(char (&field)[N], const char* line, const char* key) {
  const char* p = std::strstr(line, key) + std::strlen(key);
  while (blank(*p)) ++p;
  size_t n = 0;
  while (p[n] && !blank(p[n]) && p[n] != '\n' && n + 1 < N) ++n;
  std::memcpy(field, p, n);
  field[n] = 0;
}

// The text after key to the end of the line, without its newline, cut to the field.
template <size_t N>
void copy_rest(char (&field)[N], const char* line, const char* key) {
  const char* p = std::strstr(line, key) + std::strlen(key);
  size_t n = strnlen(p, N - 1);
  if (n && p[n - 1] == '\n') --n;
  std::memcpy(field, p, n);
  field[n] = 0;
}

int port_of(const char* t_line) {
  const char* p = std::strstr(t_line, "Port=");
  int port = -1;
  if (p) std::sscanf(p + 5, "%d", &port);
  return port;
}

// The device's lines from its T line on into info: 1, or -1 at the end of the file.
int32_t read_device(FILE* f, const char* t_line, Module3GInfo* info) {
  if (std::strstr(t_line, "Spd=")) copy_word(info->speed, t_line, "Spd=");
  bool version = false, ids = false, manufacturer = false, product = false;
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == 'D' && !version && std::strstr(line, "Ver=")) {
      copy_word(info->version, line, "Ver=");
      version = true;
    } else if (line[0] == 'P' && !ids && std::strstr(line, "Vendor=") && std::strstr(line, "ProdID=")) {
      copy_word(info->vendorId, line, "Vendor=");
      copy_word(info->productId, line, "ProdID=");
      ids = true;
    } else if (line[0] == 'S' && !manufacturer && std::strstr(line, "Manufacturer=")) {
      copy_rest(info->manufacturer, line, "Manufacturer=");
      manufacturer = true;
    } else if (line[0] == 'S' && !product && std::strstr(line, "Product=")) {
      copy_rest(info->product, line, "Product=");
      product = true;
    } else if ((version && ids && manufacturer && product) || line[0] == 'I') {
      return 1;
    }
  }
  return -1;
}

// One accepted event's device path, NUL-terminated, appended to the held ones.
struct Held {
  char bytes[kHeld];
  size_t used = 0;
  void add(const char* path) {
    size_t n = std::strlen(path) + 1;
    if (used + n > sizeof bytes) return;  // dropped until the next check
    std::memcpy(bytes + used, path, n);
    used += n;
  }
  const char* first() const { return used ? bytes : nullptr; }
  void clear() { used = 0; }
};

// The device path of a kernel event adding a USB device, else null. The event is the kernel's:
// "add@PATH", then NUL-separated KEY=VALUE fields.
const char* added_usb_device(const char* ev, size_t len) {
  if (len < 5 || std::strncmp(ev, "add@", 4) != 0 || ev[len - 1] != 0) return nullptr;
  const char* path = ev + 4;
  if (std::strncmp(path, "/devices/", 9) != 0 || std::strstr(path, "..")) return nullptr;
  if (std::strlen("/sys") + std::strlen(path) + 1 > kDirMax) return nullptr;
  bool usb = false, device = false;
  for (const char* f = path + std::strlen(path) + 1; f < ev + len; f += std::strlen(f) + 1) {
    if (std::strcmp(f, "SUBSYSTEM=usb") == 0) usb = true;
    if (std::strcmp(f, "DEVTYPE=usb_device") == 0) device = true;
  }
  return usb && device ? path : nullptr;
}

// The position check of the held events.
bool position_passes(const Held& held) {
  const char* path = held.first();
  if (!path) return false;
  if (product_id_type != 1) return true;
  const char* last = std::strrchr(path, '/');
  last = last ? last + 1 : path;
  QPLAIN("busTmp = %.5s------\n", last);
  return std::strcmp(last, "1-1.1") == 0 || (std::strcmp(last, "1-1.2") == 0 && g_mw_product_type == kHubProduct);
}

// An attribute of the device's sysfs folder, without its newline and leading blanks: 0, -1.
int read_attribute(const std::string& dir, const char* name, char* field, size_t room) {
  std::string path = dir;
  path += name;
  int fd = platform::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = platform::read(fd, field, room);
  platform::close(fd);
  if (n < 0) n = 0;
  field[n] = 0;
  if (n && field[n - 1] == '\n') field[n - 1] = 0;
  remove_Blank(field);
  return 0;
}

// The module's record from the folder of the event's path: 0, or -1.
int32_t read_sysfs_device(const char* path, Module3GInfo* info) {
  std::string dir = "/sys";
  dir += path;
  dir += '/';
  std::memset(info, 0, sizeof *info);
  read_attribute(dir, "manufacturer", info->manufacturer, 31);
  read_attribute(dir, "product", info->product, 31);
  read_attribute(dir, "version", info->version, 15);
  if (read_attribute(dir, "idVendor", info->vendorId, 15) != 0 ||
      read_attribute(dir, "idProduct", info->productId, 15) != 0 ||
      read_attribute(dir, "speed", info->speed, 7) != 0) {
    report_errno("Open");
    return -1;
  }
  analy_product(info);
  return 0;
}

// Waits for the module's event; 1 with the path of the event that passed, 0 when none did.
int wait_for_event(int fd, int32_t timeout, Held& held, char* room) {
  auto take = [&]() {
    bool kernel = false;
    ssize_t n = platform::uevent_receive(fd, room, kEventRoom - 1, &kernel);
    if (n <= 0) return false;
    if (static_cast<size_t>(n) > kEventRoom - 1 || !kernel) return true;  // cut or not the kernel's
    room[n] = 0;
    if (const char* path = added_usb_device(room, static_cast<size_t>(n))) held.add(path);
    return true;
  };
  auto check = [&]() {
    if (position_passes(held)) return true;
    held.clear();
    return false;
  };
  if (timeout > 0) {
    for (int32_t ticks = 0; ticks < timeout;) {
      if (take()) continue;
      platform::sleep_ms(kTickMs);
      ++ticks;
      if (ticks % kCheckTicks == 0 && held.first() && check()) return 1;
    }
    return held.first() && check() ? 1 : 0;
  }
  for (int idle = 0;;) {
    if (take()) {
      idle = 0;
      continue;
    }
    platform::sleep_ms(kTickMs);
    if (++idle >= kCheckIdle) {
      idle = 0;
      if (held.first() && check()) return 1;
    }
  }
}

const char* step_name(platform::UeventStep s) {
  switch (s) {
    case platform::UeventStep::Socket: return "socket";
    case platform::UeventStep::SetSockOpt: return "setsockopt";
    case platform::UeventStep::Bind: return "bind";
  }
  return "socket";
}

int32_t final_search(Module3GInfo* info) {
  std::memset(info, 0, sizeof *info);
  if (scan_usbproc_3G(info) != 1) return -1;
  analy_product(info);
  return 0;
}

}  // namespace

void report_errno(const char* what) { log_system_error("[libquern] ", what); }

int32_t update_product_type() {
  g_mw_product_type = get_dvr_hwinfo(0);
  return g_mw_product_type;
}

void note_hub_product() {
  if (update_product_type() == kHubProduct) product_id_type = 1;
}

int32_t scan_usbproc_3G(Module3GInfo* info) {
  FILE* f = platform::fopen(kDevices, "r");
  if (!f) {
    report_errno("fopen");
    return -1;
  }
  const int32_t type = update_product_type();
  const bool hub = product_id_type == 1;
  char line[128];
  char t_lines[4][128];
  long t_at[4] = {0, 0, 0, 0};
  int t_count = 0;
  for (long n = 1; std::fgets(line, sizeof line, f); ++n) {
    if (line[0] != 'T') continue;
    std::memcpy(t_lines[t_count], line, sizeof line);
    t_at[t_count++] = n;
    if (t_count == (hub ? 4 : 2)) break;
  }
  int chosen = -1;
  if (t_count >= 2 && !hub) chosen = 1;
  else if (hub && t_count == 3 && (port_of(t_lines[2]) == 0 || type == kHubProduct)) chosen = 2;
  else if (hub && t_count == 4) chosen = port_of(t_lines[2]) == 0 ? 2 : 3;
  if (chosen < 0) {
    std::fclose(f);
    return -1;
  }
  // Back to the chosen T line.
  std::rewind(f);
  for (long n = 1; n <= t_at[chosen] && std::fgets(line, sizeof line, f); ++n) {
  }
  int32_t r = read_device(f, t_lines[chosen], info);
  std::fclose(f);
  return r;
}

}  // namespace quern::usb

using namespace quern;
using namespace quern::usb;

extern "C" {

int32_t get_3Ginfo_FromFile(Module3GInfo* info) noexcept try {
  if (!info) return -1;
  note_hub_product();
  std::memset(info, 0, sizeof *info);
  if (scan_usbproc_3G(info) != 1) return -1;
  analy_product(info);
  return 0;
} QUERN_CATCH(-1)

int32_t scan_3G_device(Module3GInfo* info, int32_t timeout) noexcept try {
  if (!info) return -1;
  note_hub_product();
  auto* room = static_cast<char*>(std::malloc(kEventRoom));
  auto* held = static_cast<Held*>(std::malloc(sizeof(Held)));
  if (!room || !held) {
    report_errno("malloc");
    std::free(room);
    std::free(held);
    return -1;
  }
  held->used = 0;
  int32_t result = -1;
  std::memset(info, 0, sizeof *info);
  if (scan_usbproc_3G(info) == 1) {
    analy_product(info);
    result = 0;
  } else {
    platform::UeventStep step = platform::UeventStep::Socket;
    int fd = platform::uevent_open(kRcvBuf, &step);
    if (fd < 0) {
      report_errno(step_name(step));
      result = final_search(info);
    } else {
      int passed = wait_for_event(fd, timeout, *held, room);
      platform::uevent_close(fd);
      if (passed) result = read_sysfs_device(held->first(), info);
      else result = final_search(info);
    }
  }
  std::free(room);
  std::free(held);
  return result;
} QUERN_CATCH(-1)

int32_t analy_product(Module3GInfo* info) noexcept try {
  if (!info) return -1;
  const auto& v = info->vendorId;
  int32_t kind = 4;
  if (same(v, "19d2")) kind = 1;
  else if (same(v, "12d1")) kind = 2;
  else if (same(v, "1ab7")) kind = 3;
  else if (same(v, "16d5")) kind = -1;
  g_product_kind = kind;
  return kind;
} QUERN_CATCH(-1)

int32_t check_3g_module(Module3GInfo* info) noexcept try {
  if (!info) {
    QERROR(stderr, "usbModule Param NULL");
    return -1;
  }
  int32_t row = 0;
  for (const KnownModem& m : kKnownModems) {
    if (same(info->manufacturer, m.manufacturer) && same(info->vendorId, m.vendor) && same(info->productId, m.product))
      return row;
    ++row;
  }
  return -1;
} QUERN_CATCH(-1)

int32_t remove_Blank(char* text) noexcept try {
  if (!text) {
    QERROR(stderr, "Param NULL!\n");
    return -1;
  }
  size_t skip = 0;
  while (blank(text[skip])) ++skip;
  if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
