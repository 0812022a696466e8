// quernctl's command groups: each file of this folder adds its subcommands to the app through a
// Registrar, and its callbacks report their exit status (0 ok, 1 failure, 2 usage).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

struct MouseDevice;

namespace quernctl {

using Setup = std::function<void(CLI::App& app)>;

struct Registrar {
  // `order` sorts the groups in --help.
  Registrar(int order, Setup setup);
};

void set_status(int status);
// Prints "quernctl: WHAT[: the system's reason]" on standard error; returns 1.
int fail(const std::string& what);
// Parses a number in C notation (decimal, 0x hex, 0 octal); throws CLI::ValidationError.
long parse_number(const std::string& text, long min, long max);
// True when the answer is asked for in JSON (--json).
bool json();
// Milliseconds on the monotonic clock (the library's clock) since the first call.
long long elapsed_ms();

// Empty when the library has a board to drive; otherwise why not, in one line.
std::string board_missing();
// Starts one front-panel MCU link (the second: the alarm panel's "/dev/spi_mcu2"); false after
// the line "quernctl: WHO: cannot start the ... MCU link (NODE)".
bool start_mcu_link(bool second, const std::string& who);
// Starts the MCU links the board has, as its face board would; false as start_mcu_link.
bool start_mcu_links(const std::string& who);
// Where a path of the board's file system is on this machine: under QUERN_ROOT when it is set.
std::string board_path(const std::string& path);
// The touch panel through tslib; null, after the reason, when the library can open none.
MouseDevice* open_touch_panel();

}  // namespace quernctl
