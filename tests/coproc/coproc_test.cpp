// The co-processor upgrade link against the virtual co-processor, on the manual clock; and the
// peripheral-upgrade placeholder.
#include <cstring>
#include <numeric>

#include <quern/env.h>
#include <quern/module.h>
#include <quern/peripheral_upgrade.h>

#include "devices/coprocessor.h"
#include "fixtures.h"
#include "misc/env.h"
#include "spi/spi.h"

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::Op;

// The product i * 31 repeats every 256 bytes, so i >> 11 adds one per 2048 bytes to tell the
// blocks apart: byte 0 is 0, byte 2048 is 1 and byte 0x10000 is 32. A chunk stored at the wrong
// offset therefore shows up in the comparison.
Bytes image_of(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  return b;
}

// Copied with memcpy because the record is plain bytes with no alignment promise. A record shorter
// than a header gives an all-zero one.
Dm6446Block head_of(const sim::Record& r) {
  Dm6446Block h{};
  if (r.in.size() >= sizeof h) std::memcpy(&h, r.in.data(), sizeof h);
  return h;
}

class Coproc : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // Waits move the manual clock forward instead of taking real time, which lets the tests below
    // check long timeouts to the millisecond.
    clock_.set_auto_advance(true);
    fd_ = dm6446_open(nullptr, 0, 0);
    ASSERT_GT(fd_, 0);
  }
  sim::CoprocessorDevice& dev() { return *board_->device<sim::CoprocessorDevice>("/dev/misc/spi0"); }
  // Returns what dm6446_write returned; out, when given, receives stdout followed by stderr, so
  // the order between the two streams is lost.
  int32_t send(const uint8_t* data, int32_t len, uint32_t offset, std::string* out = nullptr) {
    int32_t r = 0;
    Output o = capture([&] { r = dm6446_write(fd_, data, len, offset, DM6446_CMD_SEND); });
    if (out) *out = o.out + o.err;
    return r;
  }
  // The end of an image is told by its data: 11 bytes of the mark, sent with the same command as a
  // chunk.
  int32_t send_end(std::string* out = nullptr) {
    return send(reinterpret_cast<const uint8_t*>(DM6446_END_MARK), 11, 0, out);
  }
  int fd_ = -1;
};

// 0x28000 bytes go as two chunks of 0x10000 and one of 0x8000. The device asks for two resends, so
// it sees five chunk writes and then the end block.
TEST_F(Coproc, AWholeImageGoesThroughWithResends) {
  const Bytes img = image_of(0x28000);
  dev().ask_resends(2);
  std::string out, all;
  for (uint32_t off = 0; off < img.size(); off += DM6446_CHUNK_MAX) {
    int32_t n = static_cast<int32_t>(std::min<size_t>(img.size() - off, DM6446_CHUNK_MAX));
    EXPECT_EQ(send(img.data() + off, n, off, &out), n) << out;
    all += out;
  }
  EXPECT_EQ(count(all, "=========>:  365 spi driver : <==========\n"), 2u);
  EXPECT_EQ(count(all, "transmation alive between 6441 and 365"), 1u);
  EXPECT_TRUE(contains(all, "dm365flash: resend updata time = 1\ndm365flash: resend updata time = 2\n")) << all;

  // Success returns 16, the size of the bare header, and not the 11 bytes passed in.
  EXPECT_EQ(send_end(&out), 16) << out;
  EXPECT_TRUE(contains(out, "======>: upgrade365 sucess: <========\n"));
  EXPECT_EQ(dev().image(), img);
  auto s = dev().status();
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.chunks, 3);
  EXPECT_EQ(s.resends, 2);
  EXPECT_EQ(s.bad_crc, 0);

  // The blocks as the co-processor got them: header, CRC-32 of the data, the end block bare.
  auto writes = dev().records(Op::Write);
  ASSERT_EQ(writes.size(), 6u);  // three chunks, two of them again, the end
  Dm6446Block first = head_of(writes[0]);
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.length, 0x10000u);
  EXPECT_EQ(first.crc, env::crc32({img.data(), 0x10000}));
  EXPECT_EQ(first.flag, 0u);
  // The 16-byte header and the 0x10000 bytes of data arrive in a single write.
  EXPECT_EQ(writes[0].in.size(), 0x10010u);
  Dm6446Block last = head_of(writes.back());
  EXPECT_EQ(writes.back().in.size(), 16u);
  EXPECT_EQ(last.flag, 0x1234u);
  EXPECT_EQ(last.crc, 0u);  // nothing left of the chunk before
  // The probe ran on the first call only.
  size_t probes = 0;
  // The comparison adds 1 for each probe request and 0 for any other.
  for (auto& r : dev().records(Op::IoctlPtr)) probes += r.request == sim::kCoprocProbe;
  EXPECT_EQ(probes, 2u);
}

TEST_F(Coproc, CommandsAndArguments) {
  const Bytes img = image_of(0x18000);
  int32_t r = 0;
  // The no-op command succeeds without a single request to the device.
  Output o = capture([&] { r = dm6446_write(fd_, img.data(), 16, 0, DM6446_CMD_NONE); });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(dev().records(Op::IoctlPtr).empty());
  o = capture([&] { r = dm6446_write(fd_, img.data(), 16, 0, 1); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(contains(o.err, "): CMD WRONG !\n\033[m")) << o.err;
  // Descriptor 0 counts as not open, which is why SetUp insists on one above 0.
  o = capture([&] { r = dm6446_write(0, img.data(), 16, 0, DM6446_CMD_SEND); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(contains(o.err, "): fd not open\n\033[m")) << o.err;
  EXPECT_TRUE(dev().records(Op::Write).empty());

  // Nothing to send, or too little to tell from the end mark: refused, nothing written.
  struct Case {
    const uint8_t* data;
    int32_t len;
  } refused[] = {{nullptr, 16}, {img.data(), 0}, {img.data(), -5}, {img.data(), 10}};
  // The length 10 is one short of the 11-byte end mark.
  for (const auto& c : refused) EXPECT_EQ(send(c.data, c.len, 0), -1) << c.len;
  EXPECT_TRUE(dev().records(Op::Write).empty());

  // At most one chunk's worth goes in one call.
  EXPECT_EQ(send(img.data(), 0x18000, 0x40000), 0x10000);
  auto writes = dev().records(Op::Write);
  // Of the 0x18000 bytes offered, 0x10000 are written and returned; the caller has to send the
  // rest in another call, at its own offset.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(head_of(writes[0]).offset, 0x40000u);
  EXPECT_EQ(head_of(writes[0]).length, 0x10000u);

  o = capture([&] { r = dm6446_read(fd_, nullptr, 0); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(o.out, "dm6446 spi driver not support !\n");
}

// Each case sets one fault and checks the result, the message and the exact time spent. The
// leading 40 ms in most sums is the probe's wait. A silent device costs 40 + 20 + 150 * 40 = 6060
// ms, and an end block that never finishes 100040 ms.
TEST_F(Coproc, EachFailureEndsTheChunkWithMinusOneInItsTime) {
  const Bytes img = image_of(0x100);
  struct Case {
    const char* what;
    std::function<void(sim::CoprocessorDevice&)> fault;
    bool end_block;
    std::string line;
    int64_t waited_ms;  // on the board's clock
  } cases[] = {
      {"no probe answer", [](auto& d) { d.set_alive(false); }, false,
       "[libquern]: ERROR, Probe SPI between 6441 and 365 failed, upgrade failed\n", 249 * 40},
      {"silent", [](auto& d) { d.set_silent(true); }, false, "dm365 flash No ACK", 40 + 20 + 150 * 40},
      {"refusal", [](auto& d) { d.refuse(0x1111); }, false, "unknown answer 0x1111", 40 + 20},
      {"resends", [](auto& d) { d.ask_resends(5); }, false, "dm365flash: resend updata failed\n", 40 + 5 * 20},
      {"short writes", [](auto& d) { d.inject(sim::Fault::short_io(Op::Write, 100, -1)); }, false,
       "transmit upgrade-data failed", 40 + 40 + 5 * 50},
      {"never finishes", [](auto& d) { d.never_finish(true); }, true,
       "======>: upgrade365 timeout when upgrade last buffer: <========\n", 40 + 5000 + 180 * 500 + 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets that the probe has run, so each case pays for it again and the times do not depend
    // on the order of the cases.
    coproc::reset_process_state();
    fd_ = dm6446_open(nullptr, 0, 0);
    // The device outlives the case, so every fault is switched off before the next one is set.
    dev().clear_faults();
    dev().set_alive(true);
    dev().set_silent(false);
    dev().refuse(0);
    dev().ask_resends(0);
    dev().never_finish(false);
    c.fault(dev());
    // Read after the reopening, so only the call under test is timed.
    int64_t start = platform::monotonic_ms();
    std::string out;
    int32_t r = c.end_block ? send_end(&out) : send(img.data(), 0x100, 0, &out);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(contains(out, c.line)) << out;
    EXPECT_EQ(platform::monotonic_ms() - start, c.waited_ms);
  }
}

TEST_F(Coproc, AnswersComeLateWithinThePolls) {
  const Bytes img = image_of(0x100);
  // 3000 ms is well inside the 150 polls of 40 ms that a silent device gets.
  dev().set_answer_delay_ms(3000);
  // Drops sleeps recorded so far, so that index 0 is the probe's wait.
  clock_.clear_sleeps();
  EXPECT_EQ(send(img.data(), 0x100, 0), 0x100);
  auto sleeps = clock_.sleeps_ms();
  // The probe's one wait, 20 ms, then 40 ms polls until the answer is due.
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[1], 20);
  // The sum leaves out the probe: 20 + 75 * 40 = 3020. The int64_t start value keeps the addition
  // in 64 bits.
  EXPECT_EQ(std::accumulate(sleeps.begin() + 1, sleeps.end(), int64_t{0}), 3020);
}

TEST(PeripheralUpgrade, OneSharedPlaceholder) {
  int desc = 0;
  PeripheralUpgrade* p = nullptr;
  PeripheralUpgrade* q = nullptr;
  EXPECT_EQ(createPeripheralUpgrade(nullptr, &p), -1);
  EXPECT_EQ(createPeripheralUpgrade(&desc, nullptr), -1);
  ASSERT_EQ(createPeripheralUpgrade(&desc, &p), 0);
  EXPECT_EQ(createPeripheralUpgrade(&desc, nullptr), -1);  // the instance is never stored through null
  ASSERT_EQ(createPeripheralUpgrade(&desc, &q), 0);
  EXPECT_EQ(q, p);
  uint8_t caps[128];
  // Filled with a non-zero pattern, so the zeros checked below prove that getCaps wrote all 128
  // bytes.
  std::memset(caps, 0xAA, sizeof caps);
  EXPECT_EQ(p->getCaps(p, 0, caps), 0);
  EXPECT_EQ(Bytes(caps, caps + 128), Bytes(128, 0));
  int info = 0, len = 4;
  EXPECT_EQ(p->begin(p, &info), 0);
  EXPECT_EQ(p->end(p, &info), 0);
  Output o = capture([&] {
    EXPECT_EQ(p->read(p, &info, caps, &len), -1);
    EXPECT_EQ(p->write(p, &info, caps, nullptr), -1);
    EXPECT_EQ(p->begin(p, nullptr), -1);
  });
  // All three calls fail, but only two of them print this line.
  EXPECT_EQ(count(o.out, "): pThiz or info is NULL\n"), 2u);
  // The second create added no reference: one from the first create and one from here are used up
  // by two releases, and only the second release clears the created bit.
  EXPECT_EQ(p->addRef(p), 0);
  EXPECT_EQ(p->release(p), 0);
  EXPECT_NE(g_obj_created_libsdk & QUERN_CREATED_PERIPHERAL_UPGRADE, 0u);
  EXPECT_EQ(p->release(p), 0);
  EXPECT_EQ(g_obj_created_libsdk & QUERN_CREATED_PERIPHERAL_UPGRADE, 0u);
  // One release too many is reported and refused. The shared instance has to stay readable after
  // its last release for this call to work.
  o = capture([&] { EXPECT_EQ(PERUPGRADE_release(q), -1); });
  EXPECT_TRUE(contains(o.out, "): release error\n")) << o.out;
}

}  // namespace
}  // namespace quern::test
