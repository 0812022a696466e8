// The front-panel MCU links a command needs, started as the face board would start them.
#include <cerrno>
#include <string>
#include <unistd.h>

#include <quern/quern.h>

#include "quernctl.h"

namespace quernctl {

namespace {
bool exists(const char* path) { return ::access(board_path(path).c_str(), F_OK) == 0; }
}  // namespace

bool start_mcu_link(bool second, const std::string& who) {
  errno = 0;
  if ((second ? SPI2_createRxThread() : SPI_createRxThread()) == 0) return true;
  fail(who + (second ? ": cannot start the second MCU link (/dev/spi_mcu2)" : ": cannot start the MCU link (/dev/spi_mcu)"));
  return false;
}

bool start_mcu_links(const std::string& who) {
  if (exists("/dev/spi_mcu") && !start_mcu_link(false, who)) return false;
  return !exists("/dev/spi_mcu2") || start_mcu_link(true, who);
}

}  // namespace quernctl
