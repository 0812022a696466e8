// The alarm panel's second MCU link, beside its first, against two virtual MCUs.
#include <gtest/gtest.h>

#include <cstdarg>
#include <dlfcn.h>
#include <sys/ioctl.h>

#include "mcu_fixture.h"

namespace {

// A pty cannot show a driver request of its own; this program sees them on their way.
std::atomic<int> g_request_zero{0};
std::atomic<int> g_request_zero_fd{-1};

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == 0) {
    ++g_request_zero;
    g_request_zero_fd = fd;
  }
  using Real = int (*)(int, unsigned long, ...);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
  return real(fd, request, arg);
}

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;

class McuSecondLink : public McuTest {
 protected:
  McuSecondLink() : McuTest("QLM750A") {}
};

TEST_F(McuSecondLink, StartsWithOneVersionQuery) {
  mcu2().set_version({9, 8, 7, 6});
  Output o = capture([&] { start_link2(); });
  EXPECT_EQ(mcu2IsInit(), 1);
  EXPECT_EQ(mcuIsInit(), 0);  // the first link is its own
  EXPECT_EQ(sent(12, 2), std::vector<Bytes>{Bytes(4, 0)});
  EXPECT_NE(o.out.find(info("version:0x09080706\n")), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("spi protocol init success"), std::string::npos);
  EXPECT_NE(o.out.find(info("spi2 tx msg: ") + "0x5a 0x0c 0x04 0x00 0x00 0x00 0x00 0x6a \n"), std::string::npos);
  EXPECT_NE(o.out.find(info("spi2 rx msg: ") + "0x5a 0x0c 0x04 0x09 0x08 0x07 0x06 0x88 \n"), std::string::npos);
  // The answer is cached: later calls ask nothing.
  uint32_t v = 0;
  EXPECT_EQ(SPI2_getMcuVersion(&v, 0), 0);
  EXPECT_EQ(v, 0x09080706u);
  EXPECT_EQ(sent(12, 2).size(), 1u);
  EXPECT_EQ(SPI2_createRxThread(), 0);
  EXPECT_EQ(sent(12, 2).size(), 1u);
}

TEST_F(McuSecondLink, BothLinksRunSideBySide) {
  start_link();
  start_link2();
  report(4, {0x31, 1}, 1);
  report(19, {3, 'h', 'i'}, 2);
  report(19, {3, 'j'}, 1);
  uint8_t buf[8];
  EXPECT_EQ(SPI_getKeyData(buf, sizeof buf), 2);
  EXPECT_EQ(SPI2_extendUartGet(3, buf, sizeof buf), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{'h', 'i'}));
  EXPECT_EQ(SPI_extendUartGet(3, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'j');
}

TEST_F(McuSecondLink, ASilentMcuGetsTheDriverRequest) {
  mcu2().inject(sim::Fault::silent());
  g_request_zero = 0;
  Output o = capture([&] { start_link2(); });
  EXPECT_EQ(mcu2IsInit(), 1);
  EXPECT_EQ(sent(12, 2).size(), 3u);
  EXPECT_TRUE(has_located(o.out, "WARN", "spi_mcu2.cpp", "SPI2_getMcuVersion", "mcu 2 can't response CMD_VERSION.\n"))
      << o.out;
  EXPECT_EQ(g_request_zero, 1);
  EXPECT_EQ(g_request_zero_fd, mcu::second_link().fd());
  // Asked again, the same: three requests of six polls of 50 ms, then the request.
  clock_.clear_sleeps();
  uint32_t v;
  int r = 0;
  capture([&] { step([&] { r = SPI2_getMcuVersion(&v, 1); }); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(18, 50));
  EXPECT_EQ(g_request_zero, 2);
}

TEST_F(McuSecondLink, TakesFewerTypesAndShorterFrames) {
  start_link2();
  Output o = capture([&] {
    // Refused by the parser: type 0x40, 148 payload bytes.
    mcu2().send_raw(sim::McuDevice::frame_bytes(0x40, Bytes{1, 2, 3, 4}));
    Bytes longest(147, 2), too_long(148, 1);
    longest[0] = too_long[0] = 3;
    mcu2().send_raw(sim::McuDevice::frame_bytes(19, too_long));
    report(19, longest, 2);
    report(12, {1, 2, 3, 4}, 2);
    report(4, {0x12, 1}, 2);
    report(19, {4, 1}, 2);
  });
  EXPECT_EQ(Dispatched::get().count(2, 0x40), 0u);
  EXPECT_TRUE(has_located(o.out, "WARN", "spi_mcu2.cpp", "SPI2_parseMsg", "unknow packet:4\n")) << o.out;
  EXPECT_NE(o.out.find(warn_plain("CMD_SERIAL_EXTEND ch:4 is err\n")), std::string::npos);
  uint8_t buf[160];
  EXPECT_EQ(SPI2_extendUartGet(3, buf, sizeof buf), 146);
  EXPECT_EQ(Bytes(buf, buf + 146), Bytes(146, 2));
  EXPECT_EQ(SPI2_getData(12, buf, sizeof buf), 4);
  buf[0] = 4;
  EXPECT_EQ(SPI2_getData(19, buf, sizeof buf), -1);  // port 4 has no FIFO here

  struct Case {
    int type;
    uint8_t port;
    const char* message;
  } refused[] = {{4, 0, "unsupport data type: 4\n"}, {19, 5, "CMD_SERIAL_EXTEND ch:5 is err\n"}};
  for (const Case& c : refused) {
    buf[0] = c.port;
    int r = 0;
    o = capture([&] { r = SPI2_getData(c.type, buf, sizeof buf); });
    EXPECT_EQ(r, -1);
    EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
  }
  o = capture([&] { EXPECT_EQ(SPI2_getData(12, buf, 2), 0); });
  EXPECT_EQ(o.out, "");
  report(12, {1, 2, 3}, 2);
  o = capture([&] { EXPECT_EQ(SPI2_getData(12, buf, 2), 0); });
  EXPECT_TRUE(has_located(o.out, "ERROR", "spi_mcu2.cpp", "SPI2_getData", "Buf size is not enough! type:12,len:3\n"));
}

TEST_F(McuSecondLink, ExtensionPortsSendWithoutPauses) {
  start_link2();
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  clock_.set_auto_advance(true);
  EXPECT_EQ(SPI2_extendUartSend(3, data.data(), 300), 300);
  EXPECT_EQ(SPI2_extendUartSend(4, data.data(), 10), 10);  // sent, though never read back here
  ASSERT_TRUE(mcu2().wait_until([](auto& f) { return f.size() >= 5; }));
  EXPECT_EQ(mcu2().extend_bytes(3), data);
  EXPECT_EQ(mcu2().extend_bytes(4), Bytes(data.begin(), data.begin() + 10));
  std::vector<size_t> sizes;
  for (auto& f : mcu2().frames(19)) sizes.push_back(f.payload.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{129, 129, 45, 11}));
  EXPECT_TRUE(clock_.sleeps_ms().empty());
  EXPECT_TRUE(mcu().frames(19).empty());

  int r = 0;
  Output o = capture([&] { r = SPI2_extendUartSend(5, data.data(), 10); });
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(has_located(o.out, "ERROR", "spi_mcu2.cpp", "SPI2_extendUartSend", "the comId:5 is not support!\n"));
  EXPECT_EQ(SPI2_extendUartSend(5, data.data(), 0), 0);
}

TEST_F(McuSecondLink, PortThreeQueuesAndClears) {
  start_link2();
  report(19, {3, 1, 2, 3}, 2);
  SPI2_clearUartBuf(4);  // ignored
  uint8_t buf[8];
  EXPECT_EQ(SPI2_extendUartGet(3, buf, 2), 2);
  SPI2_clearUartBuf(3);
  EXPECT_EQ(SPI2_extendUartGet(3, buf, sizeof buf), 0);
  EXPECT_EQ(SPI2_extendUartGet(4, buf, sizeof buf), -1);
  Output o = capture([&] { EXPECT_EQ(SPI2_extendUartGet(6, buf, sizeof buf), -1); });
  EXPECT_TRUE(has_located(o.out, "ERROR", "spi_mcu2.cpp", "SPI2_extendUartGet", "the comId:6 is not support!\n"));
  // A full FIFO: 256 bytes; the next ones empty it.
  Bytes chunk(129, 7);
  chunk[0] = 3;
  o = capture([&] {
    report(19, chunk, 2);
    report(19, chunk, 2);
    report(19, chunk, 2);
  });
  EXPECT_NE(o.out.find(warn_plain("FIFO full, MSG_TYPE:19\n")), std::string::npos) << o.out;
}

TEST_F(McuSecondLink, DumpsEveryFrameOnEveryModel) {
  start_link2();
  const uint8_t bulk[] = {0xEF, 0x01, 0x42, 0x03};  // skipped on the first link only
  Output o = capture([&] { SPI2_send(64, bulk, 4); });
  EXPECT_EQ(o.out, info("spi2 tx msg: ") + "0x5a 0x40 0x04 0xef 0x01 0x42 0x03 0xd3 \n");
}

}  // namespace
}  // namespace quern::test
