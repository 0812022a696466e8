// quernctl: the board's hardware from the command line, through libquern.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

#include <quern/quern.h>

namespace {

int fail(const std::string& what) {
  std::cerr << "quernctl: " << what;
  if (errno) std::cerr << ": " << std::strerror(errno);
  std::cerr << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quernctl: drive the board's hardware through libquern"};
  app.require_subcommand(1);

  auto* gpio = app.add_subcommand("gpio", "GPIO lines (0-111)");
  gpio->require_subcommand(1);
  int line = 0, value = 0, mode = 0;
  auto* gpio_get = gpio->add_subcommand("get", "print a line's level");
  gpio_get->add_option("LINE", line, "line number")->required()->check(CLI::Range(0, 111));
  auto* gpio_set = gpio->add_subcommand("set", "drive a line");
  gpio_set->add_option("LINE", line, "line number")->required()->check(CLI::Range(0, 111));
  gpio_set->add_option("VALUE", value, "0 or 1")->required()->check(CLI::Range(0, 1));
  auto* gpio_mode = gpio->add_subcommand("mode", "configure a line");
  gpio_mode->add_option("LINE", line, "line number")->required()->check(CLI::Range(0, 111));
  gpio_mode->add_option("MODE", mode, "0-3")->required()->check(CLI::Range(0, 3));

  auto* wdt = app.add_subcommand("watchdog", "the hardware watchdog");
  wdt->require_subcommand(1);
  int timeout = 5000, count = 1, interval = 1000;
  auto* wdt_start = wdt->add_subcommand("start", "arm the watchdog and feed it COUNT times");
  wdt_start->add_option("TIMEOUT", timeout, "timeout in the driver's unit")->required();
  wdt_start->add_option("--count", count, "feeds after arming (default 1)")->check(CLI::NonNegativeNumber);
  wdt_start->add_option("--interval", interval, "milliseconds between feeds (default 1000)")
      ->check(CLI::NonNegativeNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "quernctl: " << e.what() << "\n";
    return 2;
  }

  errno = 0;
  if (gpio_get->parsed()) {
    int r = gpio_read_bit(line);
    if (r < 0) return fail("cannot read GPIO line " + std::to_string(line));
    std::printf("%d\n", r);
    return 0;
  }
  if (gpio_set->parsed()) {
    int r = gpio_write_bit(line, value);
    if (r < 0) return fail("cannot write GPIO line " + std::to_string(line));
    return 0;
  }
  if (gpio_mode->parsed()) {
    if (!pg_gpio) return fail("no GPIO device");
    int r = pg_gpio->setMode(pg_gpio, line, mode);
    if (r < 0) return fail("cannot set the mode of GPIO line " + std::to_string(line));
    return 0;
  }
  if (wdt_start->parsed()) {
    Watchdog* w = nullptr;
    if (createWatchdog(&w) != 0) return fail("cannot create the watchdog object");
    int rc = 0;
    if (w->open(w, timeout) < 0) {
      rc = fail("cannot start the watchdog");
    } else {
      for (int i = 0; i < count && rc == 0; ++i) {
        if (i) usleep(static_cast<useconds_t>(interval) * 1000);
        if (w->feed(w) < 0) rc = fail("cannot feed the watchdog");
      }
      if (rc == 0) std::printf("watchdog armed, timeout %d, fed %d time(s)\n", timeout, count);
    }
    w->release(w);
    return rc;
  }
  return 2;
}
