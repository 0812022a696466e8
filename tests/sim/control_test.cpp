/*
 * Runs the text commands of the simulated board's control and checks them from both ends: the
 * reply, and what the library meets on the same devices. Requests made by the library are written
 * to the transcript, which the transcript and expect commands then search. Time is the board's
 * test clock, moved by hand or by automatic advance, so delays and watchdog bites come at exact
 * moments. Real threads and short real sleeps appear where a command or a library call has to wait
 * for something that happens meanwhile.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include <quern/quern.h>

#include "control.h"
#include "fixtures.h"
#include "misc/gpio_expander.h"

namespace quern::test {
namespace {

class ControlTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // Connected before a test opens any device, so that the opening itself is listed too.
    board_->set_transcript([this](const std::string& l) { transcript_.add(l); });
    control_ = std::make_unique<sim::Control>(*board_, transcript_);
  }
  void TearDown() override {
    // The control refers to the board and the transcript, so it goes before the base teardown.
    control_.reset();
    BoardTest::TearDown();
  }
  std::string run(const std::string& line) { return control_->execute(line); }
  sim::Transcript transcript_;
  std::unique_ptr<sim::Control> control_;
};

TEST_F(ControlTest, GpioInputsReachTheLibraryAndOutputsTheBoard) {
  ASSERT_EQ(createGPIO(&pg_gpio), 0);
  EXPECT_EQ(run("gpio set 21 1"), "ok\n");
  EXPECT_EQ(gpio_read_bit(21), 1);
  EXPECT_EQ(run("gpio set 106 1"), "ok\n");
  EXPECT_EQ(gpio_read_bit(104), 0x4);
  // Success is the 2 bytes written, line and level.
  EXPECT_EQ(gpio_write_bit(35, 1), 2);
  EXPECT_EQ(run("gpio get 35"), "1\nok\n");
  // For this line success is 0, not a byte count.
  EXPECT_EQ(gpio_write_bit(107, 1), 0);
  EXPECT_EQ(run("gpio get 107"), "1\nok\n");
  ASSERT_EQ(pg_gpio->setMode(pg_gpio, 9, 3), 0);
  EXPECT_EQ(run("gpio mode 9"), "3\nok\n");
}

TEST_F(ControlTest, ExpanderAndWatchdog) {
  // 0x81 sets bits 0 and 7 and leaves those between them clear.
  EXPECT_EQ(run("expander inputs 0x81"), "ok\n");
  uint8_t v = 0;
  EXPECT_EQ(i2c_gpio_read_bit(7, &v), 1);
  EXPECT_EQ(i2c_gpio_write_bit(4, 1), 2);
  // Bit 4 was written as 1, and 1 << 4 is 0x10.
  EXPECT_EQ(run("expander outputs"), "0x10\nok\n");
  Watchdog* w = nullptr;
  ASSERT_EQ(createWatchdog(&w), 0);
  ASSERT_EQ(w->open(w, 500), 0);
  w->feed(w);
  EXPECT_EQ(run("watchdog"), "running 1\ntimeout 500\nfeeds 1\nbites 0\nok\n");
  // One millisecond past the timeout of 500. The bite also stops the watchdog, while the count of
  // feeds stays.
  clock_.advance_ms(501);
  EXPECT_EQ(run("watchdog"), "running 0\ntimeout 500\nfeeds 1\nbites 1\nok\n");
  w->release(w);
}

TEST_F(ControlTest, CutFaultHealRestore) {
  EXPECT_EQ(run("cut /dev/misc/gpio"), "ok\n");
  GPIO* g = nullptr;
  // The output is captured only to keep the library's error line out of the test log.
  capture([&] { EXPECT_EQ(createGPIO(&g), -1); });
  EXPECT_EQ(run("restore /dev/misc/gpio"), "ok\n");
  ASSERT_EQ(createGPIO(&pg_gpio), 0);
  // The fault is to fail two writes with errno 16. Only one of them is used up below, so the good
  // write after "heal" shows that healing drops what is left.
  EXPECT_EQ(run("fault /dev/misc/gpio fail write 16 2"), "ok\n");
  EXPECT_EQ(gpio_write_bit(1, 1), -1);
  EXPECT_EQ(run("heal /dev/misc/gpio"), "ok\n");
  EXPECT_EQ(gpio_write_bit(1, 1), 2);
  EXPECT_EQ(run("cut /dev/nothing"), "error: no device on /dev/nothing\n");
}

// Each fault of the vocabulary on a socket node, as the library meets it, and gone once healed.
TEST_F(ControlTest, FaultsOnSocketNodesAreWhatTheLibraryMeets) {
  // Opened before any fault is set, so the faults must also reach a descriptor that is already
  // open.
  ASSERT_EQ(createGPIO(&pg_gpio), 0);
  EXPECT_EQ(run("expander inputs 0x81"), "ok\n");
  uint8_t v = 0;
  // The first function holds what the library sees while the fault is active, the second what it
  // sees after healing.
  struct Case {
    const char* fault;
    std::function<void()> faulty;
    std::function<void()> healed;
  } cases[] = {
      {"fault /dev/misc/gpio fail write 16 2",
       [] {
         EXPECT_EQ(gpio_write_bit(1, 1), -1);
         EXPECT_EQ(gpio_write_bit(1, 1), -1);
         EXPECT_EQ(gpio_write_bit(1, 1), 2);  // two times only
       },
       [] { EXPECT_EQ(gpio_write_bit(1, 1), 2); }},
      {"fault /dev/misc/gio_expd_in short read 0", [&] { EXPECT_EQ(i2c_gpio_read_bit(0, &v), -1); },
       [&] { EXPECT_EQ(i2c_gpio_read_bit(0, &v), 1); }},
      {"fault /dev/misc/gio_expd_in damage",  // 0x81 arrives as 0x7e
       [&] {
         // Every bit arrives inverted: bit 0 of 0x81 turns from 1 to 0, and bit 1 from 0 to 1.
         EXPECT_EQ(i2c_gpio_read_bit(0, &v), 0);
         EXPECT_EQ(i2c_gpio_read_bit(1, &v), 1);
       },
       [&] { EXPECT_EQ(i2c_gpio_read_bit(0, &v), 1); }},
      {"fault /dev/misc/gpio ignore",
       [&] {
         EXPECT_EQ(gpio_write_bit(35, 1), 2);  // taken ...
         EXPECT_EQ(run("gpio get 35"), "0\nok\n");  // ... and dropped
       },
       [&] {
         EXPECT_EQ(gpio_write_bit(35, 1), 2);
         EXPECT_EQ(run("gpio get 35"), "1\nok\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(run(c.fault), "ok\n");
    c.faulty();
    // The second word of the fault command is the node, so just the node that was disturbed is
    // healed.
    ASSERT_EQ(run(std::string("heal ") + sim::split_words(c.fault)[1]), "ok\n");
    c.healed();
  }
  std::string t = run("transcript");
  EXPECT_NE(t.find("write [01 01] = -1 (errno 16)  # fault: fail\n"), std::string::npos) << t;
  EXPECT_NE(t.find("read  [00] -> [7e] = 1  # fault: damage\n"), std::string::npos) << t;
  EXPECT_NE(t.find("write [23 01] = 2  # fault: ignore\n"), std::string::npos) << t;
}

// A silent node holds the answer until it is healed; a slow one until the board's clock has
// moved on by the delay.
TEST_F(ControlTest, SilentAndSlowNodesHoldTheAnswer) {
  ASSERT_EQ(createGPIO(&pg_gpio), 0);
  ASSERT_EQ(run("gpio set 21 1"), "ok\n");
  sim::GpioDevice& g = board_->gpio();
  // Waits until n answers are being held back. The reader is a real thread, so this runs on real
  // time, with 10 seconds as the limit. The last comparison makes a timeout return false.
  auto held = [&](size_t n) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g.held() != n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    return g.held() == n;
  };
  // -2 marks a read that has not come back yet, since the calls here return 0 or more, or -1.
  std::atomic<int> r{-2};
  ASSERT_EQ(run("fault /dev/misc/gpio silent"), "ok\n");
  std::thread reader([&] { r = gpio_read_bit(21); });
  ASSERT_TRUE(held(1));
  // A whole minute on the board's clock must not release a silent node.
  clock_.advance_ms(60000);
  EXPECT_EQ(r, -2);
  // Healing has to come before the join: the reader is stuck in its call until then.
  EXPECT_EQ(run("heal /dev/misc/gpio"), "ok\n");
  reader.join();
  EXPECT_EQ(r, 1);

  r = -2;
  // Delays reads by 30 ms, one time only.
  ASSERT_EQ(run("fault /dev/misc/gpio slow read 30 1"), "ok\n");
  const int64_t asked = clock_.monotonic_ns();
  reader = std::thread([&] { r = gpio_read_bit(21); });
  ASSERT_TRUE(held(1));
  // One millisecond short of the delay, so the answer must still be held; the next millisecond
  // frees it.
  clock_.advance_ms(29);
  EXPECT_EQ(r, -2);
  clock_.advance_ms(1);
  reader.join();
  EXPECT_EQ(r, 1);
  auto reads = g.records(sim::Op::Read);
  ASSERT_FALSE(reads.empty());
  // The record carries the time of the request, not that of the answer 30 ms later.
  EXPECT_EQ(reads.back().time_ns, asked);
  EXPECT_EQ(reads.back().fault, "slow 30 ms");
  EXPECT_EQ(gpio_read_bit(21), 1);  // once only: no wait
  // A fault that has used up its count is no longer listed.
  EXPECT_EQ(run("faults /dev/misc/gpio"), "ok\n");
}

TEST_F(ControlTest, FaultCommandsSayWhatTheyHoldAndWhy) {
  EXPECT_EQ(run("fault /dev/misc/gpio fail write 16 2"), "ok\n");
  EXPECT_EQ(run("fault /dev/misc/gpio slow 5"), "ok\n");
  EXPECT_EQ(run("fault /dev/misc/wdt fail ioctl"), "ok\n");
  // A fault with a count shows how many hits are left; one without an end lasts until healed.
  // "slow 5" named no operation and is held for reads.
  EXPECT_EQ(run("faults /dev/misc/gpio"), "fail write errno 16 (2 more)\nslow read 5 ms (until healed)\nok\n");
  // The command gave neither errno nor count, so errno 5 and one hit are filled in. The single
  // command is held as two entries.
  EXPECT_EQ(run("faults /dev/misc/wdt"), "fail ioctl errno 5 (1 more)\nfail ioctl errno 5 (1 more)\nok\n");
  EXPECT_TRUE(contains(run("nodes"), "/dev/misc/gpio gpio socket\n"));
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"fault /dev/misc/gpio melt", "error: unknown fault 'melt' (fail, short, silent, slow, damage, ignore)\n"},
      {"fault /dev/misc/gpio damage write", "error: damage write: only reads and ioctls give bytes back\n"},
      {"fault /dev/misc/gpio ignore read", "error: ignore read: only writes and ioctls can be dropped\n"},
      {"fault /dev/misc/gpio short poll 1", "error: short poll: only reads and writes transfer bytes\n"},
      {"fault /dev/misc/gpio fail read 0", "error: '0' is not a number from 1 to 4095\n"},
      {"fault /dev/nothing silent", "error: no device on /dev/nothing\n"},
      {"heal /dev/nothing", "error: no device on /dev/nothing\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
  // Each of these has a word too few or too many, and all are answered by the same usage text.
  for (const char* usage : {"fault /dev/misc/gpio", "fault /dev/misc/gpio short write", "fault /dev/misc/gpio slow",
                            "fault /dev/misc/gpio silent read 1 2", "fault /dev/misc/gpio fail read 5 1 1"})
    EXPECT_TRUE(run(usage).starts_with("error: usage: fault NODE fail")) << usage;
  EXPECT_EQ(run("heal /dev/misc/gpio"), "ok\n");
  EXPECT_EQ(run("faults /dev/misc/gpio"), "ok\n");
}

// A board that runs for long keeps the last requests of each device, not all of them.
TEST_F(ControlTest, RecordsKeepTheLastRequests) {
  ASSERT_EQ(createGPIO(&pg_gpio), 0);
  sim::GpioDevice& g = board_->gpio();
  EXPECT_EQ(g.record_capacity(), sim::Device::kRecords);
  g.set_record_capacity(3);
  for (int line = 1; line <= 5; ++line) ASSERT_EQ(gpio_write_bit(line, 1), 2);
  auto kept = g.records();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().in, bytes({3, 1}));
  EXPECT_EQ(kept.back().in, bytes({5, 1}));
}

// Also by bytes: a flash partition's sector writes would otherwise keep gigabytes.
TEST(DeviceRecords, KeptRequestsStayWithinTheirByteBudget) {
  // The smallest driver that accepts writes. It is called directly through handle, without a board
  // or a socket.
  struct Sink : sim::Device {
    Sink() : Device("sink") {}
    sim::Result on_write(sim::Session&, std::span<const uint8_t> data) override {
      return sim::Result::ok(static_cast<int64_t>(data.size()));
    }
  } sink;
  sim::Session session;
  std::vector<uint8_t> chunk(1u << 20), out;
  for (int i = 0; i < 40; ++i) {
    // Marks each chunk with its number, so the newest record can be told by its 39.
    chunk[0] = static_cast<uint8_t>(i);
    int pass_fd = -1;
    sink.handle(session, vdev::Op::Write, 0, 0, static_cast<uint32_t>(chunk.size()), chunk, out, pass_fd);
  }
  auto kept = sink.records();
  size_t total = 0;
  for (const auto& r : kept) total += r.in.size() + r.out.size();
  EXPECT_LE(total, sim::Device::kRecordBytes);
  // Whole records are dropped, oldest first, and no more than needed, so at most one chunk's worth
  // of the budget stays free. The 40 MiB offered must exceed the budget for this to hold.
  EXPECT_GE(total, sim::Device::kRecordBytes - chunk.size());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().in[0], 39) << "the newest request is kept";
}

TEST_F(ControlTest, TranscriptListsEveryRequest) {
  ASSERT_EQ(createGPIO(&pg_gpio), 0);
  gpio_write_bit(3, 1);
  std::string t = run("transcript");
  // 0x2 is O_RDWR on Linux.
  EXPECT_NE(t.find("gpio         open  flags=0x2 = 0\n"), std::string::npos) << t;
  EXPECT_NE(t.find("gpio         write [03 01] = 2  # line 3 := 1\n"), std::string::npos) << t;
  EXPECT_EQ(run("transcript 2"), "ok\n");  // nothing after the first two lines
  EXPECT_EQ(run("transcript clear"), "ok\n");
  EXPECT_EQ(run("transcript"), "ok\n");
}

TEST_F(ControlTest, BadCommandsSayWhy) {
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"jump", "error: unknown command 'jump' (try help)\n"},
      {"gpio set 200 1", "error: '200' is not a number from 0 to 111\n"},
      {"gpio set 3 2", "error: '2' is not a number from 0 to 1\n"},
      {"gpio set 3", "error: usage: gpio set LINE LEVEL\n"},
      {"expander inputs 300", "error: '300' is not a number from 0 to 255\n"},
      {"", "ok\n"},
  };
  // Replies name the rejected word and the range allowed for it. An empty line is no error and is
  // answered with a plain ok.
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
}

TEST_F(ControlTest, ScenarioWaitsOnTheBoardClock) {
  // The scenario's wait sleeps on this clock, which moves itself on, so no other thread has to
  // advance it.
  clock_.set_auto_advance(true);
  std::vector<std::string> replies;
  std::string err = control_->play("# a comment\ngpio set 5 1\nwait 250\n\ngpio get 5  # trailing\n",
                                   [&](const std::string& r) { replies.push_back(r); });
  EXPECT_EQ(err, "");
  // Only the two gpio commands reply; comments, blank lines and the wait give nothing.
  EXPECT_EQ(replies, (std::vector<std::string>{"ok\n", "1\nok\n"}));
  // In slices, so that a board that stops ends the wait.
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{100, 100, 50}));
  // play returns an empty string on success, or else the first error with its line number counted
  // from 1.
  EXPECT_EQ(control_->play("gpio set 5 1\nwait soon\n", nullptr),
            "line 2: 'soon' is not a number from 0 to 3600000");
  EXPECT_EQ(control_->play("gpio set 5 1\nbogus\ngpio set 6 1\n", nullptr),
            "line 2: bogus: unknown command 'bogus' (try help)");
  // The third line was never run, so its level is still 0.
  EXPECT_EQ(board_->gpio().level(6), 0);  // stopped at the error
}

TEST_F(ControlTest, ExpectationsCheckAnswersAndTheTranscript) {
  ASSERT_EQ(createGPIO(&pg_gpio), 0);
  // The text stops after "within " so that each play can add its own limit.
  const std::string script =
      "gpio set 5 1\n"
      "expect gpio get 5 = 1\n"
      "expect watchdog = running 0 timeout 60000 feeds 0 bites 0  # lines joined by spaces\n"
      "expect --json gpio get 5 = {\"line\":5,\"level\":1}\n"
      "expect transcript \"line 3 := 1\" within ";
  // The application's write comes after the scenario starts: the first play waits for it in
  // vain, the second finds it.
  gpio_write_bit(3, 1);
  EXPECT_EQ(control_->play(script + "0\n", nullptr),
            "line 5: expect transcript \"line 3 := 1\" within 0: no transcript line with \"line 3 := 1\" within 0 ms");
  // The short real delay lets the scenario start first; only a write made after that can satisfy
  // it.
  std::thread app([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gpio_write_bit(3, 1);
  });
  // The board's clock stands still: the wait ends by the line only.
  std::string err = control_->play(script + "100\nexpect transcript \"# line 3 := 1\" within 0\n", nullptr);
  app.join();
  EXPECT_NE(err.find("line 6: "), std::string::npos) << "one write found twice: " << err;
  struct Case {
    const char* step;
    const char* error;
  } cases[] = {
      {"expect gpio get 5 = 0", "line 1: expect gpio get 5 = 0: expected \"0\", got \"1\""},
      {"expect gpio get 500 = 0", "line 1: expect gpio get 500 = 0: '500' is not a number from 0 to 111"},
      {"expect gpio get 5", "line 1: usage: expect COMMAND... = VALUE [within MS] | expect transcript \"TEXT\" [within MS] | expect start"},
      {"expect wait 5 = 1", "line 1: expect: 'wait' has no answer to check"},
      {"expect transcript \"open", "line 1: expect transcript: the text has no closing quote"},
  };
  // An answer that is an error is reported as that error, not as a value that differs.
  for (const auto& c : cases) EXPECT_EQ(control_->play(c.step, nullptr), c.error) << c.step;
  // An expectation also works as a single command, outside a scenario.
  EXPECT_EQ(run("expect gpio get 5 = 1"), "ok\n");
}

TEST_F(ControlTest, TranscriptShowsCappedFilteredAndJson) {
  // Lines are added by hand, so times and bytes are fixed. A line holds the time in seconds, the
  // device, the request and, after "#", a note.
  transcript_.add("     0.050 gpio         write [03 01] = 2  # line 3 := 1");
  std::string big = "     1.000 mtd1         read  [] -> [";
  for (int i = 0; i < 70; ++i) big += i ? " ff" : "ff";
  transcript_.add(big + "] = 70");
  transcript_.add("     2.000 wdt          bite  # not fed for 500 ms");
  std::string capped = "     1.000 mtd1         read  [] -> [";
  // By default the first 64 bytes are shown, followed by the full count of 70.
  for (int i = 0; i < 64; ++i) capped += "ff ";
  capped += "... (70 bytes)] = 70\n";
  EXPECT_EQ(run("transcript 1 --device mtd1"), capped + "ok\n");
  EXPECT_EQ(run("transcript --device mtd1 --bytes all"), big + "] = 70\nok\n");
  EXPECT_EQ(run("transcript --device gpio,wdt --bytes 1"),
            "     0.050 gpio         write [03 ... (2 bytes)] = 2  # line 3 := 1\n"
            "     2.000 wdt          bite  # not fed for 500 ms\nok\n");
  // The "n" is the place in the whole transcript, so the filter leaves 0 and 2, with the mtd1 line
  // at 1 left out. The note becomes a field of its own.
  EXPECT_EQ(run("--json transcript --device gpio,wdt"),
            "{\"n\":0,\"time\":0.05,\"device\":\"gpio\",\"request\":\"write [03 01] = 2\",\"note\":\"line 3 := 1\"}\n"
            "{\"n\":2,\"time\":2,\"device\":\"wdt\",\"request\":\"bite\",\"note\":\"not fed for 500 ms\"}\nok\n");
  // A count makes sense only while following, so without --follow the usage is returned.
  EXPECT_EQ(run("transcript --count 2"), "error: usage: transcript [FROM] [--device NAME[,NAME...]] [--bytes N|all] "
                                         "[--follow [--count N] [--timeout MS]]\n");
}

TEST_F(ControlTest, TranscriptFollowsNewLines) {
  // Writes its lines while the main thread is held in the follow command. The delay gives that
  // command time to begin, as lines made earlier are not shown.
  std::thread device([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    transcript_.add("     3.000 wdt          bite  # not fed for 500 ms");
    transcript_.add("     3.100 gpio         write [03 01] = 2");
    transcript_.add("     3.200 wdt          bite  # not fed for 500 ms");
  });
  transcript_.add("     1.000 wdt          ioctl 0x7 value=0 = 0  # start");
  // Only lines made from now on, of the device asked for, up to the count.
  EXPECT_EQ(run("transcript --follow --device wdt --count 2"),
            "     3.000 wdt          bite  # not fed for 500 ms\n     3.200 wdt          bite  # not fed for 500 ms\nok\n");
  device.join();
  // With a timeout of 0 the follow ends at once, and running out of time is still an ok.
  EXPECT_EQ(run("transcript --follow --timeout 0"), "ok\n");
  // A client that goes away ends the follow.
  int written = 0;
  control_->execute("transcript 0 --follow", [&](const std::string& text) { return !text.empty() && ++written < 2; });
  EXPECT_EQ(written, 2);
}

TEST_F(ControlTest, AWatchdogBiteIsATranscriptLine) {
  Watchdog* w = nullptr;
  ASSERT_EQ(createWatchdog(&w), 0);
  ASSERT_EQ(w->open(w, 500), 0);
  clock_.advance_ms(501);
  // Makes the device compare its timeout with the clock now, so that the bite is in the transcript
  // before it is read.
  board_->watchdog().check();
  std::string t = run("transcript --device wdt");
  EXPECT_NE(t.find(" wdt          bite  # not fed for 500 ms\n"), std::string::npos) << t;
  w->release(w);
}

}  // namespace
}  // namespace quern::test
