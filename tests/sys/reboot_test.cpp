// The reboot path on the virtual board, its waits on the manual clock. rebootSystem never returns:
// it runs in a child process, whose requests the board of this test serves.
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "fork.h"
#include "platform/storage.h"
#include "sys_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

struct LineWrite {
  int line, value;
  int64_t at_ms;  // on the board's clock, from the first write
  bool operator==(const LineWrite&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LineWrite& w) {
  return os << "{" << w.line << "," << w.value << " @" << w.at_ms << "}";
}

// Counts the flushes instead of waiting for the host's disks.
struct CountingStorage final : platform::Storage {
  std::atomic<int> syncs{0};
  void sync() override { ++syncs; }
};

class Reboot : public SysTest {
 protected:
  void SetUp() override {
    SysTest::SetUp();
    platform::set_storage(&storage_);
  }
  void TearDown() override {
    platform::set_storage(nullptr);
    SysTest::TearDown();
  }
  CountingStorage storage_;
  std::vector<LineWrite> line_writes() const {
    std::vector<LineWrite> out;
    auto writes = board_->gpio().records(Op::Write);
    for (auto& r : writes) {
      int64_t at = (r.time_ns - writes.front().time_ns) / 1'000'000;
      out.push_back({r.in.at(0), r.in.at(1), at});
    }
    return out;
  }
};

TEST_F(Reboot, SequenceByStartUpFlagStorageAndProductType) {
  struct Case {
    uint8_t flag;
    uint16_t store_interface;
    uint32_t product_type;
    uint8_t flag_after;
    int syncs;
    std::string out;
    std::vector<int64_t> sleeps;
    std::vector<LineWrite> lines;
  } cases[] = {
      {9, 0, 0, 0, 1, "[libquern] sync....\n[libquern] before ioctl ", {50, 50, 200, 20},
       {{4, 0, 0}, {4, 1, 50}, {35, 0, 300}, {35, 1, 320}}},
      {1, 1, 7, 0, 1, "[libquern] sync....\n[libquern] before ioctl ", {50, 50, 200, 20},
       {{4, 0, 0}, {4, 1, 50}, {35, 0, 300}, {35, 1, 320}}},
      {4, 0, 0, 4, 1, "[libquern] sync....\n[libquern] before ioctl ", {50, 50, 200, 20},
       {{4, 0, 0}, {4, 1, 50}, {35, 0, 300}, {35, 1, 320}}},
      {5, 2, 0, 0, 0, "[libquern] skip sync\n[libquern] before ioctl ", {50, 50, 200, 20},
       {{4, 0, 0}, {4, 1, 50}, {35, 0, 300}, {35, 1, 320}}},
      {5, 3, 0, 0, 0, "[libquern] skip sync\n[libquern] before ioctl ", {50, 50, 200, 20},
       {{4, 0, 0}, {4, 1, 50}, {35, 0, 300}, {35, 1, 320}}},
      {0, 0, 23, 0, 1, "[libquern] sync....\n[libquern] before ioctl ", {50, 50, 200, 20, 500, 20},
       {{4, 0, 0}, {4, 1, 50}, {48, 0, 300}, {48, 1, 320}, {35, 0, 820}, {35, 1, 840}}},
  };
  clock_.set_auto_advance(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flag " << int(c.flag) << " store " << c.store_interface
                                    << " type " << c.product_type);
    system_services_reset();
    rtc().set_bytes(1, {c.flag});
    rtc().clear_records();
    board_->gpio().clear_records();
    clock_.clear_sleeps();
    storage_.syncs = 0;
    dev_hwinfo.store_interface = c.store_interface;
    g_dvr_hwinfo[0] = c.product_type;

    Output o = capture([] { do_reboot_system(); });
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(storage_.syncs, c.syncs);
    EXPECT_EQ(clock_.sleeps_ms(), c.sleeps);
    EXPECT_EQ(line_writes(), c.lines);
    EXPECT_EQ(rtc().byte(1), c.flag_after);
    EXPECT_EQ(rtc().records(Op::Write).size(), c.flag == 4 ? 0u : 1u);
    // The lock stays taken: nothing can reach the CMOS during the reset.
    bool free = cmos_try_lock();
    EXPECT_FALSE(free);
    if (free) cmos_unlock();
  }
}

TEST_F(Reboot, NoCmosTransferAfterTheLockIsTaken) {
  clock_.set_auto_advance(true);
  rtc().set_bytes(1, {7});
  do_reboot_system();
  // The CMOS requests all came before the reset pulse began.
  auto reset_low = board_->gpio().records(Op::Write).at(2);
  ASSERT_EQ(reset_low.in, bytes({35, 0}));
  for (auto& r : rtc().records()) EXPECT_LT(r.time_ns, reset_low.time_ns);
  bool free = cmos_try_lock();
  EXPECT_FALSE(free);
  if (free) cmos_unlock();
}

TEST_F(Reboot, CmosFailuresAreReportedAndTheResetGoesOn) {
  clock_.set_auto_advance(true);
  struct Case {
    const char* what;
    std::function<void()> fault;
    const char* message;
    uint8_t flag_after;
  } cases[] = {
      {"missing", [&] { board_->cut("/dev/misc/rtc"); }, "read rootFlag fail!\n", 6},
      {"read fails", [&] { rtc().inject(sim::Fault::fail(Op::Read, EIO)); }, "read rootFlag fail!\n", 6},
      {"short read", [&] { rtc().inject(sim::Fault::short_io(Op::Read, 0)); }, "read rootFlag fail!\n", 6},
      {"write fails", [&] { rtc().inject(sim::Fault::fail(Op::Write, EIO)); }, "write rootFlag fail!\n", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system_services_reset();
    board_->restore("/dev/misc/rtc");
    rtc().clear_faults();
    rtc().set_bytes(1, {6});
    board_->gpio().clear_records();
    c.fault();
    Output o = capture([] { do_reboot_system(); });
    EXPECT_TRUE(has_error(o.out, "do_reboot_system", c.message)) << o.out;
    EXPECT_TRUE(ends_with(o.out, "[libquern] before ioctl ")) << o.out;
    auto lines = line_writes();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], (LineWrite{35, 1, 320}));
    EXPECT_EQ(rtc().byte(1), c.flag_after);
  }
}

TEST_F(Reboot, WithoutAGpioObjectTheLinesFailButNothingBreaks) {
  clock_.set_auto_advance(true);
  pg_gpio->release(pg_gpio);
  pg_gpio = nullptr;
  Output o = capture([] { do_reboot_system(); });
  EXPECT_NE(o.err.find("pg_gpio==NULL\n"), std::string::npos);
  EXPECT_TRUE(ends_with(o.out, "[libquern] before ioctl ")) << o.out;
  EXPECT_TRUE(board_->gpio().records(Op::Write).empty());
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{50, 50, 200, 20}));
}

// ---- rebootSystem, in a child process ----------------------------------------------------------

// Clears the flash-update flag at the given 10 s wait (0: never), on an auto-advancing clock.
// Reports on `fd` and ends the child if the waits go on far past their limit.
class FlashClock final : public platform::Clock {
 public:
  explicit FlashClock(int clear_at) : clear_at_(clear_at) { inner_.set_auto_advance(true); }
  int64_t monotonic_ns() override { return inner_.monotonic_ns(); }
  int64_t realtime_ns() override { return inner_.realtime_ns(); }
  void sleep_ns(int64_t ns) override {
    if (ns == 10'000'000'000 && ++long_waits_ == clear_at_) set_flash_updating(false);
    if (inner_.sleeps().size() > 1000) {
      (void)!::write(fd, "endless waits", 13);
      ::_exit(1);
    }
    inner_.sleep_ns(ns);
  }
  int fd = -1;
  std::vector<int64_t> sleeps_ms() const { return inner_.sleeps_ms(); }

 private:
  sim::ManualClock inner_;
  int clear_at_;
  int long_waits_ = 0;
};

// The final reset: sends what the child saw down a pipe and ends the child.
struct RecordingReset final : platform::Processes {
  int fd = -1;
  const FlashClock* clock = nullptr;
  int reboot(int how) override {
    std::ostringstream s;
    s << "how=" << how << " sleeps=";
    for (auto ms : clock->sleeps_ms()) s << ms << ",";
    std::string text = s.str();
    (void)!::write(fd, text.data(), text.size());
    std::fflush(nullptr);
    ::_exit(0);
  }
};

// Runs rebootSystem in a child; returns what its final reset reported and its exit status.
std::pair<std::string, int> reboot_in_child(bool flash_update, int clear_at, bool real_reset) {
  int p[2];
  if (::pipe(p) != 0) return {"pipe", -1};
  pid_t pid = fork_when_threads_sleep();
  if (pid == 0) {
    ::close(p[0]);
    static FlashClock clock(clear_at);
    static RecordingReset reset;
    reset.fd = clock.fd = p[1];
    reset.clock = &clock;
    platform::set_clock(&clock);
    if (!real_reset) platform::set_processes(&reset);
    set_flash_updating(flash_update);
    std::fclose(stdout);  // the child's lines are not this test's output
    rebootSystem();
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = -1;
  ::waitpid(pid, &status, 0);
  return {got, status};
}

std::string expected_report(int long_waits) {
  std::string s = "how=" + std::to_string(RB_AUTOBOOT) + " sleeps=";
  for (int i = 0; i < long_waits; ++i) s += "10000,";
  return s + "50,50,200,20,";
}

TEST_F(Reboot, RebootSystemWaitsForAFlashUpdateAtMostTenMinutes) {
  struct Case {
    bool flash_update;
    int clear_at;  // the 10 s wait after which the update ends (0: it never does)
    int long_waits;
  } cases[] = {{false, 0, 0}, {true, 1, 1}, {true, 3, 3}, {true, 60, 60}, {true, 0, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "update " << c.flash_update << " ends at " << c.clear_at);
    board_->gpio().clear_records();
    rtc().set_bytes(1, {3});
    auto [report, status] = reboot_in_child(c.flash_update, c.clear_at, false);
    EXPECT_EQ(report, expected_report(c.long_waits));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child's requests reached this board: the start-up flag and the reset pulse.
    EXPECT_EQ(rtc().byte(1), 0);
    auto writes = board_->gpio().records(Op::Write);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[3].in, bytes({35, 1}));
  }
}

TEST_F(Reboot, OnTheVirtualBoardTheResetReachesThePowerNode) {
  // Told on the board's serving thread; the child's exit orders it before the checks, but only
  // through another process, which the thread sanitizer does not see.
  std::atomic<int> told{0};
  power().on_reset([&] { ++told; });
  auto [report, status] = reboot_in_child(false, 0, true);
  EXPECT_EQ(report, "");  // the seam's own reset ended the child
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(power().resets(), 1);
  EXPECT_EQ(told.load(), 1);
  auto writes = power().records(Op::Write);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(std::string(writes[0].in.begin(), writes[0].in.end()), "reset");
  // The pulse came first.
  auto pulse = board_->gpio().records(Op::Write).back();
  EXPECT_EQ(pulse.in, bytes({35, 1}));
}

}  // namespace
}  // namespace quern::test
