// IPv4 settings: the interface index, the configuration files with their backups and the CMOS
// copy, the defaults and the look-up order.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <quern/env.h>
#include <quern/module.h>
#include <quern/net.h>
#include <quern/sys.h>
#include <quern/ver.h>

#include "module/entry.h"
#include "module/log.h"
#include "net/net_internal.h"
#include "platform/platform.h"

// The records are the ABI: their sizes and offsets are fixed.
static_assert(sizeof(NetDevStat) == 128 && sizeof(NetIfStatInfo) == 144);
// From byte 16 on, the fields of NetIfStatInfo must lie at the same distances as those of
// NetDevStat up to unused. The sizes agree with that: 16 + 128 = 144.
static_assert(offsetof(NetIfStatInfo, txBytes) == 16 &&
              offsetof(NetIfStatInfo, unused) - offsetof(NetIfStatInfo, txBytes) == offsetof(NetDevStat, unused));
static_assert(sizeof(NetEthDevice) == 40 && offsetof(NetEthDevice, present) == 32);
static_assert(sizeof(NetRouteTableInfo) == 128 && offsetof(NetRouteTableInfo, netmask) == 36 &&
              offsetof(NetRouteTableInfo, name) == 40);

const char ETH0[] = "eth0";
// 0 or 1, set by NetDisableRoute. While it is 1, EthNameValid accepts ppp0 and NetGetEthDevice
// lists the ppp devices.
int32_t libquernRoute = 0;

namespace quern::net {

// The order counts: FormParamName uses the setting type as the index, so the first four entries
// must stay address, netmask, gateway and priority.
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

// CMOS layout of the network settings.
constexpr int kCmosMarker = 40;
// One byte, just behind the two-byte marker at 40 and 41. NetConfigBeenReset reads and clears it.
constexpr int kCmosResetFlag = 42;
// Stored low byte first: 0xAA at offset 40, 0x55 at 41.
constexpr uint16_t kMarkerValid = 0x55AA;
// Three slots for each of interfaces 0 to 2, in the order address, netmask, gateway.
constexpr int kSlotOffsets[9] = {4, 8, 12, 24, 28, 32, 36, 40, 44};

// Index 1, type 2 picks entry 3 * 1 + 2 = 5, which is 32, so the gateway of eth1 lies at 40 + 32 =
// 72. Index and type must both be 0 to 2, or the look-up runs past the table.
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

// Holds pointers to string literals only, so copying or returning it is cheap and nothing has to
// be freed.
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
  // The first match wins; a device that matches none keeps group 0 as it is in kDefaults.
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

// A short count is a failure as well, so callers do not use a half-read value.
bool cmos_read(int offset, void* buf, int len) { return readCMOS(offset, buf, len) >= len; }
bool cmos_write(int offset, const void* data, int len) { return writeCMOS(offset, data, len) >= len; }

// False for any stat failure, not just for a missing file.
bool exists(const char* path) {
  struct stat st;
  return platform::stat(path, &st) == 0;
}

// The value of a "KEY = VALUE" line into value (at most size - 1 characters).
// A value is read from one line of at most 79 characters: its buffer is sized by that, never by
// what the caller says it can hold.
struct SettingValue {
  char text[80] = {};
};

bool parse_setting(const char* line, SettingValue& value, int32_t size) {
  char fmt[32];
  std::snprintf(fmt, sizeof fmt, "%%*s = %%%ds", std::min<int32_t>(size, sizeof value.text) - 1);
  return std::sscanf(line, fmt, value.text) == 1;
}

// The first line (79 characters) of the file that contains key gives the value.
bool read_setting(const char* path, const char* key, char* value, int32_t size) {
  FILE* f = platform::fopen(path, "r");
  if (!f) return false;
  char line[80];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    if (!std::strstr(line, key)) continue;
    SettingValue v;
    if (parse_setting(line, v, size)) {
      // Copied only after a good parse, so the caller's buffer is unchanged when the result is
      // false.
      copy_out(value, static_cast<size_t>(size), v.text);
      found = true;
    }
    // Only the first line with the key counts. If it cannot be parsed, later lines are not tried.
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
  // snprintf returns the length the whole name needs, so a name that was cut is reported as a
  // failure.
  return n > 0 && static_cast<size_t>(n) < size;
}

// The index must already be known to be 0 to 5, since the result of file_name is not looked at.
size_t file_name_length(int index) {
  char buf[64];
  file_name(kMainBase, index, buf, sizeof buf);
  return std::strlen(buf);
}

// The text with the setting written in: every line that contains the key becomes the setting;
// none did, it is added at the end.
std::string with_setting(const std::string& old, const FileSetting& s) {
  const std::string setting = std::string(s.key) + " = " + s.value + "\n";
  std::string text;
  bool replaced = false;
  for (size_t pos = 0; pos < old.size();) {
    size_t end = old.find('\n', pos);
    // The last line may lack a line break; it then runs to the end of the text.
    size_t next = end == std::string::npos ? old.size() : end + 1;
    const size_t hit = old.find(s.key, pos);  // a key holds no line break: a hit is on one line
    // The search runs on past this line. A hit further down, or npos when there is none, is not
    // below next, so this line is copied as it stands.
    if (hit < next) {
      text += setting;
      replaced = true;
    } else {
      text.append(old, pos, next - pos);
    }
    pos = next;
  }
  if (!replaced) {
    // Without this, the setting would be glued to a last line that has no line break.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += setting;
  }
  return text;
}

}  // namespace

namespace quern::net {

// The writer's lines name save_Attr_file, whose writing it is.
#define writer_error(...) \
  ::quern::log_line(stderr, ::quern::LogForm::Error, QUERN_UNIT, "save_Attr_file", __LINE__, __VA_ARGS__)

// Reads the file, applies the settings in memory and replaces the file once, so several settings
// go in together. Returns 0, or -1 with the reason logged. An empty list succeeds without touching
// the file.
int32_t save_settings_file(const char* path, std::span<const FileSetting> settings) {
  if (settings.empty()) return 0;
  // One word each, or the line would break or add a line to the file.
  for (const FileSetting& s : settings)
    if (!s.key || !s.value || !config_word_ok(s.key, s.key) || !config_word_ok(s.key, s.value)) {
      writer_error("invalid setting for %s\n", or_null(s.key));
      return -1;
    }
  const char* first = settings.front().key;
  try {
    std::string text;
    size_t from = 0;
    if (!exists(path)) {
      // A new file holds its settings alone (no empty " = = " line after them).
      text = std::string(first) + " = " + settings.front().value + "\n";
      // The first setting is already in the text, so the loop below starts with the second.
      from = 1;
    } else {
      FILE* f = platform::fopen(path, "r");
      if (!f) {
        writer_error("open failed for %s", first);
        return -1;
      }
      // Reading stops soon after this limit is passed, and such a file is refused rather than cut,
      // since writing back a part would lose the rest.
      constexpr size_t kMaxFile = 64 * 1024;
      char buf[1024];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kMaxFile) text.append(buf, n);
      std::fclose(f);
      if (text.size() > kMaxFile) {
        writer_error("%s is too large\n", path);
        return -1;
      }
    }
    // Each setting works on the result of the one before, so with equal keys the last one wins.
    for (size_t i = from; i < settings.size(); ++i) text = with_setting(text, settings[i]);
    if (replace_file(path, text) < 0) {
      writer_error("open failed for %s", first);
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    sys_error("malloc");
    return -1;
  }
}

#undef writer_error

// Stores up to three settings of one interface in the main file, the backup and, where there is a
// slot, the CMOS. On entry path holds the main file's name; it is then overwritten with the
// backup's name, so it must have at least 32 bytes and cannot be used as the main name afterwards.
// The settings are all checked before the first write, so a bad one leaves everything as it was.
int32_t save_eth_settings(int32_t index, char* path, std::span<const EthSetting> settings) {
  if (!path || index < 0 || index > 5 || settings.empty() || settings.size() > 3) return -1;
  char keys[3][16];
  FileSetting lines[3];
  for (size_t i = 0; i < settings.size(); ++i) {
    const EthSetting& s = settings[i];
    if (!s.value) return -1;
    // Types 0 and 2 are the address and the gateway, type 1 the netmask. The priority, type 3,
    // gets no address check, and FormParamName below refuses other types.
    if (s.type == 0 || s.type == 2) {
      if (NET_checkIPValid(s.value) != 0) return -1;
    } else if (s.type == 1) {
      if (NET_checkNetmaskValid(s.value) != 0) return -1;
    }
    if (FormParamName(s.type, keys[i], sizeof keys[i]) < 0) return -1;
    // The entry points into keys, which therefore has to live as long as lines does.
    lines[i] = {keys[i], s.value};
  }
  const std::span<const FileSetting> text(lines, settings.size());
  // If the main file cannot be written, the backup and the CMOS are left alone.
  if (save_settings_file(path, text) < 0) return -1;
  // The longest backup name has 26 + 5 = 31 characters, which with its terminator just fills the
  // 32 bytes.
  if (!file_name(kBackupBase, index, path, 32)) return -1;
  // A failed backup does not stop the CMOS copy; it is only remembered and makes the final result
  // -1.
  int32_t backup = save_settings_file(path, text);
  // The CMOS copy of each address, netmask and gateway of the first three interfaces.
  for (const EthSetting& s : settings) {
    if (index > 2 || s.type > 2) continue;
    const uint8_t valid[2] = {kMarkerValid & 0xFF, kMarkerValid >> 8};
    // GetEthAttr reads the slots only when this marker is in place.
    if (!cmos_write(kCmosMarker, valid, 2)) return -1;
    uint32_t a = 0;
    parse_dotted(s.value, &a);
    if (!cmos_write(cmos_slot(index, s.type), &a, 4)) return -1;
  }
  return backup < 0 ? -1 : 0;
}

// Both values go into one call, so the address and its netmask reach each file in a single
// replacement. A null ip or mask gives -1 with nothing written.
int32_t save_eth_address(const char* name, const char* ip, const char* mask) {
  int32_t index = EthNameValid(name, "");
  if (index < 0) return index;
  char path[64];
  if (GetFileName(index, path, sizeof path) < 0) return -1;
  const EthSetting both[2] = {{0, ip}, {1, mask}};
  return save_eth_settings(index, path, both) < 0 ? -1 : 0;
}

}  // namespace quern::net

extern "C" {

// ---- Interface index, files and look-up ---------------------------------------------------------

int32_t EthNameValid(const char* name, const char* label) noexcept try {
  // Turns an interface name into the index used for file names, defaults and CMOS slots. The name
  // must be listed in /proc/net/dev at this moment, so a supported device that is absent also
  // gives -1.
  if (!name) {
    QERROR(stderr, "%s :pEthName==NULL\n", label ? label : "");
    return -1;
  }
  char word[160] = {0}, line[160] = {0};
  if (string_get_value(kProcNetDev, name, ':', word, line) != 0) {
    QERROR(stderr, "%s :can't find \n", name);
    return -1;
  }
  // The loopback shares index 0, and with it the files of eth0.
  if (!std::strcmp(name, "eth0") || !std::strcmp(name, "lo")) return 0;
  if (!std::strcmp(name, "eth2")) return 2;
  if (!std::strcmp(name, "eth1")) return 1;
  if (std::strstr(name, "ppp")) {
    int n = -1;
    if (std::sscanf(name, "ppp%d", &n) != 1) return -1;
    // ppp5 to ppp8 share one index and so one settings file. ppp0 has its own, but counts only
    // while libquernRoute is 1.
    if (n >= 5 && n <= 8) return 3;
    if (n == 0 && libquernRoute == 1) return 4;
    return -1;
  }
  if (std::strstr(name, "lte0")) return 5;
  QERROR(stderr, "Not support device %s\n", name);
  return -1;
} QUERN_CATCH(-1)

int32_t NetGetEthDevice(NetEthDevice* list, int32_t capacity) noexcept try {
  if (!list || capacity < 1 || capacity > 10) return -1;
  // The first entry is filled with eth0 before the search, so the caller finds a usable name there
  // even when the count returned is 0.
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
    // The colon keeps a short name from matching a longer one: "eth1:" is not found in "eth10:".
    if (dev.find(name + ":") == std::string::npos) return;
    if (count >= capacity) {
      // Devices beyond the capacity are left out; only a ppp device among them leads to the
      // warning.
      if (name.compare(0, 3, "ppp") == 0) no_room = true;
      return;
    }
    NetEthDevice& e = list[count++];
    // A wireless of -1, passed for ppp1 to ppp4, keeps the byte that was already in the caller's
    // entry.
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
} QUERN_CATCH(-1)

int32_t NetGetEthName(char* buf, int32_t size, int32_t* count) noexcept try {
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
    // Each name is closed by two colons, so two devices give "eth0::eth1::".
    entry += "::";
    Strcat(buf, static_cast<uint32_t>(size), entry.c_str(), nullptr);
    ++names;
  }
  std::fclose(f);
  // No device found: the caller still gets one name to work with.
  if (names == 0) {
    copy_out(buf, static_cast<size_t>(size), "eth0::");
    names = 1;
  }
  *count = names;
  return 0;
} QUERN_CATCH(-1)

int32_t GetFileName(int32_t index, char* buf, int32_t size) noexcept try {
  // Success returns the index itself, which may be above 0, so callers must test for a negative
  // result and not for nonzero.
  if (!buf) return -1;
  if (size > 0) std::memset(buf, 0, static_cast<size_t>(size));
  // 25 is what "/mnt/mtd/Config/network1" needs: 24 characters and the terminator. Indexes 3 to 5
  // need 29, which the check further down catches.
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
} QUERN_CATCH(-1)

int32_t FormParamName(int32_t type, char* buf, int32_t size) noexcept try {
  if (!buf) return -1;
  // The longest of the four keys, GATEWAYIP, has nine characters and needs a terminator.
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
} QUERN_CATCH(-1)

int32_t GetIPFromDhcp(const char* path, int32_t type, char* value, int32_t size) noexcept try {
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
    // Both flags are set, so the rest of the file cannot change the outcome.
    if (use && have) break;
  }
  // DHCP is not in use. GetEthAttr takes this -1 as the sign to go on with the fixed settings.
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
  // The priority has no DHCP counterpart, so type 3 ends here and is read from the fixed settings.
  if (type < 0 || type > 2) {
    QERROR(stderr, "unkonw type\n");
    std::fclose(f);
    return -1;
  }
  // The value may stand above the two flags, so the search starts again at the top.
  std::rewind(f);
  int32_t result = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (!std::strstr(line, kDhcpKeys[type])) continue;
    SettingValue v;
    if (parse_setting(line, v, size)) {
      copy_out(value, static_cast<size_t>(size), v.text);
      result = 0;
    }
    break;
  }
  std::fclose(f);
  return result;
} QUERN_CATCH(-1)

int32_t GetEthAttr(const char* name, int32_t type, char* value, int32_t size) noexcept try {
  // Looks in several places in turn and takes the first answer: the DHCP values, the main file,
  // the backup file, the CMOS slot and last the built-in default. Returns 0 with value filled, or
  // a negative result.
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
  // Only indexes 0 to 2 can take DHCP values; any failure there falls through to the fixed
  // settings.
  if (index <= 2 && GetIPFromDhcp(path, type, value, size) == 0) return 0;
  char key[16];
  // Also limits type to 0 to 3, which keeps the look-up in the defaults table in range.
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
  // The default goes in first, so the paths below that return 0 early leave it as the answer; only
  // a good CMOS slot replaces it.
  copy_out(value, static_cast<size_t>(size), d.g[index][type]);
  if (type == 3) return 0;

  uint8_t m[2] = {0, 0};
  if (!cmos_read(kCmosMarker, m, 2)) {
    // No CMOS to consult: the default stands.
    QERROR(stderr, "readComs\n");
    return 0;
  }
  // Bytes AA 55 give 0xAA | 0x55 << 8 = 0x55AA, matching how the marker is stored.
  uint16_t marker = static_cast<uint16_t>(m[0] | (m[1] << 8));
  if (marker == kMarkerValid) {
    // Only the first three interfaces have slots; cmos_slot would read past its table for the
    // others.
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
    // A slot that holds no valid value leaves the default in place. Zero counts as unset: marking
    // an empty CMOS fills eth0's slots only, so those of eth1 and eth2 can still be zero.
    if (((type == 0 || type == 2) && NET_checkIPValid(text) != 0) ||
        (type == 1 && NET_checkNetmaskValid(text) != 0) || v == 0)
      return 0;
    copy_out(value, static_cast<size_t>(size), text);
    return 0;
  }
  QPLAIN("var=%#x\n", marker);
  // A marker that is neither valid nor zero is an error, and the CMOS is left as it is.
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
} QUERN_CATCH(-1)

int32_t save_Attr_file(const char* path, const char* key, const char* value) noexcept try {
  if (!path || !key || !value) return -1;
  const FileSetting one{key, value};
  return save_settings_file(path, {&one, 1});
} QUERN_CATCH(-1)

int32_t SaveEthAttrInFile(int32_t index, char* path, int32_t type, const char* value) noexcept try {
  // Overwrites path with the backup file's name, as save_eth_settings does; a null value gives -1.
  const EthSetting one{type, value};
  return save_eth_settings(index, path, {&one, 1});
} QUERN_CATCH(-1)

int32_t SaveEthAttr(const char* name, int32_t type, const char* value) noexcept try {
  int32_t index = EthNameValid(name, "");
  if (index < 0) return index;
  // A null value means nothing to save and counts as success, though only for a name that passed
  // the check above.
  if (!value) return 0;
  char path[64];
  if (GetFileName(index, path, sizeof path) < 0) return -1;
  return SaveEthAttrInFile(index, path, type, value) < 0 ? -1 : 0;
} QUERN_CATCH(-1)

int32_t NetGetHostIPEx(const char* name, char* ip, int32_t ipSize, char* mask, int32_t maskSize) noexcept try {
  // The address is fetched first, so ip may already be filled when the netmask fails and the
  // result is -1.
  if (GetEthAttr(name, 0, ip, ipSize) != 0) {
    QERROR(stderr, "get default ip error\n");
    return -1;
  }
  if (GetEthAttr(name, 1, mask, maskSize) != 0) {
    QERROR(stderr, "get default netmask error\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t NetGetHostIP(char* ip, int32_t ipSize, char* mask, int32_t maskSize) noexcept try {
  return NetGetHostIPEx(ETH0, ip, ipSize, mask, maskSize);
} QUERN_CATCH(-1)

int32_t NetGetGatewayEx(const char* name, char* buf, int32_t size) noexcept try {
  if (GetEthAttr(name, 2, buf, size) != 0) {
    QERROR(stderr, "get default gateway error\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t NetGetGateway(char* buf, int32_t size) noexcept try { return NetGetGatewayEx(ETH0, buf, size); } QUERN_CATCH(-1)

int32_t NetGetDefaultEth(char* buf) noexcept try {
  if (!buf) return -1;
  // The position is the file index: ppp5 stands for index 3 and ppp0 for index 4, as EthNameValid
  // numbers them.
  static const char* const kCandidates[] = {"eth0", "eth1", "eth2", "ppp5", "ppp0"};
  for (int i = 0; i < 5; ++i) {
    char path[64];
    file_name(kMainBase, i, path, sizeof path);
    // A candidate needs both a main settings file and a device that is present now.
    if (!exists(path) || EthNameValid(kCandidates[i], "") < 0) continue;
    char v[32] = {0};
    if (GetEthAttr(kCandidates[i], 3, v, sizeof v) != 0) {
      QERROR(stderr, "get ip error\n");
      return -1;
    }
    int prio = -1;
    // Priority 0 marks the default interface; the first candidate that has it wins. A device
    // without a stored priority is judged by its built-in one, which is 0 or 1.
    if (std::sscanf(v, "%d", &prio) == 1 && prio == 0) {
      // Every candidate has four characters, so buf needs at least five bytes.
      std::strcpy(buf, kCandidates[i]);
      return 0;
    }
  }
  return -1;
} QUERN_CATCH(-1)

int32_t NetSetDefaultEth(const char* name) noexcept try {
  if (!name) return -1;
  NetEthDevice list[10];
  int32_t n = NetGetEthDevice(list, 10);
  if (n <= 0) {
    QERROR(stderr, "NetGetEthName\n");
    return -1;
  }
  bool listed = false;
  // The name must be in the device list and also have an index; either one missing ends the call
  // before any file is changed.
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
    // An interface without a file is left without one, except the chosen one, whose file is
    // created to hold its priority.
    if (!present && k != chosen) continue;
    // The chosen interface gets 0 and the others with a file get 1, so that NetGetDefaultEth finds
    // it. A failure stops the loop, and files already written keep their new priority.
    if (SaveEthAttrInFile(k, path, 3, k == chosen || !present ? "0" : "1") < 0) return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t NetConfigBeenReset(void) noexcept try {
  // Returns 1 when the settings count as reset, 0 when not and -1 when the CMOS cannot be read.
  uint8_t flag = 0;
  if (!cmos_read(kCmosResetFlag, &flag, 1)) {
    QERROR(stderr, "ERR: Get CMOS Failed\n");
    return -1;
  }
  const uint8_t zero = 0;
  if (flag == 'f') {
    // Cleared at once, so a reset is reported a single time.
    cmos_write(kCmosResetFlag, &zero, 1);
    return 1;
  }
  if (flag == 0) return 0;
  // The flag is neither 'f' nor 0, so its content cannot be relied on. It is set to 0, and the
  // settings files decide: with neither the main nor the backup file there, the device counts as
  // new.
  QWARN("&&: ****** cmos no electric or device first burn********\n");
  cmos_write(kCmosResetFlag, &zero, 1);
  if (!exists(kMainBase) && !exists(kBackupBase)) {
    QPLAIN("[LIBQUERN]: May be the first burn flash\n");
    return 1;
  }
  QWARN("[LIBQUERN]: CMOS has no electric\n");
  return 0;
} QUERN_CATCH(-1)

int32_t NetDisableRoute(int32_t value) noexcept try {
  // Only 0 and 1 are stored, because the code that uses libquernRoute compares it with exactly 1.
  if (value != 0 && value != 1) {
    QERROR(stdout, "arg input error!\n");
    return -1;
  }
  libquernRoute = value;
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
