// An indoor monitor on a virtual board of its family: the face-board fixture of the MCU panels,
// with the family's own threads (the audio thread, RMU340D's blink thread) counted as sleepers.
#pragma once

#include <quern/faceboard.h>

#include "../mcu_panels/panel_fixture.h"
#include "devices/dsp.h"
#include "devices/input.h"
#include "faceboard/hook_switch.h"

namespace quern::test {

class MonitorTest : public McuPanelTest {
 protected:
  MonitorTest(std::string model, int hw_version = -1) : McuPanelTest(std::move(model), hw_version) {}

  void SetUp() override {
    McuPanelTest::SetUp();
    if (HasFatalFailure()) return;
    dsp_ = board_->device<sim::DspDevice>(sim::DspDevice::kPath);
  }

  // The family's threads that sleep on the clock.
  size_t family_threads() const {
    size_t n = 0;
    for (const sim::PanelSwitch& sw : panel_->switches) n += sw.name == "hook";
    return n + (model_ == "RMU340D");
  }
  int hook_line() const {
    for (const sim::PanelSwitch& sw : panel_->switches)
      if (sw.name == "hook") return sw.line;
    return -1;
  }

  // The face board; a board without the MCU link is created without moving the clock, so the
  // family's threads have taken their first step only.
  FaceBoard* create() {
    FaceBoard* fb = nullptr;
    if (sim::has_mcu(model_)) {
      fb = create_board();
    } else {
      int desc = 0;
      capture([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
    }
    extra_sleepers_ = family_threads();
    EXPECT_TRUE(settle([&] { return sleepers(); }));
    return fb;
  }

  // One read to its end; hook-switch events are passed over unless `hook` is set.
  FaceBoardInput read_one(FaceBoard* fb, bool hook = false) {
    FaceBoardInput in{};
    for (int i = 0; i < 20; ++i) {
      capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
      if (hook || (in.code != FB_IN_HOOK_HIGH && in.code != FB_IN_HOOK_LOW)) break;
    }
    return in;
  }

  // A button of the description goes down (active low) or up.
  void press(const std::string& name, bool down = true) {
    for (const sim::PanelLine& b : panel_->buttons)
      if (b.name == name) return board_->gpio().set_level(b.line, down ? 0 : 1);
    ADD_FAILURE() << "no button " << name;
  }

  std::shared_ptr<sim::DspDevice> dsp_;
};

}  // namespace quern::test
