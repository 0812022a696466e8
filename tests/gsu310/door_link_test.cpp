// The door stations' MCU link: frame sorting, the send path, version, puts and gets, and the
// firmware upgrade, against the virtual MCU message device.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <quern/mcu_spi.h>
#include <quern/mcu_upgrade.h>

#include "board/KX/mcu_link.h"
#include "door_fixture.h"

namespace quern::test {
namespace {

using sim::Op;


// The difference of the two unsigned counters is the number of bytes queued, and it stays right
// when a counter wraps. The lock is needed because the receive thread may be putting bytes at the
// same time.
uint32_t fill(fifo* f) {
  pthread_mutex_lock(&f->lock);
  uint32_t n = f->in - f->out;
  pthread_mutex_unlock(&f->lock);
  return n;
}

// Builds what one read of the device returns: 0x5A, the type, a one-byte length, the payload and a
// trailer that stays 0 from the initialisation. Two payload bytes give a frame of six. The payload
// must not exceed 255 bytes, or the length byte no longer matches it.
std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(payload.size() + 4, 0);
  f[0] = 0x5A;
  f[1] = type;
  f[2] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 3);
  return f;
}

// Runs the frame handler on the calling thread, so its effect on the FIFOs and its whole output
// are there when this returns.
std::string dispatch(const std::vector<uint8_t>& f) {
  return capture([&] { kx::door_dispatch_frame(f.data(), static_cast<ssize_t>(f.size())); }).out;
}

// Sorting frames into the FIFOs, without a device: the receive thread's handling of what one
// read returned.
class DoorFrames : public RootTest {
 protected:
  // The FIFOs are allocated directly because these tests hand frames to the dispatcher with no
  // device open. Type 2 gets none here, which a test below relies on.
  void SetUp() override {
    RootTest::SetUp();
    kx::door_alloc_fifos();
  }
};

// Numbers of 4, 5 and 10 bytes have a FIFO each; 7 bytes and an empty number are refused.
TEST_F(DoorFrames, CardsAreSortedByLength) {
  struct Case {
    std::vector<uint8_t> number;
    int slot;  // -1: refused
  } cases[] = {
      {bytes({1, 2, 3, 4}), 0},
      {bytes({1, 2, 3, 4, 5}), 1},
      {bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 2},
      {bytes({1, 2, 3, 4, 5, 6, 7}), -1},
      {bytes({}), -1},
  };
  for (const auto& c : cases) {
    // The FIFOs are not drained between cases, so growth is measured against the fill before the
    // frame.
    uint32_t before[3] = {fill(gCardFifo[0]), fill(gCardFifo[1]), fill(gCardFifo[2])};
    std::string out = dispatch(frame(6, c.number));
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(fill(gCardFifo[i]), before[i] + (i == c.slot ? c.number.size() : 0)) << c.number.size();
    char warn[64];
    std::snprintf(warn, sizeof warn, "): card num is invalid,len=%zu.\n\033[m", c.number.size());
    // Checks both directions: the warning must appear for a refused length and must be absent for
    // an accepted one.
    EXPECT_EQ(contains(out, warn), c.slot < 0) << out;
  }
}

TEST_F(DoorFrames, AFullFifoIsEmptiedWithAWarning) {
  // 63 bytes in the key FIFO: the next key does not fit.
  std::vector<uint8_t> junk(63, 0x11);
  // With 63 bytes queued the two-byte key does not fit. The FIFO is emptied and the new key is
  // dropped too, hence a fill of 0 and not 2.
  fifo_put(g_fifo[4], junk.data(), 63);
  std::string out = dispatch(frame(4, {0x31, 1}));
  EXPECT_EQ(fill(g_fifo[4]), 0u);
  EXPECT_TRUE(contains(out, "\033[1;33m[libquern] WARN  : FIFO full,MSG_TYPE:4\n\033[m")) << out;

  // Eight cards of 4 bytes fill their FIFO; a ninth empties all three card FIFOs.
  for (int i = 0; i < 8; ++i) dispatch(frame(6, {1, 2, 3, 4}));
  // This 5-byte card goes to the second FIFO, which is far from full. It is there to show that an
  // overflow of the first one clears its neighbours as well.
  dispatch(frame(6, {1, 2, 3, 4, 5}));
  EXPECT_EQ(fill(gCardFifo[0]), 32u);
  out = dispatch(frame(6, {9, 9, 9, 9}));
  EXPECT_EQ(fill(gCardFifo[0]) + fill(gCardFifo[1]) + fill(gCardFifo[2]), 0u);
  EXPECT_TRUE(contains(out, "WARN  : FIFO full,MSG_TYPE:6\n")) << out;
}

TEST_F(DoorFrames, EveryFrameIsDumpedAndUnwantedTypesAreDropped) {
  EXPECT_EQ(dispatch(frame(1, {0x0C})), "[libquern] spi msg:5a 01 01 0c 00\n");
  EXPECT_EQ(fill(g_fifo[1]), 1u);
  // Type 2 is wanted only once the serial tunnel is read: no FIFO, nothing queued, no message.
  EXPECT_EQ(dispatch(frame(2, {7, 8})), "[libquern] spi msg:5a 02 02 07 08 00\n");
  EXPECT_EQ(g_fifo[2], nullptr);
  // An unknown type is still dumped, after the warning about it. Type 11 shows as 0b.
  std::string out = dispatch(frame(11, {0x24, 1}));
  EXPECT_TRUE(contains(out, "|door_dispatch_frame|")) << out;
  EXPECT_TRUE(contains(out, "): unknow packet:11\n\033[m[libquern] spi msg:5a 0b 02 24 01 00\n")) << out;

  // The card key and the trailer after it never reach the log.
  out = dispatch(frame(25, {0xA1, 0xB2, 0xC3}));
  // The header stays readable (19 is type 25 in hex), and the four masks stand for three key bytes
  // and the trailer.
  EXPECT_TRUE(contains(out, "[libquern] spi msg:5a 19 03 ** ** ** **\n")) << out;
  EXPECT_EQ(fill(g_fifo[25]), 3u);

  // A long frame breaks its dump before every 64th byte.
  std::vector<uint8_t> payload(70);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  auto f = frame(2, payload);
  std::string want = "[libquern] spi msg:";
  char b[8];
  // Builds the expected dump by hand. The loop leaves out the trailer, which is added afterwards
  // because the last byte is followed by a newline and not by a space. The frame has 74 bytes, so
  // there is one break, before index 64.
  for (size_t i = 0; i < f.size() - 1; ++i) {
    if (i && i % 64 == 0) want += "\n";
    std::snprintf(b, sizeof b, "%02x ", f[i]);
    want += b;
  }
  want += "00\n";
  EXPECT_EQ(dispatch(f), want);
  // Three header bytes come before the payload, so frame byte 64 is payload byte 61, which is
  // 0x3d.
  EXPECT_TRUE(contains(want, "\n3d 3e"));  // byte 64 starts the second line
}

// A frame must hold its length byte plus 4 bytes. The last case announces two payload bytes and
// has both, but at 5 bytes instead of 6 it lacks the trailer and is dropped whole, without a dump.
TEST_F(DoorFrames, ShortReadsAreDropped) {
  struct Case {
    std::vector<uint8_t> bytes;
  } cases[] = {{bytes({0x5A})}, {bytes({0x5A, 4})}, {bytes({0x5A, 4, 2, 0x31})}, {bytes({0x5A, 4, 2, 0x31, 1})}};
  for (const auto& c : cases) {
    std::string out = dispatch(c.bytes);
    char warn[48];
    std::snprintf(warn, sizeof warn, "): frame is short,len=%zu.\n", c.bytes.size());
    EXPECT_TRUE(contains(out, warn)) << out;
    EXPECT_FALSE(contains(out, "spi msg:"));
  }
  EXPECT_EQ(fill(g_fifo[4]), 0u);
}

// Kept at namespace scope so that the hook lambdas can count without captures.
int g_key_data_calls = 0, g_key_enable_calls = 0;

// Type 25 calls the first hook and type 34 the second, whether its byte is 1 or 0. The payloads
// are queued as well, so the hooks do not replace the FIFOs: three key bytes and two single bytes
// remain.
TEST_F(DoorFrames, CardKeyMessagesReachTheIcCardModule) {
  g_key_data_calls = g_key_enable_calls = 0;
  mcu::set_card_key_hooks([] { return ++g_key_data_calls, 0; }, [] { return ++g_key_enable_calls, 0; });
  dispatch(frame(25, {1, 2, 3}));
  dispatch(frame(34, {1}));
  dispatch(frame(34, {0}));
  EXPECT_EQ(g_key_data_calls, 1);
  EXPECT_EQ(g_key_enable_calls, 2);
  EXPECT_EQ(fill(g_fifo[25]), 3u);
  EXPECT_EQ(fill(g_fifo[34]), 2u);
}

// ---- On the virtual board ----------------------------------------------------------------------

class DoorLink : public DoorStationTest {
 protected:
  DoorLink() : DoorStationTest("GSU310A") {}
  // Starts the receive thread and waits until it reads the device.
  void start_link() {
    // The version request brings the link up, and it needs drive() because it sleeps on the manual
    // clock while it polls. It also leaves the version cached. Sleeps and frames are cleared
    // afterwards so that a test counts just its own.
    uint32_t v;
    EXPECT_EQ(drive([&] {
                int32_t r = 0;
                capture([&] { r = SPI_getMcuVersionAx(&v); });
                return r;
              }),
              0);
    clock_.clear_sleeps();
    mcu_->clear_frames();
  }
};

TEST_F(DoorLink, VersionIsAskedOnceAndCached) {
  mcu_->set_version(0x01020304);
  uint32_t v = 0;
  Output o;
  // The output is captured inside the worker, around the call itself. The result is passed out
  // through drive(), which steps the clock until the call returns.
  int32_t r = drive([&] {
    int32_t x = 0;
    o = capture([&] { x = SPI_getMcuVersionAx(&v); });
    return x;
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_TRUE(contains(o.out, "\033[0;32;32m[libquern] version:0x01020304\n\033[m")) << o.out;
  auto asked = mcu_->frames(12);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].payload, bytes({0, 0, 0, 0}));
  // Later calls answer from the cache.
  mcu_->set_version(0x0A0B0C0D);
  // Called straight from the test thread, where nobody would step the clock: a cached answer must
  // not sleep. The device now has another version, yet the old value comes back and the request
  // count stays at 1.
  EXPECT_EQ(SPI_getMcuVersionAx(&v), 0);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(mcu_->frames(12).size(), 1u);
}

TEST_F(DoorLink, UnansweredVersionTakesThreeAttemptsOfSixPolls) {
  mcu_->ignore(12, 0, 3);  // the first three requests go unanswered
  uint32_t v = 0;
  Output o;
  int32_t r = drive([&] {
    int32_t x = 0;
    o = capture([&] { x = SPI_getMcuVersionAx(&v); });
    return x;
  });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(mcu_->frames(12).size(), 3u);
  // Three attempts of six polls give 18 sleeps of 50 ms.
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(18, 50));  // 0.9 s
  EXPECT_TRUE(contains(o.out, "): mcu can't response CMD_VERSION.\n\033[m")) << o.out;
  // The next call asks again.
  r = drive([&] {
    int32_t x = 0;
    capture([&] { x = SPI_getMcuVersionAx(&v); });
    return x;
  });
  // A failed query is not cached, so this one goes to the device, which now answers.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(v, 0x01020304u);
}

// A put returns the number of payload bytes sent. The length travels in one byte, so 255 is the
// largest payload; 256 and -1 give -1 and put nothing on the wire. Zero is valid and sends a frame
// with no payload.
TEST_F(DoorLink, PutsSendOneFrameEach) {
  start_link();
  uint8_t data[255];
  for (int i = 0; i < 255; ++i) data[i] = static_cast<uint8_t>(i);
  struct Case {
    int32_t (*put)(const uint8_t*, int32_t);
    uint8_t type;
    int32_t len, result;
  } cases[] = {
      {mcu_spi_put_uart_data, 2, 3, 3},          {mcu_spi_put_mcuset_data, 34, 1, 1},
      {mcu_spi_put_iccardkey_data, 25, 16, 16}, {mcu_spi_put_can_data, 5, 255, 255},
      {mcu_spi_put_uart_data, 2, 0, 0},          {mcu_spi_put_uart_data, 2, 256, -1},
      {mcu_spi_put_can_data, 5, -1, -1},
  };
  for (const auto& c : cases) {
    mcu_->clear_frames();
    EXPECT_EQ(c.put(data, c.len), c.result) << int(c.type) << " " << c.len;
    auto sent = mcu_->frames();
    if (c.result < 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, c.type);
    EXPECT_EQ(sent[0].payload, std::vector<uint8_t>(data, data + c.len));
    EXPECT_EQ(sent[0].trailer, 0);
  }
  // One write of n + 4 bytes each, on the write-only descriptor.
  auto writes = mcu_->records(Op::Write);
  ASSERT_FALSE(writes.empty());
  // The last accepted put had no payload, so its write is just the three header bytes and the
  // trailer.
  EXPECT_EQ(writes.back().in.size(), 4u);
  auto opens = mcu_->records(Op::Open);
  ASSERT_EQ(opens.size(), 2u);  // the receive thread's and the sender's
  // The mask keeps the access mode of the open flags. A set is compared because the order of the
  // two opens does not matter.
  std::set<uint64_t> flags{opens[0].request & 3, opens[1].request & 3};
  EXPECT_EQ(flags, (std::set<uint64_t>{O_RDWR, O_WRONLY}));
}

TEST_F(DoorLink, AFailedOpenOfTheSendDeviceIsTriedAgain) {
  mcu_->refuse_open(ENOENT);
  uint8_t b = 1;
  // This call opens the device itself. Its failure must not be remembered, or the put after the
  // device comes back would fail too.
  Output o = capture([&] { EXPECT_EQ(mcu_spi_put_mcuset_data(&b, 1), -1); });
  EXPECT_TRUE(contains(o.out, "): open dev failed\n\033[m")) << o.out;
  mcu_->refuse_open(0);
  // The first successful open also starts the receive thread.
  capture([&] {
    EXPECT_EQ(mcu_spi_put_mcuset_data(&b, 1), 1);
    EXPECT_TRUE(mcu_->wait_idle());
  });
  // A frame from the device that ends up in the FIFO shows that the receive thread is running,
  // since nothing else here takes frames from the device.
  mcu_->send(34, {1});
  ASSERT_TRUE(mcu_->wait_idle());
  EXPECT_EQ(fill(g_fifo[34]), 1u);
}

TEST_F(DoorLink, ReceiveThreadEndsWhenItsDeviceCannotBeOpened) {
  mcu_->refuse_open(EACCES);
  uint32_t v = 0;
  Output o = capture([&] {
    // The frames are not waited for because the receive thread never gets a device to read from.
    // The version call then runs out of polls and returns -1.
    EXPECT_EQ(drive([&] { return SPI_getMcuVersionAx(&v); }, 100, false), -1);
    // The receive thread prints and ends on its own: join it before the capture ends.
    faceboard::stop_process_threads_for_tests(nullptr);
  });
  EXPECT_TRUE(contains(o.out, "[libquern] mcu_spi_thread create success,pid[")) << o.out;
  EXPECT_TRUE(contains(o.out, "): open:Permission denied\n\033[m")) << o.out;
  EXPECT_TRUE(contains(o.out, "): open dev failed\n\033[m")) << o.out;
  // It is not started again.
  mcu_->refuse_open(0);
  // The sender can open the device this time, but without a receive thread no reply reaches the
  // FIFO, so the call fails again.
  capture([&] { EXPECT_EQ(drive([&] { return SPI_getMcuVersionAx(&v); }, 100, false), -1); });
  size_t opened = 0;
  // Refused opens are recorded too, so just those with result 0 are counted.
  for (auto& r : mcu_->records(Op::Open)) opened += r.result == 0;
  EXPECT_EQ(opened, 1u);  // only the sender's
}

TEST_F(DoorLink, ReadErrorsArePrintedAndPauseLongerUpToASecond) {
  start_link();
  // `n` reads fail around a key; the clock is moved past the pause after each failure.
  auto fail_reads = [&](int n, uint8_t key) {
    // The failures are set up before the key is sent, so that the reads fail first and the key is
    // taken by the read after them.
    mcu_->inject(sim::Fault::fail(Op::Read, EIO, n));
    mcu_->send(4, {key, 1});
    for (int i = 0; i < n; ++i) {
      // The sleeper here is the receive thread, not a worker, so the expected count is given as 1.
      // Waiting for it first makes sure the clock moves after the pause has begun.
      ASSERT_TRUE(settle([] { return 1; }));
      clock_.advance_to_next();
    }
    ASSERT_TRUE(mcu_->wait_idle());
  };
  Output o = capture([&] {
    fail_reads(7, 0x31);
    // A good read (the key) ends the pauses: the next failure pauses 50 ms again.
    fail_reads(1, 0x32);
  });
  EXPECT_EQ(count(o.out, "): read:Input/output error\n\033[m"), 8u) << o.out;
  // The pause doubles from 50 ms and stops at 1000 ms: seven failures give 50, 100, 200, 400, 800,
  // 1000, 1000. The final 50 comes from the failure after the good read.
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{50, 100, 200, 400, 800, 1000, 1000, 50}));
  // Both keys arrived, two bytes each, so the failed reads lost no data.
  EXPECT_EQ(fill(g_fifo[4]), 4u);
}

TEST_F(DoorLink, SerialTunnelAndCanBusWaitForData) {
  start_link();
  uint8_t buf[8] = {};
  auto uart = workers_.launch([&] { return mcu_spi_get_uart_data(buf, 8); });
  ASSERT_TRUE(steps(3, 10));  // the FIFO exists from the first call; nothing came yet
  EXPECT_FALSE(ready(uart));
  // Sent after the first call has begun, because a type 2 frame that finds no FIFO is dropped.
  mcu_->send(2, {1, 2, 3});
  ASSERT_TRUE(pump_until_ready(uart, 10));
  // The call returns as soon as there is data, with the 3 bytes present and not the 8 asked for.
  EXPECT_EQ(uart.get(), 3);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), bytes({1, 2, 3}));
  for (int64_t s : clock_.sleeps_ms()) EXPECT_EQ(s, 10);

  Output o;
  auto can = workers_.launch([&] {
    int32_t r = 0;
    o = capture([&] { r = mcu_spi_get_can_data(buf, 2); });
    return r;
  });
  ASSERT_TRUE(steps(1, 10));
  mcu_->send(5, {9, 8, 7});
  ASSERT_TRUE(pump_until_ready(can, 10));
  // Two of the three bytes were asked for; the third stays queued for the next call.
  EXPECT_EQ(can.get(), 2);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 2), bytes({9, 8}));
  EXPECT_TRUE(contains(o.out, "[libquern] CAN DATA Malloc :4096\n")) << o.out;
  // Runs on the test thread, so it has to return without sleeping, as do the two refused calls
  // below.
  EXPECT_EQ(mcu_spi_get_can_data(buf, 8), 1);  // the rest is there already
  EXPECT_EQ(mcu_spi_get_can_data(nullptr, 8), -1);
  EXPECT_EQ(mcu_spi_get_uart_data(buf, 0), -1);
}

// ---- Firmware upgrade ----------------------------------------------------------------------------

std::vector<uint8_t> image_of(size_t n) {
  std::vector<uint8_t> img(n);
  // The bytes 128 positions apart always differ by 128 (128 * 7 modulo 256), so a packet sent in
  // place of its neighbour shows up in the comparison.
  for (size_t i = 0; i < n; ++i) img[i] = static_cast<uint8_t>(i * 7 + 3);
  return img;
}

// An empty packet ends the image, even when the size is a multiple of 128: 300 bytes go as 128,
// 128, 44 and 0, and 256 as 128, 128 and 0. An empty image is that last packet alone.
TEST_F(DoorLink, UpgradeSendsTheImageInPacketsOf128Bytes) {
  start_link();
  struct Case {
    size_t size;
    std::vector<size_t> packet_bytes;
  } cases[] = {{300, {128, 128, 44, 0}}, {256, {128, 128, 0}}, {0, {0}}, {1, {1, 0}}};
  for (const auto& c : cases) {
    mcu_->clear_frames();
    auto img = image_of(c.size);
    int32_t progress = -1;
    Output o;
    int32_t r = drive([&] {
      int32_t x = 0;
      o = capture([&] { x = upgradeMCU(img.data(), static_cast<int32_t>(img.size()), &progress); });
      return x;
    });
    EXPECT_EQ(r, 0) << c.size;
    auto start = mcu_->frames(8);
    ASSERT_EQ(start.size(), 1u);
    // The start request is 12 bytes and begins with the image size, low byte first: 300 is 0x12C
    // and gives 2c 01. Two bytes are enough for the sizes used here.
    std::vector<uint8_t> want_start(12, 0);
    want_start[0] = static_cast<uint8_t>(c.size);
    want_start[1] = static_cast<uint8_t>(c.size >> 8);
    EXPECT_EQ(start[0].payload, want_start);
    auto packets = mcu_->frames(9);
    ASSERT_EQ(packets.size(), c.packet_bytes.size()) << c.size;
    for (size_t p = 0; p < packets.size(); ++p) {
      // Four bytes precede the image data in each packet, the first of them the packet number,
      // counted from 0.
      ASSERT_EQ(packets[p].payload.size(), 4 + c.packet_bytes[p]);
      EXPECT_EQ(packets[p].payload[0], p);
      EXPECT_EQ(std::vector<uint8_t>(packets[p].payload.begin() + 4, packets[p].payload.end()),
                std::vector<uint8_t>(img.begin() + static_cast<long>(128 * p),
                                     img.begin() + static_cast<long>(128 * p + c.packet_bytes[p])));
    }
    auto status = mcu_->frames(10);
    ASSERT_EQ(status.size(), 1u);
    // The status request carries the number of the last packet, so four packets give 3.
    EXPECT_EQ(status[0].payload, bytes({static_cast<int>(c.packet_bytes.size() - 1)}));
    EXPECT_EQ(mcu_->image(), img);
    // Progress is counted in image bytes and ends at the full size, not at 100.
    EXPECT_EQ(progress, static_cast<int32_t>(c.size));
    EXPECT_TRUE(contains(o.out, "\033[0;32;32m[libquern] MCU upgrade succeed:00\n\033[m")) << o.out;
    EXPECT_EQ(count(o.out, "[libquern] spi msg:5a 09 "), 2 * packets.size());  // sent and answered
    // The three reply FIFOs exist during an upgrade and are gone after it, so later replies have
    // nowhere to queue.
    EXPECT_EQ(g_fifo[8], nullptr);
    EXPECT_EQ(g_fifo[9], nullptr);
    EXPECT_EQ(g_fifo[10], nullptr);
  }
}

// Start and packets get five tries of 100 polls each, so a step that is never answered costs 500
// sleeps; the status is asked once, for 100. If packet 1 stays unanswered, packet 0 goes once and
// packet 1 five times, 6 in all. If its fifth try is answered, packets 2 and 3 follow, which makes
// 8.
TEST_F(DoorLink, UpgradeFailuresEndCleanly) {
  start_link();
  struct Case {
    const char* name;
    std::function<void(sim::DoorMcuDevice&)> setup;
    int32_t result;
    std::string message;
    size_t message_count;
    size_t packets_sent;
    int64_t sleeps_of_10ms;
  } cases[] = {
      {"start unanswered", [](auto& m) { m.ignore(8, 0); }, -1, "WARN  : mcu can't response[MCU_UPGRADE]\n", 5, 0, 500},
      {"start answered late", [](auto& m) { m.ignore(8, 0, 4); }, 0, "WARN  : mcu can't response[MCU_UPGRADE]\n", 4, 4, 400},
      {"packet 1 unanswered", [](auto& m) { m.ignore(9, 1); }, -1, "WARN  : mcu can't response[MCU_PACKET]\n", 5, 6, 500},
      {"packet 1 answered at the 5th try", [](auto& m) { m.ignore(9, 1, 4); }, 0, "WARN  : mcu can't response[MCU_PACKET]\n", 4, 8, 400},
      {"status unanswered", [](auto& m) { m.ignore(10, 0); }, -1, "WARN  : mcu can't response[MCU_STATUS]\n", 1, 4, 100},
      {"status fail", [](auto& m) { m.set_upgrade_status(0x05); }, -1, "WARN  : MCU upgrade failed! errno:05\n", 1, 4, 0},
      {"status 0xff", [](auto& m) { m.set_upgrade_status(0xFF); }, -1, "WARN  : MCU upgrade failed! errno:ff\n", 1, 4, 0},
  };
  auto img = image_of(300);
  for (const auto& c : cases) {
    mcu_->clear_frames();
    // The device lives through all cases, so what the previous one set is taken back first. This
    // has to come before the case's own setup, which it would otherwise undo.
    mcu_->ignore(8, 0, 0);
    mcu_->ignore(9, 0, 0);
    mcu_->ignore(10, 0, 0);
    mcu_->set_upgrade_status(0);
    c.setup(*mcu_);
    clock_.clear_sleeps();
    Output o;
    int32_t r = drive([&] {
      int32_t x = 0;
      // A null progress pointer is allowed.
      o = capture([&] { x = upgradeMCU(img.data(), 300, nullptr); });
      return x;
    });
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(count(o.out, c.message), c.message_count) << c.name << "\n" << o.out;
    EXPECT_EQ(mcu_->frames(9).size(), c.packets_sent) << c.name;
    // 100 polls of 10 ms for each unanswered try; an answer may take one more poll to arrive.
    auto sleeps = clock_.sleeps_ms();
    EXPECT_GE(static_cast<int64_t>(sleeps.size()), c.sleeps_of_10ms) << c.name;
    EXPECT_LE(static_cast<int64_t>(sleeps.size()), c.sleeps_of_10ms + 12) << c.name;
    for (int64_t s : sleeps) EXPECT_EQ(s, 10) << c.name;
    // The FIFOs must be freed on each way out, after a failure as well as after a success.
    for (int t : {8, 9, 10}) EXPECT_EQ(g_fifo[t], nullptr) << c.name;
  }
}

TEST_F(DoorLink, UpgradeStopsWhenAPacketCannotBeWritten) {
  start_link();
  // The write of packet 1 fails.
  int packets = 0;
  mcu_->on_frame([&](const sim::DoorFrame& f) {
    // The counter reaches 1 when packet 0 arrives, so the failure is armed for the next write,
    // which is packet 1.
    if (f.type == 9 && ++packets == 1) mcu_->inject(sim::Fault::fail(Op::Write, EIO));
  });
  auto img = image_of(300);
  Output o;
  int32_t r = drive([&] {
    int32_t x = 0;
    o = capture([&] { x = upgradeMCU(img.data(), 300, nullptr); });
    return x;
  });
  // The handler refers to the local counter, so it is removed before that goes out of scope.
  mcu_->on_frame(nullptr);
  EXPECT_EQ(r, -1);
  // A failed write ends the upgrade at once and is not retried like a missing answer: one warning,
  // and packet 0 is the single packet the device received.
  EXPECT_EQ(count(o.out, "WARN  : mcu_spi_write err\n"), 1u) << o.out;
  EXPECT_EQ(mcu_->frames(9).size(), 1u);
  EXPECT_EQ(g_fifo[9], nullptr);
  // Bad arguments are refused before anything sleeps, which is why these calls need no worker.
  EXPECT_EQ(upgradeMCU(nullptr, 10, nullptr), -1);
  EXPECT_EQ(upgradeMCU(img.data(), -1, nullptr), -1);
}

// Upgrade replies that come after their step are dropped; two upgrades at once run one after
// the other. Neither touches a FIFO that was freed.
TEST_F(DoorLink, ConcurrentUpgradesAndStrayRepliesAreSafe) {
  start_link();
  auto img = image_of(200);
  // Cycles through types 8, 9 and 10 while no upgrade is running, so these replies find no FIFO
  // and are dropped.
  for (int i = 0; i < 20; ++i) mcu_->send(static_cast<uint8_t>(8 + i % 3), {1, 2, 3, 4});
  ASSERT_TRUE(mcu_->wait_idle());
  // Each status request also brings a late packet reply.
  mcu_->on_frame([&](const sim::DoorFrame& f) {
    if (f.type == 10) mcu_->send(9, {0, 0, 0, 0});
  });
  // Atomic because both workers add to it.
  std::atomic<int> ok{0};
  auto a = workers_.launch([&] {
    int32_t r = upgradeMCU(img.data(), 200, nullptr);
    ok += r == 0;
    return r;
  });
  auto b = workers_.launch([&] {
    int32_t r = 0;
    r = upgradeMCU(img.data(), 200, nullptr);
    ok += r == 0;
    return r;
  });
  // One upgrade runs while the other waits for it: one sleeper at a time.
  bool ended = false;
  capture([&] {
    // The upgrade that waits for its turn does not sleep on the clock. With the default count
    // pump() would expect two sleepers while both run and give up, so the count is capped at 1.
    ended = pump([&] { return ready(a) && ready(b); }, 10, 20000,
                 [&] { return std::min<size_t>(workers_.running(), 1); });
  });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(mcu_->upgrades_started(), 2);
  // Each upgrade's frames in one run: start, packets 0 and 1, status; then the other's.
  std::vector<uint8_t> types;
  for (auto& f : mcu_->frames()) types.push_back(f.type);
  // 200 bytes make packets of 128, 72 and 0, hence three 9s between the start and the status.
  // Mixed upgrades would interleave the two runs of five.
  EXPECT_EQ(types, bytes({8, 9, 9, 9, 10, 8, 9, 9, 9, 10}));
  mcu_->on_frame(nullptr);
}

// The system object's entry points send a door station's firmware over its own link.
TEST_F(DoorLink, EntryPointsUpgradeOverTheDoorLink) {
  start_link();
  auto img = image_of(200);
  int32_t progress = 0;
  EXPECT_EQ(drive([&] {
              int32_t r = 0;
              capture([&] { r = upgradeMCUWrapper(nullptr, img.data(), 200, &progress); });
              return r;
            }),
            0);
  EXPECT_EQ(mcu_->image(), img);
  EXPECT_EQ(progress, 200);

  // The file is an 8-byte magic followed by the image. The device must end up with the 130 image
  // bytes alone, so the entry point has to strip the magic.
  std::vector<uint8_t> file(MCU_UPGRADE_MAGIC, MCU_UPGRADE_MAGIC + 8);
  auto other = image_of(130);
  file.insert(file.end(), other.begin(), other.end());
  UpgradeDataBlock block{file.data(), static_cast<int32_t>(file.size())};
  EXPECT_EQ(drive([&] {
              int32_t r = 0;
              capture([&] { r = upgradeMCUVWrapper(nullptr, &block, 1, nullptr); });
              return r;
            }),
            0);
  EXPECT_EQ(mcu_->image(), other);
  // One upgrade from each entry point.
  EXPECT_EQ(mcu_->upgrades_started(), 2);
}

}  // namespace
}  // namespace quern::test
