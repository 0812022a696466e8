// IPv6 settings: the supported interfaces, their files with backups, the DNS file and the default
// interface.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <quern/net.h>

#include "module/entry.h"
#include "module/log.h"
#include "net/net6_internal.h"
#include "net/net_internal.h"
#include "platform/platform.h"

// Used by NetSetHostIPEx6 when the caller gives no prefix. It is text, because the same value is
// also saved to the settings files.
const char DefaultRefixlen[] = "64";

using namespace quern;
using namespace quern::net;

namespace {

// Base paths that file_name6 completes for each interface. The main file is read first, and the
// backup is used when that read fails.
constexpr const char* kMain6 = "/mnt/mtd/Config/networkip6";
constexpr const char* kBackup6 = "/mnt/backup/Config/networkip6";
constexpr const char* kResolv6 = "/mnt/mtd/Config/resolvip6.conf";

// Wider than the set of interfaces with files: eth2 and lo are accepted as names, but file_name6
// has no path for them.
const char* const kSupported[] = {"eth0", "eth1", "eth2", "wlan0", "ppp0", "lo"};
// The index is the setting type that callers pass as a number, for example 0 for the address and 3
// for the priority. Reordering the entries would change what those numbers mean.
const char* const kKeys6[] = {"HOSTIP", "SUBPREFIX", "GATEWAYIP", "PRIO", "WORKMODE"};

bool exists(const char* path) {
  struct stat st;
  // Any failure of stat counts as absent, including a path that may not be searched.
  return platform::stat(path, &st) == 0;
}

// The value of a setting type as the files hold it: addresses parse, the prefix is a length,
// the others are one word.
bool value_ok(int32_t type, const char* value) {
  // Uses type as an index without checking it, so the caller must have limited it to 0 to 4.
  if (!config_word_ok(kKeys6[type], value)) return false;
  in6_addr a;
  if (type == 0 || type == 2) return ::inet_pton(AF_INET6, value, &a) == 1;
  if (type == 1) return prefix_ok(value);
  return true;
}

}  // namespace

namespace quern::net {

// eth0 uses the base path itself, eth1 adds "1", and wlan0 and ppp0 add their full name, as in
// "networkip6wlan0". For other names it returns false and leaves path as it was. The name must not
// be null.
bool file_name6(const char* name, bool backup, std::string& path) {
  const char* base = backup ? kBackup6 : kMain6;
  if (!std::strcmp(name, "eth0")) path = base;
  else if (!std::strcmp(name, "eth1")) path = std::string(base) + "1";
  else if (!std::strcmp(name, "wlan0") || !std::strcmp(name, "ppp0")) path = std::string(base) + name;
  else return false;
  return true;
}

bool has_file6(const char* name) {
  std::string p;
  return name && file_name6(name, false, p);
}

}  // namespace quern::net

extern "C" {

int32_t NetWorkValidEthName(const char* name) noexcept try {
  if (!name) {
    QERROR(stdout, "Invalid parameter\n");
    return -1;
  }
  // The whole name must match, so an alias such as "eth0:1" is not supported.
  for (const char* s : kSupported)
    if (!std::strcmp(name, s)) return 0;
  QERROR(stdout, "Not supported device %s\n", name);
  return -1;
} QUERN_CATCH(-1)

int32_t NetWorkGetConfig(const char* path, const char* key, char* buf, int32_t size) noexcept try {
  if (!path || !key || !buf) {
    QERROR(stdout, "Invalid parameter\n");
    return -1;
  }
  std::string value;
  int r = get_key_value(path, key, value);
  // Negative results are handed on as they are, while a key that is not found becomes -1. Callers
  // should test for 0 and not for one particular error.
  if (r < 0) return r;
  if (r == 0) return -1;
  // The size must include the terminator: a value of three characters needs four bytes. When the
  // room is too small, buf is left untouched.
  if (size < 0 || static_cast<size_t>(size) < value.size() + 1) {
    QERROR(stdout, "Buffer length too short, must longer than %d\n", static_cast<int>(value.size()));
    return -1;
  }
  std::memcpy(buf, value.c_str(), value.size() + 1);
  return 0;
} QUERN_CATCH(-1)

int32_t NetWorkGetAttributes6(const char* name, int32_t type, char* buf, int32_t size) noexcept try {
  // The range check on type protects the index into kKeys6 below.
  if (!buf || !name || type < 0 || type > 4 || NetWorkValidEthName(name) != 0) {
    QERROR(stdout, "Invalid parameter\n");
    return -1;
  }
  // Main file first, then backup. Every failure with the main file leads to the second try, a
  // missing key as well as a missing file.
  for (bool backup : {false, true}) {
    std::string path;
    if (!file_name6(name, backup, path)) {
      QERROR(stdout, "Unsupport %s\n", name);
      continue;
    }
    if (NetWorkGetConfig(path.c_str(), kKeys6[type], buf, size) == 0) return 0;
  }
  return -1;
} QUERN_CATCH(-1)

int32_t NetWorkSetConfig6(const char* path, const char* key, const char* value) noexcept try {
  if (!path || !key || !value || !config_word_ok(key, key) || !config_word_ok(key, value)) {
    QERROR(stdout, "Invalid parameter\n");
    return -1;
  }
  // Asked before the write, because the file may exist afterwards. It only decides which error is
  // printed.
  bool fresh = !exists(path);
  KeyWrite r = set_key_value(path, key, value, 64);
  if (r == KeyWrite::Ok) return 0;
  if (fresh) QERROR(stdout, "Open and create failed\n");
  else QERROR(stdout, "fopen error:%s\n", r == KeyWrite::TooManyLines ? "too many lines" : std::strerror(errno));
  return -1;
} QUERN_CATCH(-1)

int32_t NetWorkSaveAttributes(const char* name, int32_t type, const char* value) noexcept try {
  // The order matters: value_ok comes last because it needs a valid type and a value that is not
  // null.
  if (!value || !name || type < 0 || type > 4 || NetWorkValidEthName(name) != 0 || !value_ok(type, value)) {
    QERROR(stdout, "Invalid parameter\n");
    return -1;
  }
  std::string main_path, backup_path;
  // Both paths are settled before either file is written, so an interface without files changes
  // nothing.
  if (!file_name6(name, false, main_path) || !file_name6(name, true, backup_path)) {
    QERROR(stdout, "Unsupport %s\n", name);
    return -1;
  }
  if (NetWorkSetConfig6(main_path.c_str(), kKeys6[type], value) != 0) {
    QERROR(stdout, "Cann't save Attributes into Config\n");
    return -1;
  }
  // When this write fails, the main file already holds the new value, and reads will return it in
  // spite of the -1.
  if (NetWorkSetConfig6(backup_path.c_str(), kKeys6[type], value) != 0) {
    QERROR(stdout, "Cann't save Attributes into Backup\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t NetGetHostIPEx6(const char* name, char* addr, int32_t addrSize, char* prefix, int32_t prefixSize) noexcept try {
  // Type 0 is the address and type 1 the prefix. If only the prefix is missing, addr has been
  // filled although the call fails.
  if (NetWorkGetAttributes6(name, 0, addr, addrSize) != 0) {
    QERROR(stdout, "Get default ip failed\n");
    return -1;
  }
  if (NetWorkGetAttributes6(name, 1, prefix, prefixSize) != 0) {
    QERROR(stdout, "Get default netmask failed\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t NetGetHostIP6(char* addr, int32_t addrSize, char* prefix, int32_t prefixSize) noexcept try {
  return NetGetHostIPEx6(ETH0, addr, addrSize, prefix, prefixSize);
} QUERN_CATCH(-1)

int32_t NetGetGatewayEx6(const char* name, char* buf, int32_t size) noexcept try {
  if (NetWorkGetAttributes6(name, 2, buf, size) != 0) {
    QERROR(stdout, "Get default gateway failed\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t NetGetGateway6(char* buf, int32_t size) noexcept try {
  return NetGetGatewayEx6(ETH0, buf, size);
} QUERN_CATCH(-1)

// ---- DNS ----------------------------------------------------------------------------------------

int32_t NetGetDNSAddressip6(char* dns1, int32_t size1, char* dns2, int32_t size2) noexcept try {
  if (!dns1 || !dns2) {
    QERROR(stdout, "parameter error!!\n");
    return -1;
  }
  FILE* f = platform::fopen(kResolv6, "r");
  if (!f) {
    // Having no file is not an error: both buffers receive a single space and the call returns 0.
    // Callers must take " " as no server set.
    copy_out(dns1, static_cast<size_t>(size1 > 0 ? size1 : 0), " ");
    copy_out(dns2, static_cast<size_t>(size2 > 0 ? size2 : 0), " ");
    return 0;
  }
  char* bufs[2] = {dns1, dns2};
  int32_t sizes[2] = {size1, size2};
  char* line = nullptr;
  size_t cap = 0;
  // Only the first two lines are read, and the line number decides the buffer. If line one has no
  // nameserver entry, dns1 keeps its contents and an entry on line two still goes to dns2.
  for (int i = 0; i < 2 && ::getline(&line, &cap, f) > 0; ++i) {
    const char* p = std::strstr(line, "nameserver");
    if (!p || sizes[i] <= 0) continue;
    // A whole line, sized by itself: an address longer than the caller's buffer is cut there.
    std::vector<char> v(std::strlen(p) + 1, '\0');
    if (std::sscanf(p, "nameserver %s", v.data()) == 1) copy_out(bufs[i], static_cast<size_t>(sizes[i]), v.data());
  }
  // getline allocates the buffer and reuses it for the second line, so it is freed once, after the
  // loop.
  std::free(line);
  std::fclose(f);
  return 0;
} QUERN_CATCH(-1)

int32_t NetSetDNSAddressip6(const char* dns1, const char* dns2) noexcept try {
  in6_addr a;
  // Both addresses are checked before the file is touched, so one bad address leaves the old
  // settings in place. A null means that no such server is given.
  for (const char* d : {dns1, dns2}) {
    if (d && (::inet_pton(AF_INET6, d, &a) != 1 || !config_word_ok("nameserver", d))) {
      QERROR(stdout, "invalid IPv6 DNS server %s\n", d);
      return -1;
    }
  }
  std::string text;
  // The file is built anew, not merged: a server passed as null is absent from it afterwards, even
  // if one was set before.
  for (const char* d : {dns1, dns2})
    if (d) text += std::string("nameserver ") + d + "\n";
  if (replace_file(kResolv6, text) < 0) {
    QERROR(stdout, "fopen resolv.conf failed\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

// ---- Default interface --------------------------------------------------------------------------

int32_t NetGetDefaultEth6(char* buf) noexcept try {
  NetEthDevice list[10];
  int32_t n = NetGetEthDevice(list, 10);
  if (n <= 0) {
    QERROR(stdout, "NetGetEthName\n");
    return -1;
  }
  if (!buf) {
    QERROR(stdout, "Invalid parameter\n");
    return 0;
  }
  char prio[8] = {0};
  if (NetWorkGetAttributes6("eth0", 3, prio, sizeof prio) != 0) {
    QERROR(stdout, "get ip error\n");
    return -1;
  }
  const char* answer = "eth0";
  // A priority of "0" marks the default and "1" says that it lies elsewhere. With any other value,
  // or with a single interface, the answer stays eth0.
  if (!std::strcmp(prio, "1") && n >= 2) {
    // The listed interface whose files say it is the default; the second one when none does.
    answer = list[1].name;
    for (int32_t i = 1; i < n; ++i) {
      char p[8] = {0};
      if (!has_file6(list[i].name)) continue;
      std::string path;
      file_name6(list[i].name, false, path);
      // Reads the main file only, without the fallback to the backup that NetWorkGetAttributes6
      // has. The first "0" in list order wins.
      if (NetWorkGetConfig(path.c_str(), "PRIO", p, sizeof p) == 0 && !std::strcmp(p, "0")) {
        answer = list[i].name;
        break;
      }
    }
  }
  // The function takes no size, so the caller's buffer must have room for 32 bytes.
  copy_out(buf, 32, answer);
  return 0;
} QUERN_CATCH(-1)

int32_t NetSetDefaultEth6(const char* name) noexcept try {
  if (!name || NetWorkValidEthName(name) != 0) {
    QERROR(stdout, "Invalid parameter\n");
    return -1;
  }
  NetEthDevice list[10];
  int32_t n = NetGetEthDevice(list, 10);
  if (n <= 0) {
    QERROR(stdout, "NetGetEthName\n");
    return -1;
  }
  bool listed = false;
  // Being supported is not enough; the interface must also be among those the device list returns
  // now.
  for (int32_t i = 0; i < n && !listed; ++i) listed = !std::strcmp(list[i].name, name);
  if (!listed) {
    QERROR(stdout, "%s is not exist!\n", name);
    return -1;
  }
  // The new default is marked before the others lose their mark, so a failure here leaves the
  // other interfaces' files as they were.
  if (NetWorkSaveAttributes(name, 3, "0") != 0) return -1;
  // The default moves: every other interface with IPv6 files is no longer it.
  for (const char* other : {"eth0", "eth1", "wlan0", "ppp0"}) {
    std::string path;
    // An interface without a main file is passed over, so that no file is created merely to hold a
    // "1".
    if (!std::strcmp(other, name) || !file_name6(other, false, path) || !exists(path.c_str())) continue;
    if (NetWorkSaveAttributes(other, 3, "1") != 0) return -1;
  }
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
