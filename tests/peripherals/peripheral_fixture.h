// A virtual board of one model whose identity the library holds, with the process-wide GPIO
// object.
#pragma once

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <quern/gpio.h>
#include <quern/ver.h>

#include "fixtures.h"

namespace quern::test {

inline void set_identity(const std::string& model, int hd_ver = 0) {
  std::memset(&dev_hwinfo, 0, sizeof dev_hwinfo);
  std::strncpy(dev_hwinfo.product_model, model.c_str(), sizeof dev_hwinfo.product_model - 1);
  dev_hwinfo.hd_ver = static_cast<uint16_t>(hd_ver);
}

// The ERROR line of `func` in `unit` (e.g. "../src/pstn/pstn.cpp") ending in `message`.
inline bool has_error_line(const std::string& out, const std::string& unit, const char* func,
                           const std::string& message) {
  std::string head = "\033[0;32;31m[libquern] ERROR  (" + unit + "|" + func + "|";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    size_t colon = out.find("): ", at + head.size());
    if (colon != std::string::npos && out.compare(colon + 3, message.size() + 3, message + "\033[m") == 0) return true;
  }
  return false;
}

class PeripheralTest : public BoardTest {
 protected:
  explicit PeripheralTest(std::string model) : BoardTest(std::move(model)) {}
  void SetUp() override {
    BoardTest::SetUp();
    set_identity(model_);
    ASSERT_EQ(createGPIO(&pg_gpio), 0);
  }
};

}  // namespace quern::test
