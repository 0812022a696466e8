// A virtual board with the process-wide GPIO object, and the CMOS, reboot and watchdog state of
// the library started afresh for each test.
#pragma once

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <quern/gpio.h>
#include <quern/sys.h>
#include <quern/ver.h>

#include "devices/rtc.h"
#include "fixtures.h"
#include "misc/sys_state.h"

namespace quern::test {

// True when `out` holds an ERROR line from `func` of src/misc/sys.cpp with `message`.
inline bool has_error(const std::string& out, const char* func, const std::string& message) {
  std::string head = std::string("\033[0;32;31m[libquern] ERROR  (../src/misc/sys.cpp|") + func + "|";
  size_t at = out.find(head);
  if (at == std::string::npos) return false;
  size_t colon = out.find("): ", at + head.size());
  return colon != std::string::npos && out.compare(colon + 3, message.size() + 3, message + "\033[m") == 0;
}

class SysTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_EQ(createGPIO(&pg_gpio), 0);
    rtc().clear_records();
    board_->gpio().clear_records();
  }
  sim::RtcDevice& rtc() { return *board_->device<sim::RtcDevice>("/dev/misc/rtc"); }
  sim::PowerDevice& power() { return *board_->device<sim::PowerDevice>("/dev/.board/power"); }
};

}  // namespace quern::test
