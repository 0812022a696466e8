/*
 * Checks the CMOS calls against the virtual board's clock chip: the exact bytes that reach the
 * driver, the results handed back, and what is stored. The tests drive writeCMOS, readCMOS and
 * openCMOS through one descriptor that the library keeps between calls, and compare the device's
 * records with the expected messages. Later tests inject faults, restart the board and use threads
 * to check the lock around a transfer.
 */
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sys_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

// Steps by 7 and wraps at 256: pattern(3, 250) is 250, 1, 8. As 7 is odd, 256 bytes in a row all
// differ, so a shifted or swapped byte shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
  return v;
}

using Cmos = SysTest;

TEST_F(Cmos, WriteSendsTheOffsetThenTheDataInOneWrite) {
  struct Case {
    int offset;
    std::vector<uint8_t> data;
  } cases[] = {
      {1, {0xa5}},
      {40, pattern(48, 3)},
      {0, pattern(127, 1)},      // the most one write carries
      {129, pattern(127, 9)},    // up to the last byte
      {200, {}},                 // only the offset byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    rtc().clear_records();
    // data() of an empty vector may be null, and the case is about length zero, not about a null
    // buffer.
    const uint8_t none = 0;
    int r = writeCMOS(c.offset, c.data.empty() ? &none : c.data.data(), static_cast<int>(c.data.size()));
    EXPECT_EQ(r, static_cast<int>(c.data.size()));
    auto writes = rtc().records(Op::Write);
    ASSERT_EQ(writes.size(), 1u);
    // The offset travels as the first byte of the same write: 48 bytes for offset 40 make one
    // message of 49 bytes that starts with 40. The result still counts the data alone.
    std::vector<uint8_t> expected{static_cast<uint8_t>(c.offset)};
    expected.insert(expected.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(writes[0].in, expected);
    EXPECT_EQ(rtc().bytes(c.offset, c.data.size()), c.data);
  }
}

TEST_F(Cmos, ReadHandsTheOffsetInTheBufferAndGetsTheBytesFromThere) {
  std::vector<uint8_t> all(256);
  // Each byte is tied to its address (offset 40 holds 215), so a read from the wrong place cannot
  // match.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(255 - i);
  rtc().set_bytes(0, all);
  struct Case {
    // 64 is the longest read that is accepted, and 192 + 64 = 256 ends exactly on the last byte.
    int offset, length;
  } cases[] = {{1, 1}, {40, 48}, {0, 64}, {192, 64}, {255, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    rtc().clear_records();
    std::vector<uint8_t> buf(c.length + 4, 0xee);
    EXPECT_EQ(readCMOS(c.offset, buf.data(), c.length), c.length);
    std::vector<uint8_t> expected(all.begin() + c.offset, all.begin() + c.offset + c.length);
    expected.insert(expected.end(), 4, 0xee);  // nothing past the length is touched
    EXPECT_EQ(buf, expected);
    auto reads = rtc().records(Op::Read);
    ASSERT_EQ(reads.size(), 1u);
    // The driver sees the offset followed by zeros, not the 0xee that fills the caller's buffer: a
    // read of 48 bytes at 40 sends 40 and then 47 zeros.
    std::vector<uint8_t> request(c.length, 0);
    request[0] = static_cast<uint8_t>(c.offset);
    EXPECT_EQ(reads[0].in, request);
  }
}

TEST_F(Cmos, DescriptorIsOpenedOnceReadWriteAndKept) {
  uint8_t b = 7;
  ASSERT_EQ(writeCMOS(5, &b, 1), 1);
  ASSERT_EQ(readCMOS(5, &b, 1), 1);
  int fd = openCMOS("/dev/misc/rtc");
  EXPECT_GE(fd, 0);
  // The path counts only while nothing is open; afterwards the kept descriptor comes back whatever
  // the path is.
  EXPECT_EQ(openCMOS("/somewhere/else"), fd);
  auto opens = rtc().records(Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].request & O_ACCMODE, static_cast<uint64_t>(O_RDWR));
}

TEST_F(Cmos, BadArgumentsFailBeforeTheDevice) {
  rtc().set_bytes(0, pattern(256, 11));
  uint8_t buf[200];
  // The limits are tried just beyond their edge: 200 + 57 = 257 runs one byte past the 256 stored,
  // 65 is one more than a read takes and 128 one more than a write takes.
  struct Case {
    bool write;
    int offset, length;
    bool null_buffer;
    const char* func;
    std::string message;
  } cases[] = {
      {false, -1, 1, false, "readCMOS", "invalid parameter: offset=-1,len=1\n"},
      {false, 256, 1, false, "readCMOS", "invalid parameter: offset=256,len=1\n"},
      {false, 250, 10, false, "readCMOS", "invalid parameter: offset=250,len=10\n"},
      {false, 0, 65, false, "readCMOS", "invalid parameter: offset=0,len=65\n"},
      {false, 0, -1, false, "readCMOS", "invalid parameter: offset=0,len=-1\n"},
      {false, 3, 1, true, "readCMOS", "buffer is NULL\n"},
      {true, -5, 1, false, "writeCMOS", "invalid parameter: offset=-5,len=1\n"},
      {true, 300, 1, false, "writeCMOS", "invalid parameter: offset=300,len=1\n"},
      {true, 200, 57, false, "writeCMOS", "invalid parameter: offset=200,len=57\n"},
      {true, 0, 128, false, "writeCMOS", "invalid parameter: offset=0,len=128\n"},
      {true, 0, -2, false, "writeCMOS", "invalid parameter: offset=0,len=-2\n"},
      {true, 3, 1, true, "writeCMOS", "buffer is NULL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::memset(buf, 0xee, sizeof buf);
    uint8_t* p = c.null_buffer ? nullptr : buf;
    int r = 0;
    Output o = capture([&] { r = c.write ? writeCMOS(c.offset, p, c.length) : readCMOS(c.offset, p, c.length); });
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(has_error(o.out, c.func, c.message)) << o.out;
    EXPECT_EQ(o.err, "");
    // A refused read must leave the caller's buffer as it was.
    EXPECT_EQ(buf[0], 0xee);
  }
  EXPECT_TRUE(rtc().records().empty());  // not even opened
  EXPECT_EQ(rtc().bytes(0, 256), pattern(256, 11));
}

TEST_F(Cmos, MissingDeviceIsReportedAndOpenedWhenItComesBack) {
  board_->cut("/dev/misc/rtc");
  uint8_t b = 0x5a;
  int r = 0;
  Output o = capture([&] { r = writeCMOS(1, &b, 1); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(has_error(o.out, "openCMOS", " can't open /dev/misc/rtc (fd = -1)\n")) << o.out;
  // The failed open is not remembered as a descriptor: each call tries again, which is why the
  // write after restore works without a reset.
  o = capture([&] { r = readCMOS(1, &b, 1); });
  EXPECT_EQ(r, -1);
  // b still holds the value set above, so the failed read wrote nothing to it.
  EXPECT_EQ(b, 0x5a);
  o = capture([&] { r = openCMOS(nullptr); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(has_error(o.out, "openCMOS", " can't open (null) (fd = -1)\n")) << o.out;

  board_->restore("/dev/misc/rtc");
  EXPECT_EQ(writeCMOS(1, &b, 1), 1);
  EXPECT_EQ(rtc().byte(1), 0x5a);
}

TEST_F(Cmos, FailingTransfersKeepTheCallersBufferAndTheStoredBytes) {
  rtc().set_bytes(40, {1, 2, 3, 4});
  // The buffer differs from the stored 1, 2, 3, 4, so data copied out despite the error would be
  // noticed.
  uint8_t buf[4] = {9, 9, 9, 9};
  rtc().inject(sim::Fault::fail(Op::Read, EIO));
  EXPECT_EQ(readCMOS(40, buf, 4), -1);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), bytes({9, 9, 9, 9}));

  rtc().inject(sim::Fault::fail(Op::Write, EIO));
  const uint8_t data[4] = {5, 6, 7, 8};
  EXPECT_EQ(writeCMOS(40, data, 4), -1);
  EXPECT_EQ(rtc().bytes(40, 4), bytes({1, 2, 3, 4}));

  // A short write is the driver's answer, handed back as it is.
  rtc().inject(sim::Fault::short_io(Op::Write, 3));
  // The driver takes 3 bytes of the message: the offset, 5 and 6. The answer is therefore 2 data
  // bytes, and the stored 3 and 4 stay behind them.
  EXPECT_EQ(writeCMOS(40, data, 4), 2);
  EXPECT_EQ(rtc().bytes(40, 4), bytes({5, 6, 3, 4}));

  // And the device works again afterwards.
  EXPECT_EQ(readCMOS(40, buf, 4), 4);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), bytes({5, 6, 3, 4}));
}

TEST_F(Cmos, BytesSurviveARestartOfTheBoard) {
  std::vector<uint8_t> record = pattern(48, 0x40);
  ASSERT_EQ(writeCMOS(40, record.data(), 48), 48);
  const uint8_t flag = 4;
  ASSERT_EQ(writeCMOS(1, &flag, 1), 1);

  std::string file = root_ + sim::RtcDevice::kStore;
  EXPECT_EQ(std::filesystem::file_size(file), 256u);

  // The old board goes before a new one starts on the same root, so the bytes read below can only
  // come from the stored file.
  board_.reset();
  system_services_reset();  // the old descriptor went with the old board
  board_ = std::make_unique<sim::Board>(*sim::find_profile(model_), root_);
  board_->start();

  std::vector<uint8_t> back(48);
  ASSERT_EQ(readCMOS(40, back.data(), 48), 48);
  EXPECT_EQ(back, record);
  uint8_t b = 0;
  ASSERT_EQ(readCMOS(1, &b, 1), 1);
  EXPECT_EQ(b, 4);
}

// Stops every write inside the driver until the test lets it go.
class GatedCmos final : public sim::Device {
 public:
  GatedCmos() : Device("gated-rtc") {}
  // Returns once a write is inside the driver, also when it got there before this call, because
  // entered_ stays set.
  void wait_entered() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return entered_; });
  }
  // The gate stays open from here on, so later writes pass without stopping.
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 protected:
  sim::Result on_write(sim::Session&, std::span<const uint8_t> data) override {
    std::unique_lock<std::mutex> g(mu_);
    entered_ = true;
    cv_.notify_all();
    // The wait gives up mu_ while it sleeps; otherwise release could not take it to open the gate.
    cv_.wait(g, [this] { return open_; });
    // The offset byte is not counted: a write of one data byte arrives as 2 bytes and answers 1.
    return sim::Result::ok(static_cast<int64_t>(data.size()) - 1);
  }
  sim::Result on_read(sim::Session&, std::vector<uint8_t>& buf) override {
    return sim::Result::ok(static_cast<int64_t>(buf.size()));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

TEST_F(Cmos, ATransferHoldsTheLockWhileTheDriverWorks) {
  auto gated = std::make_shared<GatedCmos>();
  board_->add_device("/dev/misc/rtc", gated);
  // Shows that the lock is free beforehand; it has to be given back, or the writer below could not
  // get it.
  ASSERT_TRUE(cmos_try_lock());
  cmos_unlock();

  int r = 0;
  std::thread writer([&] {
    const uint8_t b = 1;
    r = writeCMOS(10, &b, 1);
  });
  // Without this wait the next line could run before the writer has taken the lock, and would then
  // succeed.
  gated->wait_entered();
  EXPECT_FALSE(cmos_try_lock());
  gated->release();
  // r is written by the other thread, so it may be read only after the join.
  writer.join();
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(cmos_try_lock());
  cmos_unlock();
}

TEST_F(Cmos, TwoThreadsShareOneDescriptorAndEachKeepsItsRecords) {
  constexpr int kRounds = 40;
  auto work = [](int offset, uint8_t seed, int* failures) {
    for (int i = 0; i < kRounds; ++i) {
      uint8_t rec[8], back[8];
      // The values move up by one each round, so a record left from the round before does not pass
      // the comparison.
      for (int k = 0; k < 8; ++k) rec[k] = static_cast<uint8_t>(seed + i + k);
      if (writeCMOS(offset, rec, 8) != 8) ++*failures;
      if (readCMOS(offset, back, 8) != 8 || std::memcmp(rec, back, 8) != 0) ++*failures;
    }
  };
  int fa = 0, fb = 0;
  // The ranges 100 to 107 and 120 to 127 do not overlap, and each thread counts its failures in
  // its own variable, which is read after the joins.
  std::thread a(work, 100, 0x10, &fa), b(work, 120, 0x80, &fb);
  a.join();
  b.join();
  EXPECT_EQ(fa, 0);
  EXPECT_EQ(fb, 0);
  EXPECT_EQ(rtc().records(Op::Open).size(), 1u);
  // The last round has i = 39, so the first bytes end as 0x10 + 39 = 0x37 and 0x80 + 39 = 0xa7.
  EXPECT_EQ(rtc().bytes(100, 1), bytes({0x10 + kRounds - 1}));
  EXPECT_EQ(rtc().bytes(120, 1), bytes({0x80 + kRounds - 1}));
}

}  // namespace
}  // namespace quern::test
