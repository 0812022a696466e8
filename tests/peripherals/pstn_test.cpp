/*
 * Drives the PSTN object through its function pointers and checks what reaches a simulated line
 * behind /dev/spi_pstn. The fixture creates the object on the virtual board, and the tests set the
 * device's result, call an operation and compare the recorded request with the expected words.
 * Failures are judged by the -1 returned and by the text captured from the library's output. The
 * object is counted, so a test that gives up its last reference must leave p_ null or newly
 * created for TearDown.
 */
#include <quern/pstn.h>

#include "devices/pstn.h"
#include "peripheral_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

// Part of the head that has_error_line searches for, so it must match the printed path to the
// letter, "../" included.
const std::string kUnit = "../src/pstn/pstn.cpp";

class PstnTest : public PeripheralTest {
 protected:
  PstnTest() : PeripheralTest("QLM750A") {}
  void SetUp() override {
    PeripheralTest::SetUp();
    PstnDesc zero{0};
    ASSERT_EQ(createPstn(&zero, &p_), 0);
    // Drops whatever creation recorded, so that tests counting requests start from none.
    line().clear_records();
  }
  void TearDown() override {
    // Released before the base teardown, the reverse of the order in SetUp. A null p_ means the
    // test has already given the object up.
    if (p_) p_->release(p_);
    PeripheralTest::TearDown();
  }
  sim::PstnDevice& line() { return *board_->device<sim::PstnDevice>("/dev/spi_pstn"); }
  Pstn* p_ = nullptr;
};

TEST_F(PstnTest, EachOperationSendsItsRequestAndReturnsTheResult) {
  // The first field picks the command in sendData: 0 sends command 1 and 1 sends command 2.
  // BellHangOn sends only the other two fields, so the 9 must not turn up in its request.
  const PstnData d0{0, 11, 12}, d1{1, 21, 22}, hang{9, 31, 32};
  struct Case {
    const char* what;
    std::function<int32_t(Pstn*)> op;
    int32_t command, arg1, arg2;
  } cases[] = {
      {"connect", [](Pstn* p) { return p->connectWithDet(p); }, 0, 0, 0},
      {"send mode 0", [&](Pstn* p) { return p->sendData(p, &d0); }, 1, 11, 12},
      {"send mode 1", [&](Pstn* p) { return p->sendData(p, &d1); }, 2, 21, 22},
      {"ack 0", [](Pstn* p) { return p->ackCheck(p, 0); }, 3, 0, 0},
      {"ack 1", [](Pstn* p) { return p->ackCheck(p, 1); }, 4, 0, 0},
      {"disconnect", [](Pstn* p) { return p->disConnect(p); }, 5, 0, 0},
      {"hang on", [&](Pstn* p) { return p->BellHangOn(p, &hang); }, 6, 31, 32},
      {"hang up", [](Pstn* p) { return p->BellHangUp(p); }, 8, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    line().clear_records();
    // A different result for each command, such as 108 for command 8, shows that the value
    // returned is the device's answer to this very request.
    line().set_result(c.command, 100 + c.command);
    EXPECT_EQ(c.op(p_), 100 + c.command);
    auto recs = line().records(Op::IoctlPtr);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].request, 0u);
    // A plain request is six 32-bit words, 24 bytes: the command, two arguments and three zeros.
    // The ioctl number stays 0 for each command.
    int32_t in[6];
    ASSERT_EQ(recs[0].in.size(), sizeof in);
    std::memcpy(in, recs[0].in.data(), sizeof in);
    EXPECT_EQ(in[0], c.command);
    EXPECT_EQ(in[1], c.arg1);
    EXPECT_EQ(in[2], c.arg2);
    EXPECT_EQ(in[3], 0);
    EXPECT_EQ(in[4], 0);
    EXPECT_EQ(in[5], 0);
  }
  EXPECT_EQ(p_->reserved(p_), 0);
}

TEST_F(PstnTest, RefusedArgumentsNeverReachTheLine) {
  PstnData bad{3, 1, 2};
  Output o = capture([&] {
    EXPECT_EQ(p_->ackCheck(p_, 2), -1);
    EXPECT_EQ(p_->sendData(p_, &bad), -1);
    EXPECT_EQ(p_->sendData(p_, nullptr), -1);
    EXPECT_EQ(p_->BellHangOn(p_, nullptr), -1);
    EXPECT_EQ(PSTN_connectWithDet(nullptr), -1);
    EXPECT_EQ(PSTN_SendBell(p_, nullptr, 1), -1);
    // 64 is the shortest length refused, as SendBellCarriesTheRingRecord sends 63. The length is
    // part of the error message.
    EXPECT_EQ(PSTN_SendBell(p_, std::string(64, 'a').c_str(), 1), -1);
    EXPECT_EQ(PSTN_SendBell(p_, std::string(300, 'a').c_str(), 1), -1);
  });
  EXPECT_TRUE(line().records(Op::IoctlPtr).empty());
  EXPECT_TRUE(contains(o.out, "pstn ioctl send data failed\n")) << o.out;
  EXPECT_TRUE(has_error_line(o.out, kUnit, "PSTN_connectWithDet", "Parameter thiz or thiz->priv is NULL!\n"));
  EXPECT_TRUE(has_error_line(o.out, kUnit, "PSTN_SendBell", "file name is too loog= 64\n")) << o.out;
  EXPECT_TRUE(has_error_line(o.out, kUnit, "PSTN_SendBell", "file name is too loog= 300\n")) << o.out;
}

// The ring record travels with the request: the name (63 characters at most) and the value.
TEST_F(PstnTest, SendBellCarriesTheRingRecord) {
  line().set_result(7, 5);
  std::string name(63, 'r');
  EXPECT_EQ(p_->SendBell(p_, name.c_str(), 1234), 5);
  EXPECT_EQ(p_->SendBell(p_, "/mnt/mtd/ring.wav", -2), 5);
  auto cmds = line().commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].command, 7);
  // The first argument is the size of the ring record that follows the six words.
  EXPECT_EQ(cmds[0].arg1, 92);
  EXPECT_EQ(cmds[0].ring_file, name);
  EXPECT_EQ(cmds[0].ring_value, 1234);
  EXPECT_EQ(cmds[1].ring_file, "/mnt/mtd/ring.wav");
  EXPECT_EQ(cmds[1].ring_value, -2);
  auto rec = line().records(Op::IoctlPtr).back();
  // The newest request is the one with the 17-character name. The name has bytes 0 to 63 of the
  // record and the value bytes 64 to 67, so all else up to 92 must be zero.
  ASSERT_EQ(rec.in.size(), 24u + 92u);
  // Zero-filled past the name and the value.
  for (size_t i = 24 + 17; i < 24 + 64; ++i) EXPECT_EQ(rec.in[i], 0) << i;
  for (size_t i = 24 + 68; i < rec.in.size(); ++i) EXPECT_EQ(rec.in[i], 0) << i;
}

TEST_F(PstnTest, FailedRequestsAreReported) {
  const PstnData d{0, 1, 2};
  struct Case {
    std::function<int32_t(Pstn*)> op;
    const char* func;
    const char* message;
  } cases[] = {
      {[](Pstn* p) { return p->connectWithDet(p); }, "PSTN_connectWithDet", "pstn ioctl connect failed\n"},
      {[&](Pstn* p) { return p->sendData(p, &d); }, "PSTN_sendData", "pstn ioctl send data failed\n"},
      {[](Pstn* p) { return p->ackCheck(p, 1); }, "PSTN_ackCheck", "pstn ioctl ackcheck failed\n"},
      {[](Pstn* p) { return p->disConnect(p); }, "PSTN_disConnect", "pstn ioctl disconnect failed\n"},
      {[&](Pstn* p) { return p->BellHangOn(p, &d); }, "PSTN_BellHangOn", "pstn ioctl BellHangOn failed\n"},
      {[](Pstn* p) { return p->SendBell(p, "a", 1); }, "PSTN_SendBell", "pstn ioctl PSTN_SendBell failed\n"},
      {[](Pstn* p) { return p->BellHangUp(p); }, "PSTN_BellHangUp", "pstn ioctl BellHangUp failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.func);
    // Request number 0 carries all the commands, so one kind of fault serves each case.
    line().inject(sim::Fault::fail_ioctl(0, EIO));
    Output o = capture([&] { EXPECT_EQ(c.op(p_), -1); });
    // The line may be logged under a shared sender or under the operation itself; both are
    // accepted.
    EXPECT_TRUE(has_error_line(o.out, kUnit, "send", c.message) || has_error_line(o.out, kUnit, c.func, c.message))
        << o.out;
  }
}

TEST_F(PstnTest, CreateAgainCountsAndTheLastReleaseCloses) {
  Pstn* again = nullptr;
  PstnDesc zero{0}, one{1};
  EXPECT_EQ(createPstn(&one, &again), -1);
  EXPECT_EQ(createPstn(nullptr, &again), -1);
  Output o = capture([&] { EXPECT_EQ(createPstn(&zero, &again), 0); });
  EXPECT_EQ(again, p_);
  EXPECT_TRUE(contains(o.out, "createPstn again!\n")) << o.out;
  // The count goes from 2 to 1 here, back to 2 with PSTN_addRef, and to 0 with the two releases
  // below.
  EXPECT_EQ(again->release(again), 0);
  EXPECT_EQ(p_->connectWithDet(p_), 0);  // the first holder's line is still open
  EXPECT_EQ(PSTN_addRef(p_), 0);
  EXPECT_EQ(p_->release(p_), 0);
  EXPECT_EQ(p_->release(p_), 0);
  // Keeps TearDown from releasing an object that is already gone.
  p_ = nullptr;
  EXPECT_EQ(PSTN_addRef(nullptr), -1);

  board_->cut("/dev/spi_pstn");
  Pstn* none = nullptr;
  o = capture([&] { EXPECT_EQ(createPstn(&zero, &none), -1); });
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(has_error_line(o.out, kUnit, "open_line", "can't open /dev/spi_pstn !")) << o.out;
  board_->restore("/dev/spi_pstn");
  // Shows that a failed creation does not block the next one, and gives TearDown an object to
  // release.
  ASSERT_EQ(createPstn(&zero, &p_), 0);
}

}  // namespace
}  // namespace quern::test
