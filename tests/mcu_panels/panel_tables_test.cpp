// What the panels behind the front-panel MCU share, one table over the models: the light level
// from the video shared memory and the expander word that cannot be read.
#include <gtest/gtest.h>

#include "faceboard/panel.h"
#include "panel_fixture.h"

namespace quern::test {
namespace {

struct PanelModel {
  const char* model;
  int version;
  size_t threads;      // process threads of the family that sleep on the clock
  int64_t thread_ms;   // their first step
};

std::string model_name(const ::testing::TestParamInfo<PanelModel>& p) {
  std::string name = p.param.model;
  if (p.param.version >= 0) name += "v" + std::to_string(p.param.version);
  return name;
}

class PanelByModel : public McuPanelTest, public ::testing::WithParamInterface<PanelModel> {
 protected:
  PanelByModel() : McuPanelTest(GetParam().model, GetParam().version) {}
  FaceBoard* create() {
    FaceBoard* fb = nullptr;
    int desc = 0;
    capture([&] {
      step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
      extra_sleepers_ = GetParam().threads;
      EXPECT_TRUE(steps(1, GetParam().thread_ms));
    });
    // BXU820C's call button: its first reading is reported.
    if (model_ == "BXU820C") {
      FaceBoardInput in{};
      capture([&] { EXPECT_EQ(drive([&] { return fb->read(fb, &in); }), 0); });
      EXPECT_EQ(in.code, 0xE9u);
    }
    clock_.clear_sleeps();
    return fb;
  }
};

// ---- light level ---------------------------------------------------------------------------------

class LightLevel : public PanelByModel {};

// Five once-a-second samples of word 0, averaged and capped at 255, reported as input 0x200.
TEST_P(LightLevel, FiveSamplesOfTheVideoLevel) {
  FaceBoard* fb = create();
  struct Case {
    std::vector<uint32_t> samples;
    uint32_t level;
  } cases[] = {{{300, 300, 300, 300, 300}, 255}, {{10, 20, 30, 40, 50}, 30}, {{0, 0, 0, 0, 0}, 0}};
  for (const Case& c : cases) {
    FaceBoardInput in{};
    std::shared_future<int32_t> r;
    Output o = capture([&] {
      r = workers_.launch([&] { return fb->read(fb, &in); });
      ASSERT_TRUE(steps(0));
      for (uint32_t level : c.samples) {
        ASSERT_FALSE(ready(r)) << level;
        video_->set_level(level);
        clock_.advance_ms(1000);
        ASSERT_TRUE(settle([&] { return (ready(r) ? 0u : 1u) + extra_sleepers_; }));
      }
    });
    ASSERT_TRUE(ready(r)) << c.level;
    EXPECT_EQ(r.get(), 0);
    EXPECT_EQ(in.code, 0x200u);
    EXPECT_EQ(in.state, c.level);
    char line[64];
    std::snprintf(line, sizeof line, "intput code: 0x200, state: 0x%x\n", c.level);
    EXPECT_TRUE(ends_with(o.out, info(line))) << o.out;
  }
}

// Six failed attaches, each with its error line; after that no more tries and no level.
TEST_P(LightLevel, SixFailedAttachesEndTheTries) {
  board_->cut(sim::VideoShmDevice::kPath);
  FaceBoard* fb = create();
  FaceBoardInput in{};
  std::shared_future<int32_t> r;
  Output o = capture([&] {
    r = workers_.launch([&] { return fb->read(fb, &in); });
    ASSERT_TRUE(steps(12));
  });
  EXPECT_FALSE(ready(r));
  EXPECT_EQ(count(o.out, "): create shm err\n"), 6u) << o.out;
  board_->restore(sim::VideoShmDevice::kPath);
  o = capture([&] { ASSERT_TRUE(steps(150)); });
  EXPECT_FALSE(ready(r));
  EXPECT_EQ(o.out, "");
  // A key still comes.
  from_mcu(4, {0x31, 1});
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(in.code, 0x31u);
}

INSTANTIATE_TEST_SUITE_P(Models, LightLevel,
                         ::testing::Values(PanelModel{"BXU810", -1, 2, 50}, PanelModel{"BXU820C", -1, 0, 50},
                                           PanelModel{"LXU830A", -1, 0, 50}, PanelModel{"GSU900A", 0, 0, 50},
                                           PanelModel{"GSU900A", 1, 0, 50}),
                         model_name);

// ---- the expander word that cannot be read ------------------------------------------------------

class ExpanderFails : public PanelByModel {};

// With every input bit low the bitmap settles; while the word cannot be read nothing is reported,
// although all-ones (the failed read's -1) would be a change on every input; once the word reads
// again, its new value (all high) is.
TEST_P(ExpanderFails, AFailedReadIsNoReading) {
  FaceBoard* fb = create();
  uint32_t bitmap = 0;
  board_->gpio().set_bank2(0x00);
  std::shared_future<int32_t> r;
  for (int reports = 0;; ++reports) {
    ASSERT_LT(reports, 4) << "the bitmap never settled";
    capture([&] {
      r = workers_.launch([&] { return fb->readAlarm(fb, &bitmap); });
      ASSERT_TRUE(steps(3));
    });
    if (!ready(r)) break;
    ASSERT_GT(r.get(), 0);
  }
  board_->gpio().inject(sim::Fault::fail_ioctl(10, 5, -1));
  board_->gpio().set_bank2(0xFF);
  capture([&] { ASSERT_TRUE(steps(8)); });
  EXPECT_FALSE(ready(r));
  board_->gpio().clear_faults();
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_GT(r.get(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, ExpanderFails,
                         ::testing::Values(PanelModel{"GSU480B", 0, 0, 50}, PanelModel{"GSU470B", 1, 0, 50},
                                           PanelModel{"GSU730D", -1, 2, 100}, PanelModel{"BXU810", -1, 2, 50},
                                           PanelModel{"BXU820C", -1, 0, 50}, PanelModel{"LXU830A", -1, 0, 50},
                                           PanelModel{"GSU900A", 1, 0, 50}, PanelModel{"GSU540", -1, 0, 50}),
                         model_name);


// ---- the lock request's answer ------------------------------------------------------------------

class LockAnswer : public PanelByModel {};

// Up to three sends, each followed by five waits of 50 ms for the MCU's one-byte answer; an
// answer ends the request at the end of the wait it came in.
TEST_P(LockAnswer, FiveWaitsOf50MsPerSend) {
  FaceBoard* fb = create();
  mcu().set_echo(7, false);  // the test answers
  struct Case {
    int64_t answer_ms;  // after the first send; -1: never
    int32_t result;
    size_t sends;
    int64_t end_ms;
  } cases[] = {{0, 0, 1, 50}, {100, 0, 1, 150}, {200, 0, 1, 250}, {250, 0, 2, 300},
               {400, 0, 2, 450}, {700, 0, 3, 750}, {-1, -1, 3, 750}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer_ms);
    size_t before = mcu().frames(7).size();
    clock_.clear_sleeps();
    const int64_t t0 = clock_.monotonic_ns();
    auto since = [&] { return (clock_.monotonic_ns() - t0) / 1'000'000; };
    bool answered = false;
    std::shared_future<int32_t> r;
    Output o = capture([&] {
      r = workers_.launch([&] { return fb->openDoor(fb, 4, 1); });
      ASSERT_TRUE(pump([&] {
        if (!answered && c.answer_ms >= 0 && since() >= c.answer_ms && !ready(r)) {
          answered = true;
          from_mcu(7, {9});
        }
        return ready(r);
      }));
    });
    ASSERT_TRUE(ready(r));
    EXPECT_EQ(r.get(), c.result);
    EXPECT_EQ(since(), c.end_ms);
    std::vector<sim::McuFrame> sends = mcu().frames(7);
    sends.erase(sends.begin(), sends.begin() + static_cast<long>(before));
    ASSERT_EQ(sends.size(), c.sends);
    for (size_t i = 0; i < sends.size(); ++i) {
      EXPECT_EQ(sends[i].payload, (std::vector<uint8_t>{9}));
      EXPECT_EQ((sends[i].time_ns - t0) / 1'000'000, static_cast<int64_t>(i) * 250) << i;
    }
    std::vector<int64_t> waits = clock_.sleeps_ms();
    EXPECT_EQ(waits, std::vector<int64_t>(static_cast<size_t>(c.end_ms / 50), 50));
    if (c.result == 0)
      EXPECT_TRUE(ends_with(o.out, info("door4 is 1 (0.close 1.open).\n"))) << o.out;
    else
      EXPECT_TRUE(contains(o.out, "): mcu can't response CMD_UNLOCK.\n")) << o.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, LockAnswer,
                         ::testing::Values(PanelModel{"BXU820C", -1, 0, 50}, PanelModel{"LXU830A", -1, 0, 50},
                                           PanelModel{"GSU900A", 0, 0, 50}),
                         model_name);

// ---- creation that fails ---------------------------------------------------------------------------

struct CreateFailure {
  PanelModel panel;
  int thread;        // the process thread that fails to start, by order; -1: the MCU device is missing
  const char* line;  // the ERROR line
};

class CreateFails : public McuPanelTest, public ::testing::WithParamInterface<CreateFailure> {
 protected:
  CreateFails() : McuPanelTest(GetParam().panel.model, GetParam().panel.version) {}
};

// No object, the ERROR line; the next create makes a face board whose threads run and stop
// with its release.
TEST_P(CreateFails, NoObjectAndTheNextCreateWorks) {
  const CreateFailure& c = GetParam();
  if (c.thread < 0)
    ASSERT_TRUE(board_->cut("/dev/spi_mcu"));
  else
    faceboard::fail_thread_start_for_tests(c.thread);
  FaceBoard* fb = reinterpret_cast<FaceBoard*>(0x1);
  int desc = 0;
  Output o = capture([&] { step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), -1); }); });
  EXPECT_EQ(fb, nullptr);
  EXPECT_TRUE(contains(o.out, std::string("): ") + c.line)) << o.out;
  if (c.thread < 0) {
    EXPECT_TRUE(contains(o.out, "): can not open /dev/spi_mcu.\n")) << o.out;
    ASSERT_TRUE(board_->restore("/dev/spi_mcu"));
  }
  o = capture([&] {
    step([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), 0); });
    extra_sleepers_ = c.panel.threads;
    EXPECT_TRUE(steps(2, c.panel.thread_ms));
  });
  ASSERT_NE(fb, nullptr);
  FaceBoardCaps caps{};
  EXPECT_EQ(fb->getCaps(fb, &caps), 0);
  clock_.set_auto_advance(true);
  EXPECT_EQ(fb->release(fb), 0);
  clock_.set_auto_advance(false);
}

INSTANTIATE_TEST_SUITE_P(
    Models, CreateFails,
    ::testing::Values(CreateFailure{{"BXU810", -1, 2, 50}, -1, "create_spi_rx_thread.\n"},
                      CreateFailure{{"BXU810", -1, 2, 50}, 0, "create blinkBack_thread\n"},
                      CreateFailure{{"BXU810", -1, 2, 50}, 1, "create blinkAlarm_thread\n"},
                      CreateFailure{{"BXU820C", -1, 0, 50}, -1, "create_spi_rx_thread.\n"},
                      CreateFailure{{"LXU830A", -1, 0, 50}, -1, "create_spi_rx_thread.\n"},
                      CreateFailure{{"GSU900A", 1, 0, 50}, -1, "create_spi_rx_thread.\n"},
                      CreateFailure{{"GSU480B", 0, 0, 50}, -1, "create_spi_rx_thread.\n"},
                      CreateFailure{{"GSU730D", -1, 2, 100}, -1, "create_spi_rx_thread.\n"},
                      CreateFailure{{"GSU730D", -1, 2, 100}, 0, "create pwm_ir_thread\n"},
                      CreateFailure{{"GSU730D", -1, 2, 100}, 1, "create blink_thread\n"},
                      CreateFailure{{"GSU540", -1, 0, 50}, -1, "create_spi_rx_thread.\n"}),
    [](const ::testing::TestParamInfo<CreateFailure>& p) {
      std::string name = p.param.panel.model;
      return name + (p.param.thread < 0 ? "_NoMcu" : "_Thread" + std::to_string(p.param.thread));
    });

}  // namespace
}  // namespace quern::test
