// The puts, the getters and the request helpers on a running link.
#include <gtest/gtest.h>

#include <numeric>

#include "mcu_fixture.h"

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes seq(size_t n, uint8_t start = 0) {
  Bytes v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

class McuData : public McuTest {
 protected:
  explicit McuData(std::string model = "TBC610D") : McuTest(std::move(model)) {}
  void SetUp() override {
    McuTest::SetUp();
    start_link();
    mcu().clear();
  }
  // Frames the MCU got, as {type, payload}, once it got `n` of them.
  std::vector<std::pair<int, Bytes>> received(size_t n) {
    EXPECT_TRUE(mcu().wait_frames(n)) << "frames: " << mcu().frames().size();
    std::vector<std::pair<int, Bytes>> out;
    for (auto& f : mcu().frames()) out.emplace_back(f.type, f.payload);
    return out;
  }
};

TEST_F(McuData, EachPutSendsOneFrameOfItsType) {
  using Put = int32_t (*)(const uint8_t*, int32_t);
  struct Case {
    Put put;
    int type;
  } cases[] = {
      {SPI_putResoundData, 0}, {SPI_putAlarmData, 1},      {SPI_putUartCfg, 3},       {SPI_putCanData, 5},
      {SPI_putLockData, 7},    {SPI_putLedData, 11},       {SPI_putVersionData, 12},  {SPI_putExtPowerData, 16},
      {SPI_putBeepData, 23},   {SPI_putICCardKeyData, 25}, {SPI_putMcusetData, 34},   {SPI_putFingerPrintData, 64},
      {SPI_putCardData, 128},
  };
  std::vector<std::pair<int, Bytes>> expected;
  for (const Case& c : cases) {
    Bytes payload = {static_cast<uint8_t>(c.type), 0xAA, 0x55};
    EXPECT_EQ(c.put(payload.data(), 3), 3) << c.type;
    expected.emplace_back(c.type, payload);
  }
  EXPECT_EQ(SPI_putExtModulePowerData(1, 0), 1);
  EXPECT_EQ(SPI_putExtModulePowerData(2, 7), 1);  // the state's low two bits only
  expected.emplace_back(13, Bytes{4});
  expected.emplace_back(13, Bytes{11});
  EXPECT_EQ(SPI_putLedData(nullptr, 0), 0);  // an empty frame is a frame
  expected.emplace_back(11, Bytes{});
  EXPECT_EQ(received(expected.size()), expected);
  EXPECT_EQ(mcu().bad_frames(), 0u);
}

TEST_F(McuData, SendsEveryFrameInOneWriteWithItsDump) {
  const uint8_t led[] = {1, 1};
  Output o = capture([&] { SPI_putLedData(led, 2); });
  EXPECT_EQ(o.out, info("spi tx msg: ") + "0x5a 0x0b 0x02 0x01 0x01 0x69 \n");
  // A fingerprint image transfer is not dumped.
  const uint8_t bulk[] = {0xEF, 0x01, 0x43, 0x03};  // command 835
  o = capture([&] { SPI_putFingerPrintData(bulk, 4); });
  EXPECT_EQ(o.out, "");
  received(2);
}

class McuTerminalData : public McuData {
 protected:
  McuTerminalData() : McuData("BXU810") {}
};

TEST_F(McuTerminalData, SendsWithoutATransmitDump) {
  const uint8_t led[] = {2, 1};
  Output o = capture([&] {
    SPI_putLedData(led, 2);
    report(4, {0x12, 1});
  });
  EXPECT_EQ(o.out, info("spi rx msg: ") + "0x5a 0x04 0x02 0x12 0x01 0x73 \n");
  EXPECT_EQ(sent(11), std::vector<Bytes>{Bytes(led, led + 2)});
}

TEST_F(McuData, RefusesWhatNoFrameCanCarry) {
  Bytes big(256, 1);
  struct Case {
    const uint8_t* data;
    int32_t length;
  } cases[] = {{big.data(), 256}, {big.data(), -1}, {nullptr, 3}};
  for (const Case& c : cases) {
    int r = 0;
    Output o = capture([&] { r = SPI_send(1, c.data, c.length); });
    EXPECT_EQ(r, -1) << c.length;
    EXPECT_NE(o.out.find("|SPI_send|"), std::string::npos) << o.out;
  }
  EXPECT_EQ(SPI_send(1, big.data(), 255), 255);
  auto got = received(1);
  EXPECT_EQ(got[0].second.size(), 255u);
  EXPECT_EQ(mcu().bad_frames(), 0u);
}

class McuUartPauses : public McuData {
 protected:
  McuUartPauses() : McuData("RMU215") {}
};

TEST_F(McuUartPauses, UartDataGoesInFramesOf128WithPauses) {
  struct Case {
    int32_t length;
    std::vector<size_t> frames;
    std::vector<int64_t> pauses;
  } cases[] = {
      {300, {128, 128, 44}, {20, 20}},
      {256, {128, 128}, {20}},
      {128, {128}, {}},
      {1, {1}, {}},
      {0, {}, {}},
  };
  clock_.set_auto_advance(true);
  for (const Case& c : cases) {
    mcu().clear();
    clock_.clear_sleeps();
    Bytes data = seq(static_cast<size_t>(c.length));
    EXPECT_EQ(SPI_putUartData(data.data(), c.length), c.length);
    auto got = received(c.frames.size());
    std::vector<size_t> sizes;
    for (auto& [type, payload] : got) {
      EXPECT_EQ(type, 2);
      sizes.push_back(payload.size());
    }
    EXPECT_EQ(sizes, c.frames) << c.length;
    EXPECT_EQ(mcu().uart_bytes(), data) << c.length;
    EXPECT_EQ(clock_.sleeps_ms(), c.pauses) << c.length;
  }
}

TEST_F(McuData, AccessTerminalsSendUartDataWithoutPauses) {
  clock_.set_auto_advance(true);
  Bytes data = seq(300);
  SPI_putUartData(data.data(), 300);
  received(3);
  EXPECT_EQ(mcu().uart_bytes(), data);
  EXPECT_TRUE(clock_.sleeps_ms().empty());
}

TEST_F(McuData, ExtensionPortsGetThePortByteInEveryFrame) {
  clock_.set_auto_advance(true);
  Bytes data = seq(200);
  EXPECT_EQ(SPI_extendUartSend(3, data.data(), 200), 200);
  auto got = received(2);
  Bytes first{3}, second{3};
  first.insert(first.end(), data.begin(), data.begin() + 128);
  second.insert(second.end(), data.begin() + 128, data.end());
  EXPECT_EQ(got, (std::vector<std::pair<int, Bytes>>{{19, first}, {19, second}}));
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>{20});

  mcu().clear();
  EXPECT_EQ(SPI_extendUartSend(4, data.data(), 10), 10);
  EXPECT_EQ(SPI_extendUartSend(3, data.data(), 0), 0);
  EXPECT_EQ(SPI_extendUartSend(9, data.data(), 0), 0);  // nothing to send: no port check
  for (int port : {5, 0, 2}) {
    int r = 0;
    Output o = capture([&] { r = SPI_extendUartSend(port, data.data(), 10); });
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(has_located(o.out, "ERROR", "spi_mcu.cpp", "SPI_extendUartSend",
                            "the comId:" + std::to_string(port) + " is not support!\n"))
        << o.out;
  }
  got = received(1);
  EXPECT_EQ(mcu().extend_bytes(4), seq(10));
  EXPECT_EQ(mcu().frames().size(), 1u);
}

TEST_F(McuData, AlarmInputCountIsAskedFiveTimesAtMost) {
  mcu().set_alarm_inputs(6);
  int r = 0;
  step([&] { r = SPI_GetMcuAlarmNum(); });
  EXPECT_EQ(r, 6);
  EXPECT_EQ(sent(17), std::vector<Bytes>{Bytes{0}});
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>{50});

  mcu().clear();
  clock_.clear_sleeps();
  mcu().inject(sim::Fault::silent());
  step([&] { r = SPI_GetMcuAlarmNum(); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(sent(17).size(), 5u);
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(5, 50));
}

TEST_F(McuData, VersionIsAskedAndCached) {
  mcu().set_version({0xA1, 0x02, 0x03, 0xF4});
  uint32_t v = 0;
  Output o = capture([&] { step([&] { EXPECT_EQ(SPI_getMcuVersion(&v, 1), 0); }); });
  EXPECT_EQ(v, 0xA10203F4u);
  EXPECT_NE(o.out.find(info("version:0xa10203f4\n")), std::string::npos) << o.out;
  EXPECT_EQ(sent(12), std::vector<Bytes>{Bytes(4, 0)});
  // Cached: no frame.
  mcu().clear();
  v = 0;
  EXPECT_EQ(SPI_getMcuVersion(&v, 0), 0);
  EXPECT_EQ(v, 0xA10203F4u);
  EXPECT_TRUE(mcu().frames().empty());
  // Refresh against a silent MCU: three requests, eighteen polls; the cache stays.
  mcu().inject(sim::Fault::silent());
  clock_.clear_sleeps();
  int r = 0;
  o = capture([&] { step([&] { r = SPI_getMcuVersion(&v, 1); }); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(sent(12).size(), 3u);
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(18, 50));
  EXPECT_TRUE(has_located(o.out, "WARN", "spi_mcu.cpp", "SPI_getMcuVersion", "mcu can't response CMD_VERSION.\n"));
  EXPECT_EQ(SPI_getMcuVersion(&v, 0), 0);
  EXPECT_EQ(v, 0xA10203F4u);
}

TEST_F(McuData, RequestsTakeAnAnswerLeftFromBefore) {
  // Nothing is cleared before a request: an answer already queued is the answer.
  report(17, {9});
  mcu().inject(sim::Fault::silent());
  int r = 0;
  step([&] { r = SPI_GetMcuAlarmNum(); });
  EXPECT_EQ(r, 9);
}

TEST_F(McuData, ALateAnswerIsTakenAtTheNextPoll) {
  mcu().inject(sim::Fault::slow(120));
  const size_t answers = Dispatched::get().count(1, 12);
  const size_t handled = mcu().frames_handled();
  uint32_t v = 0;
  int r = 1;
  std::thread t([&] { r = SPI_getMcuVersion(&v, 1); });
  ASSERT_TRUE(mcu().wait_handled(handled + 1));  // the answer is due 120 ms from now
  // Polls at 50 and 100 ms find nothing; the answer leaves the MCU at 120 ms.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance_ms(50);
    while (clock_.sleeps().size() < static_cast<size_t>(i + 2)) std::this_thread::yield();
  }
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance_ms(20);
  ASSERT_TRUE(Dispatched::get().wait(1, 12, answers + 1));
  clock_.advance_ms(30);
  t.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(3, 50));
  EXPECT_EQ(sent(12).size(), 1u);
}

// With rings ending the sleeps at once, the same late answer is taken when it arrives, 120 ms
// into the request, in the third poll's sleep.
TEST_F(McuData, WithEarlyWakeALateAnswerIsTakenWhenItArrives) {
  clock_.set_early_wake(true);
  mcu().inject(sim::Fault::slow(120));
  const size_t handled = mcu().frames_handled();
  const int64_t t0 = clock_.monotonic_ns();
  uint32_t v = 0;
  int r = 1;
  std::thread t([&] { r = SPI_getMcuVersion(&v, 1); });
  ASSERT_TRUE(mcu().wait_handled(handled + 1));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance_ms(50);
    while (clock_.sleeps().size() < static_cast<size_t>(i + 2)) std::this_thread::yield();
  }
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance_ms(20);
  t.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(clock_.monotonic_ns() - t0, 120'000'000);
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(3, 50));
}

TEST_F(McuData, DamagedAnswersAreNoAnswers) {
  using Fault = sim::McuDevice::AnswerFault;
  for (Fault f : {Fault::Noise, Fault::BadChecksum, Fault::OverLong, Fault::UnknownType}) {
    mcu().clear();
    mcu().damage_answers(f, 2);  // the third request gets a good answer
    int r = 0;
    step([&] { r = SPI_GetMcuAlarmNum(); });
    EXPECT_EQ(r, 8) << int(f);
    EXPECT_EQ(sent(17).size(), 3u) << int(f);
  }
}

TEST_F(McuData, MessagesLongerThanTheBufferAreDropped) {
  report(4, {0x12, 1});
  report(4, {0x13, 1});
  uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  int r = 0;
  Output o = capture([&] { r = SPI_getData(4, buf, 1); });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(has_located(o.out, "ERROR", "spi_mcu.cpp", "SPI_getData", "Buf size is not enough! type:4,len:2\n"))
      << o.out;
  EXPECT_EQ(buf[0], 0xEE);
  // Only that message went.
  EXPECT_EQ(SPI_getData(4, buf, 2), 2);
  EXPECT_EQ(buf[0], 0x13);
  EXPECT_EQ(SPI_getData(4, buf, 2), 0);
}

TEST_F(McuData, GettersRefuseWhatTheyDoNotServe) {
  uint8_t buf[8] = {};
  struct Case {
    int type;
    int result;
    const char* warning;  // empty: none
  } cases[] = {{3, -1, "unsupport data type: 3\n"},
               {13, -1, "unsupport data type: 13\n"},
               {200, -1, "unsupport data type: 200\n"},
               {-4, -1, "unsupport data type: -4\n"},
               {64, 0, ""}};
  for (const Case& c : cases) {
    int r = 0;
    Output o = capture([&] { r = SPI_getData(c.type, buf, sizeof buf); });
    EXPECT_EQ(r, c.result) << c.type;
    if (*c.warning) {
      EXPECT_TRUE(has_located(o.out, "WARN", "spi_mcu.cpp", "SPI_getData", c.warning)) << o.out;
    } else {
      EXPECT_EQ(o.out, "");
    }
  }
  buf[0] = 7;
  Output o = capture([&] { EXPECT_EQ(SPI_getData(19, buf, sizeof buf), -1); });
  EXPECT_EQ(o.out, warn_plain("CMD_SERIAL_EXTEND ch:7 is err\n"));
  o = capture([&] { EXPECT_EQ(SPI_extendUartGet(5, buf, sizeof buf), -1); });
  EXPECT_TRUE(has_located(o.out, "ERROR", "spi_mcu.cpp", "SPI_extendUartGet", "the comId:5 is not support!\n"));
  o = capture([&] { EXPECT_EQ(SPI_getKeyData(nullptr, 8), -1); });
  EXPECT_NE(o.out.find("ASSERT (../src/board/KX/spi_mcu.cpp|SPI_getData|"), std::string::npos) << o.out;
}

TEST_F(McuData, ClearingEmptiesTheFifoOfATypeOrAChannel) {
  report(4, {1, 1});
  report(2, {1, 2, 3});
  report(5, {4});
  report(19, {3, 5});
  report(19, {4, 6});
  report(86, {7});
  SPI_clearData(4);
  SPI_clearData(86);
  uint8_t buf[8];
  EXPECT_EQ(SPI_getData(4, buf, 8), 0);
  EXPECT_EQ(SPI_getData(86, buf, 8), 0);
  Output o = capture([] { SPI_clearData(3); });
  EXPECT_TRUE(has_located(o.out, "WARN", "spi_mcu.cpp", "SPI_clearData", "unsupport data type: 3\n"));
  SPI_clearUartBuf(5);  // no FIFO behind it
  SPI_clearUartBuf(0);
  EXPECT_EQ(SPI_getUartData(buf, 8), 3);
  report(2, {1});
  for (int port : {1, 2, 3, 4}) SPI_clearUartBuf(port);
  EXPECT_EQ(SPI_getUartData(buf, 8), 0);
  EXPECT_EQ(SPI_getCanData(buf, 8), 0);
  EXPECT_EQ(SPI_extendUartGet(3, buf, 8), 0);
  EXPECT_EQ(SPI_extendUartGet(4, buf, 8), 0);
}

TEST_F(McuData, TwoReadersNeverSplitAMessage) {
  // Keys of lengths 1 to 5, each filled with its length: a reader that took half of one would
  // see a length byte that does not match its contents.
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0}, broken{0};
  auto reader = [&] {
    uint8_t buf[16];
    while (!stop || mcu::queued(gpSpiRxFifo[4])) {
      int32_t n = SPI_getData(4, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::yield();  // leave the receive thread its share of a small machine
        continue;
      }
      ++taken;
      for (int i = 0; i < n; ++i) broken += buf[i] != n;
    }
  };
  std::thread a(reader), b(reader);
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) {
    // A few frames on the line at most and the FIFO below half full: no message is lost to a
    // full FIFO, so every one must reach a reader whole, however the threads are scheduled.
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         (Dispatched::get().count(1, 4) + 4 < static_cast<size_t>(i) || mcu::queued(gpSpiRxFifo[4]) > 24) &&
         std::chrono::steady_clock::now() < give_up;)
      std::this_thread::yield();
    uint8_t n = static_cast<uint8_t>(1 + i % 5);
    mcu().send_frame(4, Bytes(n, n));
  }
  EXPECT_TRUE(Dispatched::get().wait(1, 4, kMessages));
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(taken, kMessages);
}

}  // namespace
}  // namespace quern::test
