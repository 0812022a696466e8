// The eight lines of the I2C port expander: inputs on one device, outputs on another.
#include <fcntl.h>

#include <quern/gpio.h>

#include "misc/gpio_expander.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

namespace {

// Reads and writes single expander lines through two descriptors that are opened on first use and
// then kept. A read fetches one byte with the levels of all eight lines and picks out the wanted
// bit; a write sends the line number and its new value as two bytes. expander_close drops both
// descriptors and also serves as the reset hook.
constexpr const char* kInputDevice = "/dev/misc/gio_expd_in";
constexpr const char* kOutputDevice = "/dev/misc/gio_expander";
int g_input_fd = -1;
int g_output_fd = -1;

void open_gio_expander_int() {
  if (g_input_fd >= 0) return;
  g_input_fd = quern::platform::open(kInputDevice, O_RDONLY);
  // The descriptor stays negative after a failure, so the next read tries to open the device
  // again.
  if (g_input_fd < 0) QERROR(stderr, "open %s failed\n", kInputDevice);
}

void open_gio_expander() {
  if (g_output_fd >= 0) return;
  g_output_fd = quern::platform::open(kOutputDevice, O_WRONLY);
  if (g_output_fd < 0) QERROR(stderr, "open %s failed\n", kOutputDevice);
}

}  // namespace

void quern::expander_close() {
  if (g_input_fd >= 0) quern::platform::close(g_input_fd);
  if (g_output_fd >= 0) quern::platform::close(g_output_fd);
  // The -1 makes a second close do nothing and lets the next use open the devices anew.
  g_input_fd = g_output_fd = -1;
}

namespace {
const quern::state::Registrar kReset{{.forget = quern::expander_close}};
}  // namespace

extern "C" {

int32_t i2c_gpio_read_bit(int32_t line, uint8_t* value) noexcept try {
  if (line < 0 || line > 7) {
    QERROR(stderr, "invalid parameter: num=%d(rang is 0-7)\n", line);
    return -1;
  }
  open_gio_expander_int();
  uint8_t levels = 0;
  ssize_t n = quern::platform::read(g_input_fd, &levels, 1);
  if (n < 0) return static_cast<int32_t>(n);
  if (n == 0) return -1;  // no byte: no level to report
  uint8_t bit = (levels >> line) & 1;
  // The level is also the return value, so value may be null; it is not written when the call
  // fails.
  if (value) *value = bit;
  return bit;
} QUERN_CATCH(-1)

int32_t i2c_gpio_write_bit(int32_t line, int32_t value) noexcept try {
  if (line < 0 || line > 7 || (value != 0 && value != 1)) {
    QERROR(stderr, "invalid parameter: num=%d,value=%d\n", line, value);
    return -1;
  }
  open_gio_expander();
  uint8_t cmd[2] = {static_cast<uint8_t>(line), static_cast<uint8_t>(value)};
  // A complete write returns 2, not 0.
  return static_cast<int32_t>(quern::platform::write(g_output_fd, cmd, sizeof cmd));
} QUERN_CATCH(-1)

}  // extern "C"
