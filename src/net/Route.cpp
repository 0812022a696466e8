// The kernel's IPv4 and IPv6 routing tables: reading them, building and issuing route requests.
// Results: 1 success, 0 failure.
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <quern/net.h>

#include "module/entry.h"
#include "module/log.h"
#include "net/net_internal.h"
#include "platform/net.h"
#include "platform/platform.h"

using namespace quern;
using namespace quern::net;

namespace {

// The table files, opened once and rewound for every read, each with its mutex.
std::mutex g_v4_mu;
// Stays null after a failed open, so the next call tries again. Read and set only with g_v4_mu
// held, because the file position is shared too.
FILE* g_v4_table = nullptr;
std::mutex g_v6_mu;
FILE* g_v6_table = nullptr;

// One slot for each address family, since IPv4 requests go out on an AF_INET socket and IPv6 ones
// on AF_INET6. -1 stands for no socket yet.
std::atomic<int> g_route_sock4{-1};
std::atomic<int> g_route_sock6{-1};

// The device name an IPv4 request points at. One per thread: two threads building requests at
// once keep their own devices.
thread_local char t_route_dev[16];

// Views the generic sockaddr as a sockaddr_in, the form in which the kernel reads the rtentry
// addresses. The family is set even when the text is refused.
bool parse_ipv4(const char* text, sockaddr* out) {
  auto* sin = reinterpret_cast<sockaddr_in*>(out);
  sin->sin_family = AF_INET;
  return parse_dotted(text, &sin->sin_addr.s_addr);
}

// The decimal prefix length 0 to 128 of a text, or -1.
int32_t prefix_of(const char* text) {
  if (!text || !*text) return -1;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // strtol also takes leading blanks and a sign, so the first character must be a digit: "64"
  // passes, while " 64", "+64" and "64x" give -1.
  if (errno || *end || v < 0 || v > 128 || !std::isdigit(static_cast<unsigned char>(*text))) return -1;
  return static_cast<int32_t>(v);
}

// 1 issued; 0 no socket; -1 refused (errno set).
int issue(std::atomic<int>& slot, int family, unsigned long request, void* arg, size_t size) {
  // Keeps a missing socket apart from a refused request, so that Route_SetIPv4Route and
  // Route_SetIPv6Route can log different messages.
  int s = lazy_socket(slot, family);
  if (s < 0) return 0;
  return platform::socket_ioctl(s, request, arg, size) < 0 ? -1 : 1;
}

}  // namespace

extern "C" {

// On entry *count is the room in routes; on success it is the number of entries filled. A table
// longer than the room is cut without an error.
int32_t Route_GetIPv4Route(IPv4Route* routes, int32_t* count) noexcept try {
  if (!routes || !count) return 0;
  std::lock_guard<std::mutex> g(g_v4_mu);
  if (!g_v4_table) g_v4_table = platform::fopen(kProcNetRoute, "r");
  if (!g_v4_table) {
    QERROR(stdout, "Can not open /proc/net/route");
    return 0;
  }
  // Drops what stdio has buffered and goes back to the start, so the kernel produces the current
  // table instead of the rest of an old read.
  std::rewind(g_v4_table);
  char line[256];
  int32_t filled = 0;
  // The first line holds the column titles and is thrown away.
  if (std::fgets(line, sizeof line, g_v4_table)) {
    while (filled < *count && std::fgets(line, sizeof line, g_v4_table)) {
      // Skips lines that do not start with a lower-case letter, such as those where the kernel
      // prints "*" in place of a device.
      if (!std::islower(static_cast<unsigned char>(line[0]))) continue;
      char name[16] = {};
      unsigned dst = 0, gw = 0, flags = 0, ref = 0, use = 0, metric = 0, mask = 0, mtu = 0, win = 0, irtt = 0;
      int n = std::sscanf(line, "%15s %8x %8x %8x %8x %8x %8x %8x %8x %8x %8x", name, &dst, &gw, &flags,
                          &ref, &use, &metric, &mask, &mtu, &win, &irtt);
      // The eight fields up to the netmask are required; the three after it may be missing.
      if (n < 8) continue;
      IPv4Route& r = routes[filled++];
      std::memset(&r, 0, sizeof r);
      std::memcpy(r.name, name, sizeof r.name);
      // The kernel prints the address as the number it holds in memory: network order as read.
      r.destination = dst;
      r.gateway = gw;
      r.netmask = mask;
    }
  }
  *count = filled;
  return 1;
} QUERN_CATCH(0)

int32_t Route_GetIPv6Route(IPv6Route* routes, int32_t* count) noexcept try {
  if (!routes || !count) return 0;
  std::lock_guard<std::mutex> g(g_v6_mu);
  if (!g_v6_table) g_v6_table = platform::fopen(kProcNetIpv6Route, "r");
  if (!g_v6_table) {
    QERROR(stdout, "Can not open /proc/net/ipv6_route");
    return 0;
  }
  std::rewind(g_v6_table);
  char line[256];
  int32_t filled = 0;
  while (filled < *count && std::fgets(line, sizeof line, g_v6_table)) {
    // The other columns are hexadecimal, so the letters can only come from the device name. This
    // keeps loopback routes out of the list.
    if (std::strstr(line, "lo")) continue;
    unsigned d[4] = {}, h[4] = {}, plen = 0, flags = 0;
    char src[128], srclen[128], metric[128], ref[128], use[128], name[16] = {};
    // An address is 32 hexadecimal digits without separators, so it is read as four groups of
    // eight. The columns not needed go into scratch buffers only to reach the ones behind them.
    int n = std::sscanf(line, "%08x%08x%08x%08x %8x %127s %127s %08x%08x%08x%08x %127s %127s %127s %08x %15s",
                        &d[0], &d[1], &d[2], &d[3], &plen, src, srclen, &h[0], &h[1], &h[2], &h[3], metric,
                        ref, use, &flags, name);
    if (n != 16) continue;
    // Cache entries are made by the kernel while it routes packets; they are not routes that
    // somebody set.
    if (flags & RTF_CACHE) continue;
    IPv6Route& r = routes[filled++];
    std::memset(&r, 0, sizeof r);
    for (int i = 0; i < 4; ++i) {
      // Unlike the IPv4 table, the digits here are in reading order. "20010db8" becomes the number
      // 0x20010db8, and htonl turns that into the bytes 20 01 0d b8.
      uint32_t dn = htonl(d[i]), hn = htonl(h[i]);
      std::memcpy(r.destination + 4 * i, &dn, 4);
      std::memcpy(r.nexthop + 4 * i, &hn, 4);
    }
    // The length is read as hexadecimal: "40" in the table is a prefix of 64.
    r.prefix = plen;
    std::memcpy(r.name, name, sizeof r.name);
  }
  *count = filled;
  return 1;
} QUERN_CATCH(0)

int32_t Route_FillRtentry(const char* dst, const char* gw, const char* mask, const char* dev,
                          struct rtentry* rt) noexcept try {
  if (!dst || !gw || !mask || !dev || !rt) return 0;
  std::memset(rt, 0, sizeof *rt);
  rt->rt_flags = RTF_UP;
  if (!parse_ipv4(dst, &rt->rt_dst)) {
    QERROR(stdout, "incorrect addr.[%s]", dst);
    return 0;
  }
  if (std::strcmp(gw, "0.0.0.0") != 0) {
    if (!parse_ipv4(gw, &rt->rt_gateway)) {
      QERROR(stdout, "incorrect gw.[%s]", gw);
      return 0;
    }
    rt->rt_flags |= RTF_GATEWAY;
  }
  if (std::strcmp(mask, "0.0.0.0") != 0) {
    if (!parse_ipv4(mask, &rt->rt_genmask)) {
      QERROR(stdout, "incorrect mask.[%s]", mask);
      return 0;
    }
    if (reinterpret_cast<sockaddr_in*>(&rt->rt_genmask)->sin_addr.s_addr == 0xFFFFFFFFu)
      rt->rt_flags |= RTF_HOST;
  }
  // Neither copy below is sure to add a terminator; these zeros provide it.
  std::memset(t_route_dev, 0, sizeof t_route_dev);
  if (std::strncmp(dev, "eth0:poe", 8) == 0) {
    std::memcpy(t_route_dev, "eth0", 4);
  } else {
    // A longer name would be cut to the name of another interface.
    if (::strnlen(dev, kIfNameMax + 1) > kIfNameMax) {
      QERROR(stdout, "incorrect dev.[%s]", dev);
      return 0;
    }
    std::strncpy(t_route_dev, dev, kIfNameMax);
  }
  // The request only points at this thread's buffer. It has to be issued on the same thread before
  // the next Route_FillRtentry there, which would change the device under it.
  rt->rt_dev = t_route_dev;
  return 1;
} QUERN_CATCH(0)

int32_t Route_FillIn6_rtmsg(const char* dst, const char* gw, int32_t prefix, const char* dev,
                            struct in6_rtmsg* msg) noexcept try {
  // A prefix text that prefix_of cannot read arrives here as -1 and is refused.
  if (!dst || !gw || !dev || !msg || prefix < 0 || prefix > 128) return 0;
  std::memset(msg, 0, sizeof *msg);
  msg->rtmsg_flags = RTF_UP;
  if (prefix == 128) msg->rtmsg_flags |= RTF_HOST;
  msg->rtmsg_dst_len = static_cast<uint16_t>(prefix);
  if (::inet_pton(AF_INET6, dst, &msg->rtmsg_dst) != 1) {
    QERROR(stdout, "incorrect addr.[%s]", dst);
    return 0;
  }
  if (std::strcmp(gw, "::") != 0) {
    if (::inet_pton(AF_INET6, gw, &msg->rtmsg_gateway) != 1) {
      QERROR(stdout, "incorrect gw.[%s]", gw);
      return 0;
    }
    msg->rtmsg_flags |= RTF_GATEWAY;
  }
  msg->rtmsg_ifindex = Net6_GetInterfaceIndex(dev);
  return 1;
} QUERN_CATCH(0)

int32_t Route_SetIPv4Route(unsigned long request, struct rtentry* rt) noexcept try {
  // Adding and deleting are the only requests let through, as both take exactly this structure.
  if (!rt || (request != SIOCADDRT && request != SIOCDELRT)) return 0;
  int r = issue(g_route_sock4, AF_INET, request, rt, sizeof *rt);
  if (r == 0) QERROR(stdout, "open socket error.[%s]", std::strerror(errno));
  if (r < 0) QERROR(stdout, "iotcl failed.[%s]", std::strerror(errno));
  return r == 1 ? 1 : 0;
} QUERN_CATCH(0)

int32_t Route_SetIPv6Route(unsigned long request, struct in6_rtmsg* msg) noexcept try {
  if (!msg || (request != SIOCADDRT && request != SIOCDELRT)) return 0;
  int r = issue(g_route_sock6, AF_INET6, request, msg, sizeof *msg);
  if (r == 0) QERROR(stdout, "open socket error.[%s]", std::strerror(errno));
  if (r < 0) QERROR(stdout, "iotcl failed.[%s]", std::strerror(errno));
  return r == 1 ? 1 : 0;
} QUERN_CATCH(0)

int32_t Route_AddIPv4Route(const char* dst, const char* gw, const char* mask, const char* dev) noexcept try {
  // Tested before the log line, which prints all four texts with %s.
  if (!dst || !gw || !mask || !dev) return 0;
  QINFO("%s,%s,%s,%s#####################", dst, gw, mask, dev);
  rtentry rt;
  if (!Route_FillRtentry(dst, gw, mask, dev, &rt)) {
    QERROR(stdout, "Route_FillRtentry error.dst:%s gw:%s mask:%s dev:%s", dst, gw, mask, dev);
    return 0;
  }
  if (!Route_SetIPv4Route(SIOCADDRT, &rt)) {
    QERROR(stdout, "Route_SetIPv4Route error.dst:%s gw:%s mask:%s dev:%s", dst, gw, mask, dev);
    return 0;
  }
  return 1;
} QUERN_CATCH(0)

int32_t Route_DelIPv4Route(const char* dst, const char* gw, const char* mask, const char* dev) noexcept try {
  if (!dst || !gw || !mask || !dev) return 0;
  QINFO("%s,%s,%s,%s#####################", dst, gw, mask, dev);
  rtentry rt;
  if (!Route_FillRtentry(dst, gw, mask, dev, &rt)) {
    QERROR(stdout, "Route_FillRtentry error.dst:%s gw:%s mask:%s dev:%s", dst, gw, mask, dev);
    return 0;
  }
  // The delete request is built from the same four texts as the add, so the caller must pass the
  // values the route was added with.
  if (!Route_SetIPv4Route(SIOCDELRT, &rt)) {
    QERROR(stdout, "Route_SetIPv4Route error.dst:%s gw:%s mask:%s dev:%s", dst, gw, mask, dev);
    return 0;
  }
  return 1;
} QUERN_CATCH(0)

int32_t Route_AddIPv6Route(const char* dst, const char* gw, const char* prefix, const char* dev) noexcept try {
  if (!dst || !gw || !prefix || !dev) return 0;
  in6_rtmsg msg;
  if (!Route_FillIn6_rtmsg(dst, gw, prefix_of(prefix), dev, &msg)) {
    QERROR(stdout, "Route_FillRtentry error.dst:%s gw:%s mask:%s dev:%s", dst, gw, prefix, dev);
    return 0;
  }
  if (!Route_SetIPv6Route(SIOCADDRT, &msg)) {
    QERROR(stdout, "Route_AddIPv6Route error.dst:%s gw:%s mask:%s dev:%s", dst, gw, prefix, dev);
    return 0;
  }
  return 1;
} QUERN_CATCH(0)

int32_t Route_DelIPv6Route(const char* dst, const char* gw, const char* prefix, const char* dev) noexcept try {
  if (!dst || !gw || !prefix || !dev) return 0;
  in6_rtmsg msg;
  if (!Route_FillIn6_rtmsg(dst, gw, prefix_of(prefix), dev, &msg)) {
    QERROR(stdout, "Route_FillRtentry error.dst:%s gw:%s mask:%s dev:%s", dst, gw, prefix, dev);
    return 0;
  }
  if (!Route_SetIPv6Route(SIOCDELRT, &msg)) {
    QERROR(stdout, "Route_SetIPv6Route error.dst:%s gw:%s mask:%s dev:%s", dst, gw, prefix, dev);
    return 0;
  }
  return 1;
} QUERN_CATCH(0)

int32_t Net6_GetInterfaceIndex(const char* name) noexcept try {
  // Fails with -1, unlike the other functions here, which return 0.
  if (!name) return -1;
  ifreq ifr{};
  if (!set_ifr_name(ifr, name) || !NetIOCtrlv6(SIOCGIFINDEX, &ifr)) {
    QERROR(stdout, "get %s index failed.", name);
    return -1;
  }
  return ifr.ifr_ifindex;
} QUERN_CATCH(-1)

}  // extern "C"
