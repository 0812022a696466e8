// IPv4 settings: the interface index, the configuration files with their backups and the CMOS
// copy, the defaults and the look-up order, the address checks; applying settings to the live
// interfaces (addresses, gateway, gratuitous ARP, DNS, MAC, MTU, host name, counters, link);
// the route-record operations and the per-interface routes.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <quern/env.h>
#include <quern/module.h>
#include <quern/net.h>
#include <quern/sys.h>
#include <quern/ver.h>

#include "module/log.h"
#include "net/net_internal.h"
#include "platform/net.h"
#include "platform/platform.h"

// The records are the ABI: their sizes and offsets are fixed.
static_assert(sizeof(NetDevStat) == 128 && sizeof(NetIfStatInfo) == 144);
static_assert(offsetof(NetIfStatInfo, txBytes) == 16 &&
              offsetof(NetIfStatInfo, unused) - offsetof(NetIfStatInfo, txBytes) == offsetof(NetDevStat, unused));
static_assert(sizeof(NetEthDevice) == 40 && offsetof(NetEthDevice, present) == 32);
static_assert(sizeof(NetRouteTableInfo) == 128 && offsetof(NetRouteTableInfo, netmask) == 36 &&
              offsetof(NetRouteTableInfo, name) == 40);

const char ETH0[] = "eth0";
int32_t libquernRoute = 0;

namespace quern::net {

const char kNetKeys[kKeyCount][16] = {
    "HOSTIP",      "SUBMASK",      "GATEWAYIP",   "PRIO",       "WORKMODE",   "BONDED",
    "BONDNAME",    "BONDMODE",     "ROUTE",       "BONDPRIMARY", "MTU",       "ACTIVE_ETH",
    "DEFAULT_ETH", "BRIDGEEDED",   "BRIDGENAME",  "BONDMEMBERS", "bridgeprefix", "stp_state",
    "BRIDGES",     "SSIF",         "SSIF_EDGE",   "BRIDGEMEMBERS", "SUBPREFIX"};

}  // namespace quern::net

using namespace quern;
using namespace quern::net;

namespace {

constexpr const char* kMainBase = "/mnt/mtd/Config/network";
constexpr const char* kBackupBase = "/mnt/backup/Config/network";
constexpr const char* kResolvConf = "/mnt/mtd/Config/resolv.conf";
constexpr const char* kDefaultDns = "8.8.8.8";

// CMOS layout of the network settings.
constexpr int kCmosMarker = 40;
constexpr int kCmosResetFlag = 42;
constexpr uint16_t kMarkerValid = 0x55AA;
constexpr int kSlotOffsets[9] = {4, 8, 12, 24, 28, 32, 36, 40, 44};

int cmos_slot(int index, int type) { return 40 + kSlotOffsets[3 * index + type]; }

// Built-in defaults: address, netmask, gateway, priority.
constexpr const char* kDefaults[7][4] = {
    {"192.168.1.110", "255.255.0.0", "192.168.1.1", "0"},
    {"10.0.0.251", "255.0.0.0", "10.0.0.1", "1"},
    {"192.0.0.108", "255.255.0.0", "192.0.0.1", "1"},
    {"192.168.0.108", "255.255.0.0", "192.168.0.1", "1"},
    {"192.168.1.109", "255.255.0.0", "192.168.1.1", "0"},
    {"192.168.1.111", "255.255.0.0", "192.168.1.1", "0"},
    {"192.168.1.108", "255.255.0.0", "192.168.1.1", "0"},
};

struct Defaults {
  const char* g[7][4];
  // The product's own group 0, before an index-2 look-up replaces it.
  const char* product[4];
};

// The working copy of the defaults for a look-up of interface `index`.
Defaults defaults_for(int index) {
  Defaults d;
  std::memcpy(d.g, kDefaults, sizeof d.g);
  int group = 0;
  if (IsRmu() || IsCsu())
    group = 4;
  else if (IsQwu())
    group = 5;
  else if (IsModel("TBC610D") || IsModel("TAC620A"))
    group = 6;
  for (int t = 0; t < 4; ++t) d.g[0][t] = kDefaults[group][t];
  std::memcpy(d.product, d.g[0], sizeof d.product);
  if (index == 2)
    for (int t = 0; t < 4; ++t) d.g[0][t] = kDefaults[2][t];
  return d;
}

bool cmos_read(int offset, void* buf, int len) { return readCMOS(offset, buf, len) >= len; }
bool cmos_write(int offset, const void* data, int len) { return writeCMOS(offset, data, len) >= len; }

bool exists(const char* path) {
  struct stat st;
  return platform::stat(path, &st) == 0;
}

const char* or_null(const char* s) { return s ? s : "(null)"; }

// Copies text into buf of size bytes, always terminated.
void copy_out(char* buf, size_t size, const char* text) {
  if (!buf || size == 0) return;
  size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

// The value of a "KEY = VALUE" line into value (at most size - 1 characters).
bool parse_setting(const char* line, char* value, int32_t size) {
  char fmt[32];
  std::snprintf(fmt, sizeof fmt, "%%*s = %%%ds", size - 1);
  return std::sscanf(line, fmt, value) == 1;
}

// The first line (79 characters) of the file that contains key gives the value.
bool read_setting(const char* path, const char* key, char* value, int32_t size) {
  FILE* f = platform::fopen(path, "r");
  if (!f) return false;
  char line[80];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    if (!std::strstr(line, key)) continue;
    std::vector<char> v(static_cast<size_t>(size), '\0');
    if (parse_setting(line, v.data(), size)) {
      copy_out(value, static_cast<size_t>(size), v.data());
      found = true;
    }
    break;
  }
  std::fclose(f);
  return found;
}

// Names of the interface index's files.
bool file_name(const char* base, int index, char* buf, size_t size) {
  int n;
  switch (index) {
    case 0: n = std::snprintf(buf, size, "%s", base); break;
    case 1:
    case 2: n = std::snprintf(buf, size, "%s%d", base, index); break;
    case 3: n = std::snprintf(buf, size, "%sppp3G", base); break;
    case 4: n = std::snprintf(buf, size, "%spppOE", base); break;
    case 5: n = std::snprintf(buf, size, "%s_lte0", base); break;
    default: return false;
  }
  return n > 0 && static_cast<size_t>(n) < size;
}

size_t file_name_length(int index) {
  char buf[64];
  file_name(kMainBase, index, buf, sizeof buf);
  return std::strlen(buf);
}

// A socket for one call's interface requests, closed when it goes.
struct Socket {
  int fd;
  Socket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int ioctl(unsigned long request, void* arg, size_t size = sizeof(ifreq)) const {
    return platform::socket_ioctl(fd, request, arg, size);
  }
};

void set_sin(sockaddr* sa, uint32_t net_order) {
  auto* sin = reinterpret_cast<sockaddr_in*>(sa);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = net_order;
}

bool is_device_route(const char* name) {
  int n = 0;
  if (const char* p = std::strstr(name, "ppp"); p && std::sscanf(p, "ppp%d", &n) == 1 && n >= 5 && n <= 8)
    return true;
  return std::strstr(name, "lte0") != nullptr;
}

// Host names: letters, digits, '-' and '.', not starting with '-' or '.'.
bool host_name_ok(const char* name) {
  if (!*name || *name == '-' || *name == '.') return false;
  for (const char* p = name; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.') return false;
  return true;
}

bool mac_text_ok(const char* mac, uint8_t out[6] = nullptr) {
  if (std::strlen(mac) != 17) return false;
  uint8_t b[6];
  for (int i = 0; i < 6; ++i) {
    const char* p = mac + 3 * i;
    if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1])))
      return false;
    if (i < 5 && p[2] != ':') return false;
    b[i] = static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16));
  }
  if (out) std::memcpy(out, b, 6);
  return true;
}

// A default route of the kernel's table, as /proc/net/route shows it.
struct DefaultRoute {
  std::string dev;
  uint32_t gateway;
  unsigned flags;
  int metric;
};

std::vector<DefaultRoute> default_routes() {
  std::vector<DefaultRoute> out;
  FILE* f = platform::fopen(kProcNetRoute, "r");
  if (!f) return out;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    char name[16];
    unsigned dst, gw, flags, ref, use, mask;
    int metric;
    if (std::sscanf(line, "%15s %x %x %x %u %u %d %x", name, &dst, &gw, &flags, &ref, &use, &metric, &mask) != 8)
      continue;
    if (dst == 0 && mask == 0 && (flags & RTF_UP)) out.push_back({name, gw, flags, metric});
  }
  std::fclose(f);
  return out;
}

}  // namespace

extern "C" {

// ---- Interface index, files and look-up ---------------------------------------------------------

int32_t EthNameValid(const char* name, const char* label) noexcept {
  if (!name) {
    QERROR(stderr, "%s :pEthName==NULL\n", label ? label : "");
    return -1;
  }
  char word[160] = {0}, line[160] = {0};
  if (string_get_value(kProcNetDev, name, ':', word, line) != 0) {
    QERROR(stderr, "%s :can't find \n", name);
    return -1;
  }
  if (!std::strcmp(name, "eth0") || !std::strcmp(name, "lo")) return 0;
  if (!std::strcmp(name, "eth2")) return 2;
  if (!std::strcmp(name, "eth1")) return 1;
  if (std::strstr(name, "ppp")) {
    int n = -1;
    if (std::sscanf(name, "ppp%d", &n) != 1) return -1;
    if (n >= 5 && n <= 8) return 3;
    if (n == 0 && libquernRoute == 1) return 4;
    return -1;
  }
  if (std::strstr(name, "lte0")) return 5;
  QERROR(stderr, "Not support device %s\n", name);
  return -1;
}

int32_t NetGetEthDevice(NetEthDevice* list, int32_t capacity) noexcept {
  if (!list || capacity < 1 || capacity > 10) return -1;
  std::memset(&list[0], 0, sizeof list[0]);
  std::memcpy(list[0].name, "eth0", 4);
  list[0].present = 1;

  std::string dev;
  if (FILE* f = platform::fopen(kProcNetDev, "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) dev.append(buf, n);
    std::fclose(f);
  }
  int32_t count = 0;
  bool no_room = false;
  auto add = [&](const std::string& name, int wireless) {
    if (dev.find(name + ":") == std::string::npos) return;
    if (count >= capacity) {
      if (name.compare(0, 3, "ppp") == 0) no_room = true;
      return;
    }
    NetEthDevice& e = list[count++];
    uint8_t keep = e.wireless;
    std::memset(e.name, 0, sizeof e.name);
    std::memcpy(e.name, name.data(), name.size());
    e.present = 1;
    e.wireless = wireless < 0 ? keep : static_cast<uint8_t>(wireless);
    e.reserved = 0;
  };
  for (int i = 0; i < 10; ++i) add("eth" + std::to_string(i), i == 2 ? 1 : 0);
  if (libquernRoute == 1)
    for (int i = 0; i <= 8; ++i) add("ppp" + std::to_string(i), i == 0 ? 0 : i >= 5 ? 1 : -1);
  for (int i = 0; i < 10; ++i) add("lte" + std::to_string(i), 1);
  if (no_room) QWARN("The number of network card is more than 10, please check you code!\n");
  return count;
}

int32_t NetGetEthName(char* buf, int32_t size, int32_t* count) noexcept {
  if (!buf || !count) return -1;
  if (size < 10) {
    QERROR(stdout, "EthNameLen=%d is too short(least is %d)!\n", size, 10);
    return -1;
  }
  FILE* f = platform::fopen(kProcNetDev, "r");
  if (!f) {
    QERROR(stdout, "ERR: open file %s failed!\n", kProcNetDev);
    copy_out(buf, static_cast<size_t>(size), "eth0");
    *count = 1;
    return 0;
  }
  buf[0] = '\0';
  int32_t names = 0;
  char line[255];
  while (std::fgets(line, sizeof line, f)) {
    const char* start = std::strstr(line, "eth");
    if (!start) {
      for (const char* p = std::strstr(line, "ppp"); p; p = std::strstr(p + 1, "ppp"))
        if (p[3] >= '5' && p[3] <= '8') {
          start = p;
          break;
        }
    }
    if (!start) continue;
    const char* colon = std::strchr(start, ':');
    if (!colon) continue;
    std::string entry(start, static_cast<size_t>(colon - start));
    entry += "::";
    Strcat(buf, static_cast<uint32_t>(size), entry.c_str(), nullptr);
    ++names;
  }
  std::fclose(f);
  if (names == 0) {
    copy_out(buf, static_cast<size_t>(size), "eth0::");
    names = 1;
  }
  *count = names;
  return 0;
}

int32_t GetFileName(int32_t index, char* buf, int32_t size) noexcept {
  if (!buf) return -1;
  if (size > 0) std::memset(buf, 0, static_cast<size_t>(size));
  if (size <= 24) {
    QERROR(stderr, "FileName[%d] is too short,least is %d", size, 25);
    return -1;
  }
  if (index < 0 || index > 5) {
    QERROR(stderr, "EthIndex=%d!\n", index);
    return -1;
  }
  // A cut name would be another file.
  size_t need = file_name_length(index) + 1;
  if (static_cast<size_t>(size) < need) {
    QERROR(stderr, "FileName[%d] is too short,least is %d", size, static_cast<int>(need));
    return -1;
  }
  file_name(kMainBase, index, buf, static_cast<size_t>(size));
  return index;
}

int32_t FormParamName(int32_t type, char* buf, int32_t size) noexcept {
  if (!buf) return -1;
  if (size < 10) {
    QERROR(stderr, "Len:%d is too short\n", size);
    return -1;
  }
  if (type < 0 || type > 3) {
    QERROR(stderr, "Type:%d error\n", type);
    return -1;
  }
  copy_out(buf, static_cast<size_t>(size), kNetKeys[type]);
  return 0;
}

int32_t GetIPFromDhcp(const char* path, int32_t type, char* value, int32_t size) noexcept {
  if (size <= 15) {
    QERROR(stderr, "str_length is too short\n");
    return -1;
  }
  if (!path || !value) return -1;
  FILE* f = platform::fopen(path, "r");
  if (!f) return -1;
  int use = 0, have = 0;
  char line[80];
  while (std::fgets(line, sizeof line, f)) {
    if (const char* p = std::strstr(line, "USEDHCP")) std::sscanf(p, "USEDHCP = %d", &use);
    if (const char* p = std::strstr(line, "DHCPHAVEIP")) std::sscanf(p, "DHCPHAVEIP = %d", &have);
    if (use && have) break;
  }
  if (use < 1) {
    std::fclose(f);
    return -1;
  }
  if (have == 0) {
    QERROR(stderr, "can not get IP by DHCP, use IP save in NETWORK\n");
    std::fclose(f);
    return -1;
  }
  static const char* const kDhcpKeys[] = {"DHCPIP", "DHCPNETMASK", "DHCPGATEWAY"};
  if (type < 0 || type > 2) {
    QERROR(stderr, "unkonw type\n");
    std::fclose(f);
    return -1;
  }
  std::rewind(f);
  int32_t result = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (!std::strstr(line, kDhcpKeys[type])) continue;
    std::vector<char> v(static_cast<size_t>(size), '\0');
    if (parse_setting(line, v.data(), size)) {
      copy_out(value, static_cast<size_t>(size), v.data());
      result = 0;
    }
    break;
  }
  std::fclose(f);
  return result;
}

int32_t GetEthAttr(const char* name, int32_t type, char* value, int32_t size) noexcept {
  if (!name || !value) return -1;
  int32_t index = EthNameValid(name, "");
  if (index < 0) return index;
  Defaults d = defaults_for(index);
  if (size <= 15) {
    QERROR(stderr, "str_length too short\n");
    return -1;
  }
  char path[64];
  if (GetFileName(index, path, sizeof path) < 0) return -1;
  if (index <= 2 && GetIPFromDhcp(path, type, value, size) == 0) return 0;
  char key[16];
  if (FormParamName(type, key, sizeof key) < 0) return -1;
  if (read_setting(path, key, value, size)) return 0;
  char backup[64];
  file_name(kBackupBase, index, backup, sizeof backup);
  if (read_setting(backup, key, value, size)) return 0;

  char names[32];
  int32_t count = 0;
  int32_t r = NetGetEthName(names, sizeof names, &count);
  if (r < 0) {
    QERROR(stderr, "NetGetEthName\n");
    return r;
  }
  copy_out(value, static_cast<size_t>(size), d.g[index][type]);
  if (type == 3) return 0;

  uint8_t m[2] = {0, 0};
  if (!cmos_read(kCmosMarker, m, 2)) {
    // No CMOS to consult: the default stands.
    QERROR(stderr, "readComs\n");
    return 0;
  }
  uint16_t marker = static_cast<uint16_t>(m[0] | (m[1] << 8));
  if (marker == kMarkerValid) {
    if (index > 2) return 0;
    uint8_t slot[4];
    if (!cmos_read(cmos_slot(index, type), slot, 4)) {
      QERROR(stderr, "readComs\n");
      return -1;
    }
    uint32_t v;
    std::memcpy(&v, slot, 4);
    char text[16];
    IP2Str(v, text);
    if (((type == 0 || type == 2) && NET_checkIPValid(text) != 0) ||
        (type == 1 && NET_checkNetmaskValid(text) != 0) || v == 0)
      return 0;
    copy_out(value, static_cast<size_t>(size), text);
    return 0;
  }
  QPLAIN("var=%#x\n", marker);
  if (marker != 0) return -1;
  // An empty CMOS: mark it and give eth0's slots eth0's own defaults.
  const uint8_t valid[2] = {kMarkerValid & 0xFF, kMarkerValid >> 8};
  cmos_write(kCmosMarker, valid, 2);
  for (int t = 0; t < 3; ++t) {
    uint32_t a = 0;
    parse_dotted(d.product[t], &a);
    cmos_write(cmos_slot(0, t), &a, 4);
  }
  return 0;
}

int32_t save_Attr_file(const char* path, const char* key, const char* value) noexcept {
  if (!path || !key || !value) return -1;
  // One word each, or the line would break or add a line to the file.
  if (!config_word_ok(key, key) || !config_word_ok(key, value)) {
    QERROR(stderr, "invalid setting for %s\n", key);
    return -1;
  }
  try {
    std::string setting = std::string(key) + " = " + value + "\n";
    std::string text;
    if (!exists(path)) {
      text = setting + " = = \n";
      if (replace_file(path, text) < 0) {
        QERROR(stderr, "open failed for %s", key);
        return -1;
      }
      return 0;
    }
    FILE* f = platform::fopen(path, "r");
    if (!f) {
      QERROR(stderr, "open failed for %s", key);
      return -1;
    }
    constexpr size_t kMaxFile = 64 * 1024;
    std::string old;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && old.size() <= kMaxFile) old.append(buf, n);
    std::fclose(f);
    if (old.size() > kMaxFile) {
      QERROR(stderr, "%s is too large\n", path);
      return -1;
    }
    bool replaced = false;
    size_t pos = 0;
    while (pos < old.size()) {
      size_t end = old.find('\n', pos);
      size_t next = end == std::string::npos ? old.size() : end + 1;
      std::string line = old.substr(pos, next - pos);
      if (line.find(key) != std::string::npos) {
        text += setting;
        replaced = true;
      } else {
        text += line;
      }
      pos = next;
    }
    if (!replaced) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += setting;
    }
    if (replace_file(path, text) < 0) {
      QERROR(stderr, "open failed for %s", key);
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    sys_error("malloc");
    return -1;
  }
}

int32_t SaveEthAttrInFile(int32_t index, char* path, int32_t type, const char* value) noexcept {
  if (!path || !value || index < 0 || index > 5) return -1;
  if (type == 0 || type == 2) {
    if (NET_checkIPValid(value) != 0) return -1;
  } else if (type == 1) {
    if (NET_checkNetmaskValid(value) != 0) return -1;
  }
  char key[16];
  if (FormParamName(type, key, sizeof key) < 0) return -1;
  if (save_Attr_file(path, key, value) < 0) return -1;
  if (!file_name(kBackupBase, index, path, 32)) return -1;
  int32_t backup = save_Attr_file(path, key, value);
  if (index > 2 || type > 2) return backup < 0 ? -1 : 0;
  const uint8_t valid[2] = {kMarkerValid & 0xFF, kMarkerValid >> 8};
  if (!cmos_write(kCmosMarker, valid, 2)) return -1;
  uint32_t a = 0;
  parse_dotted(value, &a);
  if (!cmos_write(cmos_slot(index, type), &a, 4)) return -1;
  return backup < 0 ? -1 : 0;
}

int32_t SaveEthAttr(const char* name, int32_t type, const char* value) noexcept {
  int32_t index = EthNameValid(name, "");
  if (index < 0) return index;
  if (!value) return 0;
  char path[64];
  if (GetFileName(index, path, sizeof path) < 0) return -1;
  return SaveEthAttrInFile(index, path, type, value) < 0 ? -1 : 0;
}

int32_t NetGetHostIPEx(const char* name, char* ip, int32_t ipSize, char* mask, int32_t maskSize) noexcept {
  if (GetEthAttr(name, 0, ip, ipSize) != 0) {
    QERROR(stderr, "get default ip error\n");
    return -1;
  }
  if (GetEthAttr(name, 1, mask, maskSize) != 0) {
    QERROR(stderr, "get default netmask error\n");
    return -1;
  }
  return 0;
}

int32_t NetGetHostIP(char* ip, int32_t ipSize, char* mask, int32_t maskSize) noexcept {
  return NetGetHostIPEx(ETH0, ip, ipSize, mask, maskSize);
}

int32_t NetGetGatewayEx(const char* name, char* buf, int32_t size) noexcept {
  if (GetEthAttr(name, 2, buf, size) != 0) {
    QERROR(stderr, "get default gateway error\n");
    return -1;
  }
  return 0;
}

int32_t NetGetGateway(char* buf, int32_t size) noexcept { return NetGetGatewayEx(ETH0, buf, size); }

int32_t NetGetDefaultEth(char* buf) noexcept {
  if (!buf) return -1;
  static const char* const kCandidates[] = {"eth0", "eth1", "eth2", "ppp5", "ppp0"};
  for (int i = 0; i < 5; ++i) {
    char path[64];
    file_name(kMainBase, i, path, sizeof path);
    if (!exists(path) || EthNameValid(kCandidates[i], "") < 0) continue;
    char v[32] = {0};
    if (GetEthAttr(kCandidates[i], 3, v, sizeof v) != 0) {
      QERROR(stderr, "get ip error\n");
      return -1;
    }
    int prio = -1;
    if (std::sscanf(v, "%d", &prio) == 1 && prio == 0) {
      std::strcpy(buf, kCandidates[i]);
      return 0;
    }
  }
  return -1;
}

int32_t NetSetDefaultEth(const char* name) noexcept {
  if (!name) return -1;
  NetEthDevice list[10];
  int32_t n = NetGetEthDevice(list, 10);
  if (n <= 0) {
    QERROR(stderr, "NetGetEthName\n");
    return -1;
  }
  bool listed = false;
  for (int32_t i = 0; i < n && !listed; ++i) listed = std::strcmp(list[i].name, name) == 0;
  int32_t chosen = listed ? EthNameValid(name, "") : -1;
  if (chosen < 0) {
    QERROR(stdout, "%s is not exist!\n", name);
    return -1;
  }
  for (int k = 0; k <= 4; ++k) {
    char path[64];
    if (!file_name(kMainBase, k, path, sizeof path)) continue;
    bool present = exists(path);
    if (!present && k != chosen) continue;
    if (SaveEthAttrInFile(k, path, 3, k == chosen || !present ? "0" : "1") < 0) return -1;
  }
  return 0;
}

int32_t NetConfigBeenReset(void) noexcept {
  uint8_t flag = 0;
  if (!cmos_read(kCmosResetFlag, &flag, 1)) {
    QERROR(stderr, "ERR: Get CMOS Failed\n");
    return -1;
  }
  const uint8_t zero = 0;
  if (flag == 'f') {
    cmos_write(kCmosResetFlag, &zero, 1);
    return 1;
  }
  if (flag == 0) return 0;
  QWARN("&&: ****** cmos no electric or device first burn********\n");
  cmos_write(kCmosResetFlag, &zero, 1);
  if (!exists(kMainBase) && !exists(kBackupBase)) {
    QPLAIN("[LIBQUERN]: May be the first burn flash\n");
    return 1;
  }
  QWARN("[LIBQUERN]: CMOS has no electric\n");
  return 0;
}

int32_t NetDisableRoute(int32_t value) noexcept {
  if (value != 0 && value != 1) {
    QERROR(stdout, "arg input error!\n");
    return -1;
  }
  libquernRoute = value;
  return 0;
}

// ---- Address checks -----------------------------------------------------------------------------

int32_t NET_strToInt(const char* text, uint32_t* out) noexcept {
  uint32_t a = 0;
  if (!parse_dotted(text, &a)) {
    QPLAIN("ip string %s error\n", or_null(text));
    return -1;
  }
  if (out) *out = ntohl(a);
  return 0;
}

int32_t NET_checkIPValid(const char* text) noexcept {
  if (!text) return -1;
  uint32_t a = 0;
  if (!parse_dotted(text, &a)) {
    QNOTICE("invalid ip format\n");
    return -1;
  }
  uint32_t v = ntohl(a);
  uint32_t first = v >> 24;
  if (first < 1 || first > 223 || first == 127 || v == 0x80000000u) {
    QNOTICE("invalid IP address\n");
    return -1;
  }
  return 0;
}

int32_t NET_checkNetmaskValid(const char* text) noexcept {
  uint32_t a = 0;
  if (!parse_dotted(text, &a)) {
    QNOTICE("invalid netmask format\n");
    return -1;
  }
  uint32_t m = ntohl(a);
  if (m == 0) {
    QNOTICE("netmask can not be 0.0.0.0.\n");
    return -1;
  }
  if ((m | (0u - m)) != m || m == 0x80000000u) {
    QNOTICE("invalid netmask,netmask str:%s\n", text);
    return -1;
  }
  return 0;
}

int32_t NET_checkIPNetmaskValid(const char* ip, const char* mask) noexcept {
  if (NET_checkIPValid(ip) != 0) {
    QNOTICE("invalid ip format!\n");
    return -1;
  }
  if (NET_checkNetmaskValid(mask) != 0) {
    QNOTICE("invalid netmask format!\n");
    return -1;
  }
  uint32_t i = 0, m = 0;
  NET_strToInt(ip, &i);
  NET_strToInt(mask, &m);
  if ((i & m) == 0) {
    QNOTICE("net address cannt be all '0'\n");
    return -1;
  }
  if ((i & ~m) == ~m) {
    QNOTICE("host address cannt be all '1'\n");
    return -1;
  }
  return 0;
}

int32_t NetIsBroadcastAddr(const char* ip, const char* mask) noexcept {
  uint32_t i = 0, m = 0;
  if (NET_strToInt(ip, &i) != 0 || NET_strToInt(mask, &m) != 0) return 0;
  if ((i & ~m) == ~m) {
    QPLAIN("The ip %s is broadcast addr\n", ip);
    return 1;
  }
  return 0;
}

int32_t Network_segment(const char* name, const char* ip, const char* mask) noexcept {
  if (!ip) return 0;
  char cip[16] = {0}, cmask[16] = {0};
  if (NetGetHostIPEx(name, cip, sizeof cip, cmask, sizeof cmask) != 0) {
    cip[0] = '\0';
    cmask[0] = '\0';
  }
  uint32_t conf_ip = string_to_ip(cip), conf_mask = string_to_ip(cmask);
  uint32_t m = mask ? string_to_ip(mask) : conf_mask;
  return (conf_mask & conf_ip) == (m & string_to_ip(ip)) ? 1 : 0;
}

uint32_t string_to_ip(const char* text) noexcept {
  if (!text) return 0;
  uint8_t b[4] = {0, 0, 0, 0};
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    b[i] = static_cast<uint8_t>(simple_strtoul(p, &end, 10) & 0xFF);
    p = end;
    if (*p) ++p;
  }
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

unsigned long simple_strtoul(const char* text, char** end, unsigned int base) noexcept {
  if (!text) {
    if (end) *end = nullptr;
    return 0;
  }
  const char* p = text;
  auto up = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (base == 0) {
    base = 10;
    if (*p == '0') {
      base = 8;
      ++p;
      if (up(*p) == 'X' && hex(p[1])) {
        ++p;
        base = 16;
      }
    }
  } else if (base == 16 && p[0] == '0' && up(p[1]) == 'X') {
    p += 2;
  }
  unsigned long result = 0;
  while (hex(*p)) {
    unsigned digit = std::isdigit(static_cast<unsigned char>(*p)) ? unsigned(*p - '0') : unsigned(up(*p) - 'A' + 10);
    if (digit >= base) break;
    result = result * base + digit;
    ++p;
  }
  if (end) *end = const_cast<char*>(p);
  return result;
}

char* IP2Str(uint32_t value, char* buf) noexcept {
  if (!buf) return nullptr;
  uint8_t b[4];
  std::memcpy(b, &value, 4);
  std::sprintf(buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}

// ---- Applying settings --------------------------------------------------------------------------

int32_t SetEthAttr(const char* name, int32_t type, const char* value) noexcept {
  if (type == 2) {
    if (SetGateWay(name, value) < 0) {
      QERROR(stdout, "SetGateWay error\n");
      return -1;
    }
    return 0;
  }
  if (type != 0 && type != 1) {
    QERROR(stdout, "type error\n");
    return -1;
  }
  if (!name || !value) return -1;
  ifreq ifr{};
  if (!set_ifr_name(ifr, name)) {
    QERROR(stdout, "interface name %s is too long\n", name);
    return -1;
  }
  uint32_t a = 0;
  unsigned long request;
  const char* failure;
  if (type == 1) {
    if (parse_dotted(value, &a) && a == 0) {
      QERROR(stdout, "netmask can not be 0.0.0.0.\n");
      return -1;
    }
    if (NET_checkNetmaskValid(value) != 0) {
      QERROR(stdout, "invalid netmask\n");
      return -1;
    }
    request = SIOCSIFNETMASK;
    failure = "set netmask error\n";
  } else {
    if (!parse_dotted(value, &a)) {
      QERROR(stdout, "express error\n");
      return -1;
    }
    if (std::strcmp(name, "lo") != 0 && NET_checkIPValid(value) != 0) return -1;
    request = SIOCSIFADDR;
    failure = "set ip error\n";
  }
  Socket s;
  if (s.fd < 0) {
    sys_error("socket");
    return -1;
  }
  set_sin(&ifr.ifr_addr, a);
  if (s.ioctl(request, &ifr) < 0) {
    QERROR(stderr, "%s", failure);
    return -1;
  }
  if (s.ioctl(SIOCGIFFLAGS, &ifr) < 0) {
    QERROR(stderr, "SIOCGIFFLAGS");
    return -1;
  }
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (s.ioctl(SIOCSIFFLAGS, &ifr) < 0) {
    QERROR(stderr, "SIOCSIFFLAGS");
    return -1;
  }
  return 0;
}

int32_t SetGateWay(const char* name, const char* gateway) noexcept {
  if (!name) {
    QERROR(stdout, "pEthName is NULL\n");
    return -1;
  }
  if (!gateway) {
    QERROR(stdout, "pGageway is NULL\n");
    return -1;
  }
  char dev[16] = {0};
  if (::strnlen(name, kIfNameMax + 1) > kIfNameMax) {
    QERROR(stdout, "interface name %s is too long\n", name);
    return -1;
  }
  std::strncpy(dev, name, kIfNameMax);
  bool device_route = is_device_route(name);
  bool ppp = std::strstr(name, "ppp") != nullptr;
  uint32_t gw = 0;
  // Checked before any route is removed.
  if (!device_route && !ppp && NET_checkIPValid(gateway) != 0) return -1;
  if (!device_route && !ppp) parse_dotted(gateway, &gw);

  NetEthDevice list[10];
  int32_t n = NetGetEthDevice(list, 10);
  if (n <= 0) {
    QERROR(stdout, "NetGetEthName\n");
    return -1;
  }
  Socket s;
  if (s.fd < 0) {
    QERROR(stdout, "socket");
    return -1;
  }
  std::vector<DefaultRoute> before = default_routes();

  rtentry rt{};
  set_sin(&rt.rt_dst, 0);
  rt.rt_flags = RTF_UP | RTF_GATEWAY;
  rt.rt_metric = 0;
  for (int32_t i = 0; i < n; ++i) {
    rt.rt_dev = list[i].name;
    // Every default route through the device, one request each.
    for (int k = 0; k < 16 && s.ioctl(SIOCDELRT, &rt, sizeof rt) == 0; ++k) {
    }
  }

  rt = rtentry{};
  rt.rt_dev = dev;
  rt.rt_metric = 0;
  set_sin(&rt.rt_dst, 0);
  if (device_route) {
    rt.rt_flags = 0x21;
    set_sin(&rt.rt_genmask, 0);
  } else {
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    if (!ppp) set_sin(&rt.rt_gateway, gw);
  }
  if (s.ioctl(SIOCADDRT, &rt, sizeof rt) == 0) {
    QPLAIN("set success\n");
    return 0;
  }
  QERROR(stdout, "SIOCADDRT\n");
  std::perror("SIOCADDRT");
  // Put back the default routes that were removed, so that the device stays reachable.
  for (const DefaultRoute& r : before) {
    bool listed = false;
    for (int32_t i = 0; i < n && !listed; ++i) listed = r.dev == list[i].name;
    if (!listed) continue;
    rtentry back{};
    char bdev[16] = {0};
    std::strncpy(bdev, r.dev.c_str(), kIfNameMax);
    back.rt_dev = bdev;
    set_sin(&back.rt_dst, 0);
    set_sin(&back.rt_genmask, 0);
    back.rt_flags = static_cast<unsigned short>(r.flags & (RTF_UP | RTF_GATEWAY | RTF_MODIFIED));
    if (r.gateway) set_sin(&back.rt_gateway, r.gateway);
    back.rt_metric = static_cast<short>(r.metric + 1);
    s.ioctl(SIOCADDRT, &back, sizeof back);
  }
  return -1;
}

int32_t NetSetHostIPEx(const char* name, const char* ip, const char* mask) noexcept {
  if (!name || !ip || !mask) return -1;
  NetEthDevice list[10];
  int32_t n = NetGetEthDevice(list, 10);
  if (n <= 0) {
    QNOTICE("NetGetEthDevice can not get EthDevice");
    return -1;
  }
  if (n > 1 && libquernRoute == 0) {
    const char* other = nullptr;
    if (!std::strcmp(name, list[0].name))
      other = list[1].name;
    else if (!std::strcmp(name, list[1].name))
      other = list[0].name;
    if (other && Network_segment(other, ip, mask) == 1) return -1;
  }
  if (NET_checkNetmaskValid(mask) != 0 || NetIsBroadcastAddr(ip, mask) == 1 || NET_checkIPValid(ip) != 0 ||
      NET_checkIPNetmaskValid(ip, mask) != 0)
    return -1;
  // The interface must be one whose settings can be stored before it is changed live.
  if (EthNameValid(name, "") < 0) return -1;
  if (SetEthAttr(name, 0, ip) < 0 || SaveEthAttr(name, 0, ip) < 0 || SetEthAttr(name, 1, mask) < 0 ||
      SaveEthAttr(name, 1, mask) < 0)
    return -1;
  if (!std::strcmp(name, "lo")) return 0;
  return NetSendarp(name);
}

int32_t NetSetHostIP(const char* ip, const char* mask) noexcept {
  if (!ip || !mask) return -1;
  if (NET_checkNetmaskValid(mask) != 0 || NetIsBroadcastAddr(ip, mask) == 1 || NET_checkIPValid(ip) != 0 ||
      NET_checkIPNetmaskValid(ip, mask) != 0)
    return -1;
  if (SetEthAttr(ETH0, 0, ip) < 0 || SaveEthAttr(ETH0, 0, ip) < 0 || SetEthAttr(ETH0, 1, mask) < 0 ||
      SaveEthAttr(ETH0, 1, mask) < 0)
    return -1;
  return NetSendarp(ETH0);
}

int32_t NetSetGatewayEx(const char* name, const char* gateway) noexcept {
  if (!name || !gateway) return -1;
  if (EthNameValid(name, "") < 0 || NET_checkIPValid(gateway) != 0) return -1;
  if (libquernRoute != 1 && SetEthAttr(name, 2, gateway) < 0) return -1;
  if (SaveEthAttr(name, 2, gateway) < 0) return -1;
  return NetSendarp(name);
}

int32_t NetSetGateway(const char* gateway) noexcept {
  if (!gateway || NET_checkIPValid(gateway) != 0) return -1;
  if (SetEthAttr(ETH0, 2, gateway) < 0) return -1;
  if (SaveEthAttr(ETH0, 2, gateway) < 0) return -1;
  return NetSendarp(ETH0);
}

int32_t NetSendarp(const char* name) noexcept {
  int32_t index = EthNameValid(name, "");
  if (index < 0) return index;
  char ip[32] = {0};
  if (GetEthAttr(name, 0, ip, sizeof ip) != 0) {
    QERROR(stderr, "get ip error\n");
    return -1;
  }
  char mac_text[20] = {0};
  uint8_t mac[6];
  if (NetGetMAC(name, mac_text, sizeof mac_text) != 0 || !mac_text_ok(mac_text, mac)) {
    QERROR(stderr, "Can not get host MAC\n");
    return -1;
  }
  uint32_t addr = 0;
  parse_dotted(ip, &addr);
  return llip_sendGratuitousArps(name, addr, mac);
}

int32_t llip_sendGratuitousArps(const char* name, uint32_t addr, const uint8_t* mac) noexcept {
  if (!name || !mac) return -1;
  sockaddr sa{};
  if (std::strlen(name) > sizeof sa.sa_data - 1) {
    QERROR(stdout, "interface name %s is too long\n", name);
    return -1;
  }
  int s = ::socket(AF_INET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (s < 0) {
    sys_error("SOCK_PACKET");
    return -1;
  }
  int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
    sys_error("setsockopt");
    ::close(s);
    return -1;
  }
  uint8_t frame[60] = {0};
  std::memset(frame, 0xFF, 6);
  std::memcpy(frame + 6, mac, 6);
  frame[12] = 0x08;
  frame[13] = 0x06;
  frame[15] = 1;     // Ethernet
  frame[16] = 0x08;  // IPv4
  frame[18] = 6;
  frame[19] = 4;
  frame[21] = 2;  // reply
  std::memcpy(frame + 22, mac, 6);
  std::memcpy(frame + 28, &addr, 4);
  std::memcpy(frame + 38, &addr, 4);
  std::strncpy(sa.sa_data, name, sizeof sa.sa_data - 1);
  if (::sendto(s, frame, sizeof frame, 0, &sa, sizeof sa) < 0) {
    std::fputs("sendto arp wrong", stderr);
    ::close(s);
    return -1;
  }
  ::close(s);
  return 0;
}

int32_t Net_getEthAddrInfo(const char* name, char* ip, int32_t ipSize, char* mask, int32_t maskSize) noexcept {
  if (!name || !ip || !mask) {
    QERROR(stdout, "parameter is NULL\n");
    return -1;
  }
  if (ipSize <= 15 || maskSize <= 15) {
    QERROR(stdout, "buf's len is too short\n");
    return -1;
  }
  Socket s;
  if (s.fd < 0) {
    QWARN("socket fail\n");
    std::perror("socket");
    return -1;
  }
  ifreq ifr{};
  if (!set_ifr_name(ifr, name) || s.ioctl(SIOCGIFADDR, &ifr) < 0) {
    QWARN("get %s IP_addr fail\n", name);
    std::perror("socket");
    return -1;
  }
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr, text, sizeof text);
  copy_out(ip, static_cast<size_t>(ipSize), text);
  if (s.ioctl(SIOCGIFNETMASK, &ifr) < 0) {
    QWARN("get %s netmask fail\n", name);
    std::perror("socket");
    return -1;
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask)->sin_addr, text, sizeof text);
  copy_out(mask, static_cast<size_t>(maskSize), text);
  return 0;
}

int32_t NetGetDNSAddress(char* dns1, int32_t size1, char* dns2, int32_t size2) noexcept {
  if (size1 <= 15 || size2 <= 15) {
    std::fprintf(stderr, "iPlen = %d\n", size1);
    return -1;
  }
  if (!dns1 || !dns2) return -1;
  FILE* f = platform::fopen(kResolvConf, "r");
  if (!f) {
    copy_out(dns1, static_cast<size_t>(size1), kDefaultDns);
    copy_out(dns2, static_cast<size_t>(size2), kDefaultDns);
    return 0;
  }
  char* bufs[2] = {dns1, dns2};
  int32_t sizes[2] = {size1, size2};
  char line[64];
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, f); ++i) {
    const char* p = std::strstr(line, "nameserver");
    if (!p) continue;
    char fmt[32];
    std::snprintf(fmt, sizeof fmt, "nameserver %%%ds", sizes[i] - 1);
    std::vector<char> v(static_cast<size_t>(sizes[i]), '\0');
    if (std::sscanf(p, fmt, v.data()) == 1) copy_out(bufs[i], static_cast<size_t>(sizes[i]), v.data());
  }
  std::fclose(f);
  return 0;
}

int32_t NetSetDNSAddress(const char* dns1, const char* dns2) noexcept {
  if (dns1 && NET_checkIPValid(dns1) != 0) return -1;
  if (dns2 && NET_checkIPValid(dns2) != 0) return -1;
  std::string text;
  for (const char* d : {dns1, dns2})
    if (d) text += std::string("nameserver ") + d + "\n";
  if (replace_file(kResolvConf, text) < 0) {
    sys_error("fopen resolv.conf");
    return -1;
  }
  return 0;
}

int32_t NetSetDNSHostName(const char* name) noexcept {
  if (!name) return -1;
  // One argument of the host-name utility: never an option, never more than a host name.
  if (std::strlen(name) > 54 || !host_name_ok(name)) {
    QERROR(stdout, "invalid host name %s\n", name);
    return -1;
  }
  std::string prog = platform::find_program("hostname");
  char arg0[] = "hostname";
  char* argv[] = {arg0, const_cast<char*>(name), nullptr};
  pid_t pid = platform::processes().spawn(prog.c_str(), argv, nullptr);
  if (pid < 0) return -1;
  int status = 0;
  while (platform::processes().waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int32_t NetSetMAC(const char* name, const char* mac) noexcept {
  int32_t index = EthNameValid(name, "");
  if (index < 0) return index;
  if (!mac) {
    std::fputs("pEthName or pEthMac is NULL\n", stderr);
    return -1;
  }
  if (std::strcmp(name, "eth0") && std::strcmp(name, "eth1") && std::strcmp(name, "eth2")) {
    std::fprintf(stderr, "not found device %s\n", name);
    return -1;
  }
  if (!mac_text_ok(mac)) {
    std::fprintf(stderr, "invalid MAC address %s\n", mac);
    return -1;
  }
  return set_armboot_para("ethaddr", mac);
}

int32_t NetGetMAC(const char* name, char* buf, int32_t size) noexcept {
  if (!buf) return -1;
  if (size <= 17) {
    QERROR(stderr, "iEthMacLen <18\n");
    return -1;
  }
  int32_t index = EthNameValid(name, "");
  if (index < 0) return index;
  Socket s;
  if (s.fd < 0) QERROR(stderr, "socket\n");
  ifreq ifr{};
  if (s.fd < 0 || !set_ifr_name(ifr, name) || s.ioctl(SIOCGIFHWADDR, &ifr) < 0) {
    QERROR(stderr, "SIOCGIFHWADDR,%s\n", name);
    return -1;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(ifr.ifr_hwaddr.sa_data);
  std::snprintf(buf, static_cast<size_t>(size), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return 0;
}

int32_t NetSetMTU(const char* name, uint32_t mtu) noexcept {
  if (!name || mtu > 1500) return -1;
  ifreq ifr{};
  if (!set_ifr_name(ifr, name)) return -1;
  Socket s;
  if (s.fd < 0) {
    sys_error("Socket error");
    return -1;
  }
  ifr.ifr_mtu = static_cast<int>(mtu);
  if (s.ioctl(SIOCSIFMTU, &ifr) < 0) {
    sys_error("ioctl SIOCSIFMTU error");
    return -1;
  }
  return 0;
}

int32_t NetGetMTU(const char* name, int32_t* mtu) noexcept {
  if (!name || !mtu) return -1;
  ifreq ifr{};
  if (!set_ifr_name(ifr, name)) return -1;
  Socket s;
  if (s.fd < 0) {
    sys_error("Socket error");
    return -1;
  }
  if (s.ioctl(SIOCGIFMTU, &ifr) < 0) {
    sys_error("ioctl SIOCGIFMTU error");
    return -1;
  }
  *mtu = ifr.ifr_mtu;
  return 0;
}

int32_t NetGetDeviceState(const char* name, NetDevStat* stat) noexcept {
  if (!name || !stat) return -1;
  int32_t index = EthNameValid(name, "");
  if (index < 0) return index;
  FILE* f = platform::fopen(kProcNetDev, "r");
  if (!f) return -1;
  // Whole lines, and the interface named exactly: eth0 is not veth0's line.
  std::string line;
  int32_t result = -1;
  for (int c; result < 0;) {
    line.clear();
    while ((c = std::fgetc(f)) != EOF && c != '\n') line += static_cast<char>(c);
    if (line.empty() && c == EOF) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t");
    if (start >= colon || line.compare(start, colon - start, name) != 0 || std::strlen(name) != colon - start)
      continue;
    unsigned long long rb = 0, rp = 0, tb = 0, tp = 0, skip;
    if (std::sscanf(line.c_str() + colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &rb, &rp, &skip,
                    &skip, &skip, &skip, &skip, &skip, &tb, &tp) == 10) {
      stat->rxBytes = rb;
      stat->rxPackets = rp;
      stat->txBytes = tb;
      stat->txPackets = tp;
      result = 0;
    } else {
      break;
    }
  }
  std::fclose(f);
  return result;
}

int32_t ResetNetCard(const char* name) noexcept {
  int32_t index = EthNameValid(name, "");
  if (index < 0) return index;
  ifreq ifr{};
  if (!set_ifr_name(ifr, name)) return -1;
  Socket s;
  if (s.fd < 0) {
    sys_error("socket");
    return -1;
  }
  if (s.ioctl(SIOCGIFFLAGS, &ifr) < 0) {
    sys_error("SIOCGIFFLAGS");
    return -1;
  }
  short flags = ifr.ifr_flags;
  ifr.ifr_flags = static_cast<short>(flags & ~IFF_UP);
  if (s.ioctl(SIOCSIFFLAGS, &ifr) < 0) {
    sys_error("SIOCSIFFLAGS");
    return -1;
  }
  ifr.ifr_flags = static_cast<short>(flags | IFF_UP | IFF_RUNNING);
  if (s.ioctl(SIOCSIFFLAGS, &ifr) < 0) {
    sys_error("SIOCSIFFLAGS");
    return -1;
  }
  return 0;
}

int32_t mii_diag(const char* name) noexcept {
  static int arp_tuned = 0;
  if (!name) {
    QERROR(stdout, "ethname is NULL\n");
    return -1;
  }
  int32_t index = EthNameValid(name, "");
  if (index < 0) {
    QERROR(stdout, "EthNameValid");
    return index;
  }
  if (!std::strcmp(name, "eth0")) {
    FILE* f = platform::fopen(kProcEmacLink, "r");
    if (!f) {
      QERROR(stderr, "open %s failed\n", kProcEmacLink);
      return -2;
    }
    std::string text;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      if (!std::strstr(line, "eth0")) continue;
      std::string piece = std::string("eth0:") + line;
      if (text.size() + piece.size() > 896) break;
      text += piece;
    }
    std::fclose(f);
    if (text.empty()) return -2;
    size_t at = text.find("Link State:");
    if (at == std::string::npos) return -1;
    if (text.size() < at + 12) return -2;
    const char* state = text.c_str() + at + 12;
    if (!std::strncmp(state, "UP", 2)) return 0;
    if (!std::strncmp(state, "DOWN", 4)) return -1;
    return -2;
  }
  if (!std::strcmp(name, "eth1")) {
    Socket s;
    if (s.fd < 0) {
      // Reported, never the end of the application.
      sys_error("socket");
      return -2;
    }
    ethtool_value ev{};
    ev.cmd = ETHTOOL_GLINK;
    ifreq ifr{};
    set_ifr_name(ifr, name);
    ifr.ifr_data = reinterpret_cast<char*>(&ev);
    if (s.ioctl(SIOCETHTOOL, &ifr) < 0) {
      sys_error("ioctl SIOCETHTOOL\n");
      return -2;
    }
    return ev.data ? 0 : -1;
  }
  if (!std::strcmp(name, "eth2")) {
    char word[160] = {0}, line[160] = {0};
    int32_t r = string_get_value(kProcNetWireless, "eth2", ':', word, line);
    if (r != 0) return r;
    unsigned status = 0, quality = 0;
    int n = std::sscanf(line, "%u %u", &status, &quality);
    if (n < 2) {
      QPLAIN("raw=%s\n", line);
      QERROR(stderr, "sscanf");
    }
    if (n < 1) return -2;
    if (status == 0) return -1;
    if (status != 1) return n >= 2 ? 0 : -2;
    if (!arp_tuned) {
      static const char* const kFiles[4] = {
          "/proc/sys/net/ipv4/conf/eth0/arp_ignore", "/proc/sys/net/ipv4/conf/eth0/arp_announce",
          "/proc/sys/net/ipv4/conf/eth2/arp_ignore", "/proc/sys/net/ipv4/conf/eth2/arp_announce"};
      static const char kValues[4] = {'1', '2', '1', '2'};
      int fds[4];
      bool all = true;
      for (int i = 0; i < 4; ++i) {
        fds[i] = platform::open(kFiles[i], O_RDWR | O_CLOEXEC);
        all = all && fds[i] >= 0;
      }
      if (!all) {
        QWARN("open ignore or announce proc file failed\n!");
      } else {
        for (int i = 0; i < 4; ++i) (void)platform::write(fds[i], &kValues[i], 1);
        ++arp_tuned;
      }
      for (int fd : fds)
        if (fd >= 0) platform::close(fd);
    }
    return 0;
  }
  return 0;
}

int32_t NetSetDNSDomain(const char* domain) noexcept { return 0; }

int32_t WLanCheckPbc(const char* name) noexcept { return -1; }

// ---- Route records ------------------------------------------------------------------------------

int32_t RouteAddIPv4(const char* dst, const char* gw, const char* mask, const char* dev) noexcept {
  if (!dst || !gw || !mask || !dev) return 0;
  uint32_t d, g, m;
  if (!parse_dotted(dst, &d) || !parse_dotted(gw, &g) || !parse_dotted(mask, &m)) {
    QERROR(stdout, "addr error.[%s,%s,%s]", dst, gw, mask);
    return 0;
  }
  const char* kernel_dev = !std::strncmp(dev, "eth0:poe", 8) ? "eth0" : dev;
  // The whole table, so that a present route is found however many there are.
  std::vector<IPv4Route> routes(256);
  int32_t count = static_cast<int32_t>(routes.size());
  if (!Route_GetIPv4Route(routes.data(), &count)) {
    QWARN("get route item error.");
  } else {
    for (int32_t i = 0; i < count; ++i) {
      const IPv4Route& r = routes[static_cast<size_t>(i)];
      if (r.destination == d && r.gateway == g && r.netmask == m && !std::strncmp(r.name, kernel_dev, 16)) {
        QINFO("this route is exist.[%s,%s,%s,%s]", dst, gw, mask, dev);
        return 1;
      }
    }
  }
  return Route_AddIPv4Route(dst, gw, mask, dev);
}

int32_t RouteDelIPv4(const char* dst, const char* gw, const char* mask, const char* dev) noexcept {
  return Route_DelIPv4Route(dst, gw, mask, dev);
}

int32_t RouteAddIPv6(const char* dst, const char* gw, const char* prefix, const char* dev) noexcept {
  if (!dst || !gw || !prefix || !dev) return 0;
  uint8_t d[16], g[16];
  if (::inet_pton(AF_INET6, dst, d) != 1 || ::inet_pton(AF_INET6, gw, g) != 1) {
    QERROR(stdout, "addr error.[%s, %s, %s]", dst, gw, prefix);
    return 0;
  }
  std::vector<IPv6Route> routes(256);
  int32_t count = static_cast<int32_t>(routes.size());
  uint32_t plen = static_cast<uint32_t>(std::atoi(prefix));
  if (!Route_GetIPv6Route(routes.data(), &count)) {
    QWARN("get IPv6 route item error.");
  } else {
    for (int32_t i = 0; i < count; ++i) {
      const IPv6Route& r = routes[static_cast<size_t>(i)];
      if (!std::memcmp(r.destination, d, 16) && !std::memcmp(r.nexthop, g, 16) && !std::strncmp(r.name, dev, 16) &&
          r.prefix == plen) {
        QINFO("this route is exist.[%s, %s, %s, %s]", dst, gw, prefix, dev);
        return 1;
      }
    }
  }
  return Route_AddIPv6Route(dst, gw, prefix, dev);
}

int32_t RouteDelIPv6(const char* dst, const char* gw, const char* prefix, const char* dev) noexcept {
  return Route_DelIPv6Route(dst, gw, prefix, dev);
}

namespace {

enum class RecordError { None, Addr, Type };

// A route record as texts for the text layer; the caller prints what went wrong.
int32_t route_record(NetRouteTableInfo* route, bool add, RecordError& error) {
  error = RecordError::None;
  if (!route) return 0;
  char name[17] = {0};
  std::memcpy(name, route->name, 16);
  char* names[1] = {name};
  if (!CheckEthExist(names, 1)) return 0;
  if (route->type == 0) {
    char d[16], g[16], m[16];
    if (!::inet_ntop(AF_INET, route->destination, d, sizeof d) || !::inet_ntop(AF_INET, route->gateway, g, sizeof g) ||
        !::inet_ntop(AF_INET, &route->netmask, m, sizeof m)) {
      error = RecordError::Addr;
      return 0;
    }
    return add ? RouteAddIPv4(d, g, m, name) : RouteDelIPv4(d, g, m, name);
  }
  if (route->type == 1) {
    char d[40], g[40], p[12];
    if (!::inet_ntop(AF_INET6, route->destination, d, sizeof d) ||
        !::inet_ntop(AF_INET6, route->gateway, g, sizeof g) || route->prefix < 0 || route->prefix > 128) {
      error = RecordError::Addr;
      return 0;
    }
    std::snprintf(p, sizeof p, "%d", route->prefix);
    return add ? RouteAddIPv6(d, g, p, name) : RouteDelIPv6(d, g, p, name);
  }
  error = RecordError::Type;
  return 0;
}

}  // namespace

int32_t RouteAdd(NetRouteTableInfo* route) noexcept {
  RecordError error;
  int32_t r = route_record(route, true, error);
  if (error == RecordError::Addr) QERROR(stdout, "invalid addr!");
  if (error == RecordError::Type) QERROR(stdout, "invalid param, need fill type, IPv4 or IPv6");
  return r;
}

int32_t RouteDel(NetRouteTableInfo* route) noexcept {
  RecordError error;
  int32_t r = route_record(route, false, error);
  if (error == RecordError::Addr) QERROR(stdout, "invalid addr!");
  if (error == RecordError::Type) QERROR(stdout, "invalid param, need fill type, IPv4 or IPv6");
  return r;
}

int32_t RouteGetAllInfo(NetRouteTableInfo* routes, int32_t* count) noexcept {
  if (!routes || !count || *count <= 0) return 0;
  int32_t n = *count;
  if (routes[0].type == 0) {
    auto* tmp = static_cast<IPv4Route*>(std::malloc(sizeof(IPv4Route) * static_cast<size_t>(n)));
    if (!tmp) {
      QERROR(stdout, "malloc struct IPv4Route failed");
      return 0;
    }
    if (!Route_GetIPv4Route(tmp, &n)) {
      QERROR(stdout, "get IPv4 RouteTable fail!");
      std::free(tmp);
      return 0;
    }
    for (int32_t i = 0; i < n; ++i) {
      NetRouteTableInfo& r = routes[i];
      r.type = 0;
      std::memcpy(r.destination, &tmp[i].destination, 4);
      std::memcpy(r.gateway, &tmp[i].gateway, 4);
      std::memcpy(&r.netmask, &tmp[i].netmask, 4);
      std::memcpy(r.name, tmp[i].name, 15);
      r.name[15] = '\0';
    }
    std::free(tmp);
  } else if (routes[0].type == 1) {
    auto* tmp = static_cast<IPv6Route*>(std::malloc(sizeof(IPv6Route) * static_cast<size_t>(n)));
    if (!tmp) {
      QERROR(stdout, "malloc struct IPv6Route failed");
      return 0;
    }
    if (!Route_GetIPv6Route(tmp, &n)) {
      QERROR(stdout, "get IPv6 RouteTable fail!");
      std::free(tmp);
      return 0;
    }
    for (int32_t i = 0; i < n; ++i) {
      NetRouteTableInfo& r = routes[i];
      r.type = 1;
      std::memcpy(r.destination, tmp[i].destination, 16);
      std::memcpy(r.gateway, tmp[i].nexthop, 16);
      r.prefix = static_cast<int32_t>(tmp[i].prefix);
      std::memcpy(r.name, tmp[i].name, 15);
      r.name[15] = '\0';
    }
    std::free(tmp);
  } else {
    QERROR(stdout, "invalid param, need fill type, IPv4 or IPv6");
    return 0;
  }
  *count = n;
  return 1;
}

// ---- Per-interface routes -----------------------------------------------------------------------

int32_t NetAddRouteEth(const char* dev, const char* addr, const char* mask) noexcept {
  if (EthNameValid(dev, "") < 0) {
    QERROR(stdout, "ethName not found!\n");
    return -1;
  }
  if (!addr) {
    QERROR(stdout, " pAddress is NULL!\n");
    return -1;
  }
  if (std::strcmp(addr, "default") != 0 && !mask) {
    QERROR(stdout, " pNetmask is NULL!\n");
    return -1;
  }
  NetDisableRoute(1);
  if (setRoute(1, dev, addr, mask) == 0) {
    QINFO("add route success\n");
    return 0;
  }
  QERROR(stdout, "add route fail!\n");
  return -1;
}

int32_t NetDelRouteEth(const char* dev, const char* addr, const char* mask) noexcept {
  if (EthNameValid(dev, "") < 0) {
    QERROR(stdout, "ethName not fount\n");
    return -1;
  }
  NetDisableRoute(1);
  if (!addr && !mask) {
    if (delRouteTable(dev) < 0) {
      QERROR(stdout, "delete route table fail!\n");
      return -1;
    }
    return 0;
  }
  if (setRoute(2, dev, addr, mask) < 0) {
    std::perror("setRoute");
    QERROR(stdout, "delete route fail!\n");
    return -1;
  }
  QINFO("delete route success\n");
  return 0;
}

int32_t delRouteTable(const char* dev) noexcept {
  if (!dev) {
    QERROR(stdout, "pEthName is NULL!\n");
    return -1;
  }
  FILE* f = platform::fopen(kProcNetRoute, "r");
  if (!f) {
    QERROR(stdout, "file open error!\n");
    return -1;
  }
  // The table as it is now, before any route of it goes.
  std::vector<std::string> lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
  std::fclose(f);
  for (const std::string& line : lines) {
    if (line.find(dev) == std::string::npos) continue;
    char ifn[16], d[10], g[10], fl[10], ref[10], use[10], met[10], m[10];
    if (std::sscanf(line.c_str(), "%15s %9s %9s %9s %9s %9s %9s %9s", ifn, d, g, fl, ref, use, met, m) != 8) continue;
    // Routes of this interface only, not of one whose name contains it.
    if (std::strcmp(ifn, dev) != 0) continue;
    char dd[16], gg[16], mm[16];
    if (route_str2str(d, static_cast<int32_t>(std::strlen(d)), dd, sizeof dd) < 0 ||
        route_str2str(g, static_cast<int32_t>(std::strlen(g)), gg, sizeof gg) < 0 ||
        route_str2str(m, static_cast<int32_t>(std::strlen(m)), mm, sizeof mm) < 0) {
      QERROR(stdout, "route_str2str : error!\n");
      return -1;
    }
    if (!std::strcmp(dd, "0.0.0.0")) continue;
    if (setRoute(2, dev, dd, mm) < 0) {
      std::perror("setRoute");
      QERROR(stdout, "del route fail! %s, %s, %s\n", dev, dd, mm);
      return -1;
    }
  }
  QINFO("EthName:%s route delete ok!\n", dev);
  return 0;
}

int32_t route_str2str(const char* src, int32_t len, char* dst, int32_t size) noexcept {
  if (!src || !dst) {
    QERROR(stdout, "src/dst is NULL!\n");
    return -1;
  }
  if (size < 16 || len < 8) {
    QERROR(stdout, "dstLen/srcLen is too small!\n");
    return -1;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int b[4];
  for (int i = 0; i < 8; i += 2) {
    int hi = digit(src[i]);
    if (hi < 0) {
      QERROR(stdout, "src[i]'s value is error!\n");
      return -1;
    }
    int lo = digit(src[i + 1]);
    if (lo < 0) {
      QERROR(stdout, "src[i+1]'s value is error!\n");
      return -1;
    }
    b[i / 2] = hi * 16 + lo;
  }
  std::snprintf(dst, static_cast<size_t>(size), "%d.%d.%d.%d", b[3], b[2], b[1], b[0]);
  return 0;
}

}  // extern "C"

namespace quern::net {

int fillSockaddr(const char* text, sockaddr_in* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  if (!text) return -1;
  if (!std::strcmp(text, "default")) return 1;
  if (parse_dotted(text, &addr->sin_addr.s_addr)) return 0;
  if (!*text) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || !res) return -1;
  addr->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return 0;
}

int32_t setRoute(int action, const char* dev, const char* addr, const char* mask) {
  if (!addr) return -1;
  bool is_default = !std::strcmp(addr, "default");
  if (!is_default && mask && NET_checkNetmaskValid(mask) != 0) return -1;
  char target[INET_ADDRSTRLEN] = "";
  if (is_default) {
    std::strcpy(target, "default");
  } else if (mask) {
    sockaddr_in a, m;
    if (fillSockaddr(addr, &a) < 0) {
      std::perror("fillSockaddr");
      QERROR(stdout, "resolving %s\n", addr);
      return -1;
    }
    fillSockaddr(mask, &m);
    in_addr net{a.sin_addr.s_addr & m.sin_addr.s_addr};
    ::inet_ntop(AF_INET, &net, target, sizeof target);
  }
  rtentry rt{};
  if (fillSockaddr(target, reinterpret_cast<sockaddr_in*>(&rt.rt_dst)) < 0) {
    std::perror("fillSockaddr");
    QERROR(stdout, "resolving %s\n", target);
    return -1;
  }
  rt.rt_flags = RTF_UP;
  if (!is_default && mask) {
    if (fillSockaddr(mask, reinterpret_cast<sockaddr_in*>(&rt.rt_genmask)) < 0) {
      std::perror("fillSockaddr");
      QERROR(stdout, "resolving %s\n", mask);
      return -1;
    }
  } else if (is_default && mask) {
    if (!std::strcmp(mask, "default")) {
      QERROR(stdout, "gateway %s is a NETWORK\n", mask);
      return -1;
    }
    if (fillSockaddr(mask, reinterpret_cast<sockaddr_in*>(&rt.rt_gateway)) < 0) {
      std::perror("fillSockaddr");
      QERROR(stdout, "fillSockaddr %s\n", mask);
      return -1;
    }
    rt.rt_flags |= RTF_GATEWAY;
  }
  char devbuf[16] = {0};
  if (dev) {
    if (::strnlen(dev, kIfNameMax + 1) > kIfNameMax) {
      QERROR(stdout, "interface name %s is too long\n", dev);
      return -1;
    }
    std::strncpy(devbuf, dev, kIfNameMax);
    rt.rt_dev = devbuf;
  }
  Socket s;
  if (s.fd < 0) {
    std::perror("socket");
    QERROR(stdout, "create socket error!\n");
    return -1;
  }
  if (action == 1) {
    QINFO("add route: %s, %s, %s\n", or_null(dev), target, or_null(mask));
    if (s.ioctl(SIOCADDRT, &rt, sizeof rt) < 0) {
      std::perror("SIOCADDRT");
      QERROR(stdout, "add route error\n");
      return -1;
    }
  } else {
    QINFO("delete route: %s, %s, %s\n", or_null(dev), target, or_null(mask));
    if (s.ioctl(SIOCDELRT, &rt, sizeof rt) < 0) {
      std::perror("SIOCDELRT");
      QERROR(stdout, "delete route error\n");
      return -1;
    }
  }
  return 0;
}

}  // namespace quern::net
