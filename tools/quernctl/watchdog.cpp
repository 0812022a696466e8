// quernctl watchdog start: arms the hardware watchdog and feeds it.
#include <cerrno>
#include <string>
#include <unistd.h>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// The timeout default is never used, because TIMEOUT is a required option; the other two apply
// when their flags are omitted.
struct Args {
  int timeout = 5000, count = 1, interval = 1000;
};

// The timeout the library armed: the one the driver left, or the one it fell back to.
int32_t armed_timeout(Watchdog* w) { return static_cast<const priv_watchdog*>(w->priv)->timeout; }

quernctl::Registrar watchdog(20, [](CLI::App& app) {
  // Static because CLI11 writes the parsed values here after this lambda has returned, and the
  // captureless callback reads them later still.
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
    errno = 0;
    if (createWatchdog(&w) != 0) return quernctl::set_status(quernctl::fail("cannot create the watchdog object"));
    int rc = 0, fed = 0;
    // Cleared again so that a nonzero errno after open cannot be left over from createWatchdog.
    errno = 0;
    if (w->open(w, a.timeout) < 0) {
      rc = quernctl::fail("cannot start the watchdog");
    } else {
      const int32_t timeout = armed_timeout(w);
      // A different timeout is only reported: rc stays 0, so feeding goes ahead and this alone
      // does not change the final status.
      if (timeout != a.timeout) {
        errno = 0;
        quernctl::fail("watchdog: the driver did not take timeout " + std::to_string(a.timeout) + "; armed with " +
                       std::to_string(timeout));
      }
      for (; fed < a.count && rc == 0; ++fed) {
        // The first feed follows arming at once; a count of 3 sleeps twice.
        if (fed) usleep(static_cast<useconds_t>(a.interval) * 1000);
        errno = 0;
        if (w->feed(w) < 0) rc = quernctl::fail("cannot feed the watchdog");
      }
      // The loop increment also counts the feed that failed. If the second feed fails, fed reaches
      // 2 and drops back to 1.
      if (rc) --fed;
      if (quernctl::json())
        quernctl::answer(quern::tools::Json().object().field("armed", true).field("timeout", timeout).field("fed", fed).end());
      else
        quernctl::answer("watchdog armed, timeout " + std::to_string(timeout) + ", fed " + std::to_string(fed) + " time(s)");
    }
    w->release(w);
    quernctl::set_status(rc);
  });
});

}  // namespace
