// quernctl watchdog start: arms the hardware watchdog and feeds it.
#include <cstdio>
#include <unistd.h>

#include <quern/quern.h>

#include "quernctl.h"

namespace {

struct Args {
  int timeout = 5000, count = 1, interval = 1000;
};

quernctl::Registrar watchdog(20, [](CLI::App& app) {
  static Args a;
  auto* wdt = app.add_subcommand("watchdog", "the hardware watchdog");
  wdt->require_subcommand(1);
  auto* start = wdt->add_subcommand("start", "arm the watchdog, then feed it COUNT times");
  start->add_option("TIMEOUT", a.timeout, "timeout in the driver's unit")->required();
  start->add_option("--count", a.count, "feeds after arming (default 1)")->check(CLI::NonNegativeNumber);
  start->add_option("--interval", a.interval, "milliseconds between feeds (default 1000)")
      ->check(CLI::NonNegativeNumber);
  start->callback([] {
    Watchdog* w = nullptr;
    if (createWatchdog(&w) != 0) return quernctl::set_status(quernctl::fail("cannot create the watchdog object"));
    int rc = 0;
    if (w->open(w, a.timeout) < 0) {
      rc = quernctl::fail("cannot start the watchdog");
    } else {
      for (int i = 0; i < a.count && rc == 0; ++i) {
        if (i) usleep(static_cast<useconds_t>(a.interval) * 1000);
        if (w->feed(w) < 0) rc = quernctl::fail("cannot feed the watchdog");
      }
      if (rc == 0) std::printf("watchdog armed, timeout %d, fed %d time(s)\n", a.timeout, a.count);
    }
    w->release(w);
    quernctl::set_status(rc);
  });
});

}  // namespace
