// Shared by the network sources: paths, interface-request helpers, the key tables, the
// configuration-file writer, the per-interface route helpers and the request socket.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "platform/net.h"

struct sockaddr_in;

namespace quern::net {

inline constexpr const char* kProcNetDev = "/proc/net/dev";
inline constexpr const char* kProcNetWireless = "/proc/net/wireless";
inline constexpr const char* kProcNetRoute = "/proc/net/route";
inline constexpr const char* kProcNetIpv6Route = "/proc/net/ipv6_route";
inline constexpr const char* kProcEmacLink = "/proc/net/emac_link";

// Longest interface name an interface request holds.
inline constexpr size_t kIfNameMax = 15;

// Puts name into the request; false (and nothing written) when it does not fit.
bool set_ifr_name(ifreq& ifr, const char* name);

// "[libquern] [libquern] " on standard output, then "label: error text" on standard error.
void sys_error(const char* label);

// A dotted IPv4 address of exactly four decimal numbers 0-255, into network order.
bool parse_dotted(const char* text, uint32_t* net_order);

// The configuration keys, 16-byte NUL-padded entries (IPv4 files and IPv6 files).
inline constexpr int kKeyCount = 23;
extern const char kNetKeys[kKeyCount][16];

// A value that may stand as one word in a "KEY = VALUE" line: not empty, no blank, control
// character or '=', and short enough that the line stays within the readers' 79 characters.
bool config_word_ok(const char* key, const char* value);

// Replaces the file's content: a temporary file beside it, written, flushed to the disk and
// renamed over it, so that a power cut leaves the old or the new file whole. 0 or -1 (errno set).
// A mode given is the new file's whatever the old one had (secrets); otherwise the old file's
// mode is kept, 0644 for a new file.
int replace_file(const char* path, const std::string& content, const mode_t* mode = nullptr);

// Every line of a file (at most 64 KiB), each without its newline; false with errno when it
// cannot be read.
bool read_lines(const char* path, std::vector<std::string>& lines);

// ---- Key files: "KEY = VALUE" lines matched by their whole key --------------------------------

// The value of the first line that starts with "KEY =", at most 127 characters of the line read.
// 1 found, 0 not found, -2 no such file, -1 the file cannot be read.
int get_key_value(const char* path, const char* key, std::string& value);

enum class KeyWrite { Ok, TooManyLines, ReadFailed, WriteFailed };
// Sets key under the key-file lock: the line that starts with "KEY =" is replaced, every other
// line is kept in its place, a missing key is added at the end (refused with TooManyLines when the
// file already holds max_lines lines), and the file is replaced atomically. The caller has checked
// key and value (config_word_ok). errno tells a failed read or write.
KeyWrite set_key_value(const char* path, const char* key, const char* value, size_t max_lines);

// True when text is a prefix length: decimal digits only, 0 to 128.
bool prefix_ok(const char* text);

// Writers of the settings files (net.cpp). Each file is rewritten once for all its settings,
// as save_Attr_file would leave it after writing them one after the other.
struct FileSetting {
  const char* key;
  const char* value;
};
int32_t save_settings_file(const char* path, std::span<const FileSetting> settings);
// SaveEthAttrInFile for up to three settings {type, value} at once: the main file, its backup
// and the CMOS copies of each, in their order.
struct EthSetting {
  int32_t type;
  const char* value;
};
int32_t save_eth_settings(int32_t index, char* path, std::span<const EthSetting> settings);
// SaveEthAttr of the address and the netmask together.
int32_t save_eth_address(const char* name, const char* ip, const char* mask);

// A datagram socket of the family kept in slot, made on first use; -1 when it cannot be made.
int lazy_socket(std::atomic<int>& slot, int family);

// Per-interface routes (action 1 adds, any other deletes); 0 or -1.
int32_t setRoute(int action, const char* dev, const char* addr, const char* mask);
// AF_INET address from a dotted text, "default" or a host name: 1 for "default", 0, -1.
int fillSockaddr(const char* text, sockaddr_in* addr);

inline const char* or_null(const char* s) { return s ? s : "(null)"; }

// Copies text into buf of size bytes, always terminated.
inline void copy_out(char* buf, size_t size, const char* text) {
  if (!buf || size == 0) return;
  size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(buf, text, n);
  buf[n] = '\0';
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
    return quern::platform::socket_ioctl(fd, request, arg, size);
  }
};

}  // namespace quern::net
