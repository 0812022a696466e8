// quernctl gpio get|set|mode: GPIO lines through the library's process-wide GPIO object.
#include <string>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Reads, drives and configures GPIO lines, on the chip or on an I2C expander. CLI11 checks the
// ranges while parsing and stores the values in one static Args, which the callback of the chosen
// subcommand then passes to the library. Failures set the exit status through fail(); the two
// reading commands print their result through level().
struct Args {
  int line = 0, value = 0, mode = 0;
};

// Shared by both reading commands, so their output has the same form.
void level(int line, int value) {
  if (quernctl::json())
    quernctl::answer(quern::tools::Json().object().field("line", line).field("level", value).end());
  else
    quernctl::answer(std::to_string(value));
}

quernctl::Registrar gpio(10, [](CLI::App& app) {
  // Static because the callbacks run after this registration lambda has returned.
  static Args a;
  auto* gpio = app.add_subcommand("gpio", "GPIO lines (0-111)");
  gpio->require_subcommand(1);

  auto* get = gpio->add_subcommand("get", "print a line's level (104-111: the second bank's word)");
  get->add_option("LINE", a.line, "line number")->required()->check(CLI::Range(0, 111));
  get->callback([] {
    int r = gpio_read_bit(a.line);
    // A negative result is the error; anything else, including 0, is printed as the level.
    if (r < 0) return quernctl::set_status(quernctl::fail("cannot read GPIO line " + std::to_string(a.line)));
    level(a.line, r);
  });

  auto* set = gpio->add_subcommand("set", "drive a line");
  set->add_option("LINE", a.line, "line number")->required()->check(CLI::Range(0, 111));
  set->add_option("VALUE", a.value, "0 or 1")->required()->check(CLI::Range(0, 1));
  set->callback([] {
    if (gpio_write_bit(a.line, a.value) < 0)
      quernctl::set_status(quernctl::fail("cannot write GPIO line " + std::to_string(a.line)));
  });

  auto* mode = gpio->add_subcommand("mode", "configure a line");
  mode->add_option("LINE", a.line, "line number")->required()->check(CLI::Range(0, 111));
  mode->add_option("MODE", a.mode, "0-3")->required()->check(CLI::Range(0, 3));
  mode->callback([] {
    // This command calls through the global object itself, so the pointer has to be tested before
    // it is used.
    if (!pg_gpio) return quernctl::set_status(quernctl::fail("no GPIO device"));
    if (pg_gpio->setMode(pg_gpio, a.line, a.mode) < 0)
      quernctl::set_status(quernctl::fail("cannot set the mode of GPIO line " + std::to_string(a.line)));
  });

  auto* xget = gpio->add_subcommand("expander-get", "print an I2C expander input (0-7)");
  xget->add_option("LINE", a.line, "line number")->required()->check(CLI::Range(0, 7));
  xget->callback([] {
    // Here the level comes back through v, and the return value tells only whether the read
    // worked.
    uint8_t v = 0;
    if (i2c_gpio_read_bit(a.line, &v) < 0)
      return quernctl::set_status(quernctl::fail("cannot read expander line " + std::to_string(a.line)));
    level(a.line, v);
  });

  auto* xset = gpio->add_subcommand("expander-set", "drive an I2C expander output (0-7)");
  xset->add_option("LINE", a.line, "line number")->required()->check(CLI::Range(0, 7));
  xset->add_option("VALUE", a.value, "0 or 1")->required()->check(CLI::Range(0, 1));
  xset->callback([] {
    // Success is exactly 2 for this call, so 0 and 1 count as failures too, unlike the sign test
    // used for gpio_write_bit.
    if (i2c_gpio_write_bit(a.line, a.value) != 2)
      quernctl::set_status(quernctl::fail("cannot write expander line " + std::to_string(a.line)));
  });
});

}  // namespace
