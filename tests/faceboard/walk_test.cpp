// Every model of the face board's family table whose unit is in the library, at each hardware
// version its row chooses by, on a virtual board of its own: the face board is created, its capabilities read, one input read and
// one output seen on the board. A model that joins the table joins the walk.
#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/mouse.h>

#include "../gsu310/door_fixture.h"
#include "../spi/mcu_fixture.h"
#include "control.h"
#include "devices/door_mcu.h"
#include "devices/input.h"
#include "faceboard/families.h"
#include "families/family.h"
#include "transcript.h"

namespace quern::test {
namespace {

struct Walked {
  std::string model;
  int version;  // -1: the model's default
};

std::vector<Walked> table_models() {
  std::vector<Walked> all;
  for (const faceboard::Family& f : faceboard::families()) {
    if (!f.create && !f.version) continue;  // a family whose unit is not in the library yet
    for (const char* m : f.models) {
      if (f.by_version.empty()) {
        all.push_back({m, -1});
      } else {
        for (size_t v = 0; v < f.by_version.size(); ++v) all.push_back({m, static_cast<int>(v)});
      }
    }
  }
  return all;
}

void PrintTo(const Walked& w, std::ostream* os) { *os << w.model << " " << w.version; }

// Codes tried in turn, each on and then off, until one changes what the board shows.
constexpr uint32_t kOutputs[] = {0x23, 0x25, 0x2E, 0x22, 0x21, 0x24, 0x201, 0x200, 0x26, 0x202};

class Walk : public McuTest, public ::testing::WithParamInterface<Walked> {
 protected:
  Walk() : McuTest(GetParam().model, GetParam().version) {}

  void SetUp() override {
    McuTest::SetUp();
    if (HasFatalFailure()) return;
    set_identity(model_, board_->profile().hw_version);
    ASSERT_EQ(createGPIO(&gpio_), 0);
    pg_gpio = gpio_;
    // The board's time runs ten times faster than real time: answers come within the waits.
    ticker_ = std::thread([this] {
      while (!stop_ticker_) {
        clock_.advance_ms(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  void TearDown() override {
    McuTest::TearDown();
    stop_ticker_ = true;
    if (ticker_.joinable()) ticker_.join();
  }
  // The waits of the library return: the MCU's bytes, and the board's devices gone.
  void unblock() override {
    McuTest::unblock();
    board_->stop();
    workers_.join();
  }

  // What the board shows of the outputs, once every device has taken what the library sent.
  std::string outputs(sim::Control& control) {
    if (auto mcu = board_->device<sim::McuDevice>("/dev/spi_mcu"); mcu && mcu::link(1)->fd() >= 0) {
      EXPECT_TRUE(mcu->wait_handled(Dispatched::get().written(1)));
    }
    if (auto door = board_->device<sim::DoorMcuDevice>("/dev/mcu_spi")) {
      EXPECT_TRUE(door->wait_idle());
    }
    return control.execute("outputs");
  }

  // One read to its end within real time; -999 when it did not end.
  int32_t read(FaceBoard* fb, FaceBoardInput* in) {
    auto f = workers_.launch([fb, in] { return fb->read(fb, in); });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return -999;
    return f.get();
  }

  // The board shows a change within a second of real time.
  bool changed(sim::Control& control, const std::string& before) {
    for (int i = 0; i < 100; ++i) {
      if (outputs(control) != before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Workers workers_{clock_};
  GPIO* gpio_ = nullptr;
  std::atomic<bool> stop_ticker_{false};
  std::thread ticker_;
};

TEST_P(Walk, CreateCapsOneInputOneOutput) {
  const sim::PanelBoard* panel = sim::panel_of(*board_);
  ASSERT_NE(panel, nullptr) << model_ << ": no family of the virtual board describes it";
  FaceBoard* fb = nullptr;
  int desc = 0;
  Output o = capture([&] { ASSERT_EQ(createFaceBoard(&desc, &fb), 0); });
  ASSERT_NE(fb, nullptr) << o.out;
  FaceBoardCaps caps{};
  ASSERT_EQ(fb->getCaps(fb, &caps), 0);
  EXPECT_GT(caps.alarmInNum, 0) << model_;

  // One input: a key of the keypad, a touch key, a key of the key device and the first
  // push-button at once (a panel takes one of them).
  ASSERT_NE(fb->read, nullptr);
  if (panel->keypad == sim::Keypad::DoorMcu) board_->device<sim::DoorMcuDevice>("/dev/mcu_spi")->press_key(0x31, true);
  if (panel->keypad == sim::Keypad::Mcu) mcu().key('0', 1);
  const uint8_t touch_key[2] = {'1', 1};
  TP_putTouchKey(touch_key, 2);
  if (auto keys = board_->device<sim::InputDevice>("/dev/event1")) keys->key(3, 1);
  for (const sim::PanelLine& b : panel->buttons)
    if (b.name != "reset") {  // held, a reset button erases the settings
      board_->gpio().set_level(b.line, 0);
      break;
    }
  FaceBoardInput in{};
  bool pressed = false;
  capture([&] {
    for (int i = 0; i < 40 && !pressed; ++i) {
      ASSERT_EQ(read(fb, &in), 0) << model_;
      pressed = in.state == 1 && in.code != FB_IN_LIGHT_LEVEL && in.code != FB_IN_HOOK_HIGH;
    }
  });
  EXPECT_TRUE(pressed) << model_ << ": last input 0x" << std::hex << in.code << " state " << in.state;

  // One output: the first code whose write the board shows.
  ASSERT_NE(fb->write, nullptr);
  sim::Transcript transcript;
  sim::Control control(*board_, transcript);
  bool shown = false;
  capture([&] {
    for (uint32_t code : kOutputs)
      for (uint32_t state : {1u, 0u}) {
        if (shown) break;
        std::string before = outputs(control);
        FaceBoardOutput out{code, state, 0, 0};
        shown = fb->write(fb, &out) == 0 && changed(control, before);
      }
  });
  EXPECT_TRUE(shown) << model_ << ": no output reached the board";
}

INSTANTIATE_TEST_SUITE_P(FamilyTable, Walk, ::testing::ValuesIn(table_models()), [](const auto& p) {
  return p.param.model + (p.param.version < 0 ? std::string() : "_v" + std::to_string(p.param.version));
});

}  // namespace
}  // namespace quern::test
