// quernctl ppp show|set and quernctl ddns show|set: the PPPoE account and switch, the dial-up
// address and the dynamic-DNS settings. The password comes from standard input, never from the
// command line, and is shown only as set or empty.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Shows and stores the PPPoE account and the dynamic-DNS settings by way of fixed-size library
// structures. The callbacks hand the parsed options to a show or set function, whose return value
// becomes the exit status; failure clears errno, so its line carries no unrelated system reason,
// and returns 1. Text longer than 31 characters is refused by an exception before anything is
// copied or stored. The password travels from read_password through a local string into the
// structure, and both are overwritten after use.
int failure(const std::string& what) {
  errno = 0;
  return quernctl::fail(what);
}

int ppp_show() {
  NetPPPoEConfig c{};
  int r = NetGetPPPoEConfig(&c);
  char dial[32] = {0};
  bool have_dial = NetGetDialIpAddress(dial) == 0;
  // Must come before the memset below, after which the field would look empty every time. The
  // field is cleared before r is checked, so the failure path does not skip it.
  bool have_password = c.password[0] != '\0';
  std::memset(c.password, 0, sizeof c.password);
  if (r != 0) return failure("cannot read the PPPoE settings");
  // A field filled to its last byte would have no terminator, and printing it would run on into
  // the bytes behind it.
  c.user[sizeof c.user - 1] = '\0';
  if (quernctl::json()) {
    quern::tools::Json j;
    j.object().field("enabled", c.enable != 0).field("user", c.user).field("password", have_password ? "set" : "empty");
    j.key("dial_ip");
    if (have_dial)
      j.value(dial);
    else
      j.null();
    quernctl::answer(j.end());
    return 0;
  }
  quernctl::answer_text(std::string("pppoe ") + (c.enable ? "on" : "off") + "\nuser " + c.user + "\npassword " +
                        (have_password ? "set" : "empty") + "\ndial-ip " + (have_dial ? dial : "-") + "\n");
  return 0;
}

// The first line of standard input, without echo on a terminal.
bool read_password(std::string& out) {
  termios saved{};
  // On a pipe or a file there is no echo to switch off, so both the prompt and the terminal calls
  // are skipped. The saved settings are used only when tcgetattr has filled them.
  bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Sent to standard error so that standard output carries nothing but the answer.
    std::fputs("password: ", stderr);
  }
  // Input that ends at once counts as an empty password, not as an error. False is left for a
  // stream that fails with nothing read and without reaching its end.
  bool ok = static_cast<bool>(std::getline(std::cin, out)) || !out.empty() || std::cin.eof();
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // With echo off, the Enter that the user typed did not move the cursor, so the line is ended
    // here.
    std::fputs("\n", stderr);
  }
  // Drops the carriage return of a CRLF line: "abc\r" becomes "abc". This precedes the length
  // check in ppp_set, so 31 characters plus "\r" still pass.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return ok;
}

int ppp_set(const std::string& state, const std::string& user) {
  // Checked first, so a name that is too long fails before the user is asked for a password.
  if (user.size() > 31) throw CLI::ValidationError("the user name has more than 31 characters");
  std::string password;
  if (!read_password(password)) return failure("cannot read the password from standard input");
  if (password.size() > 31) {
    // The exception leaves the function here, so the string is overwritten before the throw.
    password.assign(password.size(), '\0');
    throw CLI::ValidationError("the password has more than 31 characters");
  }
  NetPPPoEConfig c{};
  c.enable = state == "on" ? 1 : 0;
  std::memcpy(c.user, user.data(), user.size());
  std::memcpy(c.password, password.data(), password.size());
  password.assign(password.size(), '\0');
  // The result is kept in r so that the password field can be cleared before returning, whether
  // the store worked or not.
  int r = NetSetPPPoEConfig(&c);
  std::memset(c.password, 0, sizeof c.password);
  return r == 0 ? 0 : failure("cannot store the PPPoE settings");
}

struct Ddns {
  long number1 = 0, number2 = 0;
  std::string text1, text2;
};

int ddns_show() {
  NetDDNSConfig c{};
  if (NetGetDDNSConfig(&c) != 0) return failure("cannot read the DDNS settings");
  c.text1[31] = c.text2[31] = '\0';
  if (quernctl::json()) {
    quernctl::answer(quern::tools::Json()
                         .object()
                         .field("number1", c.number1)
                         .field("text1", c.text1)
                         .field("text2", c.text2)
                         .field("number2", c.number2)
                         .end());
    return 0;
  }
  quernctl::answer_text("number1 " + std::to_string(c.number1) + "\ntext1 " + c.text1 + "\ntext2 " + c.text2 +
                        "\nnumber2 " + std::to_string(c.number2) + "\n");
  return 0;
}

int ddns_set(const Ddns& d) {
  NetDDNSConfig c{};
  // Both texts are measured before either is copied, since memcpy below takes their full length.
  // The structure starts zeroed, so the bytes after a shorter text stay zero.
  for (const std::string* t : {&d.text1, &d.text2})
    if (t->size() > 31) throw CLI::ValidationError(*t + " has more than 31 characters");
  // Narrowing from long loses nothing because the callback has held both numbers to the int32_t
  // range; another caller must do the same.
  c.number1 = static_cast<int32_t>(d.number1);
  c.number2 = static_cast<int32_t>(d.number2);
  std::memcpy(c.text1, d.text1.data(), d.text1.size());
  std::memcpy(c.text2, d.text2.data(), d.text2.size());
  return NetSetDDNSConfig(&c) == 0 ? 0 : failure("cannot store the DDNS settings");
}

quernctl::Registrar ppp(63, [](CLI::App& app) {
  static std::string state, user;
  static Ddns d;
  // The numbers are bound as text so that parse_number can accept C notation: "0x10" gives 16 and
  // "010" gives 8.
  static std::string n1, n2;
  auto* ppp = app.add_subcommand("ppp", "the PPPoE account and switch, the dial-up address");
  ppp->require_subcommand(1);
  ppp->add_subcommand("show", "switch, user, whether a password is set, dial-up address")
      ->callback([] { quernctl::set_status(ppp_show()); });
  auto* set = ppp->add_subcommand("set", "store the switch and the account; the password is read from standard input");
  set->add_option("STATE", state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  set->add_option("USER", user, "account name")->required();
  set->callback([] { quernctl::set_status(ppp_set(state, user)); });

  auto* ddns = app.add_subcommand("ddns", "the dynamic-DNS settings file");
  ddns->require_subcommand(1);
  ddns->add_subcommand("show", "the four stored fields")->callback([] { quernctl::set_status(ddns_show()); });
  auto* dset = ddns->add_subcommand("set", "store the four fields");
  dset->add_option("NUMBER1", n1, "first number")->required();
  dset->add_option("TEXT1", d.text1, "first text")->required();
  dset->add_option("TEXT2", d.text2, "second text")->required();
  dset->add_option("NUMBER2", n2, "second number")->required();
  dset->callback([] {
    // Either parse throws on bad input, so ddns_set is reached only with two valid numbers.
    d.number1 = quernctl::parse_number(n1, INT32_MIN, INT32_MAX);
    d.number2 = quernctl::parse_number(n2, INT32_MIN, INT32_MAX);
    quernctl::set_status(ddns_set(d));
  });
});

}  // namespace
