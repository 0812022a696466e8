// MCU firmware upgrade: the block procedure and the 433 MHz MCU's packet protocol against the
// virtual front-panel MCUs, the entry points' choice of procedure by model, and every failure
// ending cleanly with the lock given back. Waits are asserted on the manual clock.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include <quern/mcu_upgrade.h>
#include <quern/spi.h>
#include <quern/system.h>

#include "../spi/mcu_fixture.h"
#include "devices/mcu_upgrade.h"

namespace quern::test {
namespace {


// Byte i is i * 7 + seed, cut to eight bits. Since 7 is odd, no value repeats within 256 bytes, so
// swapped, lost or doubled blocks show up in a comparison: with seed 3 the block at offset 0
// starts with 3, the one at 128 with 131 (899 - 768).
std::vector<uint8_t> image_of(size_t n, int seed = 3) {
  std::vector<uint8_t> img(n);
  for (size_t i = 0; i < n; ++i) img[i] = static_cast<uint8_t>(i * 7 + seed);
  return img;
}

// Together with the operator below this spells out expected sleep lists: repeat(10, 4) +
// repeat(50, 1) is {10, 10, 10, 10, 50}.
std::vector<int64_t> repeat(int64_t v, size_t n) { return std::vector<int64_t>(n, v); }
std::vector<int64_t> operator+(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Probes by taking the mutex and gives it back at once, so the state stays as it was. The upgrade
// runs on run()'s own thread, so a lock it left behind is busy here even if the mutex were
// recursive.
bool lock_free(pthread_mutex_t& m) {
  if (pthread_mutex_trylock(&m) != 0) return false;
  pthread_mutex_unlock(&m);
  return true;
}

// Fixture for both procedures: it puts simulated firmware behind the front-panel MCU and drives an
// upgrade by stepping the manual clock. After run() a test finds the log in out_, the waits in
// clock_ and what the MCU received in fw_.
class Upgrade : public McuTest {
 protected:
  explicit Upgrade(std::string model = "RMU215") : McuTest(std::move(model)) {}
  void SetUp() override {
    McuTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would go on with a half-built board.
    if (HasFatalFailure()) return;
    fw_ = sim::McuFirmware::attach(mcu());
    // Only boards with a second MCU device get fw2_; on the others it stays null. Both firmwares
    // are attached before the link starts.
    if (board_->device<sim::McuDevice>("/dev/spi_mcu2")) fw2_ = sim::McuFirmware::attach(mcu2());
    start_link();
  }
  // Runs an upgrade on a thread of its own, the clock moved to the end of each of its sleeps once
  // the line is quiet; `asleep` runs while it sleeps (it may read what the upgrade wrote). The
  // output is captured.
  int32_t run(const std::function<int32_t()>& fn, const std::function<void()>& asleep = nullptr) {
    int32_t r = -999;
    // From here clock_ holds the sleeps of this run alone, which is what the tests compare after
    // run() returns.
    clock_.clear_sleeps();
    out_ = capture([&] {
      std::atomic<bool> done{false};
      size_t stepped = clock_.sleeps().size();
      std::thread t([&] {
        r = fn();
        done = true;
      });
      // This limit is in real time. The manual clock moves only when the loop below moves it, so
      // it could not end a hung run.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!done) {
        if (std::chrono::steady_clock::now() > give_up) {
          // With auto-advance on, the remaining sleeps pass without the loop, so the join below
          // can still come back.
          clock_.set_auto_advance(true);
          break;
        }
        // A sleep begun since the last step, then quiet.
        if (clock_.sleeps().size() <= stepped || !clock_.wait_for_sleepers(1, std::chrono::milliseconds(5)) ||
            !quiet()) {
          // Stepping waits for a new sleep, a thread that is really asleep and a quiet line. An
          // answer still under way thus lands before the wait ends, and the number of polls does
          // not depend on thread timing.
          std::this_thread::yield();
          continue;
        }
        // The count is taken before the clock moves. Taken afterwards, it could already include
        // the upgrade's next sleep, and the loop would wait for a sleep it had counted as handled.
        stepped = clock_.sleeps().size();
        // The upgrade thread is blocked in its sleep here, so the callback can read the plain
        // progress variable without racing its writer. After the step below that no longer holds.
        if (asleep) asleep();
        clock_.advance_to_next();
      }
      // The thread holds references to done and r, so it must end before this lambda returns, on
      // the give-up path too.
      t.join();
      // The MCU has handled the last frames (sent without a wait after them).
      while (!quiet() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }).out;
    EXPECT_NE(r, -999) << "the upgrade never ended";
    return r;
  }
  // Tests that loop over cases attach a new firmware to fw_ for each one, so faults, blocks and
  // images of one case do not reach the next.
  std::shared_ptr<sim::McuFirmware> fw_, fw2_;
  std::string out_;
};

// ---- Block procedure ----------------------------------------------------------------------------

TEST_F(Upgrade, BlocksOf128BytesWithProgress) {
  // 300 bytes make two full blocks of 128 and a rest of 44, so both block sizes occur.
  auto img = image_of(300);
  int32_t progress = -1;
  std::vector<int32_t> seen;  // the progress at each of the upgrade's waits, once each
  auto watch = [&] {
    if (seen.empty() || seen.back() != progress) seen.push_back(progress);
  };
  EXPECT_EQ(run([&] { return SPI_upgradeMcu(img.data(), 300, &progress); }, watch), 0);
  EXPECT_EQ(progress, 300);
  // The initial -1 is still there at the first wait, and the last value is the image length 300,
  // not three full blocks (384).
  EXPECT_EQ(seen, (std::vector<int32_t>{-1, 128, 256, 300}));
  EXPECT_EQ(fw_->announced_length(), 300u);
  EXPECT_EQ(fw_->image(), img);
  auto start = mcu().frames(8);
  ASSERT_EQ(start.size(), 1u);
  // The length goes out low byte first: 300 is 0x012C, so 2C 01 00 00, followed by eight zero
  // bytes.
  EXPECT_EQ(start[0].payload, bytes({0x2C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<size_t> lengths;
  for (auto& f : mcu().frames(9)) lengths.push_back(f.payload.size());
  // Each payload is four bytes longer than its data: 128 + 4 = 132 twice, then 44 + 4 = 48. Its
  // first byte is the block number counted from 0, hence 2 in the third frame.
  EXPECT_EQ(lengths, (std::vector<size_t>{132, 132, 48}));
  EXPECT_EQ(mcu().frames(9)[2].payload[0], 2);
  EXPECT_EQ(mcu().frames(10)[0].payload, bytes({0}));
  // One 10 ms poll for the start, one for each of the three blocks, then one 50 ms poll for the
  // final state.
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{10, 10, 10, 10, 50}));
  EXPECT_TRUE(contains(out_, "\033[0;32;32m[libquern] upgrade mcu start.\n\033[m")) << out_;
  EXPECT_TRUE(contains(out_, "\033[0;32;32m[libquern] mcu upgrade state=0 is success.\n\033[m"
                             "\033[0;32;32m[libquern] upgrade mcu success.\n\033[m"))
      << out_;
  EXPECT_TRUE(lock_free(mcu::upgrade_lock()));
}

// The system object's slot 15 is the upgrade entry point: the image reaches the MCU with the
// progress.
TEST_F(Upgrade, ThroughTheSystemObject) {
  SystemWrapper* w = nullptr;
  int desc = 0;
  ASSERT_EQ(createSystemWrapper(&desc, &w), 0);
  // 200 bytes are a full block and a rest of 72.
  auto img = image_of(200, 5);
  int32_t progress = -1;
  EXPECT_EQ(run([&] { return w->upgradeMCUWrapper(w, img.data(), 200, &progress); }), 0);
  EXPECT_EQ(progress, 200);
  EXPECT_EQ(fw_->image(), img);
  EXPECT_EQ(w->release(w), 0);
}

TEST_F(Upgrade, BlockProcedureFailures) {
  auto img = image_of(300);
  struct Case {
    const char* name;
    // Puts the fault into a freshly attached firmware before the upgrade starts.
    std::function<void(sim::McuFirmware&)> setup;
    int32_t result;
    const char* warning;
    // How often the warning must appear. 0 demands its absence: a start answered at the third try
    // is retried without a word.
    size_t warnings;
    // Block numbers as the MCU received them, refused and unanswered ones included. A resend shows
    // as a repeated number: {0, 1, 1, 2} is block 1 sent twice.
    std::vector<uint32_t> blocks;
    // A try lasts up to 100 polls of 10 ms, and there are five tries. An unanswered start gives
    // 500; one answered at the third try gives 2 * 100 + 1 = 201. Silence after block 0 gives 1 +
    // 1 + 5 * 100 = 502, while a refusal is an answer and costs one poll: 1 + 1 + 5 = 7. The state
    // is polled every 50 ms, at most 50 times.
    std::vector<int64_t> sleeps;
  } cases[] = {
      {"start unanswered", [](auto& f) { f.ignore(8, 0); }, -1, "mcu can't response CMD_UPGRADE.\n", 1, {},
       repeat(10, 500)},
      {"start answered at the third try", [](auto& f) { f.ignore(8, 0, 2); }, 0, "mcu can't response", 0,
       {0, 1, 2}, repeat(10, 201) + repeat(10, 3) + repeat(50, 1)},
      {"block refused once", [](auto& f) { f.refuse_block(1, 1); }, 0, "spi failed to receive data!\n", 1,
       {0, 1, 1, 2}, repeat(10, 5) + repeat(50, 1)},
      {"block refused five times", [](auto& f) { f.refuse_block(1, -1); }, -1,
       "mcu can't response CMD_UPGRADE_DATA.\n", 1, {0, 1, 1, 1, 1, 1}, repeat(10, 7)},
      {"MCU silent after block 0", [](auto& f) { f.ignore(9, 1); }, -1, "mcu can't response CMD_UPGRADE_DATA.\n",
       1, {0, 1, 1, 1, 1, 1}, repeat(10, 502)},
      {"state processing", [](auto& f) { f.set_state(1); }, -1, "mcu upgrade state=1 is processing.\n", 1,
       {0, 1, 2}, repeat(10, 4) + repeat(50, 1)},
      {"state fail", [](auto& f) { f.set_state(0xFF); }, -1, "mcu upgrade state=ff is fail.\n", 1, {0, 1, 2},
       repeat(10, 4) + repeat(50, 1)},
      {"state invalid", [](auto& f) { f.set_state(7); }, -1, "mcu upgrade state=7 is invalid.\n", 1, {0, 1, 2},
       repeat(10, 4) + repeat(50, 1)},
      {"state unanswered", [](auto& f) { f.ignore(10, 0); }, -1, "mcu can't response CMD_UPGRADE_STATE.\n", 1,
       {0, 1, 2}, repeat(10, 4) + repeat(50, 50)},
  };
  for (const auto& c : cases) {
    fw_ = sim::McuFirmware::attach(mcu());
    c.setup(*fw_);
    mcu().clear();
    // The null progress pointer is deliberate: progress is optional, on the failing paths as well.
    int32_t r = run([&] { return SPI_upgradeMcu(img.data(), 300, nullptr); });
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(count(out_, c.warning), c.warnings) << c.name << "\n" << out_;
    EXPECT_EQ(fw_->blocks(), c.blocks) << c.name;
    EXPECT_EQ(clock_.sleeps_ms(), c.sleeps) << c.name;
    EXPECT_EQ(contains(out_, "): upgrade mcu fail, try again.\n\033[m"), c.result < 0) << c.name;
    // The block procedure is the MCU link's own.
    EXPECT_EQ(contains(out_, "ERROR  (../src/board/KX/spi_mcu.cpp|SPI_upgradeMcu|"), c.result < 0) << c.name;
    // Each early return has to release the lock as the normal end does.
    EXPECT_TRUE(lock_free(mcu::upgrade_lock())) << c.name;
  }
}

// An answer left from before is no answer to the start: the FIFO is emptied before each try.
TEST_F(Upgrade, StaleStartAnswersAreDropped) {
  fw_->ignore(8, 0, 1);
  // A left-over answer of message 8 is queued before the start. If it were accepted, there would
  // be one start frame and no 100 empty polls.
  report(8, std::vector<uint8_t>(12, 0xAB));
  auto img = image_of(10);
  EXPECT_EQ(run([&] { return SPI_upgradeMcu(img.data(), 10, nullptr); }), 0);
  EXPECT_EQ(mcu().frames(8).size(), 2u);
  // 100 polls for the ignored first start and one for the second, one for the single block of 10
  // bytes, then the state.
  EXPECT_EQ(clock_.sleeps_ms(), repeat(10, 101) + repeat(10, 1) + repeat(50, 1));
}

TEST_F(Upgrade, BadImagesAreRefused) {
  // These calls do not go through run(), so nothing would step the clock: a refusal has to come
  // before the first wait.
  EXPECT_EQ(SPI_upgradeMcu(nullptr, 10, nullptr), -1);
  EXPECT_EQ(SPI_upgradeMcu(image_of(4).data(), -1, nullptr), -1);
  EXPECT_EQ(UPGRADE_upgradeMcu(2, 0, image_of(4).data(), 4, nullptr), -1);
  EXPECT_EQ(UPGRADE_upgradeMcu(0, 0, nullptr, 4, nullptr), -1);
  EXPECT_TRUE(mcu().frames(8).empty());
}

// ---- 433 MHz MCU packet protocol ----------------------------------------------------------------

class Upgrade433 : public Upgrade {
 protected:
  Upgrade433() : Upgrade("RMU670D") {}
  // Data sizes in order of arrival, with resent packets counted again and the empty last packet as
  // 0.
  std::vector<size_t> packet_sizes() const {
    std::vector<size_t> out;
    for (auto& p : fw_->packets()) out.push_back(p.data.size());
    return out;
  }
};

TEST_F(Upgrade433, PacketsAsTheMcuAsksForThem) {
  auto img = image_of(300);
  int32_t progress = -1;
  std::vector<int32_t> seen;
  auto watch = [&] {
    if (seen.empty() || seen.back() != progress) seen.push_back(progress);
  };
  EXPECT_EQ(run([&] { return UPGRADE_upgradeMcu(0, 0x1234, img.data(), 300, &progress); }, watch), 0);
  // The wake-up on extension port 3.
  auto wake = mcu().frames(19);
  ASSERT_EQ(wake.size(), 1u);
  // The first byte is the port number, the rest is what goes out on that port.
  EXPECT_EQ(wake[0].payload, bytes({3, 0x5A, 0x56, 0x03, 0x01, 0x15, 0x00, 0xB1}));
  // Start, four data packets, end.
  auto cmds = mcu().frames(86);
  ASSERT_EQ(cmds.size(), 6u);
  // The device number goes high byte first, 12 34. The last byte is the low byte of the sum of all
  // bytes before it: 08 + 0D + 00 + FD + 12 + 34 + 00 + 82 + 00 = 0x1DA, so DA.
  EXPECT_EQ(cmds[0].payload, bytes({8, 0x0D, 0x00, 0xFD, 0x12, 0x34, 0, 0x82, 0, 0xDA}));
  EXPECT_EQ(cmds[5].payload, bytes({7, 0x0D, 0x00, 0xFD, 0x12, 0x34, 0, 0x86, 0, 0xDD}));
  // 300 is 112 + 112 + 76. The fourth request is answered with a packet without data, and the end
  // command follows it.
  EXPECT_EQ(packet_sizes(), (std::vector<size_t>{112, 112, 76, 0}));
  const auto& p1 = cmds[2].payload;
  // Nine header bytes, 112 of data and one check byte. The assertion is fatal because the next
  // line reads nine bytes from the front.
  ASSERT_EQ(p1.size(), 122u);
  EXPECT_EQ(std::vector<uint8_t>(p1.begin(), p1.begin() + 9), bytes({120, 0x0D, 0x00, 0xFD, 0x12, 0x34, 1, 0x85, 112}));
  for (auto& p : fw_->packets()) {
    EXPECT_TRUE(p.check_ok);
    EXPECT_EQ(p.device, 0x1234);
  }
  EXPECT_EQ(fw_->image_433(), img);
  EXPECT_TRUE(fw_->ended());
  EXPECT_EQ(progress, 300);
  // Progress trails behind the packets: the highest value seen during a wait is 224 = 2 * 112, and
  // 300 is there only after the last wait.
  EXPECT_EQ(seen, (std::vector<int32_t>{-1, 0, 112, 224}));
  // One poll for the wake-up answer, a pause of one second, one poll for the start answer and one
  // for each of the four requests.
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{50, 1000, 50, 50, 50, 50, 50}));
  EXPECT_TRUE(contains(out_, "\033[0;32;32m[libquern] upgrade mcu[0][4660] start.\n\033[m")) << out_;
  EXPECT_TRUE(ends_with(out_, "\033[0;32;32m[libquern] upgrade mcu success.\n\033[m")) << out_;
}

// A request for a packet the MCU already had: the previous chunk goes out again.
TEST_F(Upgrade433, RepeatedRequestsResendThePreviousChunk) {
  auto img = image_of(300);
  fw_->repeat_request(1);
  fw_->corrupt_request(3);  // a request with a wrong check byte is not one
  EXPECT_EQ(run([&] { return UPGRADE_upgradeMcu(0, 0, img.data(), 300, nullptr); }), 0);
  auto packets = fw_->packets();
  std::vector<int> numbers;
  for (auto& p : packets) numbers.push_back(p.number);
  // Number 1 goes out twice with the same data. The corrupted request brings no packet of its own,
  // so 3 appears once.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 1, 2, 3}));
  EXPECT_EQ(packet_sizes(), (std::vector<size_t>{112, 112, 112, 76, 0}));
  EXPECT_EQ(packets[2].data, packets[1].data);
  EXPECT_EQ(fw_->image_433(), img);
}

TEST_F(Upgrade433, WakeUpIsOptional) {
  auto img = image_of(50);
  struct Case {
    // Byte 5 of the wake-up answer; -1 means that the MCU does not answer at all.
    int byte5;
    const char* info;
    // One line for each of the five wake-up tries, as each gets an answer with the wrong byte.
    size_t infos;
    std::vector<int64_t> sleeps;
  } cases[] = {
      {-1, nullptr, 0, repeat(50, 50) + repeat(1000, 1) + repeat(50, 3)},
      {0, "\033[0;32;32m[libquern] buf[5]:0x00\n\033[m", 5, repeat(50, 50) + repeat(1000, 1) + repeat(50, 3)},
  };
  for (const auto& c : cases) {
    fw_ = sim::McuFirmware::attach(mcu());
    fw_->set_wake_answer(c.byte5);
    int32_t r = run([&] { return UPGRADE_upgradeMcu(0, 0, img.data(), 50, nullptr); });
    // A failed wake-up does not end the upgrade, since an MCU already in its boot loader may not
    // answer it. The start command decides.
    EXPECT_EQ(r, 0) << c.byte5;
    EXPECT_EQ(fw_->wake_ups(), 5);
    EXPECT_TRUE(contains(out_, "): mcu can't response CMD_UPGRADE_433MCU.\n\033[m")) << out_;
    EXPECT_TRUE(contains(out_, "): Start upgrade mcu fail, mcu may be in boot.\n\033[m")) << out_;
    if (c.info) {
      EXPECT_EQ(count(out_, c.info), c.infos) << out_;
    }
    // Five wake-ups of ten 50 ms polls give 50. A wrong answer does not shorten a try. The last
    // three polls are the start, the packet of 50 bytes and the empty one.
    EXPECT_EQ(clock_.sleeps_ms(), c.sleeps) << c.byte5;
    EXPECT_EQ(fw_->image_433(), img);
  }
}

TEST_F(Upgrade433, PacketProtocolFailures) {
  auto img = image_of(300);
  struct Case {
    const char* name;
    std::function<void(sim::McuFirmware&)> setup;
    int32_t result;
    std::vector<std::string> lines;
    // Packets that reached the MCU. A start answer of only five bytes is logged but accepted, so
    // that case still delivers all four.
    size_t packets;
    // After the wake-up and the pause, the start has four tries of ten polls, hence 40. When the
    // MCU stops after two requests, there are 1 + 2 answered polls and then 20 empty ones before
    // the upgrade gives up.
    std::vector<int64_t> sleeps;
  } cases[] = {
      {"start unanswered", [](auto& f) { f.ignore(86, 0); }, -1,
       {"): mcu can't response CMD_UPGRADE_433MCU.\n", "): upgradeMcuStep1 fail, try again.\n",
        "ERROR  (../src/board/KX/upgadeMcu.cpp|upgradeMcuStep1|", "[libquern] upgrade mcu fail.\n"},
       0, repeat(50, 1) + repeat(1000, 1) + repeat(50, 40)},
      {"start answered with another code", [](auto& f) { f.set_start_answer(0x99); }, -1,
       {"[libquern] buf[7]:0x99\n", "): upgradeMcuStep1 fail, try again.\n"}, 0,
       repeat(50, 1) + repeat(1000, 1) + repeat(50, 40)},
      {"start answered short", [](auto& f) { f.set_start_answer(0x83, 5); }, 0, {"[libquern] ret:5\n"}, 4,
       repeat(50, 1) + repeat(1000, 1) + repeat(50, 5)},
      {"MCU stops asking", [](auto& f) { f.stop_requests_after(2); }, -1,
       {"): mcu can't response CMD_UPGRADE_433MCU_DATA.\n", "): upgradeMcuStep2 fail, try again.\n",
        "[libquern] upgrade mcu fail.\n"},
       2, repeat(50, 1) + repeat(1000, 1) + repeat(50, 3) + repeat(50, 20)},
  };
  for (const auto& c : cases) {
    fw_ = sim::McuFirmware::attach(mcu());
    c.setup(*fw_);
    mcu().clear();
    int32_t r = run([&] { return UPGRADE_upgradeMcu(0, 0, img.data(), 300, nullptr); });
    EXPECT_EQ(r, c.result) << c.name;
    for (auto& l : c.lines) EXPECT_TRUE(contains(out_, l)) << c.name << ": " << l << "\n" << out_;
    EXPECT_EQ(fw_->packets().size(), c.packets) << c.name;
    EXPECT_EQ(clock_.sleeps_ms(), c.sleeps) << c.name;
    // The end command is sent on success only, so the MCU never takes a broken-off image as
    // finished.
    EXPECT_EQ(fw_->ended(), r == 0) << c.name;
  }
  // The lock was given back every time.
  fw_ = sim::McuFirmware::attach(mcu());
  EXPECT_EQ(run([&] { return UPGRADE_upgradeMcu(0, 0, img.data(), 300, nullptr); }), 0);
}

// ---- Entry points ----------------------------------------------------------------------------------

std::vector<uint8_t> upgrade_file(const std::vector<uint8_t>& img, const char* chip = nullptr) {
  // Without a chip name the image follows the 8-byte magic directly. With one, the header is 32
  // bytes: the magic, the name from offset 8, zeros up to the end.
  std::vector<uint8_t> f(MCU_UPGRADE_MAGIC, MCU_UPGRADE_MAGIC + 8);
  if (chip) {
    f.resize(32, 0);
    // The name is copied without its terminator; the zero fill supplies it. It has to fit into the
    // 24 bytes after the magic.
    std::memcpy(f.data() + 8, chip, std::strlen(chip));
  }
  f.insert(f.end(), img.begin(), img.end());
  return f;
}

TEST_F(Upgrade, BlockEntryPointChecksTheFile) {
  auto img = image_of(40);
  auto file = upgrade_file(img);
  // Exactly one block is accepted. Two are refused although the first is a complete file.
  UpgradeDataBlock two[2] = {{file.data(), static_cast<int32_t>(file.size())}, {file.data(), 8}};
  Output o = capture([&] { EXPECT_EQ(upgradeMCUVWrapper(nullptr, two, 2, nullptr), -1); });
  EXPECT_TRUE(contains(o.out, "): upgrade mcu data block count=2.\n\033[m")) << o.out;
  o = capture([&] { EXPECT_EQ(upgradeMCUVWrapper(nullptr, two, 0, nullptr), -1); });
  EXPECT_TRUE(contains(o.out, "block count=0.")) << o.out;

  auto bad = file;
  bad[7] = 'V';  // "MW-UPMCV"
  UpgradeDataBlock wrong_header{bad.data(), static_cast<int32_t>(bad.size())};
  UpgradeDataBlock too_short{file.data(), 7};
  UpgradeDataBlock no_data{nullptr, 40};
  // The last entry is a null block pointer, as opposed to a block whose data is null.
  const UpgradeDataBlock* refused[] = {&wrong_header, &too_short, &no_data, nullptr};
  for (const UpgradeDataBlock* b : refused) {
    o = capture([&] { EXPECT_EQ(upgradeMCUVWrapper(nullptr, b, 1, nullptr), -1); });
    // A bad header is refused without any output, unlike a wrong block count, which is logged.
    EXPECT_EQ(o.out + o.err, "");
  }
  EXPECT_TRUE(mcu().frames(8).empty());

  UpgradeDataBlock good{file.data(), static_cast<int32_t>(file.size())};
  int32_t progress = 0;
  EXPECT_EQ(run([&] { return upgradeMCUVWrapper(nullptr, &good, 1, &progress); }), 0);
  EXPECT_EQ(fw_->image(), img);
  // Progress counts image bytes: 40, not the 48 of the file.
  EXPECT_EQ(progress, 40);
}

// Which procedure each model's MCU gets.
TEST_F(Upgrade, EntryPointsChooseTheProcedureByModel) {
  auto img = image_of(20);
  auto file = upgrade_file(img);
  UpgradeDataBlock block{file.data(), static_cast<int32_t>(file.size())};
  enum Proc { Block, Packet, None };
  struct Case {
    const char* model;
    int hd_ver;
    // The two entry points can differ for one model: the terminals TBC610D and TAC620A refuse a
    // bare image but take a file. For GSU740D and RMU330A the hardware version decides as well.
    Proc image_form, block_form;
  } cases[] = {
      {"CSU100A", 0, Block, Block}, {"RMU215", 0, Block, Block},  {"LXU830A", 0, Block, Block},
      {"TBC610D", 0, None, Block},  {"TAC620A", 0, None, Block},  {"RMU670D", 0, Packet, Packet},
      {"GSU730D", 0, Packet, Packet}, {"GSU740D", 1, Packet, Packet}, {"GSU740D", 0, Block, Block},
      {"GSU740D", 2, None, None},   {"RMU330A", 8, Packet, Packet}, {"RMU330A", 9, Packet, Packet},
      {"RMU330A", 7, None, None},   {"RMU205A", 0, None, None},    {"", 0, None, None},
  };
  for (const auto& c : cases) {
    set_model(c.model);
    dev_hwinfo.hd_ver = static_cast<uint16_t>(c.hd_ver);
    for (bool block_form : {false, true}) {
      fw_ = sim::McuFirmware::attach(mcu());
      mcu().clear();
      int32_t r = run([&] {
        return block_form ? upgradeMCUVWrapper(nullptr, &block, 1, nullptr)
                          : upgradeMCUWrapper(nullptr, img.data(), static_cast<int32_t>(img.size()), nullptr);
      });
      Proc want = block_form ? c.block_form : c.image_form;
      std::string what = std::string(c.model) + " ver " + std::to_string(c.hd_ver) + (block_form ? " file" : " image");
      EXPECT_EQ(r, want == None ? -1 : 0) << what;
      // Checked together with the next line, this shows that the wanted procedure ran and that the
      // other was not even tried.
      EXPECT_EQ(!mcu().frames(8).empty(), want == Block) << what;
      EXPECT_EQ(!mcu().frames(86).empty(), want == Packet) << what;
      if (want == None) {
        EXPECT_TRUE(contains(out_, block_form ? "WARN  (../src/misc/sys.cpp|upgradeMCUVWrapper|"
                                              : "ERROR  (../src/misc/sys.cpp|upgradeMCUWrapper|"))
            << what << out_;
        EXPECT_TRUE(contains(out_, block_form ? "): upgrade mcu fail, product is unsupport.\n"
                                              : "): can not upgrade mcu.\n"))
            << what << out_;
      }
    }
  }
}

// RMU660D and RMU660E try the packet protocol first and the block procedure after it.
TEST_F(Upgrade, PacketProtocolFallsBackToBlocks) {
  auto img = image_of(20);
  for (const char* model : {"RMU660D", "RMU660E"}) {
    set_model(model);
    fw_ = sim::McuFirmware::attach(mcu());
    fw_->ignore(86, 0);
    mcu().clear();
    // The result is that of the block procedure; the failed packet attempt before it does not show
    // in it.
    EXPECT_EQ(run([&] { return upgradeMCUWrapper(nullptr, img.data(), 20, nullptr); }), 0) << model;
    EXPECT_EQ(mcu().frames(86).size(), 4u) << model;  // four unanswered starts
    EXPECT_EQ(fw_->image(), img) << model;
    // When the packet protocol works, the block procedure is not tried.
    fw_ = sim::McuFirmware::attach(mcu());
    mcu().clear();
    EXPECT_EQ(run([&] { return upgradeMCUWrapper(nullptr, img.data(), 20, nullptr); }), 0) << model;
    EXPECT_TRUE(mcu().frames(8).empty()) << model;
    EXPECT_EQ(fw_->image_433(), img) << model;
  }
}

// The alarm panel: the file's chip name picks the MCU.
class AlarmPanelUpgrade : public Upgrade {
 protected:
  AlarmPanelUpgrade() : Upgrade("QLM750A") {}
  void SetUp() override {
    Upgrade::SetUp();
    if (HasFatalFailure()) return;
    // The second link starts after the base SetUp, which has attached fw2_ by then.
    start_link2();
  }
};

TEST_F(AlarmPanelUpgrade, ChipNameChoosesTheMcu) {
  // 130 bytes need a second piece in either procedure: 128 + 2 as blocks, 112 + 18 as packets.
  auto img = image_of(130);
  // EFM32: the second MCU, by the packet protocol, the image after the 32-byte header.
  auto efm = upgrade_file(img, "EFM32");
  UpgradeDataBlock b{efm.data(), static_cast<int32_t>(efm.size())};
  EXPECT_EQ(run([&] { return upgradeMCUVWrapper(nullptr, &b, 1, nullptr); }), 0);
  EXPECT_EQ(fw2_->image_433(), img);
  EXPECT_EQ(fw2_->wake_ups(), 1);
  EXPECT_TRUE(mcu().frames(86).empty());
  EXPECT_TRUE(contains(out_, "upgrade mcu[1][0] start.")) << out_;

  // STM8L: module 1 off, 6 s, then the block procedure on the first MCU.
  auto stm = upgrade_file(img, "STM8L");
  b = {stm.data(), static_cast<int32_t>(stm.size())};
  // Drops the frames of the EFM32 run, so the power command counted below belongs to this upgrade.
  mcu().clear();
  EXPECT_EQ(run([&] { return upgradeMCUVWrapper(nullptr, &b, 1, nullptr); }), 0);
  auto power = mcu().frames(13);
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0].payload, bytes({4}));
  // The 6 s come first, before any poll of the block procedure.
  EXPECT_EQ(clock_.sleeps_ms().front(), 6000);
  EXPECT_EQ(fw_->image(), img);

  // Any other name: the block procedure with the image after the 8-byte header.
  auto other = upgrade_file(img, "XYZ");
  b = {other.data(), static_cast<int32_t>(other.size())};
  EXPECT_EQ(run([&] { return upgradeMCUVWrapper(nullptr, &b, 1, nullptr); }), 0);
  // The rest of the 32-byte header, the name and its zeros, is sent as part of the image: 24 + 130
  // = 154 bytes.
  std::vector<uint8_t> want(other.begin() + 8, other.end());
  EXPECT_EQ(fw_->image(), want);

  // A chip file too short to hold its header.
  auto cut = upgrade_file({}, "EFM32");
  // 20 bytes still hold the whole name, which ends at 8 + 5 = 13, so the chip is recognised and
  // the length check is what refuses the file.
  cut.resize(20);
  b = {cut.data(), 20};
  Output o = capture([&] { EXPECT_EQ(upgradeMCUVWrapper(nullptr, &b, 1, nullptr), -1); });
  EXPECT_TRUE(contains(o.out, "upgrade mcu data is too short, len=20.")) << o.out;
}

}  // namespace
}  // namespace quern::test
