// The face board object: model dispatch, the singleton and its reference count, the common
// capability query, and the panel mechanisms the families share.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include <quern/faceboard.h>
#include <quern/mcu_spi.h>
#include <quern/spi.h>
#include <quern/watchdog.h>

#include "../gsu310/door_fixture.h"
#include "../spi/mcu_fixture.h"
#include "faceboard/families.h"
#include "module/state.h"

namespace quern::test {
namespace {

using sim::Op;


// Bit 0 of the third element tells whether the one face board object exists: the tests below see
// it set by a successful create and cleared by the release that takes the count to zero.
bool created() { return g_obj_created_faceBoard[2] & 1; }

// Models whose family is not in the library yet, and models outside the table, make no object.
class Dispatch : public RootTest {};

// For GSU470B the error names the low four bits of the hardware version: 2 stays 2, while 0x1F is
// reported as 15. The other two rows fail on the product name, the empty one included.
TEST_F(Dispatch, ModelsWithoutAFamilyFailWithTheProductError) {
  struct Case {
    const char* model;
    int hd_ver;
    const char* error;
  } cases[] = {
      {"GSU470B", 2, "hardware version 2 is invalid.\n"}, {"GSU470B", 0x1F, "hardware version 15 is invalid.\n"},
      {"GSU310", 0, "unkown product type: GSU310\n"},   {"", 0, "unkown product type: \n"},
  };
  for (const auto& c : cases) {
    set_identity(c.model, c.hd_ver);
    // A non-null start value makes the null check below meaningful: a failed create has to
    // overwrite the caller's pointer, not just leave it alone.
    FaceBoard* fb = reinterpret_cast<FaceBoard*>(0x1);
    int desc = 0;
    int32_t r = 0;
    Output o = capture([&] { r = createFaceBoard(&desc, &fb); });
    EXPECT_EQ(r, -1) << c.model;
    EXPECT_EQ(fb, nullptr) << c.model;
    EXPECT_FALSE(created());
    // This holds only the start of the output, up to the bar after the function name. What stands
    // between it and the error text is not compared, and rfind(want, 0) matches at position 0
    // only.
    std::string want = std::string("[libquern] product is: ") + c.model + "\n\033[0;32;31m[libquern] ERROR  (" +
                       "../src/faceboard/faceboard.cpp|FB_create|";
    EXPECT_EQ(o.out.rfind(want, 0), 0u) << o.out;
    EXPECT_TRUE(contains(o.out, std::string("): ") + c.error + "\033[m")) << o.out;
  }
}

TEST_F(Dispatch, BadArguments) {
  set_identity("GSU310A", 0);
  FaceBoard* fb = nullptr;
  int desc = 0;
  Output o = capture([&] {
    EXPECT_EQ(createFaceBoard(nullptr, &fb), -1);
    EXPECT_EQ(createFaceBoard(&desc, nullptr), -1);
  });
  EXPECT_EQ(o.out.rfind("\033[0;32;31m[libquern] ASSERT (../src/faceboard/faceboard.cpp|createFaceBoard|", 0), 0u)
      << o.out;
  // The count covers the output of both calls, so a carriage return printed by each of them would
  // fail here.
  EXPECT_EQ(count_if(o.out.begin(), o.out.end(), [](char c) { return c == '\r'; }), 1);
  FaceBoardCaps caps;
  o = capture([&] {
    EXPECT_EQ(FB_addRef(nullptr), -1);
    EXPECT_EQ(FB_release(nullptr), -1);
    EXPECT_EQ(faceboard::common_get_caps(nullptr, &caps), -1);
  });
  EXPECT_TRUE(contains(o.out, "ASSERT (../src/faceboard/faceboard.cpp|FB_addRef|")) << o.out;
  EXPECT_TRUE(contains(o.out, "ASSERT (../src/faceboard/faceboard.cpp|FB_release|")) << o.out;
  // These argument checks report on standard output, unlike the release error in
  // ReleaseAtZeroIsAnError, which goes to standard error.
  EXPECT_EQ(o.err, "");
}

// Each model has one family to create it and at most one teardown; a name a row chooses by
// hardware version is never the row itself.
TEST(FamilyTable, AModelStandsInOneRow) {
  // Both maps go from a model to the row that claimed it first. emplace does not overwrite, so on
  // a duplicate fresh is false and at->second still names the earlier row for the message.
  std::map<std::string, std::string> created_by, torn_down_by;
  for (const faceboard::Family& f : faceboard::families()) {
    EXPECT_TRUE(f.create || f.version || f.refresh_caps) << f.name;  // no empty rows
    // The version chooser and the list of names it can choose from come together or not at all;
    // the teardown function and its models are held to the same rule below.
    EXPECT_EQ(f.version != nullptr, !f.by_version.empty()) << f.name;
    for (std::string_view v : f.by_version) EXPECT_NE(v, f.name);
    for (const char* m : f.models) {
      auto [at, fresh] = created_by.emplace(m, f.name);
      EXPECT_TRUE(fresh) << m << " in " << at->second << " and " << f.name;
    }
    // Teardown models are a list of their own and are not compared with the created ones, so one
    // row may create a model and another tear it down.
    EXPECT_EQ(f.teardown != nullptr, !f.teardown_models.empty()) << f.name;
    for (const char* m : f.teardown_models) {
      auto [at, fresh] = torn_down_by.emplace(m, f.name);
      EXPECT_TRUE(fresh) << m << " in " << at->second << " and " << f.name;
    }
  }
  EXPECT_EQ(created_by.count("GSU310A"), 1u);
}

// A model whose family has no teardown: FB_delete does nothing and says so.
TEST_F(Dispatch, ModelsWithoutATeardownGiveMinusOne) {
  for (const char* model : {"GSU310A", "QLM750A", "NOSUCH"}) {
    set_identity(model, 0);
    EXPECT_EQ(FB_delete(nullptr, nullptr), -1) << model;
  }
}

// An object whose count is already 0: the release is refused.
TEST_F(Dispatch, ReleaseAtZeroIsAnError) {
  // Value initialisation leaves the count at 0, so this stands for an object whose last reference
  // is already gone, without creating a real one.
  faceboard::priv_module priv{};
  FaceBoard fb{};
  fb.priv = &priv;
  Output o = capture([&] { EXPECT_EQ(FB_release(&fb), -1); });
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(contains(o.err, "|FB_release|")) << o.err;
  EXPECT_TRUE(contains(o.err, "): release error\n\033[m")) << o.err;
  // A negative count is refused as well, and it must stay at -1: raising it to 0 would hide that
  // the count was broken.
  priv.common.ref = -1;
  EXPECT_EQ(FB_addRef(&fb), -1);
  EXPECT_EQ(priv.common.ref, -1);
}

class FaceBoardObject : public DoorStationTest {
 protected:
  FaceBoardObject() : DoorStationTest("GSU310A") {}
};

TEST_F(FaceBoardObject, OneObjectPerProcessCountedByItsReferences) {
  FaceBoard* fb = create_board();
  ASSERT_NE(fb, nullptr);
  EXPECT_TRUE(created());
  auto* priv = static_cast<faceboard::priv_module*>(fb->priv);
  EXPECT_EQ(priv->common.ref, 1);
  EXPECT_EQ(priv->common.kind, 0);
  EXPECT_EQ(priv->common.fd, -1);
  EXPECT_EQ(fb->addRef, &FB_addRef);
  EXPECT_EQ(fb->release, &FB_release);
  // Slots that no family fills stay null.
  void* const* words = reinterpret_cast<void* const*>(fb);
  // The object is viewed as an array of pointers, slot n lying n * sizeof(void*) bytes from its
  // start. The second loop reads up to slot 127, so the object must span at least 128 pointers.
  for (int slot : {6, 10, 11, 12, 15, 16, 17}) EXPECT_EQ(words[slot], nullptr) << slot;
  for (int slot = 18; slot < 128; ++slot) EXPECT_EQ(words[slot], nullptr) << slot;

  // Created again: the same object, the count unchanged.
  FaceBoard* again = nullptr;
  int desc = 0;
  // A repeated create hands out the object without taking a reference. A caller that wants its own
  // must call addRef, or the first holder's release ends the object for both.
  EXPECT_EQ(createFaceBoard(&desc, &again), 0);
  EXPECT_EQ(again, fb);
  EXPECT_EQ(priv->common.ref, 1);

  EXPECT_EQ(fb->addRef(fb), 0);
  EXPECT_EQ(priv->common.ref, 2);
  // The count goes from 2 to 1 here and the object lives on; the next release takes it to 0. After
  // that neither fb nor priv may be used.
  EXPECT_EQ(fb->release(fb), 0);
  EXPECT_TRUE(created());
  EXPECT_EQ(fb->release(fb), 0);  // the last one
  EXPECT_FALSE(created());

  // A new object, and the link's thread was not started twice.
  FaceBoard* fresh = nullptr;
  capture([&] { EXPECT_EQ(createFaceBoard(&desc, &fresh), 0); });
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(static_cast<faceboard::priv_module*>(fresh->priv)->common.ref, 1);
  size_t opened = 0;
  // Only successful opens count, over the whole test. One open for two creates shows that the link
  // outlives the first object and serves the second.
  for (auto& r : mcu_->records(Op::Open)) opened += r.result == 0;
  EXPECT_EQ(opened, 1u);
  EXPECT_EQ(fresh->release(fresh), 0);
}

// A receive thread that cannot be started fails the create; a later create starts it.
TEST_F(FaceBoardObject, FailedThreadStartLeavesNoObject) {
  // The failure covers a single start: nothing switches it off before create_board() succeeds
  // further down.
  faceboard::fail_thread_start_for_tests();
  FaceBoard* fb = nullptr;
  int desc = 0;
  Output o = capture([&] { EXPECT_EQ(createFaceBoard(&desc, &fb), -1); });
  EXPECT_EQ(fb, nullptr);
  EXPECT_FALSE(created());
  EXPECT_TRUE(contains(o.out, "): can not create mcu_spi_thread.\n")) << o.out;
  fb = create_board();  // waits until the receive thread reads the device
  ASSERT_NE(fb, nullptr);
  mcu_->press_key(0x31, true);
  ASSERT_TRUE(mcu_->wait_idle());
  FaceBoardInput in{};
  // The read runs on a worker because it can block, while this thread keeps pumping until the
  // result is ready. Getting the key code back proves that the receive thread really runs after
  // the failed attempt.
  auto r = workers_.launch([&] { return fb->read(fb, &in); });
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(in.code, 0x31u);
}

// What a test leaves behind (objects never released, a thread and an operation still running,
// the identity): one state reset ends and frees it all, and a second finds nothing to do.
TEST_F(FaceBoardObject, AStateResetLeavesNothingBehind) {
  FaceBoard* fb = create_board();
  ASSERT_NE(fb, nullptr);
  Watchdog* w = nullptr;
  ASSERT_EQ(createWatchdog(&w), 0);
  FaceBoardInput in{};
  auto r = workers_.launch([&] { return fb->read(fb, &in); });
  // Without this wait the reset could come before the read has begun, and the test would not cover
  // ending an operation in progress. No key is pressed, so only the reset can end it, with -1.
  ASSERT_TRUE(settle([&] { return workers_.running(); }));
  EXPECT_NE(g_obj_created_libsdk, 0u);

  reset_library();
  EXPECT_TRUE(ready(r));
  EXPECT_EQ(r.get(), -1);
  EXPECT_FALSE(created());
  EXPECT_EQ(g_obj_created_libsdk, 0u);
  EXPECT_EQ(pg_gpio, nullptr);
  EXPECT_EQ(dev_hwinfo.product_model[0], '\0');
  EXPECT_EQ(g_fifo[4], nullptr);  // the door link's key FIFO
  state::reset_all();
  EXPECT_EQ(g_obj_created_libsdk, 0u);
}

TEST_F(FaceBoardObject, CapsAreCopiedWhole) {
  FaceBoard* fb = create_board();
  FaceBoardCaps caps;
  // The fill pattern exposes any byte getCaps leaves unwritten, since memcmp below compares the
  // whole structure with one that is zero but for the alarm inputs.
  std::memset(&caps, 0xAA, sizeof caps);
  EXPECT_EQ(fb->getCaps(fb, &caps), 0);
  FaceBoardCaps want{};
  want.alarmInNum = 8;
  EXPECT_EQ(std::memcmp(&caps, &want, sizeof caps), 0);
  EXPECT_EQ(fb->getCaps(fb, nullptr), -1);
}

// The rmu215 family's boards ask their MCU for the number of alarm inputs.
class McuCaps : public McuTest {};

TEST_F(McuCaps, Rmu215FamilyAsksTheMcuForItsAlarmInputs) {
  start_link();
  faceboard::priv_module priv{};
  priv.caps.alarmInNum = 8;
  FaceBoard fb{};
  fb.priv = &priv;
  FaceBoardCaps caps{};
  mcu().set_alarm_inputs(12);
  Output o;
  step([&] { o = capture([&] { EXPECT_EQ(faceboard::common_get_caps(&fb, &caps), 0); }); });
  EXPECT_EQ(caps.alarmInNum, 12);
  EXPECT_TRUE(ends_with(o.out, "\033[0;32;32m[libquern] SPI_GetMcuAlarmNum:12\n\033[m")) << o.out;

  // With the MCU silent the call still succeeds and falls back on a stored number. caps already
  // holds 12 from the first call, so it is the logged default of 12, not the initial 8, that shows
  // the answer was kept.
  mcu().inject(sim::Fault::silent());
  step([&] { o = capture([&] { EXPECT_EQ(faceboard::common_get_caps(&fb, &caps), 0); }); });
  EXPECT_EQ(caps.alarmInNum, 12);  // what it learnt stays
  EXPECT_TRUE(ends_with(o.out, "\033[0;32;32m[libquern] default AlarmInNum:12\n\033[m")) << o.out;
}

// ---- Shared panel mechanisms ----------------------------------------------------------------

TEST(Panel, PwmDutyFromPercent) {
  // The duty is period * percent / 100, rounded down: 631 * 33 = 20823 gives 208, and 480 at 1
  // percent gives 4. Anything above 100 is refused, and the duty is then not checked.
  struct Case {
    uint32_t period, percent;
    bool ok;
    uint32_t duty;
  } cases[] = {{480, 50, true, 240}, {480, 100, true, 480}, {480, 1, true, 4}, {480, 0, true, 0},
               {631, 33, true, 208}, {480, 101, false, 0}, {480, 0xFFFFFFFF, false, 0}};
  for (const auto& c : cases) {
    uint32_t duty = 12345;
    EXPECT_EQ(faceboard::pwm_duty(c.period, c.percent, &duty), c.ok) << c.percent;
    if (c.ok) {
      EXPECT_EQ(duty, c.duty) << c.percent;
    }
  }
}

// The function keeps the previous state in last, so the steps depend on their order. Level 0 means
// pressed (state 1), and 1 or 2 means released. A level of -1 must not count as a press: after a
// release it reports no change.
TEST(Panel, ButtonsAreActiveLowAndReportedOnChange) {
  uint32_t last = 0, state = 99;
  struct Step {
    int32_t level;
    bool changed;
    uint32_t state;
  } steps[] = {{1, false, 0}, {0, true, 1}, {0, false, 1}, {2, true, 0}, {-1, false, 0}, {0, true, 1}, {1, true, 0}};
  for (const auto& s : steps) {
    EXPECT_EQ(faceboard::button_changed(last, s.level, &state), s.changed) << s.level;
    EXPECT_EQ(last, s.state);
    if (s.changed) {
      EXPECT_EQ(state, s.state);
    }
  }
}

class PanelOnBoard : public DoorStationTest {
 protected:
  PanelOnBoard() : DoorStationTest("GSU310B") {}
};

TEST_F(PanelOnBoard, PwmLevelIsRefusedBeforeTheDeviceIsOpened) {
  EXPECT_EQ(faceboard::pwm_set_level(3, 480, 101), faceboard::PwmLevel::Refused);
  // No record at all means the percentage is checked before the device is touched. The single open
  // counted further down therefore belongs to the valid call.
  EXPECT_TRUE(pwm_->records().empty());
  EXPECT_EQ(faceboard::pwm_set_level(0, 480, 100), faceboard::PwmLevel::Set);
  auto s = pwm_->channel(0);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->period, 480u);
  EXPECT_EQ(s->duty, 480u);
  EXPECT_EQ(pwm_->records(Op::Open).size(), 1u);
  board_->cut("/dev/pwm_gpio");
  EXPECT_EQ(faceboard::pwm_set_level(0, 480, 10), faceboard::PwmLevel::NoDevice);
}

TEST_F(PanelOnBoard, BlinkPassFollowsTheRecord) {
  clock_.set_auto_advance(true);
  faceboard::BlinkRecord rec;
  std::vector<std::string> did;
  auto drive = [&](bool on) { did.push_back(on ? "on" : "off"); };
  auto steady = [&](uint32_t s) { did.push_back("steady " + std::to_string(s)); };
  // A record for output 0x201 with both cycles at least 1 gives on and off with sleeps of 300 and
  // 700 ms. Otherwise the pass hands the second field to steady and sleeps 100 ms, so a wrong
  // record still cannot make the caller's loop spin.
  struct Case {
    FaceBoardOutput out;
    std::vector<std::string> did;
    std::vector<int64_t> sleeps;
  } cases[] = {
      {{0x201, 1, 300, 700}, {"on", "off"}, {300, 700}},
      {{0x201, 1, 0, 700}, {"steady 1"}, {100}},  // both cycles must be at least 1
      {{0x201, 0, 300, -5}, {"steady 0"}, {100}},
      {{0x25, 1, 300, 700}, {"steady 1"}, {100}},  // another output's record
  };
  for (const auto& c : cases) {
    did.clear();
    clock_.clear_sleeps();
    rec.store(c.out);
    FaceBoardOutput seen = faceboard::blink_pass(rec, 0x201, drive, steady);
    EXPECT_EQ(std::memcmp(&seen, &c.out, sizeof seen), 0);
    EXPECT_EQ(did, c.did);
    EXPECT_EQ(clock_.sleeps_ms(), c.sleeps);
  }
}

TEST_F(PanelOnBoard, BacklightLatchPulsesOnlyOnAChange) {
  clock_.set_auto_advance(true);
  using W = std::vector<std::vector<uint8_t>>;
  // The latch remembers whether it is on, so the rows depend on their order: 40 to 80 writes
  // nothing, as both are non-zero. On a change the first write gives 67 the new state, the second
  // gives 66 its inverse, and the last two set both to 1.
  struct Case {
    uint32_t level;
    W writes;
  } cases[] = {
      {0, {}},
      {40, {bytes({67, 1}), bytes({66, 0}), bytes({67, 1}), bytes({66, 1})}},
      {80, {}},
      {0, {bytes({67, 0}), bytes({66, 1}), bytes({67, 1}), bytes({66, 1})}},
      {0, {}},
  };
  for (const auto& c : cases) {
    board_->gpio().clear_records();
    clock_.clear_sleeps();
    faceboard::backlight_latch(c.level);
    W writes;
    for (auto& r : board_->gpio().records(Op::Write)) writes.push_back(r.in);
    EXPECT_EQ(writes, c.writes) << c.level;
    // A change costs one sleep of 100 ms; a call that changes nothing must not delay its caller.
    EXPECT_EQ(clock_.sleeps_ms(), c.writes.empty() ? std::vector<int64_t>{} : std::vector<int64_t>{100});
  }
}

}  // namespace
}  // namespace quern::test
