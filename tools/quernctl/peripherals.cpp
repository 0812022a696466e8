// quernctl bell, battery status and pstn: the alarm panel's and the terminals' small peripherals.
#include <cerrno>
#include <string>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Drives the bell, the battery charger and the telephone line by one pattern: ask the library for
// the device count, create the object, operate on it, release it, then look at the result.
// Releasing before the check means that a failed operation gives the object back too. Bell and
// battery follow the pattern in their own callbacks, while the pstn subcommands pass their
// operation to on_line, which does the rest. Failures set the exit status to 1 through fail;
// success leaves the status untouched.
struct Args {
  std::string state;
  int mode = 0, a = 0, b = 0, flag = 0, value = 0;
  std::string file;
};

// Why the model has none of these, for the failure line.
std::string none_here(const char* what) {
  errno = 0;
  return std::string("this model (") + dev_hwinfo.product_model + ") has no " + what;
}

quernctl::Registrar bell(45, [](CLI::App& app) {
  static Args a;
  auto* bell = app.add_subcommand("bell", "switch the bell (siren) on or off");
  bell->add_option("STATE", a.state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  bell->callback([] {
    // Starting at 0 makes a count that the library leaves unfilled read as no bell.
    int32_t count = 0;
    getBellOutChannelCount(&count);
    if (count < 1) return quernctl::set_status(quernctl::fail(none_here("bell")));
    BellDesc desc{0};
    Bell* b = nullptr;
    // Cleared just before creation, so that a reason in the failure line does not stem from
    // earlier calls.
    errno = 0;
    if (createBell(&desc, &b) != 0) return quernctl::set_status(quernctl::fail("cannot create the bell object"));
    const bool on = a.state == "on";
    int r = b->write(b, on ? 1 : 0);
    b->release(b);
    if (r != 0) return quernctl::set_status(quernctl::fail("cannot switch the bell"));
    // In text mode a successful switch prints nothing; only --json gets an answer, such as bell
    // true for "on".
    if (quernctl::json()) quernctl::answer(quern::tools::Json().object().field("bell", on).end());
  });
});

quernctl::Registrar battery(46, [](CLI::App& app) {
  auto* battery = app.add_subcommand("battery", "the battery charger");
  battery->require_subcommand(1);
  auto* status = battery->add_subcommand("status", "voltage, charge status and capacity");
  status->callback([] {
    int32_t count = 0;
    getBatteryCount(&count);
    if (count < 1) return quernctl::set_status(quernctl::fail(none_here("battery")));
    BatteryDesc desc{0};
    Battery* b = nullptr;
    errno = 0;
    if (createBattery(&desc, &b) != 0) return quernctl::set_status(quernctl::fail("cannot open the battery charger"));
    int32_t voltage = 0, charge = 0, capacity = 0, full = 0;
    // Creating the object can succeed and still leave errno set, so it is cleared again before the
    // readings.
    errno = 0;
    // The chain stops at the first reading that fails. The values are printed only when all four
    // succeed, so the zeros they start with are never shown in place of a missing reading.
    bool ok = b->getVoltage(b, &voltage) == 0 && b->getChargeStatus(b, &charge) == 0 &&
              b->getAvailableCapacity(b, &capacity) == 0 && b->getFullChargedCapacity(b, &full) == 0;
    b->release(b);
    if (!ok) return quernctl::set_status(quernctl::fail("the battery charger did not answer"));
    if (quernctl::json()) {
      quernctl::answer(quern::tools::Json()
                           .object()
                           .field("voltage", voltage)
                           .field("charge_status", charge)
                           .field("capacity", capacity)
                           .field("full_capacity", full)
                           .end());
      return;
    }
    quernctl::answer("voltage " + std::to_string(voltage) + "\ncharge status " + std::to_string(charge) +
                     "\ncapacity " + std::to_string(capacity) + "\nfull capacity " + std::to_string(full));
  });
});

// Runs one operation on the line and prints its result.
void on_line(const char* what, const std::function<int32_t(Pstn*)>& op) {
  int32_t count = 0;
  getPstnChannelCount(&count);
  if (count < 1) return quernctl::set_status(quernctl::fail(none_here("telephone line")));
  PstnDesc desc{0};
  Pstn* p = nullptr;
  errno = 0;
  if (createPstn(&desc, &p) != 0) return quernctl::set_status(quernctl::fail("cannot open the telephone line"));
  errno = 0;
  int32_t r = op(p);
  p->release(p);
  if (r < 0) return quernctl::set_status(quernctl::fail(std::string("pstn ") + what + " failed"));
  if (quernctl::json())
    quernctl::answer(quern::tools::Json().object().field("command", what).field("result", r).end());
  else
    quernctl::answer(std::to_string(r));
}

quernctl::Registrar pstn(47, [](CLI::App& app) {
  // Shared by the subcommands: send and hang-on both bind a and b. They do not disturb each other
  // because require_subcommand(1) admits exactly one of them. Static storage also lets the lambdas
  // below use it without capturing.
  static Args a;
  auto* pstn = app.add_subcommand("pstn", "the telephone line; each command prints the line's result");
  pstn->require_subcommand(1);
  pstn->add_subcommand("connect", "take the line with detection")->callback([] {
    on_line("connect", [](Pstn* p) { return p->connectWithDet(p); });
  });
  pstn->add_subcommand("disconnect", "release the line")->callback([] {
    on_line("disconnect", [](Pstn* p) { return p->disConnect(p); });
  });
  auto* send = pstn->add_subcommand("send", "send data");
  send->add_option("MODE", a.mode, "0 or 1")->required()->check(CLI::Range(0, 1));
  send->add_option("A", a.a)->required();
  send->add_option("B", a.b)->required();
  send->callback([] {
    on_line("send", [](Pstn* p) {
      // Lives on the stack for the length of this one call.
      PstnData d{a.mode, a.a, a.b};
      return p->sendData(p, &d);
    });
  });
  auto* ack = pstn->add_subcommand("ack", "check the acknowledgement");
  ack->add_option("FLAG", a.flag, "0 or 1")->required()->check(CLI::Range(0, 1));
  ack->callback([] { on_line("ack", [](Pstn* p) { return p->ackCheck(p, a.flag); }); });
  auto* hang_on = pstn->add_subcommand("hang-on", "ring: hang the bell on");
  hang_on->add_option("A", a.a)->required();
  hang_on->add_option("B", a.b)->required();
  hang_on->callback([] {
    on_line("hang-on", [](Pstn* p) {
      // The same structure as for send, but the mode is fixed at 0 because hang-on has no MODE
      // argument.
      PstnData d{0, a.a, a.b};
      return p->BellHangOn(p, &d);
    });
  });
  auto* ring = pstn->add_subcommand("ring", "send a ring file");
  ring->add_option("FILE", a.file, "its name, at most 63 characters")->required();
  ring->add_option("VALUE", a.value)->required();
  ring->callback([] {
    // Checked before on_line, so an overlong name ends as a usage error without the line being
    // opened. A length equal to QUERN_PSTN_RING_NAME is already refused.
    if (a.file.size() >= QUERN_PSTN_RING_NAME)
      throw CLI::ValidationError("FILE", "the name has " + std::to_string(a.file.size()) + " characters; at most 63");
    on_line("ring", [](Pstn* p) { return p->SendBell(p, a.file.c_str(), a.value); });
  });
  pstn->add_subcommand("hang-up", "ring: hang the bell up")->callback([] {
    on_line("hang-up", [](Pstn* p) { return p->BellHangUp(p); });
  });
});

}  // namespace
