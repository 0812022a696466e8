// quernctl net6 show|set|del: the IPv6 settings of an interface, its live addresses and the IPv6
// DNS servers through the library.
#include <cerrno>
#include <cstring>
#include <string>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Runs one library request per `net6` subcommand and turns its outcome into the exit status.
// Options land in a static Args that the callbacks read after parsing. For show, look_at gathers
// the values as strings, where empty means nothing was reported, and show renders them as JSON or
// text. The set and del paths report a refusal through failure, which prints the line and yields
// 1. Success is not one uniform code: Net6_GetIPv6byName and NetDelIPAddressIpv6 succeed with 1,
// the other calls with 0.
struct Args {
  std::string iface, what, value;
};

// Since fail can append the system's reason, errno is zeroed first; a value left by an earlier,
// unrelated call would otherwise be printed as the cause.
int failure(const std::string& what) {
  errno = 0;
  return quernctl::fail(what);
}

// What the library reports; "" where it reports nothing.
struct Shown {
  std::string address, prefix, gateway, kernel, link_local, dns1, dns2;
};

// Only a string of exactly one space becomes empty, so that show treats that DNS slot as unset.
// Other text, including any with spaces around it, comes back unchanged.
std::string trimmed(const char* s) {
  std::string t = s;
  return t == " " ? "" : t;
}

Shown look_at(const char* name) {
  Shown r;
  char a[64] = {0}, p[16] = {0};
  // The lookups run inside the capture so that lines the library prints do not mix with the
  // answer; the captured text is dropped. Each lookup stands alone: one that fails leaves its
  // fields empty and the rest still run.
  std::string ignored = quernctl::capture_library_output([&] {
    if (NetGetHostIPEx6(name, a, sizeof a, p, sizeof p) == 0) {
      r.address = a;
      r.prefix = p;
    }
    char g[64] = {0};
    if (NetGetGatewayEx6(name, g, sizeof g) == 0) r.gateway = g;
    char k[64] = {0}, kp[16] = {0};
    if (Net6_GetIPv6byName(name, k, sizeof k, kp, sizeof kp) == 1) r.kernel = std::string(k) + "/" + kp;
    char ll[64] = {0};
    if (GetLinkLocalAddress(name, ll, sizeof ll) == 0) r.link_local = ll;
    char d1[64] = {0}, d2[64] = {0};
    // This query takes no interface name, so the servers shown do not depend on IFACE.
    if (NetGetDNSAddressip6(d1, sizeof d1, d2, sizeof d2) == 0) {
      r.dns1 = trimmed(d1);
      r.dns2 = trimmed(d2);
    }
  });
  return r;
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

// Writes the key even for an empty value, as null, so that readers of the JSON find the same keys
// whatever the interface has.
void member(quern::tools::Json& j, const char* key, const std::string& v) {
  j.key(key);
  if (v.empty())
    j.null();
  else
    j.value(v);
}

int show(const std::string& iface) {
  Shown r = look_at(iface.c_str());
  if (quernctl::json()) {
    quern::tools::Json j;
    j.object().field("name", iface);
    member(j, "address", r.address);
    member(j, "prefix", r.prefix);
    member(j, "gateway", r.gateway);
    member(j, "kernel", r.kernel);
    member(j, "link_local", r.link_local);
    j.key("dns").array();
    for (const std::string& d : {r.dns1, r.dns2})
      if (!d.empty()) j.value(d);
    quernctl::answer(j.end().end());
    return 0;
  }
  // With servers A and B this gives "A B", with A alone "A", and with neither "-".
  std::string dns = r.dns1.empty() && r.dns2.empty() ? "-" : r.dns1 + (r.dns2.empty() ? "" : " " + r.dns2);
  quernctl::answer_text(iface + "\n  stored " + or_dash(r.address) + (r.prefix.empty() ? "" : "/" + r.prefix) +
                        " gateway " + or_dash(r.gateway) + "\n  kernel " + or_dash(r.kernel) + " link-local " +
                        or_dash(r.link_local) + "\n  dns " + dns + "\n");
  return 0;
}

// ADDRESS or ADDRESS/PREFIX.
void split(const std::string& text, std::string& addr, std::string& prefix) {
  // Without a slash, find gives npos and substr takes the whole text as the address. "A/64" splits
  // into "A" and "64"; "A/" leaves the prefix empty, which set handles like no prefix and passes
  // as null.
  size_t slash = text.find('/');
  addr = text.substr(0, slash);
  prefix = slash == std::string::npos ? "" : text.substr(slash + 1);
}

int set(const Args& a) {
  const char* name = a.iface.c_str();
  if (a.what == "ip") {
    std::string addr, prefix;
    split(a.value, addr, prefix);
    int r = NetSetHostIPEx6(name, addr.c_str(), prefix.empty() ? nullptr : prefix.c_str());
    return r == 0 ? 0 : failure("cannot set the IPv6 address of " + a.iface + " to " + a.value);
  }
  if (a.what == "gateway")
    return NetSetGatewayEx6(name, a.value.c_str()) == 0
               ? 0
               : failure("cannot set the IPv6 gateway of " + a.iface + " to " + a.value);
  if (a.what == "dns") {
    std::string first = a.value, second;
    size_t comma = first.find(',');
    if (comma != std::string::npos) {
      // The second server is copied out before resize cuts the text at the comma. "A,B" gives "A"
      // and "B"; "A" or "A," leaves second empty, which is passed as null.
      second = first.substr(comma + 1);
      first.resize(comma);
    }
    int r = NetSetDNSAddressip6(first.c_str(), second.empty() ? nullptr : second.c_str());
    return r == 0 ? 0 : failure("cannot set the IPv6 DNS servers to " + a.value);
  }
  // The IsMember check on WHAT stops other words during parsing, so this is reached only when a
  // name is added there without a branch here.
  throw CLI::ValidationError("unknown setting " + a.what);
}

// The address goes to the library whole, with any "/PREFIX" still attached, unlike in set, where
// split takes it apart.
int del(const Args& a) {
  return NetDelIPAddressIpv6(a.iface.c_str(), a.value.c_str()) == 1
             ? 0
             : failure("cannot delete " + a.value + " from " + a.iface);
}

quernctl::Registrar net6(62, [](CLI::App& app) {
  // Static because the options keep references to its fields and the callbacks use them after this
  // setup function has returned.
  static Args a;
  auto* net6 = app.add_subcommand("net6", "IPv6 settings of the network interfaces");
  net6->require_subcommand(1);
  auto* show_cmd = net6->add_subcommand("show", "stored address, prefix and gateway, live addresses, DNS servers");
  // Only show falls back to eth0; set and del require IFACE, so a change must name its interface.
  show_cmd->add_option("IFACE", a.iface, "interface")->default_val("eth0");
  show_cmd->callback([] { quernctl::set_status(show(a.iface)); });
  auto* set_cmd = net6->add_subcommand("set", "apply and store a setting");
  set_cmd->add_option("IFACE", a.iface, "interface")->required();
  set_cmd->add_option("WHAT", a.what, "ip, gateway or dns")->required()->check(CLI::IsMember({"ip", "gateway", "dns"}));
  set_cmd->add_option("VALUE", a.value, "ip: ADDRESS[/PREFIX]; dns: one address or two, comma-separated")->required();
  set_cmd->callback([] { quernctl::set_status(set(a)); });
  auto* del_cmd = net6->add_subcommand("del", "delete a live address; the files then hold none");
  del_cmd->add_option("IFACE", a.iface, "interface")->required();
  del_cmd->add_option("ADDRESS", a.value, "ADDRESS[/PREFIX]")->required();
  del_cmd->callback([] { quernctl::set_status(del(a)); });
});

}  // namespace
