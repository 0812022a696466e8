// quernctl net list|default and quernctl remote telnet|ssh on|off: the interface list, the default
// interface, and the remote-login switches through the NetInterface object.
#include <cerrno>
#include <cstring>
#include <string>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Lists the interfaces, shows or changes the default one, and switches telnet or SSH through a
// NetInterface object. Each callback passes the static option values to one function and reports
// its return value as the exit status. That value is 0, or the 1 of failure, which clears errno so
// that no unrelated system reason is printed.
int failure(const std::string& what) {
  errno = 0;
  return quernctl::fail(what);
}

int list() {
  NetInterfaceListInfo all[10];
  // Starts as the length of the array and is then the loop's bound, so both tens must change
  // together.
  int32_t n = 10;
  if (getNetInterfaceList(all, &n) != 0) return failure("cannot list the interfaces");
  char def[32] = {0};
  std::string ignored = quernctl::capture_library_output([&] {
    // Having no default is not an error here: the emptied name matches no named interface, and the
    // list is printed without a "default" mark.
    if (getDefaultNetInterface(def) != 0) def[0] = '\0';
  });
  // The loop builds the JSON and the text side by side, and only the requested one is printed.
  quern::tools::Json j;
  j.object().key("interfaces").array();
  std::string text;
  for (int32_t i = 0; i < n; ++i) {
    bool is_default = !std::strcmp(all[i].name, def);
    text += std::string(all[i].name) + (all[i].wireless ? " wireless" : " wired") + (is_default ? " default" : "") + "\n";
    j.object().field("name", all[i].name).field("wireless", all[i].wireless != 0).field("default", is_default).end();
  }
  if (quernctl::json())
    quernctl::answer(j.end().end());
  else
    quernctl::answer_text(text);
  return 0;
}

int set_default(const std::string& iface) {
  // IFACE is optional, and leaving it out keeps the string empty, which means show. Here, unlike
  // in list, having no default is a failure.
  if (iface.empty()) {
    char def[32] = {0};
    if (getDefaultNetInterface(def) != 0) return failure("no interface is the default");
    if (quernctl::json())
      quernctl::answer(quern::tools::Json().object().field("default", def).end());
    else
      quernctl::answer(def);
    return 0;
  }
  return setDefaultNetInterface(iface.c_str()) == 0 ? 0 : failure("cannot make " + iface + " the default interface");
}

int remote(const std::string& service, const std::string& state) {
  // The object is made for eth0 whatever the service, as the command takes no interface.
  NetInterfaceDesc desc{"eth0"};
  NetInterface* n = nullptr;
  if (createNetInterface(&desc, &n) != 0) return failure("cannot make the interface object");
  int32_t flags = state == "on" ? 1 : 0;
  int r = service == "telnet" ? n->setTelnet(n, &flags) : n->setSSH(n, &flags);
  // Released before r is judged, so both outcomes give the object back.
  n->release(n);
  return r == 0 ? 0 : failure("cannot switch " + service + " " + state);
}

quernctl::Registrar net_objects(61, [](CLI::App& app) {
  static std::string iface, service, state;
  // The net group must have been added before this runs, because CLI11's get_subcommand throws for
  // a name it does not know.
  CLI::App* net = app.get_subcommand("net");
  net->add_subcommand("list", "the interfaces the library lists, wireless or wired, and the default")
      ->callback([] { quernctl::set_status(list()); });
  auto* def = net->add_subcommand("default", "show the default interface, or make IFACE the default");
  def->add_option("IFACE", iface, "the new default interface");
  def->callback([] { quernctl::set_status(set_default(iface)); });

  auto* rem = app.add_subcommand("remote", "the telnet and SSH services");
  rem->require_subcommand(1);
  for (const char* s : {"telnet", "ssh"}) {
    auto* c = rem->add_subcommand(s, std::string("switch ") + s + " on or off");
    c->add_option("STATE", state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    // Copying s is enough: it points to a string literal, which outlives the loop and this
    // function.
    c->callback([s] { quernctl::set_status(remote(s, state)); });
  }
});

}  // namespace
