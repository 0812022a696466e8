// Turns requests about a named interface into ioctls, reads of /proc and writes to the stored
// configuration. The address and gateway setters check their text, change the kernel through
// SetEthAttr, store the value and then send a gratuitous ARP so that neighbours learn the address;
// a failing step ends the sequence and leaves finished steps in place. SetEthAttr passes gateways
// to SetGateWay, which swaps the default route and tries to restore the old ones if the kernel
// refuses. With libquernRoute at 1, NetSetGatewayEx stores without applying. Two things outlive a
// call: the ARP socket and the tuning flag in mii_diag.
#define QUERN_UNIT "../src/net/net.cpp"
// Applying settings to the live interfaces: addresses, gateway, gratuitous ARP, DNS, MAC, MTU,
// host name, counters, link.
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <quern/env.h>
#include <quern/module.h>
#include <quern/net.h>
#include <quern/sys.h>

#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "net/net_internal.h"
#include "platform/net.h"
#include "platform/platform.h"

using namespace quern;
using namespace quern::net;

namespace {

// NetSetDNSAddress replaces this file and NetGetDNSAddress reads it back, so the two must agree on
// its line format.
constexpr const char* kResolvConf = "/mnt/mtd/Config/resolv.conf";
// Reported for both servers when the file cannot be opened.
constexpr const char* kDefaultDns = "8.8.8.8";

// The address is stored as given, so it must already be in network byte order. The other fields
// are not cleared; callers pass zeroed structures.
void set_sin(sockaddr* sa, uint32_t net_order) {
  auto* sin = reinterpret_cast<sockaddr_in*>(sa);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = net_order;
}

// True for ppp5 to ppp8 and for names containing "lte0"; SetGateWay gives these a default route
// without a gateway. ppp0 is not one of them, and ppp12 reads as 12 and falls outside the range.
bool is_device_route(const char* name) {
  int n = 0;
  if (const char* p = std::strstr(name, "ppp"); p && std::sscanf(p, "ppp%d", &n) == 1 && n >= 5 && n <= 8)
    return true;
  return std::strstr(name, "lte0") != nullptr;
}

// Host names: letters, digits, '-' and '.', not starting with '-' or '.'.
bool host_name_ok(const char* name) {
  // An empty name is refused here, and so is a leading '-', which the host-name utility would take
  // as an option.
  if (!*name || *name == '-' || *name == '.') return false;
  for (const char* p = name; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.') return false;
  return true;
}

bool mac_text_ok(const char* mac, uint8_t out[6] = nullptr) {
  // Six pairs of digits and five colons make 17 characters. The exact length also makes the fixed
  // offsets below stay inside the text.
  if (std::strlen(mac) != 17) return false;
  uint8_t b[6];
  for (int i = 0; i < 6; ++i) {
    // Pair i starts at 3 * i, so the last one lies at 15 and 16 and has no colon after it.
    const char* p = mac + 3 * i;
    // Both digits are tested here because strtoul alone would also accept a sign or a leading
    // space.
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

// A table that cannot be opened gives an empty list, and SetGateWay then has nothing to put back.
std::vector<DefaultRoute> default_routes() {
  std::vector<DefaultRoute> out;
  FILE* f = platform::fopen(kProcNetRoute, "r");
  if (!f) return out;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    char name[16];
    unsigned dst, gw, flags, ref, use, mask;
    int metric;
    // The heading line and cut lines do not yield all eight fields and are skipped. The kernel
    // prints the gateway's raw network-order word in hex, so the number read here goes back
    // through set_sin without conversion.
    if (std::sscanf(line, "%15s %x %x %x %u %u %d %x", name, &dst, &gw, &flags, &ref, &use, &metric, &mask) != 8)
      continue;
    // Destination and mask both zero mark a default route; the mask is needed because a narrower
    // route can also start at 0.0.0.0.
    if (dst == 0 && mask == 0 && (flags & RTF_UP)) out.push_back({name, gw, flags, metric});
  }
  std::fclose(f);
  return out;
}

// The gratuitous ARP's packet socket, with SO_BROADCAST, opened on first use and kept for the
// life of the process: closing a packet socket waits for the kernel's network synchronisation.
std::atomic<int> g_arp_socket{-1};

int arp_socket() {
  int s = g_arp_socket.load(std::memory_order_acquire);
  if (s >= 0) return s;
  // A SOCK_PACKET socket sends whole Ethernet frames and picks the device by a name in the
  // address, which lets one socket serve all the interfaces.
  s = ::socket(AF_INET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ARP));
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
  int expected = -1;
  // Two threads may both find -1 and open a socket. Only one exchange succeeds; the loser closes
  // its own and returns the winner's, which the failed exchange left in expected.
  if (!g_arp_socket.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
    ::close(s);
    return expected;
  }
  return s;
}

const state::Registrar kReset{{.forget = [] {
  // The exchange takes the descriptor out before it is closed, so it is closed once, and the next
  // arp_socket call opens a new one.
  int fd = g_arp_socket.exchange(-1);
  if (fd >= 0) ::close(fd);
}}};

// The address and the netmask applied live, then stored together, each file written once. A
// netmask the kernel refuses leaves the address live and stored, as storing each value after
// its own request would.
int32_t apply_address(const char* name, const char* ip, const char* mask) {
  if (SetEthAttr(name, 0, ip) < 0) return -1;
  if (SetEthAttr(name, 1, mask) < 0) {
    SaveEthAttr(name, 0, ip);
    return -1;
  }
  return save_eth_address(name, ip, mask);
}

}  // namespace

extern "C" {

// ---- Applying settings --------------------------------------------------------------------------

int32_t SetEthAttr(const char* name, int32_t type, const char* value) noexcept try {
  // Types are 0 for the address, 1 for the netmask and 2 for the gateway. The gateway is handled
  // before the null checks because SetGateWay makes its own and reports which argument is missing.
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
    // An all-zero mask gets its own message. The parsed value stays in a and is what the request
    // sends below.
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
    // The loopback interface skips the host-address check, but its text must still parse as a
    // dotted address.
    if (std::strcmp(name, "lo") != 0 && NET_checkIPValid(value) != 0) return -1;
    request = SIOCSIFADDR;
    failure = "set ip error\n";
  }
  Socket s;
  if (s.fd < 0) {
    sys_error("socket");
    return -1;
  }
  // The address and netmask fields of ifreq share one union, so filling ifr_addr serves both
  // requests.
  set_sin(&ifr.ifr_addr, a);
  if (s.ioctl(request, &ifr) < 0) {
    QERROR(stderr, "%s", failure);
    return -1;
  }
  // The flags are read and extended, not set from scratch, so the other flags survive. They
  // overwrite the address in the union, which has been used by now, while the interface name
  // stays.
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
} QUERN_CATCH(-1)

int32_t SetGateWay(const char* name, const char* gateway) noexcept try {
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
  // Device routes and ppp names use no gateway address: for them the text must be non-null but is
  // otherwise ignored, and gw stays 0.
  bool device_route = is_device_route(name);
  bool ppp = std::strstr(name, "ppp") != nullptr;
  uint32_t gw = 0;
  // Checked before any route is removed.
  if (!device_route && !ppp && NET_checkIPValid(gateway) != 0) return -1;
  if (!device_route && !ppp) parse_dotted(gateway, &gw);

  // The list says which devices lose their default routes below, so without it nothing is changed.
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
  // Must be read before the deletions; it is the only record of what to restore if the new route
  // is refused.
  std::vector<DefaultRoute> before = default_routes();

  rtentry rt{};
  set_sin(&rt.rt_dst, 0);
  rt.rt_flags = RTF_UP | RTF_GATEWAY;
  rt.rt_metric = 0;
  // Covers all the listed devices, not just the named one, so that no older default route competes
  // with the new one. The inner loop ends at the first refusal, normally when no route is left,
  // and the limit of 16 keeps it from running on.
  for (int32_t i = 0; i < n; ++i) {
    rt.rt_dev = list[i].name;
    // Every default route through the device, one request each.
    for (int k = 0; k < 16 && s.ioctl(SIOCDELRT, &rt, sizeof rt) == 0; ++k) {
    }
  }

  // Starts again from zeros, because the old entry still points to the last listed device and
  // carries the flags of the delete requests.
  rt = rtentry{};
  rt.rt_dev = dev;
  rt.rt_metric = 0;
  set_sin(&rt.rt_dst, 0);
  if (device_route) {
    // The flags leave out RTF_GATEWAY, so packets go straight out of the device and no next hop is
    // needed.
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
    // Routes on devices outside the list were not deleted, so only those on listed devices are
    // added again.
    for (int32_t i = 0; i < n && !listed; ++i) listed = r.dev == list[i].name;
    if (!listed) continue;
    rtentry back{};
    // rt_dev needs a writable, terminated string; the zeroed buffer provides the terminator.
    char bdev[16] = {0};
    std::strncpy(bdev, r.dev.c_str(), kIfNameMax);
    back.rt_dev = bdev;
    set_sin(&back.rt_dst, 0);
    set_sin(&back.rt_genmask, 0);
    back.rt_flags = static_cast<unsigned short>(r.flags & (RTF_UP | RTF_GATEWAY | RTF_MODIFIED));
    // A zero gateway means the route went directly through its device, so the field stays empty.
    if (r.gateway) set_sin(&back.rt_gateway, r.gateway);
    // The route ioctl takes the metric plus one, while /proc shows the real value: a listed 100
    // must be sent as 101 to come back as 100, and 0 as 1.
    back.rt_metric = static_cast<short>(r.metric + 1);
    // The result is not checked: the other routes are still tried, and the function returns -1 in
    // either case because the requested gateway was not set.
    s.ioctl(SIOCADDRT, &back, sizeof back);
  }
  return -1;
} QUERN_CATCH(-1)

int32_t NetSetHostIPEx(const char* name, const char* ip, const char* mask) noexcept try {
  if (!name || !ip || !mask) return -1;
  NetEthDevice list[10];
  int32_t n = NetGetEthDevice(list, 10);
  if (n <= 0) {
    QNOTICE("NetGetEthDevice can not get EthDevice");
    return -1;
  }
  // Compares the new address with the other of the first two devices and refuses it when
  // Network_segment answers 1. An interface further down the list is not compared, and a non-zero
  // libquernRoute turns the check off.
  if (n > 1 && libquernRoute == 0) {
    const char* other = nullptr;
    if (!std::strcmp(name, list[0].name))
      other = list[1].name;
    else if (!std::strcmp(name, list[1].name))
      other = list[0].name;
    if (other && Network_segment(other, ip, mask) == 1) return -1;
  }
  // All the text checks come before the first change, so a refused value leaves the interface as
  // it was.
  if (NET_checkNetmaskValid(mask) != 0 || NetIsBroadcastAddr(ip, mask) == 1 || NET_checkIPValid(ip) != 0 ||
      NET_checkIPNetmaskValid(ip, mask) != 0)
    return -1;
  // The interface must be one whose settings can be stored before it is changed live.
  if (EthNameValid(name, "") < 0) return -1;
  if (apply_address(name, ip, mask) < 0) return -1;
  // Loopback has no neighbours to inform. For the rest the ARP result is returned, so a failure at
  // that point comes after the address is already live and stored.
  if (!std::strcmp(name, "lo")) return 0;
  return NetSendarp(name);
} QUERN_CATCH(-1)

int32_t NetSetHostIP(const char* ip, const char* mask) noexcept try {
  // Works on ETH0 only and, unlike NetSetHostIPEx, does not compare the address with another
  // interface.
  if (!ip || !mask) return -1;
  if (NET_checkNetmaskValid(mask) != 0 || NetIsBroadcastAddr(ip, mask) == 1 || NET_checkIPValid(ip) != 0 ||
      NET_checkIPNetmaskValid(ip, mask) != 0)
    return -1;
  if (apply_address(ETH0, ip, mask) < 0) return -1;
  return NetSendarp(ETH0);
} QUERN_CATCH(-1)

int32_t NetSetGatewayEx(const char* name, const char* gateway) noexcept try {
  if (!name || !gateway) return -1;
  if (EthNameValid(name, "") < 0 || NET_checkIPValid(gateway) != 0) return -1;
  // With libquernRoute at 1 the live routes are left alone and only the stored value changes.
  // Otherwise a gateway the kernel refuses is not stored.
  if (libquernRoute != 1 && SetEthAttr(name, 2, gateway) < 0) return -1;
  if (SaveEthAttr(name, 2, gateway) < 0) return -1;
  return NetSendarp(name);
} QUERN_CATCH(-1)

int32_t NetSetGateway(const char* gateway) noexcept try {
  if (!gateway || NET_checkIPValid(gateway) != 0) return -1;
  // Always applies the gateway live, whatever libquernRoute says.
  if (SetEthAttr(ETH0, 2, gateway) < 0) return -1;
  if (SaveEthAttr(ETH0, 2, gateway) < 0) return -1;
  return NetSendarp(ETH0);
} QUERN_CATCH(-1)

int32_t NetSendarp(const char* name) noexcept try {
  int32_t index = EthNameValid(name, "");
  // The negative code of EthNameValid is passed on as it is, so callers should test for below zero
  // and not for -1.
  if (index < 0) return index;
  char ip[32] = {0};
  if (GetEthAttr(name, 0, ip, sizeof ip) != 0) {
    QERROR(stderr, "get ip error\n");
    return -1;
  }
  char mac_text[20] = {0};
  uint8_t mac[6];
  // NetGetMAC needs at least 18 bytes and writes two-digit pairs with colons, which is the form
  // mac_text_ok turns back into six bytes.
  if (NetGetMAC(name, mac_text, sizeof mac_text) != 0 || !mac_text_ok(mac_text, mac)) {
    QERROR(stderr, "Can not get host MAC\n");
    return -1;
  }
  uint32_t addr = 0;
  parse_dotted(ip, &addr);
  return llip_sendGratuitousArps(name, addr, mac);
} QUERN_CATCH(-1)

int32_t llip_sendGratuitousArps(const char* name, uint32_t addr, const uint8_t* mac) noexcept try {
  if (!name || !mac) return -1;
  sockaddr sa{};
  // The name travels in the 14 bytes of sa_data with its terminator, so 13 characters is the
  // longest that fits.
  if (std::strlen(name) > sizeof sa.sa_data - 1) {
    QERROR(stdout, "interface name %s is too long\n", name);
    return -1;
  }
  int s = arp_socket();
  if (s < 0) return -1;
  // 60 bytes is the shortest Ethernet frame without its checksum. The header takes 14 bytes and
  // the ARP packet 28, and the remaining 18 stay zero as padding.
  uint8_t frame[60] = {0};
  // The destination is the broadcast address, so all the hosts on the segment receive the frame.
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
  // Sender and target address are the same, which makes the ARP gratuitous: receivers update their
  // entry for this address. addr is copied byte for byte and must be in network order.
  std::memcpy(frame + 28, &addr, 4);
  std::memcpy(frame + 38, &addr, 4);
  std::strncpy(sa.sa_data, name, sizeof sa.sa_data - 1);
  if (::sendto(s, frame, sizeof frame, 0, &sa, sizeof sa) < 0) {
    std::fputs("sendto arp wrong", stderr);
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t Net_getEthAddrInfo(const char* name, char* ip, int32_t ipSize, char* mask, int32_t maskSize) noexcept try {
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
  // Reuses ifr: the name is still set and the netmask replaces the address in the union. If this
  // request fails, ip has already been filled.
  if (s.ioctl(SIOCGIFNETMASK, &ifr) < 0) {
    QWARN("get %s netmask fail\n", name);
    std::perror("socket");
    return -1;
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask)->sin_addr, text, sizeof text);
  copy_out(mask, static_cast<size_t>(maskSize), text);
  return 0;
} QUERN_CATCH(-1)

int32_t NetGetDNSAddress(char* dns1, int32_t size1, char* dns2, int32_t size2) noexcept try {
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
  // Only the first two lines are read, and line i fills buffer i. A line without "nameserver"
  // leaves its buffer as the caller passed it.
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, f); ++i) {
    const char* p = std::strstr(line, "nameserver");
    if (!p) continue;
    // The address comes from a line of at most 63 characters: sized by that, not by the caller.
    char v[sizeof line] = {};
    char fmt[32];
    // Builds a width that leaves room for the null: a size of 16 gives "nameserver %15s", and a
    // size above 64 is held to "%63s" by the length of v.
    std::snprintf(fmt, sizeof fmt, "nameserver %%%ds", std::min<int32_t>(sizes[i], sizeof v) - 1);
    if (std::sscanf(p, fmt, v) == 1) copy_out(bufs[i], static_cast<size_t>(sizes[i]), v);
  }
  std::fclose(f);
  return 0;
} QUERN_CATCH(-1)

int32_t NetSetDNSAddress(const char* dns1, const char* dns2) noexcept try {
  // Both addresses are checked before the file is replaced, so one bad value keeps the old
  // settings.
  if (dns1 && NET_checkIPValid(dns1) != 0) return -1;
  if (dns2 && NET_checkIPValid(dns2) != 0) return -1;
  // A null server is left out. With only the second given, its line comes first and
  // NetGetDNSAddress returns it as dns1; with both null the file becomes empty.
  std::string text;
  for (const char* d : {dns1, dns2})
    if (d) text += std::string("nameserver ") + d + "\n";
  if (replace_file(kResolvConf, text) < 0) {
    sys_error("fopen resolv.conf");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t NetSetDNSHostName(const char* name) noexcept try {
  if (!name) return -1;
  // One argument of the host-name utility: never an option, never more than a host name.
  if (std::strlen(name) > 54 || !host_name_ok(name)) {
    QERROR(stdout, "invalid host name %s\n", name);
    return -1;
  }
  std::string prog = platform::find_program("hostname");
  char arg0[] = "hostname";
  char* argv[] = {arg0, const_cast<char*>(name), nullptr};
  platform::RunResult r = platform::run(prog.c_str(), argv);
  // The caller gets the utility's exit status, so 0 is success and a positive value is its own
  // failure; -1 means it was not run or did not exit normally.
  return r.waited && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
} QUERN_CATCH(-1)

int32_t NetSetMAC(const char* name, const char* mac) noexcept try {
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
  // The address goes to the boot parameter "ethaddr", the same key for eth0, eth1 and eth2. The
  // interface itself is not changed here, so NetGetMAC, which asks the kernel, does not show the
  // new value after this call.
  return set_armboot_para("ethaddr", mac);
} QUERN_CATCH(-1)

int32_t NetGetMAC(const char* name, char* buf, int32_t size) noexcept try {
  if (!buf) return -1;
  // Six pairs and five colons are 17 characters, so 18 bytes are needed with the null.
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
} QUERN_CATCH(-1)

int32_t NetSetMTU(const char* name, uint32_t mtu) noexcept try {
  // 1500 is the usual Ethernet payload limit and the largest value taken. Small values are left to
  // the kernel to refuse, and the limit also makes the cast to int below exact.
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
} QUERN_CATCH(-1)

int32_t NetGetMTU(const char* name, int32_t* mtu) noexcept try {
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
} QUERN_CATCH(-1)

int32_t NetGetDeviceState(const char* name, NetDevStat* stat) noexcept try {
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
    // Ends the loop only when nothing was read before the end of the file, so a last line without
    // a newline is still examined. An empty line in the middle has no colon and is skipped.
    if (line.empty() && c == EOF) break;
    size_t colon = line.find(':');
    // Passes over the table's heading lines, which have no colon.
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t");
    // The name is the text between the leading blanks and the colon: in "  eth0: 100 2" it starts
    // at 2, the colon is at 6, and four characters are compared. The first test also catches a
    // line with nothing before its colon.
    if (start >= colon || line.compare(start, colon - start, name) != 0 || std::strlen(name) != colon - start)
      continue;
    unsigned long long rb = 0, rp = 0, tb = 0, tp = 0, skip;
    // Counting from just after the colon works even when the first number touches it. Eight
    // receive columns come first, so bytes and packets are columns 1 and 2 for receive and 9 and
    // 10 for transmit. All ten must be read or stat is left unwritten.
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
} QUERN_CATCH(-1)

int32_t ResetNetCard(const char* name) noexcept try {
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
  // The original flags are kept because the union is reused: the first request clears only IFF_UP,
  // the second sets it again on top of the old flags. If the second fails, the interface stays
  // down.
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
} QUERN_CATCH(-1)

int32_t mii_diag(const char* name) noexcept try {
  // Set once the ARP files have been written, so later calls in this process do not open them
  // again.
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
  // Each interface kind has its own source for the link state. The common answers are 0 for link
  // up, -1 for down and -2 when the state cannot be determined.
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
      // Keeps the collected text at 896 bytes or less; a piece that would go past that ends the
      // reading.
      if (text.size() + piece.size() > 896) break;
      text += piece;
    }
    std::fclose(f);
    if (text.empty()) return -2;
    size_t at = text.find("Link State:");
    if (at == std::string::npos) return -1;
    // "Link State:" has 11 characters and one separator follows, so the word starts 12 further on.
    // This check keeps the pointer inside the text; if nothing follows, the answer is -2.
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
    // The kernel reads the command from ev through this pointer and writes the answer back into
    // ev.data, non-zero meaning that a link is present.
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
    // One number is enough to go on, since only the status decides between up and down; the
    // missing second number is logged here and matters again for statuses above 1.
    if (n < 2) {
      QPLAIN("raw=%s\n", line);
      QERROR(stderr, "sscanf");
    }
    if (n < 1) return -2;
    if (status == 0) return -1;
    // A status above 1 counts as up only if the second number was there too. Status 1 goes on to
    // the ARP settings below.
    if (status != 1) return n >= 2 ? 0 : -2;
    if (!arp_tuned) {
      static const char* const kFiles[4] = {
          "/proc/sys/net/ipv4/conf/eth0/arp_ignore", "/proc/sys/net/ipv4/conf/eth0/arp_announce",
          "/proc/sys/net/ipv4/conf/eth2/arp_ignore", "/proc/sys/net/ipv4/conf/eth2/arp_announce"};
      // Matches kFiles by position: arp_ignore gets 1 and arp_announce 2, on both eth0 and eth2.
      // With these an interface answers only for addresses of its own and announces the one that
      // suits the target, which matters when both are on the same network.
      static const char kValues[4] = {'1', '2', '1', '2'};
      int fds[4];
      bool all = true;
      for (int i = 0; i < 4; ++i) {
        fds[i] = platform::open(kFiles[i], O_RDWR | O_CLOEXEC);
        // Opens all four before writing, so the settings are not applied in part when one file is
        // missing. In that case the flag stays 0 and a later call tries again.
        all = all && fds[i] >= 0;
      }
      if (!all) {
        QWARN("open ignore or announce proc file failed\n!");
      } else {
        for (int i = 0; i < 4; ++i) (void)platform::write(fds[i], &kValues[i], 1);
        ++arp_tuned;
      }
      // Runs after success and failure alike, because some files may have opened even when another
      // did not.
      for (int fd : fds)
        if (fd >= 0) platform::close(fd);
    }
    return 0;
  }
  // Other valid names are not probed and are reported as up.
  return 0;
} QUERN_CATCH(-1)

int32_t NetSetDNSDomain(const char* domain) noexcept try { return 0; } QUERN_CATCH(-1)

int32_t WLanCheckPbc(const char* name) noexcept try { return -1; } QUERN_CATCH(-1)

}  // extern "C"
