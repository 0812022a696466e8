// Adds, deletes and lists routes by two separate paths. RouteAdd and RouteDel turn a record into
// texts and pass them to the text functions, where an add first searches the current table and
// counts a route already there as success; this path reports failure as 0. The per-interface
// functions take a device, an address and a mask and end in setRoute, which fills an rtentry and
// sends it to the kernel by ioctl; they report 0 or -1. Clearing an interface reads the whole
// route table first and then calls setRoute for each route to be removed.
#define QUERN_UNIT "../src/net/net.cpp"
// The route-record operations and the per-interface routes.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <quern/net.h>

#include "module/entry.h"
#include "module/log.h"
#include "net/net_internal.h"
#include "platform/platform.h"

using namespace quern;
using namespace quern::net;

extern "C" {

// ---- Route records ------------------------------------------------------------------------------

int32_t RouteAddIPv4(const char* dst, const char* gw, const char* mask, const char* dev) noexcept try {
  if (!dst || !gw || !mask || !dev) return 0;
  uint32_t d, g, m;
  // The parsed values serve only to compare with the table below; Route_AddIPv4Route gets the
  // caller's texts. Parsing first also keeps a malformed address from going any further.
  if (!parse_dotted(dst, &d) || !parse_dotted(gw, &g) || !parse_dotted(mask, &m)) {
    QERROR(stdout, "addr error.[%s,%s,%s]", dst, gw, mask);
    return 0;
  }
  // Only the first eight characters count, so "eth0:poe" and "eth0:poe1" are both looked up as
  // eth0. The replaced name is used for the comparison alone; the add itself still gets dev as
  // given.
  const char* kernel_dev = !std::strncmp(dev, "eth0:poe", 8) ? "eth0" : dev;
  // The whole table, so that a present route is found however many there are.
  std::vector<IPv4Route> routes(256);
  // Goes in as the room in the vector and comes back as the number of entries filled, which bounds
  // the loop.
  int32_t count = static_cast<int32_t>(routes.size());
  // An unreadable table does not stop the add. The route is then added without the search for a
  // duplicate.
  if (!Route_GetIPv4Route(routes.data(), &count)) {
    QWARN("get route item error.");
  } else {
    for (int32_t i = 0; i < count; ++i) {
      const IPv4Route& r = routes[static_cast<size_t>(i)];
      // All four parts must agree. The same destination and mask through another gateway is a
      // different route and goes on to be added.
      if (r.destination == d && r.gateway == g && r.netmask == m && !std::strncmp(r.name, kernel_dev, 16)) {
        QINFO("this route is exist.[%s,%s,%s,%s]", dst, gw, mask, dev);
        // A route already present counts as success, so a caller may repeat an add without getting
        // an error.
        return 1;
      }
    }
  }
  return Route_AddIPv4Route(dst, gw, mask, dev);
} QUERN_CATCH(0)

int32_t RouteDelIPv4(const char* dst, const char* gw, const char* mask, const char* dev) noexcept try {
  return Route_DelIPv4Route(dst, gw, mask, dev);
} QUERN_CATCH(0)

int32_t RouteAddIPv6(const char* dst, const char* gw, const char* prefix, const char* dev) noexcept try {
  if (!dst || !gw || !prefix || !dev) return 0;
  uint8_t d[16], g[16];
  // The binary forms are compared below, so "::1" and "0:0:0:0:0:0:0:1" count as the same address.
  if (::inet_pton(AF_INET6, dst, d) != 1 || ::inet_pton(AF_INET6, gw, g) != 1) {
    QERROR(stdout, "addr error.[%s, %s, %s]", dst, gw, prefix);
    return 0;
  }
  std::vector<IPv6Route> routes(256);
  int32_t count = static_cast<int32_t>(routes.size());
  // The number is needed only to compare with the table; Route_AddIPv6Route gets the prefix as
  // text.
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
} QUERN_CATCH(0)

int32_t RouteDelIPv6(const char* dst, const char* gw, const char* prefix, const char* dev) noexcept try {
  return Route_DelIPv6Route(dst, gw, prefix, dev);
} QUERN_CATCH(0)

namespace {

// Tells apart the failures that RouteAdd and RouteDel print. None together with a result of 0
// covers a null record, a failed interface check and a failure inside the text functions.
enum class RecordError { None, Addr, Type };

// A route record as texts for the text layer; the caller prints what went wrong.
int32_t route_record(NetRouteTableInfo* route, bool add, RecordError& error) {
  // Set before the first return, because both callers pass in a variable without a value and read
  // it afterwards.
  error = RecordError::None;
  if (!route) return 0;
  // The record's name may fill all 16 bytes without a terminator. The seventeenth byte stays zero
  // and ends the string.
  char name[17] = {0};
  std::memcpy(name, route->name, 16);
  char* names[1] = {name};
  // The check takes an array of names and its length, hence the array of one. A result of 0 ends
  // the call before the addresses are looked at.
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
    // Eight groups of four digits and seven colons make 39 characters, and the terminator makes
    // 40. The prefix is checked to be 0 to 128 before it is printed into p.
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

int32_t RouteAdd(NetRouteTableInfo* route) noexcept try {
  RecordError error;
  // The flag picks add or delete; checks and conversion are the same for both, so a change in
  // route_record affects RouteDel too.
  int32_t r = route_record(route, true, error);
  if (error == RecordError::Addr) QERROR(stdout, "invalid addr!");
  if (error == RecordError::Type) QERROR(stdout, "invalid param, need fill type, IPv4 or IPv6");
  return r;
} QUERN_CATCH(0)

int32_t RouteDel(NetRouteTableInfo* route) noexcept try {
  RecordError error;
  int32_t r = route_record(route, false, error);
  if (error == RecordError::Addr) QERROR(stdout, "invalid addr!");
  if (error == RecordError::Type) QERROR(stdout, "invalid param, need fill type, IPv4 or IPv6");
  return r;
} QUERN_CATCH(0)

int32_t RouteGetAllInfo(NetRouteTableInfo* routes, int32_t* count) noexcept try {
  if (!routes || !count || *count <= 0) return 0;
  // The caller's count is the capacity of routes on entry and the number of entries on success.
  // Working on a copy leaves it unchanged when the call fails.
  int32_t n = *count;
  // The first record's type chooses the address family for the whole call, so the caller must fill
  // it in beforehand: 0 for IPv4, 1 for IPv6.
  if (routes[0].type == 0) {
    // The table is read into its own record type and then copied field by field, since the two
    // layouts differ. Each way out after this must free tmp.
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
      // Only the first four bytes of the address fields are written for IPv4. The remaining bytes
      // keep what the caller had there.
      std::memcpy(r.destination, &tmp[i].destination, 4);
      std::memcpy(r.gateway, &tmp[i].gateway, 4);
      std::memcpy(&r.netmask, &tmp[i].netmask, 4);
      // Fifteen bytes are copied and the sixteenth is set to zero, so the name handed out is
      // terminated whatever the source holds.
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
      // IPv6 entries carry their length in prefix, and netmask is left untouched; for IPv4 it is
      // the other way round.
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
} QUERN_CATCH(0)

// ---- Per-interface routes -----------------------------------------------------------------------

int32_t NetAddRouteEth(const char* dev, const char* addr, const char* mask) noexcept try {
  if (EthNameValid(dev, "") < 0) {
    QERROR(stdout, "ethName not found!\n");
    return -1;
  }
  if (!addr) {
    QERROR(stdout, " pAddress is NULL!\n");
    return -1;
  }
  // A mask is required unless the address is "default". In that case setRoute takes the mask
  // argument as the gateway, and it may be left out.
  if (std::strcmp(addr, "default") != 0 && !mask) {
    QERROR(stdout, " pNetmask is NULL!\n");
    return -1;
  }
  // Comes after the argument checks and before the route table is changed. Its result has no
  // influence on what follows.
  NetDisableRoute(1);
  if (setRoute(1, dev, addr, mask) == 0) {
    QINFO("add route success\n");
    return 0;
  }
  QERROR(stdout, "add route fail!\n");
  return -1;
} QUERN_CATCH(-1)

int32_t NetDelRouteEth(const char* dev, const char* addr, const char* mask) noexcept try {
  if (EthNameValid(dev, "") < 0) {
    QERROR(stdout, "ethName not fount\n");
    return -1;
  }
  NetDisableRoute(1);
  // With neither address nor mask given, the request means the interface as a whole, and
  // delRouteTable removes its routes one by one.
  if (!addr && !mask) {
    if (delRouteTable(dev) < 0) {
      QERROR(stdout, "delete route table fail!\n");
      return -1;
    }
    return 0;
  }
  // Action 2 deletes. A mask without an address ends here as a failure, because setRoute refuses a
  // null address.
  if (setRoute(2, dev, addr, mask) < 0) {
    std::perror("setRoute");
    QERROR(stdout, "delete route fail!\n");
    return -1;
  }
  QINFO("delete route success\n");
  return 0;
} QUERN_CATCH(-1)

int32_t delRouteTable(const char* dev) noexcept try {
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
    // A quick test that drops most foreign lines before they are split. It also lets through
    // longer names, such as eth01 for eth0, which the exact comparison below removes.
    if (line.find(dev) == std::string::npos) continue;
    char ifn[16], d[10], g[10], fl[10], ref[10], use[10], met[10], m[10];
    // The widths match the buffers: 15 characters plus terminator for the name, 9 plus terminator
    // for the other fields. A line with fewer than eight fields is skipped, not treated as an
    // error.
    if (std::sscanf(line.c_str(), "%15s %9s %9s %9s %9s %9s %9s %9s", ifn, d, g, fl, ref, use, met, m) != 8) continue;
    // Routes of this interface only, not of one whose name contains it.
    if (std::strcmp(ifn, dev) != 0) continue;
    char dd[16], gg[16], mm[16];
    // The gateway is converted only as a check on the line; the deletion uses destination and
    // mask. One field that cannot be converted ends the whole call.
    if (route_str2str(d, static_cast<int32_t>(std::strlen(d)), dd, sizeof dd) < 0 ||
        route_str2str(g, static_cast<int32_t>(std::strlen(g)), gg, sizeof gg) < 0 ||
        route_str2str(m, static_cast<int32_t>(std::strlen(m)), mm, sizeof mm) < 0) {
      QERROR(stdout, "route_str2str : error!\n");
      return -1;
    }
    if (!std::strcmp(dd, "0.0.0.0")) continue;
    // The first refusal ends the loop. Routes deleted before it stay deleted, so -1 can mean that
    // part of the table is already gone.
    if (setRoute(2, dev, dd, mm) < 0) {
      std::perror("setRoute");
      QERROR(stdout, "del route fail! %s, %s, %s\n", dev, dd, mm);
      return -1;
    }
  }
  QINFO("EthName:%s route delete ok!\n", dev);
  return 0;
} QUERN_CATCH(-1)

int32_t route_str2str(const char* src, int32_t len, char* dst, int32_t size) noexcept try {
  if (!src || !dst) {
    QERROR(stdout, "src/dst is NULL!\n");
    return -1;
  }
  // The output needs up to 15 characters and a terminator, and the input eight hex digits. Digits
  // after the eighth are not read.
  if (size < 16 || len < 8) {
    QERROR(stdout, "dstLen/srcLen is too small!\n");
    return -1;
  }
  // Accepts upper-case digits only; a text such as "c0a80101" is refused with -1.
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
} QUERN_CATCH(-1)

}  // extern "C"

namespace quern::net {

int fillSockaddr(const char* text, sockaddr_in* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  if (!text) return -1;
  if (!std::strcmp(text, "default")) return 1;
  // Dotted addresses are handled here, so the resolver, which may have to wait for the network, is
  // asked only for names.
  if (parse_dotted(text, &addr->sin_addr.s_addr)) return 0;
  if (!*text) return -1;
  addrinfo hints{};
  // Asking for IPv4 alone makes the cast to sockaddr_in below valid. Only the first address of the
  // answer is used.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || !res) return -1;
  addr->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return 0;
}

// Action 1 adds and any other value deletes. The meaning of mask depends on addr: for "default" it
// is the gateway, otherwise the netmask. A null dev leaves the choice of interface to the kernel.
int32_t setRoute(int action, const char* dev, const char* addr, const char* mask) {
  if (!addr) return -1;
  bool is_default = !std::strcmp(addr, "default");
  // Skipped for "default", where mask holds a gateway address that would not pass as a netmask.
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
    // Needs its own test, because fillSockaddr reports "default" as 1 and the check for a negative
    // result would let it through as a gateway.
    if (!std::strcmp(mask, "default")) {
      QERROR(stdout, "gateway %s is a NETWORK\n", mask);
      return -1;
    }
    if (fillSockaddr(mask, reinterpret_cast<sockaddr_in*>(&rt.rt_gateway)) < 0) {
      std::perror("fillSockaddr");
      QERROR(stdout, "fillSockaddr %s\n", mask);
      return -1;
    }
    // Without this flag the kernel would not use rt_gateway and would treat the destination as
    // directly reachable.
    rt.rt_flags |= RTF_GATEWAY;
  }
  // Declared outside the block below because rt_dev only points to it, and it must still exist
  // when the ioctl runs.
  char devbuf[16] = {0};
  if (dev) {
    // A long name is refused, not cut, since the shortened name could belong to another interface.
    // The limit on strnlen stops the scan one character past the longest name allowed.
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
