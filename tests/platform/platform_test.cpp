/*
 * Checks the layer between the library and the system: paths, device files, clocks, processes and
 * the removal of folder trees. For devices, a host serves a small driver under a temporary root,
 * and calls such as platform::open and platform::read cross to it and come back with its results
 * and errno. Clock tests use real threads and first make sure that a thread sleeps, or repeat the
 * wake-up until it counts. The root, the path guard and the clock are set for the whole process,
 * so a test that changes one puts it back.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fixtures.h"
#include "host.h"
#include "platform/platform.h"

namespace quern::test {
namespace {

using sim::Op;
using sim::Result;

TEST(Resolve, UnderTheRootDotDotStopsAtTheRoot) {
  platform::set_root("/srv/board/");
  EXPECT_EQ(platform::resolve("/dev/misc/gpio"), "/srv/board/dev/misc/gpio");
  // The first ".." cancels "mnt", the other two have nothing left to climb and stay at the root,
  // and the double slash becomes one.
  EXPECT_EQ(platform::resolve("/mnt/../../../etc//passwd"), "/srv/board/etc/passwd");
  EXPECT_EQ(platform::resolve("/"), "/srv/board/");
  // The root outlives the test, so it is emptied for those that follow.
  platform::set_root("");
}

TEST(Resolve, WithoutARootTheGuardSeesThePath) {
  std::string seen;
  platform::set_path_guard([&](const char* p, const std::string&) { seen = p; });
  EXPECT_EQ(platform::resolve("/dev/misc/wdt"), "/dev/misc/wdt");
  EXPECT_EQ(seen, "/dev/misc/wdt");
  // The guard above writes to a local string and must not outlive this test. Its replacement fails
  // any later test in which the library resolves a path without a root.
  platform::set_path_guard([](const char* path, const std::string&) {
    ADD_FAILURE() << "the library reached outside the test's root: " << path;
  });
}

// A driver that shows every feature of the protocol.
class Probe final : public sim::Device {
 public:
  Probe() : Device("probe") {}
  // Bytes written by all sessions, in order. Reads draw on them, and poll reports input as soon as
  // there are some.
  std::vector<uint8_t> stored;

 protected:
  Result on_read(sim::Session& s, std::vector<uint8_t>& buf) override {
    // A first byte of 0xEE is the agreed way to ask this driver for an error.
    if (!buf.empty() && buf[0] == 0xEE) return Result::fail(EAGAIN);
    // Read with input: answers each byte + 1 for the first 4, then the stored bytes from position.
    size_t n = 0;
    for (; n < buf.size() && n < 4; ++n) buf[n] = static_cast<uint8_t>(buf[n] + 1);
    // The position belongs to the session and moves only by the stored bytes handed out, not by
    // the answered input. The loop stops early when the store runs out, which gives a short count.
    for (; n < buf.size() && s.position < static_cast<int64_t>(stored.size()); ++n)
      buf[n] = stored[s.position++];
    return Result::ok(static_cast<int64_t>(n));
  }
  Result on_write(sim::Session&, std::span<const uint8_t> d) override {
    stored.insert(stored.end(), d.begin(), d.end());
    return Result::ok(static_cast<int64_t>(d.size()));
  }
  Result on_ioctl(sim::Session&, uint64_t req, std::vector<uint8_t>& arg) override {
    // Changes the caller's record in place, so a test can see that it travelled both ways. Only
    // the low byte of the request number counts, as each result is cut to eight bits.
    for (auto& b : arg) b = static_cast<uint8_t>(b ^ req);
    return Result::ok(42);
  }
  Result on_ioctl_value(sim::Session&, uint64_t req, uint64_t v) override {
    return Result::ok(static_cast<int64_t>(req + v));
  }
  Result on_lseek(sim::Session& s, int64_t off, int whence) override {
    s.position = whence == SEEK_SET ? off : s.position + off;
    return Result::ok(s.position);
  }
  // Never ready before the first write, which PollTimesOutOnTheTestClock relies on.
  short on_poll(sim::Session&, short events) override { return stored.empty() ? 0 : (events & POLLIN); }
  int on_mmap(sim::Session&, uint64_t, uint64_t len, uint64_t&) override {
    // An anonymous memory file stands in for device memory: the text written here is what the
    // client must find in its mapping. The descriptor is handed to the caller and not closed here.
    int fd = memfd_create("probe", MFD_CLOEXEC);
    (void)!ftruncate(fd, static_cast<off_t>(len));
    (void)!pwrite(fd, "shared", 6, 0);
    return fd;
  }
};

class VirtualDevice : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    host_ = std::make_unique<sim::Host>(root_);
    probe_ = std::make_shared<Probe>();
    // The host and the test share the driver, so a test can read its records and stored bytes
    // while the host serves it.
    host_->add("/dev/probe", probe_);
    host_->start();
  }
  void TearDown() override {
    // The host goes first, before the root it was built on is torn down.
    host_.reset();
    RootTest::TearDown();
  }
  std::unique_ptr<sim::Host> host_;
  std::shared_ptr<Probe> probe_;
};

// The order of the steps matters: the write supplies the bytes that the read returns and that make
// poll report input.
TEST_F(VirtualDevice, EveryOperationCrossesTheSocket) {
  int fd = platform::open("/dev/probe", O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_TRUE(platform::is_virtual(fd));
  EXPECT_EQ(platform::write(fd, "abc", 3), 3);

  uint8_t buf[6] = {1, 2, 3, 4, 0, 0};
  EXPECT_EQ(platform::read(fd, buf, sizeof buf), 6);
  // The four input bytes come back one higher, and the last two places are filled from the stored
  // "abc". The third stored byte stays unread.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), bytes({2, 3, 4, 5, 'a', 'b'}));

  uint8_t rec[5] = {0, 1, 2, 3, 4};
  EXPECT_EQ(platform::ioctl(fd, 0x10, rec, sizeof rec), 42);
  // Each byte is XORed with 0x10, so 0 to 4 become 0x10 to 0x14.
  EXPECT_EQ(std::vector<uint8_t>(rec, rec + 5), bytes({0x10, 0x11, 0x12, 0x13, 0x14}));
  EXPECT_EQ(platform::ioctl_value(fd, 7, 5), 12);
  EXPECT_EQ(platform::lseek(fd, 2, SEEK_SET), 2);

  pollfd p{fd, POLLIN, 0};
  // The three stored bytes make the device ready at once, so a timeout of 0 is enough.
  EXPECT_EQ(platform::poll(&p, 1, 0), 1);
  EXPECT_EQ(p.revents, POLLIN);

  void* m = platform::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  EXPECT_EQ(std::memcmp(m, "shared", 6), 0);
  platform::munmap(m, 4096);

  // Errors come back as -1 with the driver's errno.
  uint8_t bad = 0xEE;
  // Cleared so that the EAGAIN below can only come from this read.
  errno = 0;
  EXPECT_EQ(platform::read(fd, &bad, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(platform::close(fd), 0);
  // The number must be forgotten on close, since the system may give it to an ordinary file next.
  EXPECT_FALSE(platform::is_virtual(fd));

  auto recs = probe_->records();
  ASSERT_GE(recs.size(), 2u);
  // Opening is recorded as well, with the open flags in the request field, so the write comes
  // second.
  EXPECT_EQ(recs[0].op, Op::Open);
  EXPECT_EQ(recs[0].request, unsigned(O_RDWR));
  EXPECT_EQ(recs[1].in, bytes({'a', 'b', 'c'}));
}

TEST_F(VirtualDevice, LargeTransfersAreSplit) {
  int fd = platform::open("/dev/probe", O_RDWR);
  std::vector<uint8_t> big(300 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // One call must report all 307,200 bytes and leave them stored in order, however the transfer is
  // cut up on the way.
  EXPECT_EQ(platform::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(probe_->stored, big);
  platform::close(fd);
}

TEST_F(VirtualDevice, OpenRefusedMissingOrDriverGone) {
  probe_->refuse_open(EBUSY);
  errno = 0;
  EXPECT_EQ(platform::open("/dev/probe", O_RDWR), -1);
  EXPECT_EQ(errno, EBUSY);
  // Lifts the refusal, so that the next failure can only be due to the missing node.
  probe_->clear_faults();

  host_->remove_node("/dev/probe");
  EXPECT_EQ(platform::open("/dev/probe", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  host_->restore_node("/dev/probe");

  int fd = platform::open("/dev/probe", O_RDWR);
  ASSERT_GE(fd, 0);
  // The descriptor is still open when its driver goes away. The read must then fail and not wait
  // for an answer that cannot come.
  host_->stop();
  uint8_t b = 0;
  EXPECT_EQ(platform::read(fd, &b, 1), -1);
  platform::close(fd);
}

TEST_F(VirtualDevice, NodesDeepUnderALongRootWork) {
  // This path is 127 characters long even before the root is put in front, while a Unix socket
  // address on Linux has room for 108 bytes.
  std::string deep = "/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/node";
  host_->add(deep, probe_);
  int fd = platform::open(deep.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(platform::write(fd, "x", 1), 1);
  platform::close(fd);
}

TEST_F(VirtualDevice, PollTimesOutOnTheTestClock) {
  sim::ManualClock clock;
  // Each sleep moves the clock on by itself, so the poll can time out without a second thread.
  clock.set_auto_advance(true);
  platform::set_clock(&clock);
  int fd = platform::open("/dev/probe", O_RDWR);
  pollfd p{fd, POLLIN, 0};
  int64_t t0 = clock.monotonic_ns();
  EXPECT_EQ(platform::poll(&p, 1, 50), 0);
  EXPECT_EQ(clock.monotonic_ns() - t0, 50'000'000);
  // The wait is made of short sleeps between looks at the device: ten of 5 ms for a timeout of 50
  // ms.
  EXPECT_EQ(clock.sleeps_ms(), (std::vector<int64_t>(10, 5)));
  platform::close(fd);
  // The clock is a local variable, so the platform must let go of it before the test returns.
  platform::set_clock(nullptr);
}

TEST(ManualClockTest, SleepersWakeWhenTimeReachesThem) {
  sim::ManualClock clock;
  std::atomic<int> woke{0};
  std::thread t([&] {
    clock.sleep_ns(100'000'000);
    woke = 1;
  });
  // Without this wait the clock might move before the thread sleeps. Its deadline would then lie
  // 100 ms after the move, and the join would never return.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance_ms(99);
  EXPECT_EQ(woke, 0);
  clock.advance_ms(1);
  t.join();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(clock.sleeps_ms(), (std::vector<int64_t>{100}));
}

// A ring ends a long sleep on every clock, and a ring that came first ends the next sleep at once.
TEST(Wakeup, ARingEndsTheSleepOnEveryClock) {
  sim::ManualClock manual;
  // Without early wake the manual clock holds a ring back until the deadline, and these sleeps
  // would not end.
  manual.set_early_wake(true);
  sim::ScaledClock scaled(1);
  for (platform::Clock* c : {&platform::system_clock(), static_cast<platform::Clock*>(&manual),
                             static_cast<platform::Clock*>(&scaled)}) {
    for (int64_t ns : {int64_t{3600'000'000'000}, platform::Clock::kForever}) {
      platform::Wakeup w(*c);
      w.ring();
      // The ring came before the sleep and is kept for it. A result above 0 means that the sleep
      // was cut short; one that ran its full time returns 0.
      EXPECT_GT(w.sleep_ns(ns), 0);
      std::atomic<bool> started{false};
      auto sleeper = std::async(std::launch::async, [&] {
        started = true;
        return w.sleep_ns(ns);
      });
      while (!started) std::this_thread::yield();
      // Rung until it has ended: the first ring may come before the sleep begins.
      while (sleeper.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) w.ring();
      EXPECT_GT(sleeper.get(), 0);
    }
  }
}

TEST(Wakeup, AnUnrungSleepRunsItsTimeOnTheManualClock) {
  sim::ManualClock clock;
  // With early wake on, the 0 below shows that nothing rang, not that a ring was held back.
  clock.set_early_wake(true);
  platform::Wakeup w(clock);
  auto sleeper = std::async(std::launch::async, [&] { return w.sleep_ns(50'000'000); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance_ms(50);
  EXPECT_EQ(sleeper.get(), 0);
  EXPECT_EQ(clock.sleeps_ms(), std::vector<int64_t>{50});
}

// Early wake off (the default): a ring ends a sleep with a limit at its deadline, as a plain
// sleep ends, and one without a limit at once. Neither a move to the next deadline nor
// automatic advance reaches the sleep without a limit.
TEST(Wakeup, TheManualClockKeepsThePeriodsUnlessEarlyWakeIsOn) {
  sim::ManualClock clock;
  const int64_t t0 = clock.monotonic_ns();
  platform::Wakeup bounded(clock), unbounded(clock);
  auto a = std::async(std::launch::async, [&] { return bounded.sleep_ns(50'000'000); });
  auto b = std::async(std::launch::async, [&] { return unbounded.sleep_ns(platform::Clock::kForever); });
  // Both threads must be asleep before the ring, or it would be kept for the sleep to come and
  // test something else.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  bounded.ring();
  clock.advance_to_next();  // to the 50 ms deadline
  EXPECT_EQ(a.get(), 0);
  clock.set_auto_advance(true);
  // No deadline is left, so neither this call nor automatic advance may move the clock. The total
  // of 50 ms checked at the end proves it.
  clock.advance_to_next();
  EXPECT_TRUE(clock.wait_for_sleepers(1, std::chrono::milliseconds(0)));
  EXPECT_NE(b.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  unbounded.ring();
  // A sleep without a limit has as much time left as before, so the whole of kForever comes back.
  // It is also missing from the list of sleeps below.
  EXPECT_EQ(b.get(), platform::Clock::kForever);
  EXPECT_EQ(clock.monotonic_ns() - t0, 50'000'000);
  EXPECT_EQ(clock.sleeps_ms(), std::vector<int64_t>{50});
}

TEST(ScaledClockTest, RunsFaster) {
  sim::ScaledClock clock(1000);
  auto real0 = std::chrono::steady_clock::now();
  int64_t t0 = clock.monotonic_ns();
  clock.sleep_ns(200'000'000);  // 0.2 ms of real time
  EXPECT_GE(clock.monotonic_ns() - t0, 200'000'000);
  // An unscaled clock would need the full 200 ms of real time, so staying below that shows the
  // factor at work.
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::milliseconds(200));
}

// A jump or a new speed reaches threads that already sleep.
TEST(ScaledClockTest, SleepersWakeOnAJumpAndOnANewSpeed) {
  for (bool jump : {true, false}) {
    sim::ScaledClock clock(1);
    // The future of std::async waits for its thread when destroyed. Declared after the clock, it
    // ends the sleeper before the clock goes.
    auto sleeper = std::async(std::launch::async, [&] { clock.sleep_ns(3600'000'000'000); });
    if (jump) {
      // A jump made before the sleep begins does not shorten it, so the jump of two hours is
      // repeated until the one-hour sleep has ended. The limit on tries keeps a broken clock from
      // looping forever.
      for (int i = 0; i < 20000 && sleeper.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
        clock.advance(7200'000'000'000);
    } else {
      clock.set_factor(1e9);  // the hour passes in 3.6 ms of real time
    }
    EXPECT_EQ(sleeper.wait_for(std::chrono::seconds(60)), std::future_status::ready) << jump;
  }
}

TEST(Processes, SpawnRunsTheRealShell) {
  // Writable arrays, because an argument vector holds char* and string literals are const.
  char sh[] = "sh", c[] = "-c", cmd[] = "exit 3";
  char* argv[] = {sh, c, cmd, nullptr};
  pid_t pid = platform::processes().spawn("/bin/sh", argv, nullptr);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(platform::processes().waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// The host's processes when no board runs them: this test among them, by its name.
TEST(Processes, ListShowsTheHostsProcessesWithoutABoard) {
  std::vector<platform::Processes::Process> list;
  ASSERT_EQ(platform::processes().list(list), 0);
  // The name is taken from the kernel because Linux cuts it to 15 characters, so the program's
  // file name could differ from the listed one.
  char comm[64] = {};
  FILE* f = std::fopen("/proc/self/comm", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(std::fgets(comm, sizeof comm, f), nullptr);
  std::fclose(f);
  std::string name(comm);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  bool found = false;
  // Both pid and name have to match, since another process may bear the same name.
  for (const auto& p : list) found = found || (p.pid == ::getpid() && p.name == name);
  EXPECT_TRUE(found) << name;
}

class RemoveTree : public RootTest {};

// Files and folders go; links (to folders or files) and special files stay, with the folders
// holding them; nothing outside the tree is touched through a link.
TEST_F(RemoveTree, NeverFollowsALink) {
  namespace fs = std::filesystem;
  write_file("/keep/outside.txt", "x");
  write_file("/t/a/b/c.txt", "c");
  write_file("/t/top.txt", "t");
  // Each name is within the usual limit of 255 characters, but together they make a path of over
  // 400, too long for a small fixed buffer.
  write_file("/t/" + std::string(200, 'n') + "/" + std::string(200, 'm') + ".txt", "long");
  fs::create_directory_symlink(host_path("/keep"), host_path("/t/a/to_dir"));
  fs::create_symlink(host_path("/keep/outside.txt"), host_path("/t/to_file"));
  fs::create_directories(host_path("/u/sub"));
  ASSERT_EQ(::mkfifo(host_path("/u/sub/fifo").c_str(), 0600), 0);

  std::vector<std::pair<bool, int>> failures;
  auto failed = [&](bool is_dir, int err) { failures.push_back({is_dir, err}); };
  platform::remove_tree("/t", failed);
  EXPECT_TRUE(fs::exists(host_path("/keep/outside.txt")));
  EXPECT_FALSE(fs::exists(host_path("/t/a/b")));
  EXPECT_FALSE(fs::exists(host_path("/t/top.txt")));
  EXPECT_TRUE(fs::is_symlink(host_path("/t/a/to_dir")));
  EXPECT_TRUE(fs::is_symlink(host_path("/t/to_file")));
  // The folders holding the links cannot go.
  ASSERT_EQ(failures.size(), 2u);
  // Folders are tried from the inside out: "/t/a" fails because of its link, and then "/t" because
  // it still holds "a" and a link of its own.
  EXPECT_EQ(failures[0], (std::pair<bool, int>{true, ENOTEMPTY}));

  failures.clear();
  platform::remove_tree("/u", failed);
  EXPECT_TRUE(fs::exists(host_path("/u/sub/fifo")));
  // The fifo keeps "/u/sub" in place, and that in turn keeps "/u".
  EXPECT_EQ(failures.size(), 2u);

  // A link given as the tree itself is left alone, and so is a missing path.
  fs::create_directory_symlink(host_path("/keep"), host_path("/link"));
  failures.clear();
  platform::remove_tree("/link", failed);
  platform::remove_tree("/missing", failed);
  platform::remove_tree(nullptr, failed);
  EXPECT_TRUE(fs::exists(host_path("/keep/outside.txt")));
  EXPECT_TRUE(failures.empty());
  // A plain file given as the tree is removed like one found inside it.
  platform::remove_tree("/keep/outside.txt", failed);
  EXPECT_FALSE(fs::exists(host_path("/keep/outside.txt")));
}

}  // namespace
}  // namespace quern::test
