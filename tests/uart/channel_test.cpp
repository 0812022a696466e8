// Serial channels through the front-panel MCU (CAN, the MCU's RS-485 line, the extension ports,
// the alarm panel's port 3 on its second MCU) and createCommPort's choice per product, against
// the virtual MCUs on real ptys.
#include <future>
#include <gtest/gtest.h>

#include <quern/comm.h>

#include "../spi/mcu_fixture.h"

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Brings the MCU link up before each test body, because createCommPort refuses to make an MCU
// channel while the link is down. The model defaults to RMU215; a derived fixture passes another
// name through the constructor, as the alarm panel does.
class Channels : public McuTest {
 protected:
  explicit Channels(std::string model = "RMU215") : McuTest(std::move(model)) {}
  void SetUp() override {
    McuTest::SetUp();
    if (HasFatalFailure()) return;
    start_link();
  }
  // Makes a port and swallows what the call logs. A failed create is recorded without stopping the
  // test, so a caller that goes on to use the pointer must check it first.
  CommPort* create(int32_t port) {
    CommPort* p = nullptr;
    CommPortDesc d{port};
    capture([&] { EXPECT_EQ(createCommPort(&d, &p), 0) << port; });
    return p;
  }
};

// Follows the reference count of port 2: two creates make it 2, a release 1, the third create 2,
// addRef 3, and the loop's three releases bring it to 0. The steps must stay balanced, or the code
// after them works on a freed object or on the old one.
TEST_F(Channels, Port0IsLocalAndTheOthersAreCountedChannels) {
  CommPort* local = create(0);
  ASSERT_NE(local, nullptr);
  // The null function pointer tells a local port from an MCU channel, which does offer a read with
  // a timeout.
  EXPECT_EQ(local->readWithTimeOut, nullptr);
  CommPort* a = create(2);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a->readWithTimeOut, nullptr);
  CommPort* b = create(2);
  EXPECT_EQ(a, b);
  // Two creates, two references: the first release keeps the channel.
  EXPECT_EQ(a->release(a), 0);
  EXPECT_EQ(create(2), a);
  EXPECT_EQ(a->addRef(a), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a->release(a), 0);
  // The last one went: a new create makes a new object.
  Output o = capture([&] {
    CommPort* c = nullptr;
    CommPortDesc d{2};
    EXPECT_EQ(createCommPort(&d, &c), 0);
    EXPECT_EQ(c->release(c), 0);
    EXPECT_EQ(COMM_release(nullptr), -1);
  });
  EXPECT_TRUE(has_located(o.out, "ERROR", "comm_rmu.cpp", "COMM_release", "release error\n")) << o.out;
  // The log line is checked rather than the address, since the allocator may hand out the freed
  // address again and an equal pointer would prove nothing.
  EXPECT_TRUE(contains(o.out, info("create comm port2 success.\n"))) << o.out;
  EXPECT_EQ(local->release(local), 0);
}

TEST_F(Channels, PortsOutsideTheTableAreRefused) {
  CommPort* p = reinterpret_cast<CommPort*>(0x1);
  // 6 and -1 lie just past the two ends of ports 0 to 5. The refusal is checked through
  // createCommPort first and then in COMM_createMcu itself, which has its own range check and
  // message.
  for (int32_t port : {6, -1}) {
    CommPortDesc d{port};
    Output o = capture([&] { EXPECT_EQ(createCommPort(&d, &p), -1); });
    EXPECT_TRUE(contains(o.out, "create comm port" + std::to_string(port) + " fail.\n")) << o.out;
  }
  CommPortDesc d{6};
  Output o = capture([&] { EXPECT_EQ(COMM_createMcu(&d, &p), -1); });
  EXPECT_TRUE(has_located(o.out, "ERROR", "comm_rmu.cpp", "COMM_createMcu", "desc->port is too large!\n")) << o.out;
  o = capture([&] {
    EXPECT_EQ(createCommPort(nullptr, &p), -1);
    EXPECT_EQ(COMM_createMcu(&d, nullptr), -1);
  });
  EXPECT_EQ(count(o.out, "param is invalid.\n"), 2u) << o.out;
}

TEST_F(Channels, OpenCloseAndCapsSayWhatTheChannelIs) {
  struct Case {
    int32_t port;
    const char* open;
    const char* close;
  } cases[] = {{1, "open comm port1 as CAN.\n", "close comm port1 as CAN.\n"},
               {2, "open comm port2 as RS485.\n", "close comm port2 as RS485.\n"},
               {3, "open comm port3 as extend com1.\n", "close comm port3 as extend com1.\n"},
               {4, "open comm port4 as extend com2.\n", "close comm port4 as extend com2\n"},
               {5, "open comm port5 as extend com3.\n", "close comm port5 as extend com3\n"}};
  for (const Case& c : cases) {
    CommPortDesc d{c.port};
    CommPort* p = nullptr;
    capture([&] { ASSERT_EQ(COMM_createMcu(&d, &p), 0); });
    Output o = capture([&] {
      EXPECT_EQ(p->open(p), 0);
      EXPECT_EQ(p->close(p), 0);
    });
    // The whole output is compared, so open and close may print nothing besides their one line.
    // The text has to match to the last character: the close lines of ports 4 and 5 carry no
    // newline.
    EXPECT_EQ(o.out, info(c.open) + info(c.close));
    CommPortCaps caps{};
    EXPECT_EQ(p->getCaps(p, &caps), 0);
    EXPECT_EQ(caps.serialized, c.port == 2 ? 1 : 0);
    EXPECT_EQ(caps.rs485, c.port == 2 ? 1 : 0);
    EXPECT_EQ(p->release(p), 0);
  }
}

TEST_F(Channels, SettingsGoToTheMcuInOneFrame) {
  CommPort* p2 = create(2);
  CommPort* p4 = create(4);
  ASSERT_TRUE(p2 && p4);
  struct Case {
    CommAttribute a;
    int32_t result;
    const char* error;
  } cases[] = {
      {{19200, 8, 2, 0}, 0, nullptr},
      {{1200, 5, 0, 2}, 0, nullptr},
      {{300, 8, 0, 0}, -1, "unsupport serial baudrate 300.\n"},
      {{9600, 9, 0, 0}, -1, "unsupport serial databits 9.\n"},
      {{9600, 8, 5, 0}, -1, "unsupport serial parity 5.\n"},
  };
  for (const Case& c : cases) {
    Output o = capture([&] { EXPECT_EQ(p2->setAttribute(p2, &c.a), c.result); });
    if (c.error) {
      EXPECT_TRUE(has_located(o.out, "ERROR", "comm_rmu.cpp", "COMM_setAttribute", c.error)) << o.out;
    }
  }
  // Port 4 accepts the same attributes and returns 0 but stays on its defaults, so it adds no
  // frame to the list below.
  Output o = capture([&] { EXPECT_EQ(p4->setAttribute(p4, &cases[0].a), 0); });
  EXPECT_TRUE(contains(o.out, info("Smart Home serial use default Para!\n"))) << o.out;
  // Each payload is the port, the codes for baud rate, data bits, stop bits and parity, then a 0
  // and a 1 that are the same in both. The attributes 19200, 8, 2, 0 become 2, 8, 3, 0, 2, 0, 1: 8
  // data bits go out as 3 (and 5 as 0), and parity follows the stop bits, the reverse of the
  // struct. The three refused settings must leave no frame here.
  EXPECT_EQ(sent(3), (std::vector<Bytes>{{2, 8, 3, 0, 2, 0, 1}, {2, 3, 0, 2, 0, 0, 1}}));
  EXPECT_EQ(mcu().serial_settings()[2], Bytes({3, 0, 2, 0, 0, 1}));
  EXPECT_EQ(p2->release(p2), 0);
  EXPECT_EQ(p4->release(p4), 0);
}

TEST_F(Channels, WritesGoOutInFramesOfTheirChannel) {
  clock_.set_auto_advance(true);  // the pauses between frames
  Bytes data(300);
  // The factor 7 makes the first two 128-byte pieces differ: byte 0 is 0 and byte 128 is 896 mod
  // 256 = 128, so swapped or repeated pieces would show in the joined data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    int32_t port;
    uint8_t type;
    std::vector<size_t> frames;  // data bytes per frame
  } cases[] = {{1, 5, {255, 45}}, {2, 2, {128, 128, 44}}, {3, 19, {128, 128, 44}}, {4, 19, {128, 128, 44}}};
  for (const Case& c : cases) {
    // Ports 3 and 4 share frame type 19, so the frames left by earlier cases are counted first and
    // skipped when this case's are collected.
    const size_t before = mcu().frames(c.type).size();
    CommPort* p = create(c.port);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->write(p, data.data(), 300), 300) << c.port;
    ASSERT_TRUE(mcu().wait_until([&](const std::vector<sim::McuFrame>& all) {
      size_t n = 0;
      for (auto& f : all) n += f.type == c.type;
      return n >= before + c.frames.size();
    })) << c.port;
    auto all = mcu().frames(c.type);
    std::vector<Bytes> frames;
    for (size_t i = before; i < all.size(); ++i) frames.push_back(all[i].payload);
    ASSERT_EQ(frames.size(), c.frames.size()) << c.port;
    Bytes joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      // Type 19 carries more than one port, so the port number leads its payload and is not part
      // of the data: 300 bytes on port 3 go out as payloads of 129, 129 and 45 bytes. The payloads
      // of types 5 and 2 hold data alone.
      EXPECT_EQ(frames[i].size(), c.frames[i] + (c.type == 19 ? 1 : 0)) << c.port;
      if (c.type == 19) {
        EXPECT_EQ(frames[i][0], c.port);
      }
      joined.insert(joined.end(), frames[i].begin() + (c.type == 19 ? 1 : 0), frames[i].end());
    }
    EXPECT_EQ(joined, data) << c.port;
    EXPECT_EQ(p->release(p), 0);
  }
  CommPortDesc d{5};
  CommPort* p = nullptr;
  capture([&] { ASSERT_EQ(COMM_createMcu(&d, &p), 0); });
  // Port 5 can be made, opened and closed, but it takes no data: the write is refused with -1 and
  // two messages.
  Output o = capture([&] { EXPECT_EQ(p->write(p, data.data(), 3), -1); });
  EXPECT_TRUE(contains(o.out, "the comId:5 is not support!\n")) << o.out;
  EXPECT_TRUE(has_located(o.out, "ERROR", "comm_rmu.cpp", "COMM_write", "comm_rmu_write\n")) << o.out;
  EXPECT_EQ(p->release(p), 0);
}

TEST_F(Channels, ReadsReturnWhatArrivedAndTimeOutOnTheClock) {
  CommPort* p = create(2);
  ASSERT_NE(p, nullptr);
  uint8_t buf[16] = {};
  struct Case {
    int32_t timeout;
    int64_t waited_ms;
  } cases[] = {{0, 300}, {50, 50}, {1, 10}};
  clock_.set_auto_advance(true);
  // The waits are measured on the virtual clock, so they are exact. With nothing queued, timeout
  // 50 waits 50 ms, 1 is stretched to 10 ms, and 0 means 300 ms rather than no wait. Running out
  // of time returns 0, not an error.
  for (const Case& c : cases) {
    int64_t start = clock_.monotonic_ns();
    EXPECT_EQ(p->readWithTimeOut(p, buf, 10, c.timeout), 0) << c.timeout;
    EXPECT_EQ((clock_.monotonic_ns() - start) / 1'000'000, c.waited_ms) << c.timeout;
  }
  // 6 bytes, then 4 more while the read waits: the whole ten, in order.
  clock_.set_auto_advance(false);
  report(2, {1, 2, 3, 4, 5, 6});
  // The read runs on its own thread because the test must deliver the last four bytes while it
  // waits. It has to be seen asleep first: had all ten been queued before the read began, the wait
  // in the middle would not be exercised.
  auto r = std::async(std::launch::async, [&] { return p->readWithTimeOut(p, buf, 10, -1); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  report(2, {7, 8, 9, 10});
  clock_.advance_to_next();
  EXPECT_EQ(r.get(), 10);
  EXPECT_EQ(Bytes(buf, buf + 10), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // A timeout after some bytes keeps them.
  report(2, {0x31, 0x32, 0x33});
  // The clock must run by itself again from here on, because a read that sleeps on the test's own
  // thread has nobody left to advance it.
  clock_.set_auto_advance(true);
  EXPECT_EQ(p->readWithTimeOut(p, buf, 10, 20), 3);
  // read waits for all of them, however they come.
  report(2, {0xA0, 0xA1});
  report(2, {0xA2});
  EXPECT_EQ(p->read(p, buf, 3), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), Bytes({0xA0, 0xA1, 0xA2}));
  // purge empties what is queued.
  report(2, {0x55, 0x56});
  // Purge takes 0 here and drops the queue; the local port in com_test.cpp refuses the same value.
  EXPECT_EQ(p->purge(p, 0), 0);
  EXPECT_EQ(p->readWithTimeOut(p, buf, 2, 10), 0);
  Output o = capture([&] {
    EXPECT_EQ(p->readWithTimeOut(p, nullptr, 2, 10), -1);
    EXPECT_EQ(p->readWithTimeOut(p, buf, 0, 10), -1);
    EXPECT_EQ(p->read(p, buf, 0), -1);
  });
  EXPECT_EQ(count(o.out, "param is invalid.\n"), 3u) << o.out;
  EXPECT_EQ(p->release(p), 0);
}

TEST_F(Channels, ALoopedBackChannelAnswersWithItsOwnBytes) {
  clock_.set_auto_advance(true);
  for (int32_t port : {1, 2, 3}) {
    mcu().set_loopback(static_cast<uint8_t>(port), true);
    CommPort* p = create(port);
    ASSERT_NE(p, nullptr);
    const Bytes msg = {0x10, 0x20, static_cast<uint8_t>(port)};
    const uint8_t type = port == 1 ? 5 : port == 2 ? 2 : 19;
    // The count is taken before the write, since the echo may be dispatched before the call
    // returns; counting afterwards could leave the wait below expecting a second echo.
    const size_t before = Dispatched::get().count(1, type);
    EXPECT_EQ(p->write(p, msg.data(), 3), 3);
    ASSERT_TRUE(Dispatched::get().wait(1, type, before + 1)) << port;  // the echo is queued
    uint8_t buf[3] = {};
    EXPECT_EQ(p->readWithTimeOut(p, buf, 3, 0), 3) << port;
    EXPECT_EQ(Bytes(buf, buf + 3), msg) << port;
    EXPECT_EQ(p->release(p), 0);
  }
}

// The MCU's RS-485 channel (port 2) on the door stations and terminals behind the MCU: made by
// createCommPort, opened, looped back by the MCU and read; GSU900A's board variant 1 has no
// RS-485 line there.
class PanelChannel : public McuTest, public ::testing::WithParamInterface<std::pair<const char*, int>> {
 protected:
  PanelChannel() : McuTest(GetParam().first, GetParam().second) {}
  void SetUp() override {
    McuTest::SetUp();
    if (HasFatalFailure()) return;
    // A variant of -1 leaves the base fixture's value alone. A real one is written before the link
    // starts, so that it is in place for what follows.
    if (GetParam().second >= 0) dev_hwinfo.hd_ver = static_cast<uint16_t>(GetParam().second);
    start_link();
  }
};

TEST_P(PanelChannel, Port2OpensWritesAndReads) {
  // Only the capabilities depend on this. On GSU900A variant 1 the port still logs RS485 at the
  // open and carries data both ways.
  const bool rs485 = !(std::string(GetParam().first) == "GSU900A" && GetParam().second == 1);
  clock_.set_auto_advance(true);
  mcu().set_loopback(2, true);
  CommPortDesc d{2};
  CommPort* p = nullptr;
  Output o = capture([&] { ASSERT_EQ(createCommPort(&d, &p), 0); });
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->readWithTimeOut, nullptr);  // the MCU's channel, not a local line
  o = capture([&] { EXPECT_EQ(p->open(p), 0); });
  EXPECT_EQ(o.out, info("open comm port2 as RS485.\n"));
  CommPortCaps caps;
  std::memset(&caps, 0, sizeof caps);
  EXPECT_EQ(p->getCaps(p, &caps), 0);
  EXPECT_EQ(caps.rs485, rs485 ? 1 : 0);
  EXPECT_EQ(caps.serialized, rs485 ? 1 : 0);
  const Bytes msg = {0x02, 0x7e, 0x00, 0xff};
  const size_t before = Dispatched::get().count(1, 2);
  EXPECT_EQ(p->write(p, msg.data(), 4), 4);
  EXPECT_EQ(sent(2), std::vector<Bytes>{msg});
  ASSERT_TRUE(Dispatched::get().wait(1, 2, before + 1));
  uint8_t buf[4] = {};
  EXPECT_EQ(p->readWithTimeOut(p, buf, 4, 100), 4);
  EXPECT_EQ(Bytes(buf, buf + 4), msg);
  capture([&] { EXPECT_EQ(p->close(p), 0); });
  EXPECT_EQ(p->release(p), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, PanelChannel,
                         ::testing::Values(std::make_pair("GSU480B", 0), std::make_pair("BXU810", -1),
                                           std::make_pair("GSU900A", 0), std::make_pair("GSU900A", 1),
                                           std::make_pair("GSU540", -1)),
                         [](const auto& info) {
                           // GSU900A appears twice and googletest needs unique names, so the
                           // variant is appended: GSU900Av0 and GSU900Av1, but plain BXU810.
                           std::string n = info.param.first;
                           return info.param.second >= 0 ? n + "v" + std::to_string(info.param.second) : n;
                         });

// Before the face board started the MCU link, no channel can be made.
class ChannelsWithoutLink : public McuTest {};

TEST_F(ChannelsWithoutLink, NeedTheMcuLink) {
  CommPortDesc d{2};
  CommPort* p = nullptr;
  Output o = capture([&] { EXPECT_EQ(createCommPort(&d, &p), -1); });
  EXPECT_TRUE(has_located(o.out, "ERROR", "comm_rmu.cpp", "COMM_createMcu", "mcu is not init.\n")) << o.out;
  EXPECT_EQ(p, nullptr);
}

class AlarmPanelChannels : public Channels {
 protected:
  AlarmPanelChannels() : Channels("QLM750A") {}
};

TEST_F(AlarmPanelChannels, Port3IsOnTheSecondMcu) {
  CommPortDesc d{3};
  CommPort* p = nullptr;
  // The fixture has started only the first link, and port 3 does not fall back on it.
  Output o = capture([&] { EXPECT_EQ(createCommPort(&d, &p), -1); });  // the second link is not up
  EXPECT_TRUE(contains(o.out, "mcu is not init.\n")) << o.out;
  start_link2();
  clock_.set_auto_advance(true);
  p = create(3);
  ASSERT_NE(p, nullptr);
  const Bytes msg = {1, 2, 3};
  EXPECT_EQ(p->write(p, msg.data(), 3), 3);
  // The same frame type is looked up on both links: the write must appear once on the second, led
  // by its port byte, and not at all on the first.
  EXPECT_EQ(sent(19, 2), std::vector<Bytes>({{3, 1, 2, 3}}));
  EXPECT_EQ(sent(19, 1), std::vector<Bytes>{});
  report(19, {3, 0x41, 0x42}, 2);
  uint8_t buf[2] = {};
  EXPECT_EQ(p->readWithTimeOut(p, buf, 2, 100), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), Bytes({0x41, 0x42}));
  EXPECT_EQ(p->release(p), 0);
}

TEST(CommChoice, TheProductDecidesWhichImplementationServesAPort) {
  struct Case {
    const char* model;
    bool mcu_ports;
  } cases[] = {{"GSU310A", false}, {"GSU320B", false}, {"QWU500B", false},
               {"RMU215", true},   {"GSU900A", true},  {"TAC620A", true}};
  for (const Case& c : cases) {
    std::memset(dev_hwinfo.product_model, 0, sizeof dev_hwinfo.product_model);
    std::strncpy(dev_hwinfo.product_model, c.model, sizeof dev_hwinfo.product_model - 1);
    CommPortDesc d{1};
    CommPort* p = nullptr;
    Output o = capture([&] { createCommPort(&d, &p); });
    // Without a link, the MCU's channels refuse; the local port 1 is made.
    EXPECT_EQ(p == nullptr, c.mcu_ports) << c.model << o.out;
    EXPECT_EQ(contains(o.out, "mcu is not init.\n"), c.mcu_ports) << c.model;
    if (p) p->release(p);
  }
  // strncpy fills the rest of the field with zeros, so nothing of the longer TAC620A remains. Even
  // port 0 is refused: an unknown product gets no default implementation.
  std::strncpy(dev_hwinfo.product_model, "XYZ", sizeof dev_hwinfo.product_model - 1);
  CommPortDesc d{0};
  CommPort* p = nullptr;
  Output o = capture([&] { EXPECT_EQ(createCommPort(&d, &p), -1); });
  EXPECT_TRUE(contains(o.out, "): unsupport product.\n")) << o.out;
}

}  // namespace
}  // namespace quern::test
