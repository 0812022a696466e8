// quernctl net show|set and quernctl route list|add|del: interfaces, their settings and the
// routing tables through the library.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include <quern/quern.h>

#include "quernctl.h"

namespace {

struct Args {
  std::string iface, what, value;
  std::string dst, gw, mask;
};

int failure(const std::string& what) {
  errno = 0;
  return quernctl::fail(what);
}

std::string default_gateway(const char* iface) {
  IPv4Route routes[64];
  int32_t n = 64;
  if (!Route_GetIPv4Route(routes, &n)) return "-";
  for (int32_t i = 0; i < n; ++i) {
    if (routes[i].destination || routes[i].netmask || std::strcmp(routes[i].name, iface) != 0) continue;
    char text[INET_ADDRSTRLEN];
    in_addr a{routes[i].gateway};
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "-";
  }
  return "-";
}

void show_one(const NetIfStatInfo& s) {
  char ip[16] = "-", mask[16] = "-", mac[20] = "-";
  if (Net_getEthAddrInfo(s.name, ip, sizeof ip, mask, sizeof mask) != 0) {
    std::strcpy(ip, "-");
    std::strcpy(mask, "-");
  }
  if (NetGetMAC(s.name, mac, sizeof mac) != 0) std::strcpy(mac, "-");
  int32_t mtu = 0;
  std::string mtu_text = NetGetMTU(s.name, &mtu) == 0 ? std::to_string(mtu) : "-";
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", s.name);
  std::string link = "-";
  if (NetIOCtrl(SIOCGIFFLAGS, &ifr)) {
    link = (ifr.ifr_flags & IFF_UP) ? "up" : "down";
    if ((ifr.ifr_flags & IFF_UP) && !(ifr.ifr_flags & IFF_RUNNING)) link += ", no carrier";
  }
  std::printf("%s\n  address %s netmask %s gateway %s\n  mac %s mtu %s link %s\n", s.name, ip, mask,
              default_gateway(s.name).c_str(), mac, mtu_text.c_str(), link.c_str());
  std::printf("  rx %llu bytes %llu packets %u errors %u dropped\n", (unsigned long long)s.rxBytes,
              (unsigned long long)s.rxPackets, s.rxErrors, s.rxDropped);
  std::printf("  tx %llu bytes %llu packets %u errors %u dropped\n", (unsigned long long)s.txBytes,
              (unsigned long long)s.txPackets, s.txErrors, s.txDropped);
}

int show(const std::string& iface) {
  std::vector<NetIfStatInfo> all(32);
  int32_t n = static_cast<int32_t>(all.size());
  if (!GetNormalInterfaceInfo(all.data(), &n)) return failure("cannot list the interfaces");
  bool found = false;
  for (int32_t i = 0; i < n; ++i) {
    if (!iface.empty() && iface != all[i].name) continue;
    show_one(all[i]);
    found = true;
  }
  if (!iface.empty() && !found) return failure("no interface " + iface);
  return 0;
}

int set(const Args& a) {
  const char* name = a.iface.c_str();
  const char* v = a.value.c_str();
  char ip[16] = {0}, mask[16] = {0};
  if (a.what == "ip" || a.what == "netmask") {
    if (NetGetHostIPEx(name, ip, sizeof ip, mask, sizeof mask) != 0)
      return failure("cannot read the settings of " + a.iface);
    int r = a.what == "ip" ? NetSetHostIPEx(name, v, mask) : NetSetHostIPEx(name, ip, v);
    return r == 0 ? 0 : failure("cannot set the " + a.what + " of " + a.iface + " to " + a.value);
  }
  if (a.what == "gateway")
    return NetSetGatewayEx(name, v) == 0 ? 0 : failure("cannot set the gateway of " + a.iface + " to " + a.value);
  if (a.what == "dns") {
    // One server, or two separated by a comma.
    std::string first = a.value, second;
    size_t comma = first.find(',');
    if (comma != std::string::npos) {
      second = first.substr(comma + 1);
      first.resize(comma);
    }
    int r = NetSetDNSAddress(first.c_str(), second.empty() ? nullptr : second.c_str());
    return r == 0 ? 0 : failure("cannot set the DNS servers to " + a.value);
  }
  if (a.what == "mtu") {
    long mtu = quernctl::parse_number(a.value, 68, 1500);
    return NetSetMTU(name, static_cast<uint32_t>(mtu)) == 0 ? 0 : failure("cannot set the MTU of " + a.iface);
  }
  if (a.what == "mac")
    return NetSetMAC(name, v) == 0 ? 0 : failure("cannot store the MAC address " + a.value);
  throw CLI::ValidationError("unknown setting " + a.what);
}

bool is_v6(const std::string& text) { return text.find(':') != std::string::npos; }

int list_routes() {
  std::vector<NetRouteTableInfo> r(256);
  int32_t n = static_cast<int32_t>(r.size());
  r[0].type = 0;
  if (!RouteGetAllInfo(r.data(), &n)) return failure("cannot read the IPv4 routing table");
  std::printf("%-16s %-16s %-16s %s\n", "destination", "gateway", "netmask", "interface");
  for (int32_t i = 0; i < n; ++i) {
    char d[16], g[16], m[16];
    inet_ntop(AF_INET, r[i].destination, d, sizeof d);
    inet_ntop(AF_INET, r[i].gateway, g, sizeof g);
    inet_ntop(AF_INET, &r[i].netmask, m, sizeof m);
    std::printf("%-16s %-16s %-16s %s\n", d, g, m, r[i].name);
  }
  n = static_cast<int32_t>(r.size());
  r[0].type = 1;
  if (!RouteGetAllInfo(r.data(), &n)) return failure("cannot read the IPv6 routing table");
  for (int32_t i = 0; i < n; ++i) {
    char d[48], g[48];
    inet_ntop(AF_INET6, r[i].destination, d, sizeof d);
    inet_ntop(AF_INET6, r[i].gateway, g, sizeof g);
    std::printf("%s/%d via %s dev %s\n", d, r[i].prefix, g, r[i].name);
  }
  return 0;
}

int change_route(const Args& a, bool add) {
  NetRouteTableInfo r{};
  std::snprintf(r.name, sizeof r.name, "%s", a.iface.c_str());
  if (a.iface.size() > 15) throw CLI::ValidationError("interface name " + a.iface + " is too long");
  bool v6 = is_v6(a.dst);
  r.type = v6 ? 1 : 0;
  int family = v6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, a.dst.c_str(), r.destination) != 1)
    throw CLI::ValidationError(a.dst + " is not an address");
  if (inet_pton(family, a.gw.c_str(), r.gateway) != 1) throw CLI::ValidationError(a.gw + " is not an address");
  if (v6)
    r.prefix = static_cast<int32_t>(quernctl::parse_number(a.mask, 0, 128));
  else if (inet_pton(AF_INET, a.mask.c_str(), &r.netmask) != 1)
    throw CLI::ValidationError(a.mask + " is not a netmask");
  int ok = add ? RouteAdd(&r) : RouteDel(&r);
  return ok ? 0 : failure(std::string("cannot ") + (add ? "add" : "delete") + " the route to " + a.dst);
}

quernctl::Registrar net(60, [](CLI::App& app) {
  static Args a;
  auto* net = app.add_subcommand("net", "network interfaces and their IPv4 settings");
  net->require_subcommand(1);
  auto* show_cmd = net->add_subcommand("show", "addresses, netmask, gateway, MAC, MTU, link and counters");
  show_cmd->add_option("IFACE", a.iface, "one interface (all when left out)");
  show_cmd->callback([] { quernctl::set_status(show(a.iface)); });

  auto* set_cmd = net->add_subcommand("set", "apply and store a setting");
  set_cmd->add_option("IFACE", a.iface, "interface")->required();
  set_cmd->add_option("WHAT", a.what, "ip, netmask, gateway, dns, mtu or mac")
      ->required()
      ->check(CLI::IsMember({"ip", "netmask", "gateway", "dns", "mtu", "mac"}));
  set_cmd->add_option("VALUE", a.value, "the new value (dns: one address or two, comma-separated)")->required();
  set_cmd->callback([] { quernctl::set_status(set(a)); });

  auto* route = app.add_subcommand("route", "the IPv4 and IPv6 routing tables");
  route->require_subcommand(1);
  route->add_subcommand("list", "every route")->callback([] { quernctl::set_status(list_routes()); });
  for (bool add : {true, false}) {
    auto* c = route->add_subcommand(add ? "add" : "del", add ? "add a route" : "delete a route");
    c->add_option("DEST", a.dst, "destination address (IPv4 or IPv6)")->required();
    c->add_option("GATEWAY", a.gw, "gateway (0.0.0.0 or :: for none)")->required();
    c->add_option("MASK", a.mask, "netmask (IPv4) or prefix length (IPv6)")->required();
    c->add_option("IFACE", a.iface, "interface")->required();
    c->callback([add] { quernctl::set_status(change_route(a, add)); });
  }
});

}  // namespace
