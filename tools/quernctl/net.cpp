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

#include "answer.h"
#include "quernctl.h"

namespace {

// Shared by both command groups: iface serves net and route, what and value serve net set, and
// dst, gw and mask serve route add and del.
struct Args {
  std::string iface, what, value;
  std::string dst, gw, mask;
};

// For failures reported by the library's return values: errno is cleared so that fail() adds no
// unrelated system error. Returns fail()'s 1, which the callers pass on as the exit status.
int failure(const std::string& what) {
  errno = 0;
  return quernctl::fail(what);
}

// Gives "-" when the table cannot be read, when the interface has no default route, or when the
// address cannot be formatted.
std::string default_gateway(const char* iface) {
  IPv4Route routes[64];
  // In: the room in routes. Out: the number of entries filled, which bounds the loop.
  int32_t n = 64;
  if (!Route_GetIPv4Route(routes, &n)) return "-";
  for (int32_t i = 0; i < n; ++i) {
    // A default route has both destination and netmask zero; the first one on this interface wins.
    if (routes[i].destination || routes[i].netmask || std::strcmp(routes[i].name, iface) != 0) continue;
    char text[INET_ADDRSTRLEN];
    // The value goes into in_addr unswapped, so it is taken to be in network byte order already.
    in_addr a{routes[i].gateway};
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "-";
  }
  return "-";
}

// What the library reports about one interface; "-" where it reports nothing.
struct Shown {
  // The "-" is a marker as well as text: text_or_null() and json_of() turn it into null. gateway
  // needs no default because default_gateway() returns "-" itself.
  std::string name, ip = "-", mask = "-", gateway, mac = "-", mtu = "-", link = "-";
  bool up = false, carrier = false;
};

// Each query stands alone: one that fails leaves its "-" in place and the others still fill their
// fields.
Shown look_at(const NetIfStatInfo& s) {
  Shown r;
  r.name = s.name;
  char ip[16], mask[16], mac[20];
  // Mind the return values: this call, NetGetMAC and NetGetMTU report success as 0, while
  // NetIOCtrl below reports it as non-zero.
  if (Net_getEthAddrInfo(s.name, ip, sizeof ip, mask, sizeof mask) == 0) {
    r.ip = ip;
    r.mask = mask;
  }
  if (NetGetMAC(s.name, mac, sizeof mac) == 0) r.mac = mac;
  int32_t mtu = 0;
  if (NetGetMTU(s.name, &mtu) == 0) r.mtu = std::to_string(mtu);
  r.gateway = default_gateway(s.name);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", s.name);
  if (NetIOCtrl(SIOCGIFFLAGS, &ifr)) {
    // IFF_UP is the administrative state and IFF_RUNNING the operational one. Up without running
    // shows as "up, no carrier". If the flags cannot be read, link stays "-" while both booleans
    // stay false.
    r.up = ifr.ifr_flags & IFF_UP;
    r.carrier = ifr.ifr_flags & IFF_RUNNING;
    r.link = r.up ? "up" : "down";
    if (r.up && !r.carrier) r.link += ", no carrier";
  }
  return r;
}

std::string text_of(const NetIfStatInfo& s, const Shown& r) {
  // snprintf cuts a longer text at the buffer's size. The casts on the 64-bit counters match %llu
  // whatever type the library gives them.
  char b[512];
  std::snprintf(b, sizeof b,
                "%s\n  address %s netmask %s gateway %s\n  mac %s mtu %s link %s\n"
                "  rx %llu bytes %llu packets %u errors %u dropped\n"
                "  tx %llu bytes %llu packets %u errors %u dropped\n",
                r.name.c_str(), r.ip.c_str(), r.mask.c_str(), r.gateway.c_str(), r.mac.c_str(), r.mtu.c_str(),
                r.link.c_str(), (unsigned long long)s.rxBytes, (unsigned long long)s.rxPackets, s.rxErrors,
                s.rxDropped, (unsigned long long)s.txBytes, (unsigned long long)s.txPackets, s.txErrors,
                s.txDropped);
  return b;
}

// A text member, null where the library reported nothing.
void text_or_null(quern::tools::Json& j, const char* key, const std::string& v) {
  j.key(key);
  if (v == "-")
    j.null();
  else
    j.value(v);
}

// Adds one complete object to the array that show() holds open; keys and nesting must stay
// balanced, as show() closes only its own two levels.
void json_of(quern::tools::Json& j, const NetIfStatInfo& s, const Shown& r) {
  j.object().field("name", r.name);
  text_or_null(j, "address", r.ip);
  text_or_null(j, "netmask", r.mask);
  text_or_null(j, "gateway", r.gateway);
  text_or_null(j, "mac", r.mac);
  j.key("mtu");
  // mtu is kept as text for the plain report, so it is turned back into a number here. std::stol
  // throws on text that is no number, hence the test for "-" first.
  if (r.mtu == "-")
    j.null();
  else
    j.value(std::stol(r.mtu));
  j.field("up", r.up).field("carrier", r.carrier);
  j.key("rx").object().field("bytes", (unsigned long long)s.rxBytes).field("packets", (unsigned long long)s.rxPackets);
  j.field("errors", s.rxErrors).field("dropped", s.rxDropped).end();
  j.key("tx").object().field("bytes", (unsigned long long)s.txBytes).field("packets", (unsigned long long)s.txPackets);
  j.field("errors", s.txErrors).field("dropped", s.txDropped).end();
  j.end();
}

// An empty name selects every interface. The text and the JSON are built in the same loop and one
// of them is printed at the end, so a failure leaves no partial answer.
int show(const std::string& iface) {
  std::vector<NetIfStatInfo> all(32);
  // The call reads n as the room in the vector and leaves the number of entries in it.
  int32_t n = static_cast<int32_t>(all.size());
  if (!GetNormalInterfaceInfo(all.data(), &n)) return failure("cannot list the interfaces");
  std::string text;
  quern::tools::Json j;
  j.object().key("interfaces").array();
  bool found = false;
  for (int32_t i = 0; i < n; ++i) {
    if (!iface.empty() && iface != all[i].name) continue;
    Shown r = look_at(all[i]);
    text += text_of(all[i], r);
    json_of(j, all[i], r);
    found = true;
  }
  // Only a name that was asked for and not found is an error; an empty list with no name given
  // still answers with status 0.
  if (!iface.empty() && !found) return failure("no interface " + iface);
  if (quernctl::json())
    quernctl::answer(j.end().end());
  else
    quernctl::answer_text(text);
  return 0;
}

// Applies one setting and returns the exit status. The NetGet and NetSet calls used here report
// success as 0.
int set(const Args& a) {
  const char* name = a.iface.c_str();
  const char* v = a.value.c_str();
  char ip[16] = {0}, mask[16] = {0};
  if (a.what == "ip" || a.what == "netmask") {
    // The library sets address and netmask together, so the current pair is read first and the
    // half that was not named is handed back unchanged. If the pair cannot be read nothing is set,
    // as the other half would be blank.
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
    // "A,B" gives A and B. The part after the comma must be copied before resize() cuts it off.
    // With no comma, or nothing after it, the second server is passed as null.
    size_t comma = first.find(',');
    if (comma != std::string::npos) {
      second = first.substr(comma + 1);
      first.resize(comma);
    }
    int r = NetSetDNSAddress(first.c_str(), second.empty() ? nullptr : second.c_str());
    return r == 0 ? 0 : failure("cannot set the DNS servers to " + a.value);
  }
  if (a.what == "mtu") {
    // A value outside the range, or no number at all, throws before the library is called, and
    // main exits with 2.
    long mtu = quernctl::parse_number(a.value, 68, 1500);
    return NetSetMTU(name, static_cast<uint32_t>(mtu)) == 0 ? 0 : failure("cannot set the MTU of " + a.iface);
  }
  if (a.what == "mac")
    return NetSetMAC(name, v) == 0 ? 0 : failure("cannot store the MAC address " + a.value);
  // Reached only if the IsMember list of net set gains a word that has no branch here; the two
  // must be kept in step.
  throw CLI::ValidationError("unknown setting " + a.what);
}

// A colon is enough to tell the families apart: an IPv6 address has at least two, a dotted IPv4
// address none.
bool is_v6(const std::string& text) { return text.find(':') != std::string::npos; }

// Reads both tables before printing anything, so a failure on the second discards the first as
// well.
int list_routes() {
  std::vector<NetRouteTableInfo> r(256);
  int32_t n = static_cast<int32_t>(r.size());
  // The type of the first entry tells the call which table is wanted: 0 for IPv4, 1 for IPv6.
  r[0].type = 0;
  if (!RouteGetAllInfo(r.data(), &n)) return failure("cannot read the IPv4 routing table");
  char line[160];
  std::snprintf(line, sizeof line, "%-16s %-16s %-16s %s\n", "destination", "gateway", "netmask", "interface");
  std::string text = line;
  quern::tools::Json j;
  j.object().key("ipv4").array();
  for (int32_t i = 0; i < n; ++i) {
    char d[16], g[16], m[16];
    inet_ntop(AF_INET, r[i].destination, d, sizeof d);
    inet_ntop(AF_INET, r[i].gateway, g, sizeof g);
    // destination and gateway are byte arrays that serve both families, while the IPv4 netmask is
    // a number of its own, hence the & here.
    inet_ntop(AF_INET, &r[i].netmask, m, sizeof m);
    std::snprintf(line, sizeof line, "%-16s %-16s %-16s %s\n", d, g, m, r[i].name);
    text += line;
    j.object().field("destination", d).field("gateway", g).field("netmask", m).field("interface", r[i].name).end();
  }
  // Closes the ipv4 array and opens its sibling in the same object.
  j.end().key("ipv6").array();
  // The first call left its count in n and its results in r, so both the room and the wanted type
  // have to be set again.
  n = static_cast<int32_t>(r.size());
  r[0].type = 1;
  if (!RouteGetAllInfo(r.data(), &n)) return failure("cannot read the IPv6 routing table");
  for (int32_t i = 0; i < n; ++i) {
    char d[48], g[48];
    inet_ntop(AF_INET6, r[i].destination, d, sizeof d);
    inet_ntop(AF_INET6, r[i].gateway, g, sizeof g);
    // IPv6 routes have no columns: a default route reads "::/0 via", then the gateway and the
    // interface.
    std::snprintf(line, sizeof line, "%s/%d via %s dev %s\n", d, r[i].prefix, g, r[i].name);
    text += line;
    j.object().field("destination", d).field("prefix", r[i].prefix).field("gateway", g).field("interface", r[i].name).end();
  }
  if (quernctl::json())
    quernctl::answer(j.end().end());
  else
    quernctl::answer_text(text);
  return 0;
}

int change_route(const Args& a, bool add) {
  // Zeroed, so that the member the family does not use, netmask or prefix, goes to the library as
  // 0.
  NetRouteTableInfo r{};
  std::snprintf(r.name, sizeof r.name, "%s", a.iface.c_str());
  // The copy above cuts a name that does not fit. Linux interface names have at most 15
  // characters, so a longer one is refused here rather than letting a shortened name reach the
  // route call.
  if (a.iface.size() > 15) throw CLI::ValidationError("interface name " + a.iface + " is too long");
  // The destination alone decides the family; a gateway of the other family then fails in
  // inet_pton below.
  bool v6 = is_v6(a.dst);
  r.type = v6 ? 1 : 0;
  int family = v6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, a.dst.c_str(), r.destination) != 1)
    throw CLI::ValidationError(a.dst + " is not an address");
  if (inet_pton(family, a.gw.c_str(), r.gateway) != 1) throw CLI::ValidationError(a.gw + " is not an address");
  // The same argument has two forms: a prefix length such as 64 for IPv6, a dotted netmask for
  // IPv4. A bare 24 is refused with an IPv4 destination.
  if (v6)
    r.prefix = static_cast<int32_t>(quernctl::parse_number(a.mask, 0, 128));
  else if (inet_pton(AF_INET, a.mask.c_str(), &r.netmask) != 1)
    throw CLI::ValidationError(a.mask + " is not a netmask");
  // Unlike the NetSet calls, these two report success as non-zero.
  int ok = add ? RouteAdd(&r) : RouteDel(&r);
  return ok ? 0 : failure(std::string("cannot ") + (add ? "add" : "delete") + " the route to " + a.dst);
}

quernctl::Registrar net(60, [](CLI::App& app) {
  // Static because the options write into it and the callbacks read it during parsing, after this
  // function has returned.
  static Args a;
  auto* net = app.add_subcommand("net", "network interfaces and their IPv4 settings");
  net->require_subcommand(1);
  auto* show_cmd = net->add_subcommand("show", "addresses, netmask, gateway, MAC, MTU, link and counters");
  show_cmd->add_option("IFACE", a.iface, "one interface (all when left out)");
  // A callback has no return value, so the result goes through set_status(), and main returns it
  // once parsing ends.
  show_cmd->callback([] { quernctl::set_status(show(a.iface)); });

  auto* set_cmd = net->add_subcommand("set", "apply and store a setting");
  set_cmd->add_option("IFACE", a.iface, "interface")->required();
  // A word outside the list is refused while parsing, before set() runs.
  set_cmd->add_option("WHAT", a.what, "ip, netmask, gateway, dns, mtu or mac")
      ->required()
      ->check(CLI::IsMember({"ip", "netmask", "gateway", "dns", "mtu", "mac"}));
  set_cmd->add_option("VALUE", a.value, "the new value (dns: one address or two, comma-separated)")->required();
  set_cmd->callback([] { quernctl::set_status(set(a)); });

  auto* route = app.add_subcommand("route", "the IPv4 and IPv6 routing tables");
  route->require_subcommand(1);
  route->add_subcommand("list", "every route")->callback([] { quernctl::set_status(list_routes()); });
  // Both commands bind their options to the same fields, which works because route accepts exactly
  // one subcommand. The callback captures add by value, since the loop variable is gone by the
  // time it runs.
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
