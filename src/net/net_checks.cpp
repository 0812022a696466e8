// Checks IPv4 addresses and netmasks given as text and converts between text and 32-bit values.
// The checks parse strictly through parse_dotted and work in host order, so that shifts and masks
// act on the number as written. The subnet comparison and the lenient conversions keep network
// order instead, so values from the two groups must not be mixed.
#define QUERN_UNIT "../src/net/net.cpp"
// The address checks and the address-text conversions of the IPv4 settings.
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <quern/net.h>

#include "module/entry.h"
#include "module/log.h"
#include "net/net_internal.h"

using namespace quern::net;

extern "C" {

// ---- Address checks -----------------------------------------------------------------------------

int32_t NET_strToInt(const char* text, uint32_t* out) noexcept try {
  uint32_t a = 0;
  if (!parse_dotted(text, &a)) {
    QPLAIN("ip string %s error\n", or_null(text));
    return -1;
  }
  if (out) *out = ntohl(a);
  return 0;
} QUERN_CATCH(-1)

int32_t NET_checkIPValid(const char* text) noexcept try {
  if (!text) return -1;
  uint32_t a = 0;
  if (!parse_dotted(text, &a)) {
    QNOTICE("invalid ip format\n");
    return -1;
  }
  uint32_t v = ntohl(a);
  uint32_t first = v >> 24;
  // The first number must be 1 to 223 and not 127, which leaves out loopback, multicast and
  // reserved addresses.
  if (first < 1 || first > 223 || first == 127 || v == 0x80000000u) {
    QNOTICE("invalid IP address\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t NET_checkNetmaskValid(const char* text) noexcept try {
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
  // Or-ing m with its negative sets every bit above the lowest set one, so only an unbroken run of
  // leading ones stays unchanged. 0xFFFFFF00 stays as it is, while 0xFF00FF00 becomes 0xFFFFFF00
  // and is refused.
  if ((m | (0u - m)) != m || m == 0x80000000u) {
    QNOTICE("invalid netmask,netmask str:%s\n", text);
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t NET_checkIPNetmaskValid(const char* ip, const char* mask) noexcept try {
  if (NET_checkIPValid(ip) != 0) {
    QNOTICE("invalid ip format!\n");
    return -1;
  }
  if (NET_checkNetmaskValid(mask) != 0) {
    QNOTICE("invalid netmask format!\n");
    return -1;
  }
  uint32_t i = 0, m = 0;
  // Both texts have just passed the same parser, so the results need no check here.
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
} QUERN_CATCH(-1)

int32_t NetIsBroadcastAddr(const char* ip, const char* mask) noexcept try {
  uint32_t i = 0, m = 0;
  // Text that does not parse gives 0, the same answer as an address that is not broadcast.
  if (NET_strToInt(ip, &i) != 0 || NET_strToInt(mask, &m) != 0) return 0;
  if ((i & ~m) == ~m) {
    QPLAIN("The ip %s is broadcast addr\n", ip);
    return 1;
  }
  return 0;
} QUERN_CATCH(0)

int32_t Network_segment(const char* name, const char* ip, const char* mask) noexcept try {
  if (!ip) return 0;
  char cip[16] = {0}, cmask[16] = {0};
  if (NetGetHostIPEx(name, cip, sizeof cip, cmask, sizeof cmask) != 0) {
    // Emptied texts convert to 0, so nothing left by a failed query is compared.
    cip[0] = '\0';
    cmask[0] = '\0';
  }
  uint32_t conf_ip = string_to_ip(cip), conf_mask = string_to_ip(cmask);
  uint32_t m = mask ? string_to_ip(mask) : conf_mask;
  return (conf_mask & conf_ip) == (m & string_to_ip(ip)) ? 1 : 0;
} QUERN_CATCH(0)

uint32_t string_to_ip(const char* text) noexcept try {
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
} QUERN_CATCH(0)

unsigned long simple_strtoul(const char* text, char** end, unsigned int base) noexcept try {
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
      // The prefix counts only when a hex digit follows; otherwise parsing stops at the 'x' with
      // the value 0.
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
    // A digit too large for the base ends the number, and end points at it: "19" in base 8 gives
    // 1.
    if (digit >= base) break;
    result = result * base + digit;
    ++p;
  }
  if (end) *end = const_cast<char*>(p);
  return result;
} QUERN_CATCH(0)

char* IP2Str(uint32_t value, char* buf) noexcept try {
  if (!buf) return nullptr;
  uint8_t b[4];
  std::memcpy(b, &value, 4);
  std::sprintf(buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
} QUERN_CATCH(nullptr)
}  // extern "C"
