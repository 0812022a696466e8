// quernctl system: the system information, CPU and memory figures, the ARM clock, the start-up
// flag, the beeper, and reboot, shutdown and factory reset (each asks first; --yes for scripts).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Reads the board's figures and carries out its actions through the library, some by free
// functions and some by a SystemWrapper made for one command and released before it ends. Commands
// that reach the MCUs start the links first and stop there if that fails. The destructive ones ask
// before starting the links or acting, and reboot and factory reset give their answer before the
// call that takes the board down. Helpers that refuse set the exit status themselves, so their
// callers simply return.
struct Args {
  bool yes = false;
  int frequency = 0, duration = 0;
  std::string flag;
};

// The record's text fields are at most their size, not always ended.
std::string text(const char* field, size_t size) { return std::string(field, ::strnlen(field, size)); }

// Gives null after reporting the failure, and leaves the exit status to the caller. A caller that
// gets an object must release it.
SystemWrapper* wrapper() {
  int desc = 0;
  SystemWrapper* w = nullptr;
  errno = 0;
  if (createSystemWrapper(&desc, &w) != 0) quernctl::fail("cannot create the system object");
  return w;
}

// True when the user agrees (or --yes); the question goes to standard error.
bool confirmed(const std::string& question, bool yes) {
  if (yes) return true;
  std::fputs((question + " [y/N] ").c_str(), stderr);
  // Pushes the question out before the program blocks on the reply.
  std::fflush(stderr);
  std::string reply;
  // End of input, as in a script without --yes, counts as an empty reply and so as a refusal.
  if (!std::getline(std::cin, reply)) reply.clear();
  // The match is exact: "Yes" or "y " with a trailing space cancels.
  if (reply == "y" || reply == "Y" || reply == "yes") return true;
  errno = 0;
  // The status is set here, so callers need no failure path of their own.
  quernctl::set_status(quernctl::fail("cancelled"));
  return false;
}

// The MCU links, for what goes through the MCUs (their versions, TBC610D's beeper, QLM750A's
// external power, the factory reset's LED), started as the face board would.
bool links() {
  if (quernctl::start_mcu_links("system")) return true;
  quernctl::set_status(1);
  return false;
}

void info() {
  // Before the query, since the record carries the MCU versions.
  if (!links()) return;
  SystemWrapper* w = wrapper();
  if (!w) return quernctl::set_status(1);
  // Zeroed, so a field the call does not fill prints as empty or 0.
  SystemInfo i{};
  int r = w->getSystemInfo(w, &i);
  // The record is a local copy, so the object can go before anything is printed.
  w->release(w);
  // sizeof works here because the record's text fields are arrays; if one became a pointer, this
  // would measure the pointer instead.
  const std::string serial = text(i.serialNumber, sizeof i.serialNumber);
  if (quernctl::json()) {
    quern::tools::Json j;
    j.object()
        .field("chip", text(i.chipName, sizeof i.chipName))
        .field("serial_number", serial)
        .field("model", text(i.model, sizeof i.model))
        .field("hardware_version", text(i.hardwareVersion, sizeof i.hardwareVersion))
        .field("app_auto", static_cast<unsigned>(i.appAuto))
        .field("device_class", text(i.deviceClass, sizeof i.deviceClass))
        .field("mcu_count", static_cast<unsigned>(i.mcuCount))
        .field("front_video_chip", i.hasFrontVideoChip != 0);
    // A version appears only for an MCU that is counted: with mcuCount 1 the first is printed and
    // the second left out, rather than shown as 0.
    if (i.mcuCount >= 1) j.field("mcu_version", static_cast<unsigned long>(i.mcuVersion));
    if (i.mcuCount >= 2) j.field("mcu2_version", static_cast<unsigned long>(i.mcu2Version));
    quernctl::answer(j.end());
  } else {
    std::string s = "chip " + text(i.chipName, sizeof i.chipName) + "\nserial number " + serial + "\nmodel " +
                    text(i.model, sizeof i.model) + "\nhardware version " +
                    text(i.hardwareVersion, sizeof i.hardwareVersion) + "\ndevice class " +
                    text(i.deviceClass, sizeof i.deviceClass) + "\napp auto " + std::to_string(i.appAuto) +
                    "\nfront video chip " + (i.hasFrontVideoChip ? "yes" : "no");
    // The longer line takes 24 characters and its ending zero, well within the room.
    char b[64];
    if (i.mcuCount >= 1) {
      std::snprintf(b, sizeof b, "\nmcu version 0x%08x", i.mcuVersion);
      s += b;
    }
    if (i.mcuCount >= 2) {
      std::snprintf(b, sizeof b, "\nmcu2 version 0x%08x", i.mcu2Version);
      s += b;
    }
    quernctl::answer(s);
  }
  // A failed query still prints the record above, because the other fields may be good; the
  // failure then shows in the message and the exit status.
  if (r != 0) {
    errno = 0;
    quernctl::set_status(quernctl::fail("no serial number: neither the boot parameter ID nor eth0's address"));
  }
}

quernctl::Registrar system_commands(35, [](CLI::App& app) {
  // Static, since the options and the callbacks refer to it after this function has returned. The
  // three commands with --yes share one field, and require_subcommand lets just one of them run.
  static Args a;
  auto* sys = app.add_subcommand("system", "system information, figures and actions");
  sys->require_subcommand(1);

  sys->add_subcommand("info", "chip, serial number, model, hardware version, device class, MCU versions")
      ->callback(info);

  sys->add_subcommand("perf", "CPU use since the last query (since boot at the first) and context switches")
      ->callback([] {
        PerformanceInfo p{};
        getPerformanceInfo(&p);
        quernctl::answer(quern::tools::Json()
                             .object()
                             .field("cpu_percent", static_cast<unsigned long>(p.cpuUsage))
                             .field("context_switches", static_cast<unsigned long>(p.contextSwitches))
                             .end(),
                         "cpu " + std::to_string(p.cpuUsage) + "%\ncontext switches " +
                             std::to_string(p.contextSwitches));
      });

  sys->add_subcommand("mem", "total and free memory (kB)")->callback([] {
    MemoryInfo m{};
    errno = 0;
    // The return leaves before the answer, so a failed read does not print zeros as if they were
    // figures.
    if (getMemoryInfo(&m) != 0) return quernctl::set_status(quernctl::fail("cannot read /proc/meminfo"));
    quernctl::answer(quern::tools::Json()
                         .object()
                         .field("total_kb", static_cast<unsigned long>(m.total))
                         .field("free_kb", static_cast<unsigned long>(m.free))
                         .end(),
                     "total " + std::to_string(m.total) + " kB\nfree " + std::to_string(m.free) + " kB");
  });

  sys->add_subcommand("armrate", "the ARM clock in MHz (boot parameter armrate, else the PLL registers)")
      ->callback([] {
        int32_t mhz = getSystemArmrate();
        quernctl::answer(quern::tools::Json().object().field("mhz", mhz).end(), std::to_string(mhz) + " MHz");
      });

  auto* flag = sys->add_subcommand("startup-flag", "CMOS byte 1: print it (reading re-arms it to 1), or set it");
  flag->add_option("VALUE", a.flag, "0-255 to store");
  flag->callback([] {
    // A bad value is refused before the object is made.
    const int32_t value = a.flag.empty() ? 0 : static_cast<int32_t>(quernctl::parse_number(a.flag, 0, 255));
    SystemWrapper* w = wrapper();
    if (!w) return quernctl::set_status(1);
    int r;
    // The text decides between reading and storing, not the number: no argument reads the flag,
    // while "0" is not empty and stores 0.
    if (a.flag.empty()) {
      r = w->getStartUpFlag(w);
      // A negative result is an error code, not a flag value, so it is kept out of the answer and
      // reported below.
      if (r >= 0) quernctl::answer(quern::tools::Json().object().field("startup_flag", r).end(), std::to_string(r));
    } else {
      // The setter reports success as 1; this turns it into the same sign rule as the getter, so
      // one check below serves both.
      r = w->setStartUpFlag(w, value) == 1 ? 0 : -1;
    }
    // Both paths meet here, so the object is released whether or not the flag was reached.
    w->release(w);
    errno = 0;
    if (r < 0) quernctl::set_status(quernctl::fail("cannot reach the start-up flag in CMOS"));
  });

  auto* bp = sys->add_subcommand("beep", "sound the beeper (frequency 0: one tone)");
  bp->add_option("FREQUENCY", a.frequency, "Hz")->required()->check(CLI::NonNegativeNumber);
  bp->add_option("DURATION", a.duration, "ms")->required()->check(CLI::PositiveNumber);
  bp->callback([] {
    // Needed for the model whose beeper hangs on the MCU.
    if (!links()) return;
    SystemWrapper* w = wrapper();
    if (!w) return quernctl::set_status(1);
    // A beeper that beep leaves on (TBC610D's, on the MCU) sounds until the stop: the rest of
    // the duration.
    const long long start = quernctl::elapsed_ms();
    w->beep(w, a.frequency, a.duration);
    // Works for a beep that blocks and for one that returns at once: with 500 ms asked and 20 ms
    // spent in the call, 480 ms are left to sleep; if the call took the full 500, nothing is left.
    const long long left = a.duration - (quernctl::elapsed_ms() - start);
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
    // Must follow the sleep, or a beeper left on would be cut short.
    w->beepStop(w);
    w->release(w);
  });

  auto* reboot = sys->add_subcommand("reboot", "reset the board (asks first)");
  reboot->add_flag("--yes", a.yes, "do not ask");
  reboot->callback([] {
    if (!confirmed("Reboot the board?", a.yes)) return;
    // Answered first, because the call below may not come back.
    quernctl::answer(quern::tools::Json().object().field("rebooting", true).end(), "rebooting");
    rebootSystem();
  });

  auto* shutdown = sys->add_subcommand("shutdown", "power the board off where the model can (asks first)");
  shutdown->add_flag("--yes", a.yes, "do not ask");
  shutdown->callback([] {
    // The order matters: the links start only after the user agrees. Either refusal has already
    // set the status.
    if (!confirmed("Shut the board down?", a.yes) || !links()) return;
    int32_t r = shutdownSystem();
    errno = 0;
    if (r < 0) return quernctl::set_status(quernctl::fail("the power-off failed"));
    // A result that is not negative does not prove a power-off, so the model decides which answer
    // is true.
    if (IsModel("QLM750A"))
      return quernctl::answer(quern::tools::Json().object().field("powering_off", true).end(), "powering off");
    // The bounded copy again, as the model field may fill its array without an ending zero.
    const std::string model = text(dev_hwinfo.product_model, sizeof dev_hwinfo.product_model);
    std::string said = "this model (";
    said.append(model).append(") has no power-off: the file systems were synced and the board keeps running");
    quernctl::answer(quern::tools::Json().object().field("powering_off", false).field("model", model)
                         .field("synced", true).end(),
                     said);
  });

  auto* reset = sys->add_subcommand("factory-reset", "delete the settings, logs and databases, then reboot (asks first)");
  reset->add_flag("--yes", a.yes, "do not ask");
  reset->callback([] {
    std::string what = "The factory reset deletes:\n";
    // The warning is built from the library's own list, so a tree added there shows up here too.
    for (const char* tree : QUERN_RESET_TREES) what += "  " + std::string(tree) + "\n";
    // These models lose more than the trees, so the warning names the extra items for them.
    if (IsModel("TBC610D") || IsModel("QLM750A") || IsModel("TAC620A"))
      what += "  the network settings (/mnt/mtd/Config/network*, /mnt/backup/Config/network*) and CMOS 40-43\n";
    what += "runs " QUERN_RESET_SCRIPT " start and end, and reboots the board.\n";
    // Printed even with --yes, so a script's log still shows what was deleted; standard error
    // keeps it out of the answer.
    std::fputs(what.c_str(), stderr);
    if (!confirmed("Reset to factory settings?", a.yes) || !links()) return;
    quernctl::answer(quern::tools::Json().object().field("factory_reset", true).end(), "factory reset");
    // Last, since the board reboots from here.
    SYS_resetSystem();
  });
});

}  // namespace
