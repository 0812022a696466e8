// The first link against the virtual MCU through the real pty: start-up handshake, the receive
// thread's dispatch of every message type, the frame dumps, bad lines and full FIFOs; both links'
// receive threads on failing reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <quern/gpio.h>

#include "devices/door_mcu.h"
#include "mcu_fixture.h"

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<int64_t> ms(int n, int64_t each) { return std::vector<int64_t>(n, each); }

// ---- Start-up ----------------------------------------------------------------------------------

class McuStartup : public McuTest {};

TEST_F(McuStartup, HandshakeAsksForTheVersionAndReportsIt) {
  Output o = capture([&] { start_link(); });
  EXPECT_EQ(mcuIsInit(), 1);
  EXPECT_EQ(sent(12), std::vector<Bytes>{Bytes(4, 0)});
  EXPECT_NE(o.out.find(info("spi protocol init success.\n") + info("mcu version: 1 2 3 4.\n")), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\033[0;32;32m[libquern] create SPI_rxThread success, pid = "), std::string::npos);
  // The answer is the handshake's only: the cached version is still unknown.
  mcu().clear();
  uint32_t v = 0;
  step([&] { EXPECT_EQ(SPI_getMcuVersion(&v, 0), 0); });
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(sent(12).size(), 1u);
}

TEST_F(McuStartup, HandshakeWaitsAtMostNineHundredMilliseconds) {
  struct Case {
    const char* what;
    int ignored;  // requests the MCU leaves unanswered
    std::vector<int64_t> sleeps;
    size_t requests;
  } cases[] = {
      {"answered at once", 0, ms(1, 50), 1},
      {"answered at the second request", 1, ms(7, 50), 2},
      {"answered at the third request", 2, ms(13, 50), 3},
      {"never answered", 3, ms(18, 50), 3},
  };
  for (const Case& c : cases) {
    mcu().inject(sim::Fault::silent(sim::Op::Read, c.ignored));
    mcu().clear();
    clock_.clear_sleeps();
    Output o = capture([&] { step([] { EXPECT_EQ(SPI_createRxThread(), 0); }); });
    EXPECT_EQ(clock_.sleeps_ms(), c.sleeps) << c.what;
    EXPECT_EQ(sent(12).size(), c.requests) << c.what;
    EXPECT_EQ(mcuIsInit(), 1) << c.what;
    bool answered = c.ignored < 3;
    EXPECT_EQ(has_located(o.out, "WARN", "spi_mcu.cpp", "SPI_createRxThread", "mcu can't response CMD_VERSION.\n"),
              !answered)
        << c.what << o.out;
    EXPECT_NE(o.out.find(info(answered ? "mcu version: 1 2 3 4.\n" : "mcu version: 0 0 0 0.\n")), std::string::npos)
        << c.what;
    mcu::first_link().reset([&] { mcu().send_raw(Bytes{0}); });
  }
}

TEST_F(McuStartup, IsIdempotent) {
  start_link();
  void* key_fifo = gpSpiRxFifo[4];
  mcu().clear();
  EXPECT_EQ(SPI_createRxThread(), 0);
  EXPECT_TRUE(mcu().frames().empty());
  EXPECT_EQ(gpSpiRxFifo[4], key_fifo);
}

TEST_F(McuStartup, MissingDeviceFailsAndALaterCreateStartsAgain) {
  board_->cut("/dev/spi_mcu");
  int r = 0;
  Output o = capture([&] { r = SPI_createRxThread(); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(mcuIsInit(), 0);
  EXPECT_TRUE(has_located(o.out, "ERROR", "spi_mcu.cpp", "SPI_createRxThread", "can not open /dev/spi_mcu.\n"))
      << o.out;
  // The FIFOs stay and are not made twice.
  ASSERT_NE(gpSpiRxFifo[4], nullptr);
  void* key_fifo = gpSpiRxFifo[4];
  board_->restore("/dev/spi_mcu");
  start_link();
  EXPECT_EQ(mcuIsInit(), 1);
  EXPECT_EQ(gpSpiRxFifo[4], key_fifo);
}

TEST_F(McuStartup, BeforeStartTheGettersFindNoFifoAndThePutsOnlyWarn) {
  uint8_t buf[8];
  EXPECT_EQ(SPI_getKeyData(buf, sizeof buf), -1);
  uint32_t v;
  EXPECT_EQ(SPI_getMcuVersion(&v, 1), -1);
  const uint8_t led[] = {1, 1};
  int r = 0;
  Output o = capture([&] { r = SPI_putLedData(led, 2); });
  EXPECT_EQ(r, 2);
  EXPECT_TRUE(has_located(o.out, "WARN", "spi_mcu.cpp", "SPI_txMsg", "write spi data error.\n")) << o.out;
  EXPECT_NE(o.out.find(info("spi tx msg: ") + "0x5a 0x0b 0x02 0x01 0x01 0x69 \n"), std::string::npos) << o.out;
}

struct Capacity {
  const char* model;
  uint32_t uart, ic;
};

class McuCapacities : public McuTest, public ::testing::WithParamInterface<Capacity> {
 protected:
  McuCapacities() : McuTest(GetParam().model) {}
};

TEST_P(McuCapacities, FifosFollowTheModel) {
  start_link();
  EXPECT_EQ(gpSpiRxFifo[2]->size, GetParam().uart);
  EXPECT_EQ(gpSpiRxFifo[6]->size, GetParam().ic);
  EXPECT_EQ(gpSpiRxFifo[5]->size, 128u);
  for (int t : {0, 1, 4, 7, 8, 9, 10, 11, 12, 14, 15, 17, 20, 25, 34}) EXPECT_EQ(gpSpiRxFifo[t]->size, 64u) << t;
  for (int t : {3, 13, 16, 18, 19, 21, 22, 23, 24, 26, 33}) EXPECT_EQ(gpSpiRxFifo[t], nullptr) << t;
  EXPECT_EQ(gpSpiRxFifoCom[0]->size, 256u);
  EXPECT_EQ(gpSpiRxFifoCom[1]->size, 256u);
  EXPECT_EQ(gpSpiRxFifoUpgrade433->size, 64u);
}

INSTANTIATE_TEST_SUITE_P(Models, McuCapacities,
                         ::testing::Values(Capacity{"TBC610D", 2048, 64}, Capacity{"TAC620A", 2048, 64},
                                           Capacity{"QLM750A", 512, 64}, Capacity{"GSU480B", 128, 512},
                                           Capacity{"RMU215", 128, 64}),
                         [](const auto& info) { return std::string(info.param.model); });

class McuCsuStartup : public McuTest {
 protected:
  McuCsuStartup() : McuTest("CSU100A") {}
};

TEST_F(McuCsuStartup, PulsesTheMcuResetLineFirst) {
  ASSERT_EQ(createGPIO(&pg_gpio), 0);
  board_->gpio().clear_records();
  start_link();
  std::vector<Bytes> writes;
  for (auto& r : board_->gpio().records(sim::Op::Write)) writes.push_back(r.in);
  EXPECT_EQ(writes, (std::vector<Bytes>{{66, 0}, {66, 1}}));
  // The pulse's 100 ms come before the first poll.
  pg_gpio->release(pg_gpio);
  pg_gpio = nullptr;
}

// ---- Dispatch ----------------------------------------------------------------------------------

class McuDispatch : public McuTest {
 protected:
  void SetUp() override {
    McuTest::SetUp();
    start_link();
  }
};

TEST_F(McuDispatch, FramedTypesQueueOneMessageEach) {
  using Getter = int32_t (*)(uint8_t*, int32_t);
  struct Case {
    uint8_t type;
    Getter get;  // null: SPI_getData of the type
  } cases[] = {
      {0, SPI_getResoundData}, {1, SPI_getAlarmData}, {4, SPI_getKeyData},      {6, SPI_getIcData},
      {7, SPI_getLockData},    {8, nullptr},          {9, nullptr},             {10, nullptr},
      {11, SPI_getLedData},    {12, SPI_getVersionData}, {14, SPI_getCardData},
      {17, nullptr},           {25, SPI_getICCardKeyData}, {34, nullptr},       {86, nullptr},
  };
  for (const Case& c : cases) {
    // Two messages of different lengths: boundaries are kept.
    const Bytes first = {c.type, 1, 2}, second = {c.type, 9, 8, 7, 6, 5};
    report(c.type, first);
    report(c.type, second);
    uint8_t buf[64];
    auto get = [&] { return c.get ? c.get(buf, sizeof buf) : SPI_getData(c.type, buf, sizeof buf); };
    int32_t n = get();
    ASSERT_EQ(n, 3) << int(c.type);
    EXPECT_EQ(Bytes(buf, buf + n), first) << int(c.type);
    n = get();
    ASSERT_EQ(n, 6) << int(c.type);
    EXPECT_EQ(Bytes(buf, buf + n), second) << int(c.type);
    EXPECT_EQ(get(), 0) << int(c.type);
  }
}

TEST_F(McuDispatch, RawTypesQueueBytesWithoutBoundaries) {
  for (uint8_t type : {2, 5}) {
    report(type, {1, 2, 3});
    report(type, {4, 5});
    uint8_t buf[16];
    auto get = type == 2 ? SPI_getUartData : SPI_getCanData;
    EXPECT_EQ(get(buf, 4), 4);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(get(buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(get(buf, sizeof buf), 0);
  }
}

TEST_F(McuDispatch, ExtensionPortsQueueTheirDataWithoutThePortByte) {
  report(19, {3, 'a', 'b'});
  report(19, {4, 'x'});
  report(19, {3, 'c'});
  uint8_t buf[8] = {};
  EXPECT_EQ(SPI_extendUartGet(3, buf, sizeof buf), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(SPI_extendUartGet(4, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'x');

  struct Case {
    Bytes payload;
    const char* message;
  } bad[] = {{{5, 1, 2}, "CMD_SERIAL_EXTEND ch:5 is err\n"}, {{}, "CMD_SERIAL_EXTEND ch:0 is err\n"}};
  for (auto& c : bad) {
    Output o = capture([&] { report(19, c.payload); });
    EXPECT_NE(o.out.find(warn_plain(c.message)), std::string::npos) << o.out;
  }
  EXPECT_EQ(SPI_extendUartGet(3, buf, sizeof buf), 0);
  EXPECT_EQ(SPI_extendUartGet(4, buf, sizeof buf), 0);
}

TEST_F(McuDispatch, AdcReportsFillTheAdcTable) {
  uint32_t v = 0;
  EXPECT_EQ(SPI_getAdc(0, &v), -1);  // nothing reported yet
  report(20, {1, 0x02, 0x10});
  EXPECT_EQ(SPI_getAdc(1, &v), 0);
  EXPECT_EQ(v, 528u);
  EXPECT_EQ(SPI_getAdc(0, &v), -1);
  EXPECT_EQ(SPI_getAdc(2, &v), -1);
  EXPECT_EQ(SPI_getAdc(-1, &v), -1);
  // Channels other than 0 and 1 change nothing; the messages are used up.
  report(20, {0, 0xFF, 0xFF});
  report(20, {2, 0x01, 0x01});
  EXPECT_EQ(SPI_getAdc(0, &v), 0);
  EXPECT_EQ(v, 65535u);
  uint8_t buf[8];
  EXPECT_EQ(SPI_getData(20, buf, sizeof buf), 0);
}

TEST_F(McuDispatch, UnknownTypesAreReportedAndDropped) {
  for (uint8_t type : {3, 13, 16, 18, 21, 24, 26, 33, 35, 36}) {
    Output o = capture([&] { report(type, {1}); });
    EXPECT_TRUE(has_located(o.out, "WARN", "spi_mcu.cpp", "SPI_parseMsg", "unknow packet:" + std::to_string(type) + "\n"))
        << o.out;
  }
}

TEST_F(McuDispatch, EveryFrameIsDumpedAfterItsDispatch) {
  Output o = capture([&] { report(4, {0x12, 0x01}); });
  EXPECT_EQ(o.out, info("spi rx msg: ") + "0x5a 0x04 0x02 0x12 0x01 0x73 \n");
  o = capture([&] { report(0, {}); });
  EXPECT_EQ(o.out, info("spi rx msg: ") + "0x5a 0x00 0x00 0x5a \n");
}

TEST_F(McuDispatch, CardKeysNeverReachTheLog) {
  const Bytes key = {0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  Output o = capture([&] {
    report(25, key);
    SPI_putICCardKeyData(key.data(), static_cast<int32_t>(key.size()));
  });
  // The checksum would give the key's byte sum away: masked too.
  const std::string masked = "0x5a 0x19 0x07 ** ** ** ** ** ** ** ** \n";
  EXPECT_NE(o.out.find(info("spi rx msg: ") + masked), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(info("spi tx msg: ") + masked), std::string::npos) << o.out;
  for (const char* secret : {"0xa1", "0xb2", "0xc3", "0xd4", "0xe5", "0xf6"}) EXPECT_EQ(o.out.find(secret), std::string::npos);
  // The key itself still reaches the MCU and the getter.
  ASSERT_TRUE(mcu().wait_until([](auto& f) { return std::count_if(f.begin(), f.end(), [](auto& m) { return m.type == 25; }) == 2; }));
  // The IC card answered the request (with its default key) before the key went out.
  EXPECT_EQ(sent(25), (std::vector<Bytes>{{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, key}));
  uint8_t buf[16];
  EXPECT_EQ(SPI_getICCardKeyData(buf, sizeof buf), 7);
  EXPECT_EQ(Bytes(buf, buf + 7), key);
}

std::atomic<int> g_key_data_calls{0}, g_key_enable_calls{0};
std::vector<Bytes> g_fingerprint_packets;
std::mutex g_fingerprint_mu;

TEST_F(McuDispatch, HandsCardKeyRequestsAndFingerprintPacketsOn) {
  g_key_data_calls = g_key_enable_calls = 0;
  {
    std::lock_guard<std::mutex> g(g_fingerprint_mu);
    g_fingerprint_packets.clear();
  }
  // Unset, the IC card answers with its defaults and the frames are queued as usual.
  report(25, {0});
  report(34, {0});
  report(64, {1, 2, 3, 4});
  EXPECT_EQ(sent(25), std::vector<Bytes>({{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}));
  EXPECT_EQ(sent(34), std::vector<Bytes>({{1, 0}}));
  mcu::set_card_key_hooks([] { return ++g_key_data_calls, 0; }, [] { return ++g_key_enable_calls, 0; });
  mcu::set_fingerprint_hook([](const uint8_t* p, int32_t n) {
    std::lock_guard<std::mutex> g(g_fingerprint_mu);
    g_fingerprint_packets.emplace_back(p, p + n);
    return 0;
  });
  report(25, {0});
  report(34, {0});
  report(34, {0});
  const Bytes bulk = {0xEF, 0x01, 0x42, 0x03, 9};  // command 834: not dumped
  Output o = capture([&] {
    report(64, {0xEF, 0x01, 0x21, 0x03});
    report(64, bulk);
  });
  EXPECT_EQ(g_key_data_calls, 1);
  EXPECT_EQ(g_key_enable_calls, 2);
  {
    std::lock_guard<std::mutex> g(g_fingerprint_mu);
    EXPECT_EQ(g_fingerprint_packets, (std::vector<Bytes>{{0xEF, 0x01, 0x21, 0x03}, bulk}));
  }
  EXPECT_EQ(count(o.out, "spi rx msg: "), 1u) << o.out;
  uint8_t buf[8];
  EXPECT_EQ(SPI_getData(25, buf, sizeof buf), 1);
  EXPECT_EQ(SPI_getData(25, buf, sizeof buf), 1);
  EXPECT_EQ(SPI_getData(64, buf, sizeof buf), 0);
}

TEST_F(McuDispatch, AFullFifoIsEmptiedWithAWarning) {
  // 21 key messages of 3 bytes: 63 bytes. The 22nd does not fit: everything goes.
  for (int i = 0; i < 21; ++i) report(4, {static_cast<uint8_t>(i), 1});
  EXPECT_EQ(mcu::queued(gpSpiRxFifo[4]), 63u);
  Output o = capture([&] { report(4, {0x55, 1}); });
  EXPECT_NE(o.out.find(warn_short("FIFO full, MSG_TYPE:4\n")), std::string::npos) << o.out;
  uint8_t buf[8];
  EXPECT_EQ(SPI_getData(4, buf, sizeof buf), 0);
  report(4, {0x66, 1});
  EXPECT_EQ(SPI_getData(4, buf, sizeof buf), 2);
  EXPECT_EQ(buf[0], 0x66);
}

TEST_F(McuDispatch, BurstsOverflowEveryFifoWithoutHarm) {
  struct Case {
    uint8_t type;
    Bytes head;  // payload bytes before the filler
    const char* warning;
  } cases[] = {
      {0, {}, "FIFO full, MSG_TYPE:0\n"},     {1, {}, "FIFO full, MSG_TYPE:1\n"},
      {2, {}, "FIFO full, MSG_TYPE:2\n"},     {4, {}, "FIFO full, MSG_TYPE:4\n"},
      {5, {}, "FIFO full, MSG_TYPE:5\n"},     {6, {}, "FIFO full, MSG_TYPE:6\n"},
      {7, {}, "FIFO full, MSG_TYPE:7\n"},     {8, {}, "FIFO full, MSG_TYPE:8\n"},
      {11, {}, "FIFO full, MSG_TYPE:11\n"},   {12, {}, "FIFO full, MSG_TYPE:12\n"},
      {14, {}, "FIFO full, MSG_TYPE:14\n"},   {17, {}, "FIFO full, MSG_TYPE:17\n"},
      {25, {}, "FIFO full, MSG_TYPE:25\n"},   {34, {}, "FIFO full, MSG_TYPE:34\n"},
      {86, {}, "FIFO full, MSG_TYPE:86\n"},   {19, {3}, "FIFO full, MSG_TYPE:19\n"},
      {19, {4}, "FIFO full, MSG_TYPE:19\n"},
  };
  for (const Case& c : cases) {
    Bytes payload = c.head;
    payload.resize(200, 0x77);
    Output o = capture([&] {
      for (int i = 0; i < 12; ++i) report(c.type, payload);  // 2400 bytes: more than any FIFO
    });
    std::string expected = c.type == 19 ? warn_plain(c.warning) : warn_short(c.warning);
    EXPECT_NE(o.out.find(expected), std::string::npos) << int(c.type);
    // What is left reads back whole.
    uint8_t buf[256];
    if (c.type == 19) {
      int32_t n = SPI_extendUartGet(c.head[0], buf, sizeof buf);
      EXPECT_GE(n, 0);
    } else {
      int32_t n = SPI_getData(c.type, buf, sizeof buf);
      EXPECT_GE(n, 0) << int(c.type);
      if (c.type != 2 && c.type != 5 && n > 0) {
        EXPECT_EQ(n, 200) << int(c.type);
      }
    }
  }
}

TEST_F(McuDispatch, BadLinesLoseOnlyTheirOwnFrames) {
  const Bytes k1 = {0x21, 1}, k2 = {0x22, 1}, k3 = {0x23, 1}, k4 = {0x24, 1}, k5 = {0x25, 1};
  Output o = capture([&] {
    mcu().send_noise(100);
    report(4, k1);
    mcu().send_bad_checksum(4, Bytes{0x99, 1});
    mcu().send_overlong(4, 248);
    report(4, k2);
    mcu().send_raw(sim::McuDevice::frame_bytes(0x25, Bytes{7}));  // refused type
    mcu().send_raw(sim::McuDevice::frame_bytes(0x41, Bytes{7}));
    report(4, k3);
    mcu().send_overlong(2, 255);
    report(4, k4);
    // Cut off: the next frame is swallowed with it; the one after comes through.
    mcu().send_cut(4, Bytes{0x98, 1}, 4);
    mcu().send_frame(4, Bytes{0x97, 1});
    mcu().send_noise(3, 9);
    report(4, k5);
  });
  std::vector<Bytes> keys;
  uint8_t buf[8];
  for (int32_t n; (n = SPI_getData(4, buf, sizeof buf)) > 0;) keys.emplace_back(buf, buf + n);
  EXPECT_EQ(keys, (std::vector<Bytes>{k1, k2, k3, k4, k5}));
  EXPECT_EQ(count(o.out, "spi rx msg: "), 5u);
}

TEST_F(McuDispatch, AFailingDeviceIsReportedOncePerPauseAndReadAgain) {
  // The line goes dead under the receive thread (the board went away): every read fails at once.
  // Each failure is reported, then the thread pauses, longer each time up to a second.
  Output o = capture([&] {
    mcu().detach();
    for (int i = 0; i < 9; ++i) {
      ASSERT_TRUE(clock_.wait_for_sleepers_ahead([] { return size_t{1}; }));
      clock_.advance_to_next();
    }
    ASSERT_TRUE(clock_.wait_for_sleepers_ahead([] { return size_t{1}; }));
  });
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));
  EXPECT_EQ(count(o.out, "read spi data error.\n"), 10u) << o.out.substr(0, 500);
  EXPECT_TRUE(has_located(o.out, "WARN", "spi_mcu.cpp", "SPI_rxThread", "read spi data error.\n")) << o.out.substr(0, 500);
  // The thread ends at its next read, once its pause is over.
  mcu::first_link().reset([&] { clock_.set_auto_advance(true); });
  clock_.set_auto_advance(false);
  // A working line again: the link starts anew.
  mcu().attach(root_, "/dev/spi_mcu");
  start_link();
  report(4, {1, 1});
  uint8_t buf[4];
  EXPECT_EQ(SPI_getKeyData(buf, sizeof buf), 2);
}

// ---- Failing reads -----------------------------------------------------------------------------

// Each link's receive thread on a device of the board that fails reads on demand (each read
// takes one queued byte string).
struct FailingLineCase {
  int link;
  void* (*thread)(void*);
  const char* device;
  const char* file;
  const char* func;
  friend void PrintTo(const FailingLineCase& c, std::ostream* os) { *os << "link " << c.link; }
};

class FailingLine : public RootTest, public ::testing::WithParamInterface<FailingLineCase> {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    platform::set_clock(&clock_);
    host_ = std::make_unique<sim::Host>(root_);
    host_->add(GetParam().device, line_);
    host_->start();
    Dispatched::get().clear();
    mcu::set_frame_observer(&Dispatched::observe);
  }
  void TearDown() override {
    clock_.set_auto_advance(true);
    mcu::link(GetParam().link)->reset([&] { line_->send_raw({0}); });
    mcu::set_frame_observer(nullptr);
    host_.reset();
    platform::set_clock(nullptr);
    RootTest::TearDown();
  }
  // `n` reads fail; the clock is moved past the pause after each.
  void fail_reads(int n) {
    line_->inject(sim::Fault::fail(sim::Op::Read, EIO, n));
    line_->send_raw({0});  // ends the read under way; the next ones fail
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_.wait_for_sleepers_ahead([] { return size_t{1}; }));
      clock_.advance_to_next();
    }
    ASSERT_TRUE(line_->wait_idle());
  }

  std::shared_ptr<sim::DoorMcuDevice> line_ = std::make_shared<sim::DoorMcuDevice>();
  std::unique_ptr<sim::Host> host_;
  sim::ManualClock clock_;
};

TEST_P(FailingLine, PausesGrowToASecondWhileReadsFailAndAGoodReadEndsThem) {
  const FailingLineCase& c = GetParam();
  mcu::Link& link = *mcu::link(c.link);
  ASSERT_TRUE(link.open_device());
  Output o = capture([&] {
    ASSERT_TRUE(link.start_thread(c.thread));
    ASSERT_TRUE(line_->wait_idle());
    fail_reads(10);
    // The line works again: a frame is read at full speed, without a pause.
    for (uint8_t b : sim::McuDevice::frame_bytes(12, Bytes{1, 2, 3, 4})) line_->send_raw({b});
    ASSERT_TRUE(Dispatched::get().wait(c.link, 12, 1));
    ASSERT_TRUE(line_->wait_idle());
    EXPECT_EQ(clock_.sleeps().size(), 10u);
    // The next failures start again from the shortest pause.
    fail_reads(2);
  });
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 10, 20}));
  EXPECT_EQ(count(o.out, "read spi data error.\n"), 12u) << o.out;
  EXPECT_TRUE(has_located(o.out, "WARN", c.file, c.func, "read spi data error.\n")) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Links, FailingLine,
                         ::testing::Values(FailingLineCase{1, SPI_rxThread, "/dev/spi_mcu", "spi_mcu.cpp", "SPI_rxThread"},
                                           FailingLineCase{2, SPI2_rxThread, "/dev/spi_mcu2", "spi_mcu2.cpp",
                                                           "SPI2_rxThread"}),
                         [](const auto& info) { return "link" + std::to_string(info.param.link); });

// ---- Reset button ------------------------------------------------------------------------------

class McuResetButton : public McuDispatch {};

std::atomic<int> g_long_presses{0};

TEST_F(McuResetButton, AShortPressIsAKeyAndIsAnswered) {
  Output o = capture([&] { report(15, {1}); });
  EXPECT_EQ(sent(15), std::vector<Bytes>{Bytes{0}});
  // The key FIFO first, then the button.
  report(4, {0x12, 1});
  uint8_t buf[8];
  EXPECT_EQ(SPI_getKeyData(buf, sizeof buf), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x12, 1}));
  EXPECT_EQ(SPI_getKeyData(buf, sizeof buf), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0xE9, 1}));
  EXPECT_EQ(SPI_getKeyData(buf, sizeof buf), 0);
  EXPECT_NE(o.out.find(info("spi tx msg: ") + "0x5a 0x0f 0x01 0x00 0x6a \n" + info("spi rx msg: ") +
                       "0x5a 0x0f 0x01 0x01 0x6b \n"),
            std::string::npos)
      << o.out;
}

TEST_F(McuResetButton, EverythingButAOneIsALongPress) {
  mcu::set_long_press_action([] { ++g_long_presses; });
  struct Case {
    Bytes payload;
    int long_press;
  } cases[] = {{{1}, 0}, {{2}, 1}, {{}, 1}, {{0}, 1}, {{1, 1}, 0}, {{2, 1}, 1}};
  for (const Case& c : cases) {
    g_long_presses = 0;
    mcu().clear();
    Output o = capture([&] { report(15, c.payload); });
    EXPECT_EQ(g_long_presses, c.long_press);
    ASSERT_TRUE(mcu().wait_frames(1));
    EXPECT_EQ(sent(15), std::vector<Bytes>{Bytes{0}});
    // A long press dumps the frame before it answers; it queues no key.
    size_t rx = o.out.find("spi rx msg: "), tx = o.out.find("spi tx msg: ");
    EXPECT_EQ(rx < tx, c.long_press == 1) << o.out;
    uint8_t buf[8];
    EXPECT_EQ(SPI_getResetData(buf, sizeof buf), c.long_press ? 0 : 2);
  }
}

}  // namespace
}  // namespace quern::test
