// GSU900A on a virtual board: the front-panel MCU on a pty with the fingerprint module behind it,
// the MCU link up, and the manual clock stepped while the module's operations run on workers.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <quern/fingerprint.h>

#include "../mcu_panels/panel_fixture.h"
#include "devices/mcu_fingerprint.h"

namespace quern::test {

using Bytes = std::vector<uint8_t>;

class FingerTest : public McuPanelTest {
 protected:
  FingerTest() : McuPanelTest("GSU900A") {}

  void SetUp() override {
    McuPanelTest::SetUp();
    if (HasFatalFailure()) return;
    start_link();
    module_ = mcu().fingerprint();
  }

  FingerPrint* create() {
    FingerPrint* fp = nullptr;
    int desc = 0;
    out_ += capture([&] { EXPECT_EQ(createFingerPrint(&desc, &fp), 0); }).out;
    clock_.clear_sleeps();
    return fp;
  }

  // Runs an operation to its end with the clock moved to each of its sleeps' ends; what it
  // printed goes to `out`.
  template <class F>
  int32_t run(F fn, std::string* out = nullptr) {
    int32_t r = -999;
    Output o = capture([&] { r = drive(fn); });
    if (out) *out = o.out;
    out_ += o.out;
    return r;
  }

  // The packets of command `id` the module got, once it got all the library wrote.
  std::vector<Bytes> packets(uint16_t id) {
    std::vector<Bytes> out;
    for (auto& p : sent(64))
      if (p.size() >= 4 && (p[2] | (p[3] << 8)) == id) out.push_back(p);
    return out;
  }

  // Forgets the frames the MCU got, once it got all the library wrote.
  void forget_frames() {
    EXPECT_TRUE(mcu().wait_handled(Dispatched::get().written(1)));
    mcu().clear();
  }

  // Lets the module finish what it is sending (a read-back the library gave up on goes on).
  void drain() {
    for (int i = 0; i < 1000 && mcu().held() > 0; ++i) {
      clock_.advance_ms(5);
      while (mcu().due_answers() > 0) std::this_thread::yield();
    }
    EXPECT_EQ(mcu().held(), 0u);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!quiet() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  }

  // Milliseconds the clock moved since the last clear.
  int64_t slept_ms() {
    int64_t total = 0;
    for (int64_t ms : clock_.sleeps_ms()) total += ms;
    return total;
  }

  std::shared_ptr<sim::McuFingerprint> module_;
  std::string out_;  // every line the library printed in the test
};

// A located ERROR line of `func` with message m.
inline bool has_error(const std::string& out, const std::string& func, const std::string& m) {
  const std::string head = "\033[0;32;31m[libquern] ERROR  (";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    size_t end = out.find("): ", at);
    if (end == std::string::npos) return false;
    const std::string where = out.substr(at, end - at);
    if (where.find("|" + func + "|") != std::string::npos && out.compare(end + 3, m.size() + 3, m + "\033[m") == 0)
      return true;
  }
  return false;
}

inline bool has_warn(const std::string& out, const std::string& func, const std::string& m) {
  const std::string head = "\033[1;33m[libquern] WARN  (";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    size_t end = out.find("): ", at);
    if (end == std::string::npos) return false;
    if (out.substr(at, end - at).find("|" + func + "|") != std::string::npos &&
        out.compare(end + 3, m.size() + 3, m + "\033[m") == 0)
      return true;
  }
  return false;
}

}  // namespace quern::test
