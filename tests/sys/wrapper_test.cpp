// The system object: its 128 slots, the start-up flag, the CMOS slots, the beeper, shutdown,
// exit and restart, the co-processor's version file and the small exports.
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/battery.h>
#include <quern/system.h>

#include "fork.h"
#include "devices/battery.h"
#include "sys_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

// Owns one system object per test, made for a model that has both the beeper and the charger.
// Tests that need another model overwrite the product name later, which works because the library
// looks at it on each call.
class Wrapper : public SysTest {
 protected:
  explicit Wrapper(std::string model = "QLM750A") : model_name_(std::move(model)) {}
  void SetUp() override {
    // Has to come before the base set-up, so that the model is already chosen when that runs.
    model_ = model_name_;
    SysTest::SetUp();
    std::strcpy(dev_hwinfo.product_model, model_name_.c_str());
    int desc = 0;
    ASSERT_EQ(createSystemWrapper(&desc, &w_), 0);
  }
  void TearDown() override {
    // The pointer is still null when set-up failed before the object was made.
    if (w_) w_->release(w_);
    SysTest::TearDown();
  }
  std::vector<std::vector<uint8_t>> line_writes() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& r : board_->gpio().records(Op::Write)) out.push_back(r.in);
    return out;
  }
  std::string model_name_;
  SystemWrapper* w_ = nullptr;
};

TEST_F(Wrapper, SlotsAreNamedOrNull) {
  // The record is read as a plain array of pointers, so moving a member shifts the slots after it
  // and fails the check below. Slot 0 holds the record's own address.
  auto** slots = reinterpret_cast<void**>(w_);
  EXPECT_EQ(slots[0], w_);
  const std::set<int> named = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22, 29, 30, 31, 37};
  for (int i = 1; i < 128; ++i) EXPECT_EQ(slots[i] != nullptr, named.count(i) == 1) << "slot " << i;
  EXPECT_EQ(w_->addRef(w_), 0);
  int desc = 0;
  SystemWrapper* other = nullptr;
  EXPECT_EQ(createSystemWrapper(nullptr, &other), -1);
  EXPECT_EQ(createSystemWrapper(&desc, nullptr), -1);
  ASSERT_EQ(createSystemWrapper(&desc, &other), 0);
  EXPECT_NE(other, w_);  // a new record each time
  EXPECT_EQ(other->release(other), 0);

  clock_.set_auto_advance(true);
  PerformanceInfo perf{};
  MemoryInfo mem{};
  SystemInfo info{};
  EXPECT_EQ(w_->getPerformanceInfo(w_, 2, &perf), -1);
  EXPECT_EQ(w_->getPerformanceInfo(w_, 1, &perf), 0);
  EXPECT_EQ(w_->getMemoryInfo(w_, &mem), 0);
  EXPECT_EQ(mem.total, 119788u);
  w_->getSystemInfo(w_, &info);
  EXPECT_STREQ(info.model, "WDN760A");
  EXPECT_EQ(w_->System_getMaxExtMem(w_), 0x800000u);
  char buf[64];
  int32_t flag = 7;
  // The slot reports success and leaves the flag alone although no modules file was written,
  // whereas the plain getSubModules() returns a negative value then.
  EXPECT_EQ(w_->getSubModules(w_, buf, &flag), 0);
  EXPECT_EQ(flag, 7);
  // Must come before the two watchdog slots, which return -1 while "appauto" is missing or 0.
  EXPECT_EQ(w_->setBootParameter(w_, "appauto", "1"), 0);
  char value[16] = {};
  EXPECT_EQ(w_->get_armboot_para(w_, "appauto", value, sizeof value), 0);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(w_->startWatchDogTimer(w_, 99), 0);
  EXPECT_EQ(w_->resetWatchDogTimer(w_), 0);
  EXPECT_EQ(board_->watchdog().feeds(), 1);
  EXPECT_EQ(w_->upgradeMCUVWrapper(w_, nullptr, 2, nullptr), -1);
}

TEST_F(Wrapper, CmosSlotsNeedTheWholeLength) {
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(w_->writeCMOS(w_, 100, b, 4), 0);
  EXPECT_EQ(rtc().bytes(100, 4), bytes({1, 2, 3, 4}));
  uint8_t r[4] = {9, 9, 9, 9};
  EXPECT_EQ(w_->readCMOS(w_, 100, r, 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(r, r + 4), bytes({1, 2, 3, 4}));
  // The offset travels in the same write as the data, so storing one byte means writing two. A
  // count of 1 equals the data length but still has to be treated as a failure.
  rtc().inject(sim::Fault::short_io(Op::Write, 1));  // the offset byte only: nothing stored
  EXPECT_EQ(w_->writeCMOS(w_, 1, b, 1), -1);
  rtc().inject(sim::Fault::fail(Op::Read, EIO));
  EXPECT_EQ(w_->readCMOS(w_, 100, r, 4), -1);
  EXPECT_EQ(std::vector<uint8_t>(r, r + 4), bytes({0, 0, 0, 0}));  // zeroed first
}

// Read once, then CMOS byte 1 holds 1; 0xFF is a value; a failed read is -1 and re-arms nothing.
TEST_F(Wrapper, StartUpFlag) {
  rtc().set_bytes(1, {0xFF});
  rtc().inject(sim::Fault::fail(Op::Read, EIO));
  Output o = capture([&] { EXPECT_EQ(w_->getStartUpFlag(w_), -1); });
  EXPECT_EQ(rtc().byte(1), 0xFF);
  EXPECT_TRUE(rtc().records(Op::Write).empty());
  o = capture([&] { EXPECT_EQ(w_->getStartUpFlag(w_), 0xFF); });
  EXPECT_TRUE(contains(o.out, "[libquern] getStartUpFlag: 255\n")) << o.out;
  EXPECT_EQ(rtc().byte(1), 1);
  // CMOS already holds 1 by now, so 0xFF can only come from the value kept at the first good read.
  EXPECT_EQ(getStartUpFlag(w_), 0xFF);
  EXPECT_EQ(rtc().records(Op::Read).size(), 2u);  // the failed one and the first good one

  o = capture([&] {
    EXPECT_EQ(getStartUpFlag(nullptr), -1);
    EXPECT_EQ(setStartUpFlag(nullptr, 3), -1);
  });
  EXPECT_EQ(count(o.out, "[libquern] thiz is null, exit\n"), 2u);
  // Only the low byte is stored, so 0x104 becomes 4. Success is 1 here, not 0.
  o = capture([&] { EXPECT_EQ(w_->setStartUpFlag(w_, 0x104), 1); });
  EXPECT_TRUE(contains(o.out, "setStartUpFlag: 4\n"));
  EXPECT_EQ(rtc().byte(1), 4);
}

// With a frequency of 0 the line is held high once for the whole duration. Otherwise it toggles
// every half period in whole milliseconds, at least 1: 250 Hz gives 2, and 1000 Hz is raised to 1.
// The sleeps fit a beep that ends once the time slept exceeds the duration, so 400 Hz for 2 ms
// stops after the third sleep, at 3 ms. Every sequence leaves the line low.
TEST_F(Wrapper, BeeperSequences) {
  struct Case {
    int freq, duration;
    std::vector<std::vector<uint8_t>> lines;
    std::vector<int64_t> sleeps;
  } cases[] = {
      {0, 0, {}, {}},
      {-5, 100, {}, {}},
      {1000, -1, {}, {}},
      {0, 30, {{57, 1}, {57, 0}}, {30}},
      {250, 1, {{57, 1}, {57, 0}}, {2}},
      {1000, 3, {{57, 1}, {57, 0}, {57, 1}, {57, 0}}, {1, 1, 1, 1}},
      {400, 2, {{57, 1}, {57, 0}, {57, 1}, {57, 0}}, {1, 1, 1}},
  };
  clock_.set_auto_advance(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.freq << " Hz " << c.duration << " ms");
    board_->gpio().clear_records();
    clock_.clear_sleeps();
    w_->beep(w_, c.freq, c.duration);
    EXPECT_EQ(line_writes(), c.lines);
    EXPECT_EQ(clock_.sleeps_ms(), c.sleeps);
  }
  EXPECT_EQ(w_->beepStop(w_), 0);
  // For this model the calls still succeed but write nothing to the line.
  std::strcpy(dev_hwinfo.product_model, "RMU210");
  board_->gpio().clear_records();
  EXPECT_EQ(beep_on(), 0);
  beep(1000, 3);
  EXPECT_TRUE(line_writes().empty());
}

TEST_F(Wrapper, ShutdownPowersOffThroughTheCharger) {
  clock_.set_auto_advance(true);
  auto charger = board_->device<sim::BatteryDevice>("/dev/BQ24295");
  Output o = capture([&] { EXPECT_EQ(w_->shutdownSystem(w_), 0); });
  EXPECT_TRUE(contains(o.err, "sys will halt\n"));
  EXPECT_EQ(charger->shutdowns(), 1);
  // Shutdown uses the same CMOS byte as the start-up flag: 5 after a power-off that worked, and 1
  // after one that failed, as checked below.
  EXPECT_EQ(rtc().byte(1), 5);

  charger->inject(sim::Fault::fail_ioctl(0x80044203, EIO));
  o = capture([&] { EXPECT_EQ(shutdownSystem(), -1); });
  EXPECT_TRUE(has_error(o.out, "shutdownSystem", "shutdownSystem fail !!!\n")) << o.out;
  EXPECT_EQ(rtc().byte(1), 1);

  // This model does not go through the charger: it waits one second and returns 0, and the
  // charger's count stays at 1.
  std::strcpy(dev_hwinfo.product_model, "GSU310A");
  clock_.clear_sleeps();
  EXPECT_EQ(shutdownSystem(), 0);
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>{1000});
  EXPECT_EQ(charger->shutdowns(), 1);
}

TEST_F(Wrapper, SubModulesFile) {
  char buf[64];
  int32_t flag = 7;
  EXPECT_LT(getSubModules(buf, &flag), 0);
  EXPECT_EQ(flag, 7);
  write_file(QUERN_SUBMODULES_FILE, "short");
  EXPECT_EQ(getSubModules(buf, &flag), -1);
  // A file that is too short clears the flag, while a missing file leaves it alone.
  EXPECT_EQ(flag, 0);
  write_file(QUERN_SUBMODULES_FILE, std::string(70, 'v'));
  EXPECT_EQ(getSubModules(buf, &flag), 0);
  EXPECT_EQ(flag, 1);
  // The buffer is filled to its last byte with no closing null, so it has to be read with an
  // explicit length.
  EXPECT_EQ(std::string(buf, 64), std::string(64, 'v'));
}

TEST_F(Wrapper, SmallExports) {
  uint32_t t = 0;
  Output o = capture([&] {
    EXPECT_EQ(PciPhyToCard(), -1);
    EXPECT_EQ(CFG_HWID_GetProductType(&t), 0);
    EXPECT_EQ(t, 0x7000002u);
    EXPECT_EQ(GetDeviceInfo(&t), 0);
    EXPECT_EQ(t, 0x7000004u);
    EXPECT_EQ(CFG_HWID_GetProductType(nullptr), -1);
    EXPECT_EQ(GetDeviceInfo(nullptr), -1);
  });
  EXPECT_TRUE(has_error(o.out, "PciPhyToCard", "not suppurt\n"));
  EXPECT_TRUE(contains(o.out, "CFG_HWID_GetProductType penProduct:07000002\n"));
  EXPECT_TRUE(contains(o.out, "GetDeviceInfo uboadType:07000004\n"));
  EXPECT_EQ(count(o.out, "param err\n"), 2u);
  EXPECT_EQ(SystemRegDCSetModeFunc(), 0);
  EXPECT_EQ(SystemRegExitFunc(), 0);
}

// Exit ends the process at once with 0; restart and reboot reset the board.
TEST_F(Wrapper, ExitRestartAndRebootEndTheProcess) {
  struct Case {
    void (*slot)(SystemWrapper*);
    // The count runs on across the cases, so exiting adds none and the other two add one each.
    int resets;
  } cases[] = {
      {[](SystemWrapper* w) { w->exitApplication(w); }, 0},
      {[](SystemWrapper* w) { w->restartApplication(w); }, 1},
      {[](SystemWrapper* w) { w->rebootSystem(w); }, 2},
  };
  clock_.set_auto_advance(true);
  for (const auto& c : cases) {
    // Empties the buffers before the fork, or the child could print the parent's pending output a
    // second time.
    std::fflush(nullptr);
    pid_t pid = fork_when_threads_sleep();
    if (pid == 0) {
      // Turns an ordinary exit() into status 9, so only an immediate end gives 0. A slot that
      // returns ends in status 3 instead.
      std::atexit([] { ::_exit(9); });  // no exit handler may run
      c.slot(w_);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(power().resets(), c.resets);
  }
}

}  // namespace
}  // namespace quern::test
