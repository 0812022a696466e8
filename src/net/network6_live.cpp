// Reads and changes the IPv6 addresses, the default route and the hardware address of live
// interfaces. Lookups scan the kernel's address list, and changes go out as ioctls, mostly on a
// socket opened for that one call. The setters check their arguments, change the kernel and only
// then save the values through NetWorkSaveAttributes. That order must stay, because
// set_attributes6 learns from the files which old address to remove. The functions named Net6_
// return 1 for success and 0 for failure; the other exported ones return 0 and -1.
#define QUERN_UNIT "../src/net/network6.cpp"
// IPv6 on the live interfaces: the kernel's address list, setting and deleting an address, the
// default route, the hardware address.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/ipv6.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <quern/net.h>

#include "module/entry.h"
#include "module/log.h"
#include "net/net6_internal.h"
#include "net/net_internal.h"
#include "platform/net.h"
#include "platform/platform.h"

using namespace quern;
using namespace quern::net;

namespace {

constexpr const char* kIfInet6 = "/proc/net/if_inet6";
constexpr unsigned kScopeGlobal = 0x00;
constexpr unsigned kScopeLink = 0x20;

// One entry of the kernel's address list.
struct Inet6Entry {
  in6_addr addr;
  unsigned prefix;
};

// NoFile is kept apart from None so that callers can tell an unreadable list from an interface
// without such an address.
enum class Find { Found, NoFile, None, BadAddress };

// Returns the first entry that matches both name and scope; later addresses of the same interface
// are not seen. The contents of out count only when the result is Found.
Find find_address(const char* name, unsigned scope, Inet6Entry& out) {
  FILE* f = platform::fopen(kIfInet6, "r");
  if (!f) return Find::NoFile;
  char line[256];
  Find result = Find::None;
  while (std::fgets(line, sizeof line, f)) {
    char g[8][5];
    unsigned index, prefix, sc, flags;
    char dev[21];
    // The kernel writes the address as 32 hex digits without colons, so eight reads of four
    // characters split it into groups. Those eight, four numbers and the device name make the 13
    // fields required.
    if (std::sscanf(line, "%4s%4s%4s%4s%4s%4s%4s%4s %02x %02x %02x %02x %20s", g[0], g[1], g[2], g[3], g[4], g[5],
                    g[6], g[7], &index, &prefix, &sc, &flags, dev) != 13)
      continue;
    if (std::strcmp(dev, name) != 0 || sc != scope) continue;
    char text[48];
    // Puts the colons back so that inet_pton can read the groups. The text has 39 characters at
    // most, which fits the 48 bytes.
    std::snprintf(text, sizeof text, "%s:%s:%s:%s:%s:%s:%s:%s", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
    result = ::inet_pton(AF_INET6, text, &out.addr) == 1 ? Find::Found : Find::BadAddress;
    out.prefix = prefix;
    break;
  }
  std::fclose(f);
  return result;
}

// The IPv6 interface-address request, in a buffer as large as an interface request.
union AddrRequest {
  in6_ifreq req;
  ifreq room;
};

// A request socket of this call.
struct Socket6 {
  // Is -1 when no socket could be opened, so users check it first. The destructor closes it, which
  // means a copy would close it twice; pass the object by reference, as addr_request does.
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Socket6() {
    if (fd >= 0) ::close(fd);
  }
  int ioctl(unsigned long request, void* arg, size_t size) const {
    return platform::socket_ioctl(fd, request, arg, size);
  }
};

bool same_address(const char* a, const char* b) {
  in6_addr x, y;
  // Compares the parsed bytes, so "2001:db8::1" equals "2001:db8:0::1". If either text cannot be
  // parsed the answer is false, even when both texts are identical.
  return ::inet_pton(AF_INET6, a, &x) == 1 && ::inet_pton(AF_INET6, b, &y) == 1 && !std::memcmp(&x, &y, sizeof x);
}

// Sends one add or delete request. It returns the ioctl's result and leaves errno for the caller,
// which accepts certain errors.
int addr_request(const Socket6& s, unsigned long request, const in6_addr& addr, unsigned prefix, int index) {
  AddrRequest r{};
  r.req.ifr6_addr = addr;
  r.req.ifr6_prefixlen = prefix;
  r.req.ifr6_ifindex = index;
  return s.ioctl(request, &r, sizeof r.req);
}

// Puts the new address on the interface, then takes the configured one off. A refused address
// leaves the interface as it was. 0 or -1.
int set_attributes6(const char* name, const in6_addr& addr, unsigned prefix) {
  Socket6 s;
  if (s.fd < 0) {
    QERROR(stdout, "socket create error\n");
    return -1;
  }
  ifreq ifr{};
  // IPv6 address requests name the interface by index, not by name, so the index has to be fetched
  // first.
  if (!set_ifr_name(ifr, name) || s.ioctl(SIOCGIFINDEX, &ifr, sizeof ifr) < 0) {
    QERROR(stdout, "Get ifr6_ifindex use Ifreq.ifr_name \n");
    return -1;
  }
  int index = ifr.ifr_ifindex;

  // The configured address, when the files hold one.
  char old_text[36] = {0}, old_prefix[36] = {0};
  in6_addr old{};
  bool have_old = false;
  // Problems with the stored address are logged but do not stop the call. They only mean that
  // there is no old address to remove.
  if (NetGetHostIPEx6(name, old_text, sizeof old_text, old_prefix, sizeof old_prefix) != 0) {
    QERROR(stdout, "NetGetHostIPEx6 failed\n");
  } else if (!std::strcmp(old_text, old_prefix)) {
    QERROR(stdout, "there no Config file or get error value\n");
  } else if (::inet_pton(AF_INET6, old_text, &old) != 1 || !prefix_ok(old_prefix)) {
    QERROR(stdout, "address format error or inet_pton failed\n");
  } else {
    have_old = true;
  }
  unsigned old_len = have_old ? static_cast<unsigned>(std::atoi(old_prefix)) : 0;
  bool same = have_old && !std::memcmp(&old, &addr, sizeof addr);
  // With 2001:db8::1/64 stored and the same address and prefix requested, nothing is to be
  // removed. With /48 requested, have_old stays true and the old entry is replaced.
  if (same && old_len == prefix) have_old = false;  // already the one to set

  // The same address with another prefix must go first: the kernel holds an address once.
  if (same && have_old && addr_request(s, SIOCDIFADDR, old, old_len, index) < 0 && errno != EADDRNOTAVAIL) {
    QERROR(stdout, "Set ip failed %s\n", std::strerror(errno));
    return -1;
  }
  // EEXIST is accepted because the interface then already has the address, as when the same
  // setting is applied twice.
  if (addr_request(s, SIOCSIFADDR, addr, prefix, index) < 0 && errno != EEXIST) {
    QERROR(stdout, "Set ip failed %s\n", std::strerror(errno));
    // The old entry was removed above to make room for the new prefix, so it is put back when the
    // kernel refuses the new one.
    if (same && have_old) addr_request(s, SIOCSIFADDR, old, old_len, index);
    return -1;
  }
  // A different old address goes only after the new one is in place, so the interface is not left
  // without an address in between. Failing to remove it is a warning, not an error.
  if (have_old && !same && addr_request(s, SIOCDIFADDR, old, old_len, index) < 0 && errno != EADDRNOTAVAIL)
    QWARN("del ip failed:%s\n", std::strerror(errno));
  // The current flags are read first, since SIOCSIFFLAGS replaces the whole set and would
  // otherwise clear the others. The request still carries the interface name from the index
  // lookup.
  if (s.ioctl(SIOCGIFFLAGS, &ifr, sizeof ifr) < 0) {
    QERROR(stdout, "SIOCGIFFLAGS failed\n");
    return -1;
  }
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (s.ioctl(SIOCSIFFLAGS, &ifr, sizeof ifr) < 0) {
    QERROR(stdout, "SIOCSIFFLAGS failed\n");
    return -1;
  }
  return 0;
}

// Replaces the interface's default routes by one through gw. 0 or -1.
int set_gateway6(const char* name, const in6_addr& gw) {
  Socket6 s;
  if (s.fd < 0) {
    QERROR(stdout, "socket create error\n");
    return -1;
  }
  ifreq ifr{};
  if (!set_ifr_name(ifr, name) || s.ioctl(SIOCGIFINDEX, &ifr, sizeof ifr) < 0) {
    QERROR(stdout, "SIOGIFINDEX\n");
    return -1;
  }
  // Left at zero apart from the index, the request describes ::/0 on this interface. Each
  // successful delete takes away one route; the loop ends at the first refusal, or after 256
  // rounds if none comes.
  in6_rtmsg del{};
  del.rtmsg_ifindex = ifr.ifr_ifindex;
  // Every default route (::/0) of the interface, until the kernel has none left.
  for (int i = 0; i < 256 && s.ioctl(SIOCDELRT, &del, sizeof del) == 0; ++i) {
  }
  in6_rtmsg rt{};
  rt.rtmsg_dst_len = 0;
  rt.rtmsg_metric = 1;
  // RTF_GATEWAY makes the kernel send through rtmsg_gateway. The destination length of 0 makes
  // this the default route.
  rt.rtmsg_flags = RTF_UP | RTF_GATEWAY;
  rt.rtmsg_gateway = gw;
  rt.rtmsg_ifindex = ifr.ifr_ifindex;
  // The former default routes have been removed by now, so a failure from here on differs from the
  // earlier ones, which leave the routes as they were.
  if (s.ioctl(SIOCADDRT, &rt, sizeof rt) < 0) {
    QERROR(stdout, "SIOCADDRT:%s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

// The interface may be set: a supported name with IPv6 files.
bool settable(const char* name) {
  if (NetWorkValidEthName(name) != 0) return false;
  // Catches names such as eth2 and lo, which are supported but have no files to save a setting in.
  if (!has_file6(name)) {
    QERROR(stdout, "Unsupport %s\n", name);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int32_t Net6_GetIPv6byName(const char* name, char* addr, int32_t addrSize, char* prefix, int32_t prefixSize) noexcept try {
  if (!name || !addr || !prefix) return 0;
  Inet6Entry e{};
  // Looks for a global address only. An interface with nothing but a link-local address therefore
  // gives 0.
  switch (find_address(name, kScopeGlobal, e)) {
    case Find::NoFile:
      QERROR(stdout, "can not open %s", kIfInet6);
      QERROR(stdout, "get IPv6 Address by Name FALSE");
      return 0;
    case Find::None:
      QERROR(stdout, "can not find %s ipv6 0x%x addr", name, kScopeGlobal);
      QERROR(stdout, "get IPv6 Address by Name FALSE");
      return 0;
    case Find::BadAddress:
      QERROR(stdout, "IPv6 addr invalid");
      return 0;
    case Find::Found: break;
  }
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &e.addr, text, sizeof text);
  // A size of zero or less skips that output without failing, so a caller may ask for just one of
  // the two values.
  if (addrSize > 0) copy_out(addr, static_cast<size_t>(addrSize), text);
  if (prefixSize > 0) std::snprintf(prefix, static_cast<size_t>(prefixSize), "%u", e.prefix);
  return 1;
} QUERN_CATCH(0)

int32_t GetLinkLocalAddress(const char* name, char* buf, int32_t size) noexcept try {
  // Room for the longest result: 39 characters of address, a slash, three digits of prefix and the
  // terminator make 44.
  if (!name || !buf || size < 44) {
    QERROR(stdout, "parameter value error\n");
    QERROR(stdout, "getproc_ifnet6 failed\n");
    return -1;
  }
  Inet6Entry e{};
  Find f = find_address(name, kScopeLink, e);
  // errno still belongs to the failed open, because find_address returns at once in that case.
  if (f == Find::NoFile) QERROR(stdout, "fopen failed:%s\n", std::strerror(errno));
  if (f == Find::BadAddress) QERROR(stdout, "inet_pton failed\n");
  if (f != Find::Found) {
    QERROR(stdout, "getproc_ifnet6 failed\n");
    return -1;
  }
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, &e.addr, text, sizeof text)) {
    QERROR(stdout, "inet_ntop failed\n");
    return -1;
  }
  std::snprintf(buf, static_cast<size_t>(size), "%s/%u", text, e.prefix);
  return 0;
} QUERN_CATCH(-1)

int32_t Net6_DelIPAddressIpv6(const char* name, const char* addr, const char* prefix) noexcept try {
  if (!name) return 0;
  char current[64] = {0}, current_prefix[16] = {0};
  if (!Net6_GetIPv6byName(name, current, sizeof current, current_prefix, sizeof current_prefix)) {
    // No global address to be found counts as success, since nothing is left to delete.
    QINFO("get ipv6 addr failed, %s maybe has no ipv6 addr.", name);
    return 1;
  }
  int32_t index = Net6_GetInterfaceIndex(name);
  if (index < 0) {
    QERROR(stdout, "get index error.");
    return 0;
  }
  // A null addr means the address that the interface has now, together with its live prefix.
  const char* target = addr ? addr : current;
  std::string length = current_prefix;
  // The caller's prefix is used only when addr differs from the live address. With 2001:db8::1/64
  // live, a request for 2001:db8::1 and "48" still deletes /64, because the kernel matches the
  // prefix length as well.
  if (addr && !same_address(addr, current)) {
    QWARN("the ipv6 addr in config is %s ,different with params:%s.[%s]", current, addr, name);
    // Copies at most seven characters, so an overlong text is not taken over whole; prefix_ok then
    // judges what was copied.
    if (prefix) length = std::string(prefix, ::strnlen(prefix, 7));
  }
  in6_addr a;
  if (::inet_pton(AF_INET6, target, &a) != 1 || !prefix_ok(length.c_str())) {
    QERROR(stdout, "address format error or inet_pton failed[%s/%s]", target, length.c_str());
    return 0;
  }
  AddrRequest r{};
  r.req.ifr6_addr = a;
  r.req.ifr6_prefixlen = static_cast<uint32_t>(std::atoi(length.c_str()));
  r.req.ifr6_ifindex = index;
  if (!NetIOCtrlv6(SIOCDIFADDR, &r)) {
    QERROR(stdout, "del ip[%s/%s] failed:error %s", target, length.c_str(), std::strerror(errno));
    return 0;
  }
  return 1;
} QUERN_CATCH(0)

int32_t NetSetHostIPEx6(const char* name, const char* addr, const char* prefix) noexcept try {
  if (!name || !addr || (prefix && !prefix_ok(prefix))) {
    QERROR(stdout, "Invalid parameter\n");
    return -1;
  }
  // Nothing is touched for an interface whose setting could not be kept.
  if (!settable(name)) return -1;
  in6_addr a;
  // The word check is repeated in the save, but it has to pass here already. Otherwise the kernel
  // could be changed for an address that the files then refuse.
  if (::inet_pton(AF_INET6, addr, &a) != 1 || !config_word_ok("HOSTIP", addr)) {
    QERROR(stdout, "address format error or inet_pton failed\n");
    return -1;
  }
  const char* length = prefix ? prefix : DefaultRefixlen;
  // Must run before the saves: it reads the previous address from the files, and once they hold
  // the new one the old address would stay on the interface. The text has passed prefix_ok, unless
  // it is the built-in default.
  if (set_attributes6(name, a, static_cast<unsigned>(std::atoi(length))) != 0) return -1;
  if (NetWorkSaveAttributes(name, 0, addr) != 0) return -1;
  if (NetWorkSaveAttributes(name, 1, length) != 0) return -1;
  return 0;
} QUERN_CATCH(-1)

int32_t NetSetHostIP6(const char* addr, const char* prefix) noexcept try {
  return NetSetHostIPEx6(ETH0, addr, prefix);
} QUERN_CATCH(-1)

int32_t NetSetGatewayEx6(const char* name, const char* gateway) noexcept try {
  if (!gateway || !name) return -1;
  if (!settable(name)) return -1;
  // Parsed before any route goes.
  in6_addr gw;
  // As with the host address, the text must be fit for the files before the kernel's routes are
  // changed.
  if (::inet_pton(AF_INET6, gateway, &gw) != 1 || !config_word_ok("GATEWAYIP", gateway)) {
    QERROR(stdout, "gateway parameter\n");
    return -1;
  }
  if (set_gateway6(name, gw) != 0) return -1;
  // The route is live by this point, so -1 from the save means that the gateway works now but was
  // not fully stored.
  return NetWorkSaveAttributes(name, 2, gateway);
} QUERN_CATCH(-1)

int32_t NetSetGateway6(const char* gateway) noexcept try { return NetSetGatewayEx6(ETH0, gateway); } QUERN_CATCH(-1)

int32_t NetWorkGetMACAddress(const char* name, uint8_t* buf, int32_t size) noexcept try {
  if (!name || !buf || size < 6 || NetWorkValidEthName(name) != 0) {
    QERROR(stdout, "Invalid parameter\n");
    return -1;
  }
  Socket6 s;
  if (s.fd < 0) {
    QERROR(stdout, "Socket failed\n");
    return -1;
  }
  ifreq ifr{};
  // The result needs no check, since the names that pass NetWorkValidEthName have at most five
  // characters and fit the request.
  set_ifr_name(ifr, name);
  if (s.ioctl(SIOCGIFHWADDR, &ifr, sizeof ifr) < 0) {
    std::perror("SIOCGIFHWADDR Failed\n");
    return -1;
  }
  // Copies the six bytes of the hardware address as they are, not as text; anything in buf beyond
  // them stays unchanged.
  std::memcpy(buf, ifr.ifr_hwaddr.sa_data, 6);
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
