// Local serial ports against the virtual board: port 0 on a real pty (termios, raw mode, the
// console hand-over, reads and writes, RS-485 direction on the GPIO model), the door stations'
// ports 1 and 2 on their MCU link, and the per-model port tables.
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <quern/mcu_spi.h>

#include "devices/door_mcu.h"
#include "platform/tty.h"
#include "uart_fixture.h"

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;

// True when `out` holds an ERROR or WARN line of com.cpp's `func` with message m.
bool has_line(const std::string& out, const char* level, const char* func, const std::string& m) {
  std::string head = std::string(level) == "ERROR" ? "\033[0;32;31m[libquern] ERROR  (" : "\033[1;33m[libquern] WARN  (";
  head += std::string("../src/uart/com.cpp|") + func + "|";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    size_t colon = out.find("): ", at + head.size());
    // Whatever stands between the function name and "): " is skipped. The message must be followed
    // at once by the three-byte colour reset, hence the + 3, so a line that merely starts with the
    // message does not match. On a mismatch the loop goes on to the next line of the same
    // function.
    if (colon != std::string::npos && out.compare(colon + 3, m.size() + 3, m + "\033[m") == 0) return true;
  }
  return false;
}

// ---- Port tables -------------------------------------------------------------------------------

TEST(CommTables, PortCountsAndMapsFollowTheModel) {
  struct Case {
    const char* model;
    int hd_ver;
    int count;
    std::vector<std::pair<int, int>> map;  // {kind, port} per port
  } cases[] = {
      {"GSU310A", 0, 3, {{1, 0}, {2, 1}, {0, 2}}},
      {"GSU320A", 0, 3, {{1, 0}, {1, 1}, {0, 2}}},
      {"GSU470B", 0, 1, {{0, 0}}},
      {"GSU460C", 2, 1, {{0, 0}}},
      {"GSU460C", 1, 1, {{1, 0}}},
      {"RMU210", 0, 1, {{0, 0}}},
      {"RMU215", 0, 3, {{1, 0}, {1, 1}, {0, 2}}},
      {"QLM750A", 0, 4, {{1, 0}, {1, 1}, {0, 2}, {16, 3}}},
      {"RMU330A", 8, 3, {{1, 0}, {1, 1}, {0, 2}}},
      {"RMU330A", 0, 1, {{1, 0}}},
  };
  for (const Case& c : cases) {
    // The tables follow the identity set here, and the hardware version counts as well: RMU330A
    // has 3 ports at version 8 and 1 at version 0, while GSU460C has one port at both versions, of
    // kind 1 at version 1 and kind 0 at version 2.
    set_identity(c.model, c.hd_ver);
    EXPECT_EQ(getCommPortNum(), c.count) << c.model;
    EXPECT_EQ(getCommPortCount(), c.count) << c.model;
    // Five records for at most four ports, so there is one past the end to check even for QLM750A.
    // The 0x7E fill shows which bytes the call wrote: an untouched int reads 0x7E7E7E7E.
    CommMapInfo list[5];
    std::memset(list, 0x7E, sizeof list);
    ASSERT_EQ(getCommMapInfoList(list), 0) << c.model;
    for (size_t i = 0; i < c.map.size(); ++i) {
      EXPECT_EQ(list[i].type, c.map[i].first) << c.model << " port " << i;
      EXPECT_EQ(list[i].port, c.map[i].second) << c.model << " port " << i;
      EXPECT_EQ(list[i].reserved[0], 0x7E);  // the rest of the record is the caller's
    }
    EXPECT_EQ(list[c.map.size()].type, 0x7E7E7E7E) << c.model;  // nothing past the last port
  }
  set_identity("XYZ100", 0);
  Output o = capture([] {
    EXPECT_EQ(getCommPortNum(), -1);
    EXPECT_EQ(getCommPortCount(), -1);
    CommMapInfo list[4];
    EXPECT_EQ(getCommMapInfoList(list), -1);
    EXPECT_EQ(getCommMapInfoList(nullptr), -1);
  });
  // Four calls fail but only two lines are logged. The second count uses the bare words, so a line
  // in another format would raise it above the first.
  EXPECT_EQ(count(o.out, "): unsupport product.\n\033[m"), 2u) << o.out;
  EXPECT_EQ(count(o.out, "unsupport product"), 2u) << o.out;
}

// ---- Creation ----------------------------------------------------------------------------------

class CommCreate : public UartTest {
 protected:
  CommCreate() : UartTest("QLM750A") {}
};

TEST_F(CommCreate, PortsOutsideTheTableAreRefused) {
  struct Case {
    int32_t port;
    const char* stream_err;  // the line on standard error, or null
    const char* stream_out;  // the line on standard output, or null
  } cases[] = {
      {-1, "createCommPort's port=-1", nullptr},
      {4, "createCommPort's port=4", nullptr},  // the count: one past the last port
      {70000, "createCommPort's port=70000", nullptr},
  };
  for (const Case& c : cases) {
    CommPort* p = reinterpret_cast<CommPort*>(0x1);
    CommPortDesc d{c.port};
    Output o = capture([&] { EXPECT_EQ(COMM_createDm36x(&d, &p), -1) << c.port; });
    EXPECT_EQ(p, nullptr);
    // A bad port is reported on standard error and must leave standard output empty; the null
    // arguments further down are reported on standard output instead.
    EXPECT_TRUE(has_line(o.err, "ERROR", "COMM_createDm36x", c.stream_err)) << o.err;
    EXPECT_EQ(o.out, "");
  }
  CommPort* p = nullptr;
  CommPortDesc d{0};
  Output o = capture([&] {
    EXPECT_EQ(COMM_createDm36x(nullptr, &p), -1);
    EXPECT_EQ(COMM_createDm36x(&d, nullptr), -1);
  });
  EXPECT_EQ(count(o.out, "): param commPort or desc is invalid\n"), 2u) << o.out;
  // 0x303 is the union of the four ports' marks, 0x1, 0x2, 0x100 and 0x200: a refused create sets
  // none of them.
  EXPECT_EQ(g_obj_created_libsdk & 0x303u, 0u);
}

TEST_F(CommCreate, APortExistsOnceUntilItsLastRelease) {
  struct Case {
    int32_t port;
    uint32_t mark;
    const char* line;
  } cases[] = {{0, 0x1, "[libquern] comm1 has created"}, {1, 0x2, "[libquern] comm2 has created"},
               {2, 0x100, "[libquern] comm3 has created"}, {3, 0x200, "[libquern] comm4 has created"}};
  for (const Case& c : cases) {
    CommPort* first = create(c.port);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(g_obj_created_libsdk & c.mark, c.mark);
    CommPort* second = reinterpret_cast<CommPort*>(0x1);
    CommPortDesc d{c.port};
    // A second create is refused while the port exists, unlike on the MCU's channels, where it
    // returns the same object with one more reference. Sharing a local port takes addRef.
    Output o = capture([&] { EXPECT_EQ(COMM_createDm36x(&d, &second), -1); });
    EXPECT_EQ(o.out, c.line);
    EXPECT_EQ(second, nullptr);
    // Two references: the first release keeps the object and its mark.
    EXPECT_EQ(first->addRef(first), 0);
    EXPECT_EQ(first->release(first), 0);
    EXPECT_EQ(g_obj_created_libsdk & c.mark, c.mark);
    EXPECT_EQ(first->release(first), 0);
    EXPECT_EQ(g_obj_created_libsdk & c.mark, 0u);
    CommPort* again = create(c.port);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->release(again), 0);
  }
}

TEST_F(CommCreate, CapabilitiesSayWhichLinesAreSerialisedAndRs485) {
  struct Case {
    const char* model;
    int hd_ver;
    int32_t port;
    int32_t serialized, rs485;
  } cases[] = {
      {"QLM750A", 0, 0, 0, 0}, {"QLM750A", 0, 2, 0, 1}, {"GSU470B", 0, 0, 1, 1},
      {"GSU460C", 2, 0, 1, 1}, {"GSU460C", 0, 0, 0, 0}, {"RMU210", 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    // Capabilities follow the model and its version: port 0 of GSU460C is serialised RS-485 at
    // version 2 and neither at version 0. The two flags are separate, as port 2 of QLM750A is
    // RS-485 without being serialised.
    set_identity(c.model, c.hd_ver);
    CommPort* p = create(c.port);
    ASSERT_NE(p, nullptr) << c.model;
    CommPortCaps caps;
    // The 0x55 fill gives the zero checks on the reserved fields their meaning: getCaps must write
    // them itself.
    std::memset(&caps, 0x55, sizeof caps);
    EXPECT_EQ(p->getCaps(p, &caps), 0);
    EXPECT_EQ(caps.serialized, c.serialized) << c.model << " " << c.port;
    EXPECT_EQ(caps.rs485, c.rs485) << c.model << " " << c.port;
    EXPECT_EQ(caps.reserved1, 0);
    EXPECT_EQ(caps.reserved[28], 0);
    EXPECT_EQ(p->getCaps(p, nullptr), -1);
    EXPECT_EQ(p->readWithTimeOut, nullptr);
    EXPECT_EQ(p->release(p), 0);
  }
}

// Port 1 is serialised (it has a lock) only when the product type is 10; ports 0 and 1 write -1
// into their g_mw_comm_fd entry at the last release, port 2 has no entry.
TEST_F(CommCreate, PortOneLockByProductTypeAndTheDescriptorEntriesAtRelease) {
  struct Case {
    int32_t product_type;
    int32_t serialized;
  } cases[] = {{10, 1}, {0, 0}, {9, 0}, {11, 0}};
  for (const Case& c : cases) {
    // The product type is set before each create. The lock is then looked for in the private data
    // as well as in the capabilities, so the flag cannot claim a lock that is not there.
    g_mw_product_type = c.product_type;
    CommPort* p = create(1);
    ASSERT_NE(p, nullptr);
    CommPortCaps caps{};
    EXPECT_EQ(p->getCaps(p, &caps), 0);
    EXPECT_EQ(caps.serialized, c.serialized) << c.product_type;
    EXPECT_EQ(static_cast<priv_comm_local*>(p->priv)->pmutex != nullptr, c.serialized == 1) << c.product_type;
    EXPECT_EQ(p->release(p), 0);
  }
  g_mw_product_type = 0;

  for (int32_t port : {0, 1, 2}) {
    CommPort* p = create(port);
    ASSERT_NE(p, nullptr);
    // 40 and 41 are marks, not descriptors, and the port is never opened here. They are written
    // after the create, so only what the releases do to them is seen.
    g_mw_comm_fd[0] = 40;
    g_mw_comm_fd[1] = 41;
    EXPECT_EQ(p->addRef(p), 0);
    EXPECT_EQ(p->release(p), 0);  // not the last: the entries stay
    EXPECT_EQ(g_mw_comm_fd[0], 40);
    EXPECT_EQ(g_mw_comm_fd[1], 41);
    EXPECT_EQ(p->release(p), 0);
    EXPECT_EQ(g_mw_comm_fd[0], port == 0 ? -1 : 40) << port;
    EXPECT_EQ(g_mw_comm_fd[1], port == 1 ? -1 : 41) << port;
  }
  g_mw_comm_fd[0] = g_mw_comm_fd[1] = -1;
}

// ---- Port 0 on the pty -------------------------------------------------------------------------

class Port0 : public UartTest {};

TEST_F(Port0, OpenTakesTheLineInRawModeFromTheConsoleAndCloseGivesItBack) {
  CommPort* p = create(0);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(uart_->settings().raw);
  Output o = capture([&] { EXPECT_EQ(p->open(p), 0); });
  const int fd = fd_of(p);
  EXPECT_GT(fd, 0);
  EXPECT_TRUE(uart_->settings().raw);
  EXPECT_EQ(bootpara_->console_taken_by(), fd);
  const std::string text = "fd " + std::to_string(fd);
  EXPECT_EQ(o.out, "[libquern] comm_open\n[libquern] name:" + text + "\n");
  // Non-blocking, and never the controlling terminal.
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);

  // Opening an open port returns 0 with a warning. It must not take the console again: the list
  // checked below has one handover for the first open and one, with fd -1, for the close.
  o = capture([&] { EXPECT_EQ(p->open(p), 0); });
  EXPECT_TRUE(has_line(o.out, "WARN", "comm_open", "warn: comm_open  CommPort has opend already \n")) << o.out;

  EXPECT_EQ(p->close(p), 0);
  EXPECT_EQ(fd_of(p), -1);
  EXPECT_FALSE(uart_->settings().raw);
  EXPECT_EQ(bootpara_->console_taken_by(), -1);
  EXPECT_EQ(bootpara_->handovers(), (std::vector<std::string>{text, "fd -1"}));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the descriptor is closed
  Output c = capture([&] { EXPECT_EQ(p->close(p), -1); });  // closed already
  EXPECT_EQ(p->release(p), 0);
}

TEST_F(Port0, TheLastReleaseOfAnOpenPortClosesTheLine) {
  CommPort* p = open_port0();
  ASSERT_NE(p, nullptr);
  const int fd = fd_of(p);
  // No close comes first, so the release itself must close the descriptor, leave raw mode and
  // return the console. The number was saved above because the object may not be used afterwards.
  EXPECT_EQ(p->release(p), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(uart_->settings().raw);
  EXPECT_EQ(bootpara_->console_taken_by(), -1);
}

TEST_F(Port0, AFailedRawModeSwitchFailsTheOpenAndClosesTheLine) {
  // A node that is no terminal: the line cannot go into raw mode.
  ASSERT_TRUE(board_->cut("/dev/ttyS0"));
  // A plain file opens like the device but has no terminal settings, so the open gets past the
  // descriptor and fails at the raw mode step. With a missing device it would fail earlier and
  // leave this clean-up untried.
  write_file("/dev/ttyS0", "");
  CommPort* p = create(0);
  ASSERT_NE(p, nullptr);
  // dup hands out the lowest free number, which makes it a probe for leaks: the number is noted
  // here, freed, and compared after the failed open.
  const int probe = ::dup(0);
  ::close(probe);
  Output o = capture([&] { EXPECT_EQ(p->open(p), -1); });
  EXPECT_EQ(fd_of(p), -1);
  EXPECT_TRUE(contains(o.out, "[libquern] [libquern] ")) << o.out;
  EXPECT_TRUE(contains(o.err, "tty_raw: ")) << o.err;
  EXPECT_EQ(bootpara_->handovers(), std::vector<std::string>{});
  // Nothing stays open: the next descriptor is the one before the open.
  const int next = ::dup(0);
  EXPECT_EQ(next, probe);
  ::close(next);
  EXPECT_EQ(p->release(p), 0);
}

TEST_F(Port0, AMissingDeviceFailsTheOpen) {
  ASSERT_TRUE(board_->cut("/dev/ttyS0"));
  CommPort* p = create(0);
  ASSERT_NE(p, nullptr);
  Output o = capture([&] { EXPECT_EQ(p->open(p), -1); });
  EXPECT_TRUE(has_line(o.out, "WARN", "comm_open", "comm_open open device file failed\n ")) << o.out;
  EXPECT_EQ(p->release(p), 0);
}

TEST_F(Port0, BytesGoBothWays) {
  CommPort* p = open_port0();
  ASSERT_NE(p, nullptr);
  clock_.clear_sleeps();
  const Bytes out = {0x01, 0x5A, 0x0D, 0x0A, 0xFF, 0x00, 0x11};  // raw: nothing translated
  EXPECT_EQ(p->write(p, out.data(), static_cast<uint32_t>(out.size())), 7);
  ASSERT_TRUE(uart_->wait_received(out.size()));
  EXPECT_EQ(uart_->received(), out);
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>{10});  // the wait before each write

  // These bytes mean something to a terminal outside raw mode: carriage return, line feed, Ctrl-C,
  // Ctrl-S and delete. They must arrive as plain data.
  ASSERT_TRUE(far_send({0x0D, 0x0A, 0x03, 0x13, 0x7F}));
  ASSERT_TRUE(readable(fd_of(p), 5));
  uint8_t buf[5] = {};
  EXPECT_EQ(p->read(p, buf, 5), 5);
  EXPECT_EQ(Bytes(buf, buf + 5), Bytes({0x0D, 0x0A, 0x03, 0x13, 0x7F}));

  Output o = capture([&] {
    EXPECT_EQ(p->read(p, nullptr, 5), -1);
    EXPECT_EQ(p->read(p, buf, 0), -1);
    EXPECT_EQ(p->write(p, nullptr, 5), -1);
    EXPECT_EQ(p->write(p, buf, 0), -1);
  });
  // Each message is expected from two of the four calls. They differ only in the exclamation mark,
  // and the newline in the search text keeps one from counting as the other.
  EXPECT_EQ(count(o.out, "): buf or len is invalid\n"), 2u) << o.out;
  EXPECT_EQ(count(o.out, "): buf or len is invalid!\n"), 2u) << o.out;
  EXPECT_EQ(p->close(p), 0);
  o = capture([&] {
    EXPECT_EQ(p->read(p, buf, 5), -1);
    EXPECT_EQ(p->write(p, buf, 5), -1);
  });
  EXPECT_EQ(count(o.out, "): verify_para_comm\n"), 2u) << o.out;
  EXPECT_EQ(p->release(p), 0);
}

TEST_F(Port0, AReadReturnsWhatArrivedWhenTheLineFallsSilent) {
  CommPort* p = open_port0();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(far_send({1, 2, 3, 4}));
  // All four bytes must be in the pty before the read starts. The read times its silence on the
  // virtual clock, which does not wait for the pty, so it could otherwise give up with fewer.
  ASSERT_TRUE(readable(fd_of(p), 4));
  uint8_t buf[10] = {};
  int64_t start = clock_.monotonic_ns();
  EXPECT_EQ(p->read(p, buf, 10), 4);
  EXPECT_EQ(clock_.monotonic_ns() - start, 500'000'000);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes({1, 2, 3, 4}));

  start = clock_.monotonic_ns();
  // Silence from the start is a failure, -1, where the timed read of the MCU channels returns 0.
  EXPECT_EQ(p->read(p, buf, 10), -1);  // nothing at all
  EXPECT_EQ(clock_.monotonic_ns() - start, 500'000'000);
  EXPECT_EQ(p->release(p), 0);
}

TEST_F(Port0, SettingsReachTheLineOrNothingChanges) {
  CommPort* p = open_port0();
  ASSERT_NE(p, nullptr);
  const int fd = fd_of(p);
  struct Case {
    CommAttribute a;
    int32_t result;
    const char* warning;  // WARN message, or null
  } cases[] = {
      {{19200, 7, 2, 0}, 0, nullptr},
      {{9600, 8, 1, 2}, 0, nullptr},
      {{115200, 5, 0, 1}, 0, "unsupported stop bits 1\n"},  // one stop bit
      {{1234, 8, 0, 0}, -1, "unsupported baudrate 1234\n"},
      {{9600, 9, 0, 0}, -1, "unsupported data bits 9\n"},
      {{9600, 8, 3, 0}, -1, "unsupported parity 3\n"},
  };
  struct Line {
    speed_t speed;
    tcflag_t bits;
    bool two_stop, inpck;
  } line{};
  auto read_line = [&] {
    termios t{};
    EXPECT_EQ(platform::tcgetattr(fd, &t), 0);
    return Line{::cfgetospeed(&t), t.c_cflag & (CSIZE | PARENB | PARODD), (t.c_cflag & CSTOPB) != 0,
                (t.c_iflag & INPCK) != 0};
  };
  // Indexed like the first three cases, the ones that succeed. Parity 2 is even (PARENB alone) and
  // 1 is odd (PARODD as well), both with input checking on. Stop bits 2 sets CSTOPB, while 1 is
  // accepted with a warning and gives one stop bit. The later cases are compared with the line as
  // it was before the call.
  const Line want[] = {{B19200, CS7 | PARENB, false, true},
                       {B9600, CS8 | PARENB | PARODD, true, true},
                       {B115200, CS5, false, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Line before = read_line();
    Output o = capture([&] { EXPECT_EQ(p->setAttribute(p, &c.a), c.result) << i; });
    char head[96];
    std::snprintf(head, sizeof head, "[libquern] @@@@SetAttribute fd=%d\n[libquern] SetAttribute baudrate=%d,p:%d,s:%d,d:%d\n",
                  fd, c.a.baudrate, c.a.parity, c.a.stopbits, c.a.databits);
    EXPECT_TRUE(o.out.starts_with(head)) << o.out;
    // A warning does not mean failure: the third case logs both a WARN and the closing success
    // line, while the refused ones must end without the latter.
    EXPECT_EQ(c.warning != nullptr, contains(o.out, "WARN")) << o.out;
    if (c.warning) {
      EXPECT_TRUE(has_line(o.out, "WARN", "SetAttribute", c.warning)) << o.out;
    }
    EXPECT_EQ(ends_with(o.out, "[libquern] comm set attribute success!"), c.result == 0) << o.out;
    line = read_line();
    if (c.result == 0) {
      EXPECT_EQ(line.speed, want[i].speed) << i;
      EXPECT_EQ(line.bits, want[i].bits) << i;
      EXPECT_EQ(line.two_stop, want[i].two_stop) << i;
      EXPECT_EQ(line.inpck, want[i].inpck) << i;
    } else {
      EXPECT_EQ(line.speed, before.speed) << i;
      EXPECT_EQ(line.bits, before.bits) << i;
      EXPECT_EQ(line.two_stop, before.two_stop) << i;
    }
  }
  // The pty itself has the speed and the stop bits; its character size the seam keeps.
  EXPECT_EQ(uart_->settings().baud, 115200u);
  tcflag_t kept = 0;
  EXPECT_TRUE(platform::kept_line_bits(fd, &kept));
  EXPECT_EQ(kept, tcflag_t{CS5});
  EXPECT_EQ(p->setAttribute(p, nullptr), -1);
  EXPECT_EQ(SetAttribute(-1, &cases[0].a), -1);
  EXPECT_EQ(p->release(p), 0);
  // Descriptor numbers are reused, so a character size kept for a closed one would turn up on the
  // next line opened under that number.
  EXPECT_FALSE(platform::kept_line_bits(fd, nullptr));  // the close forgot them
}

TEST_F(Port0, PurgeTakesOneFlagAtATime) {
  CommPort* p = open_port0();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(far_send({9, 9, 9}));
  ASSERT_TRUE(readable(fd_of(p), 3));
  EXPECT_EQ(p->purge(p, COMM_PURGE_RXCLEAR), 0);
  int pending = -1;
  ::ioctl(fd_of(p), FIONREAD, &pending);
  EXPECT_EQ(pending, 0);
  for (uint32_t flag : {1u, 2u, 4u}) EXPECT_EQ(p->purge(p, flag), 0) << flag;
  ::tcflow(fd_of(p), TCOON);
  // Exactly one known flag is taken per call: 0 names none, 3 is 1 and 2 together, 12 is 4 and 8
  // together, and 16 is refused even by itself.
  for (uint32_t flags : {0u, 3u, 12u, 16u}) {
    Output o = capture([&] { EXPECT_EQ(p->purge(p, flags), -1) << flags; });
    EXPECT_TRUE(has_line(o.err, "ERROR", "comm_purge", "Unknow flag\n")) << o.err;
  }
  EXPECT_EQ(p->release(p), 0);
}

TEST(TerminalHelpers, IdsAndStatusesOutsideTheTableAreRefused) {
  for (int32_t id : {4, -1, 100}) {
    Output o = capture([&] {
      EXPECT_EQ(tty_raw(id, 0), -1);
      EXPECT_EQ(tty_exit(id), -1);
    });
    EXPECT_EQ(count(o.err, "): id=" + std::to_string(id) + " >=4,illegal\n"), 2u) << o.err;
  }
  EXPECT_EQ(tty_exit(3), 0);  // not in raw mode: nothing to restore
  for (int32_t status : {2, -1}) {
    Output o = capture([&] { EXPECT_EQ(shell_tty(1, status, 5), -1); });
    EXPECT_TRUE(contains(o.err, "): status=" + std::to_string(status) + ",id=1\n")) << o.err;
  }
}

// ---- RS-485 ------------------------------------------------------------------------------------

class Rs485 : public UartTest, public ::testing::WithParamInterface<std::tuple<const char*, int, std::vector<int>>> {
 protected:
  Rs485() : UartTest(std::get<0>(GetParam()), std::get<1>(GetParam())) {}
  void SetUp() override {
    UartTest::SetUp();
    if (HasFatalFailure()) return;
    // The direction lines come from the test parameter and are attached only if the fixture has
    // not done so already. The checks on undriven bytes and transmissions rest on them.
    if (!uart_->has_direction()) uart_->watch_direction(board_->gpio(), std::get<2>(GetParam()));
  }
  // The levels the library wrote to the direction lines, in order.
  std::vector<std::pair<int, int>> direction_writes() {
    std::vector<std::pair<int, int>> out;
    for (auto& r : board_->gpio().records(sim::Op::Write)) out.emplace_back(r.in[0], r.in[1]);
    return out;
  }
};

TEST_P(Rs485, TheDriverIsOnAroundEachWriteAndOffOtherwise) {
  const std::vector<int>& lines = std::get<2>(GetParam());
  CommPort* p = create(0);
  ASSERT_NE(p, nullptr);
  for (int l : lines) EXPECT_EQ(board_->gpio().level(l), 0) << l;  // receive from the create on
  capture([&] { EXPECT_EQ(p->open(p), 0); });
  // The lines were already set to receive by the create, so earlier records are dropped and only
  // the write's remain.
  board_->gpio().clear_records();
  const Bytes msg = {0xA0, 0xA1, 0xA2};
  EXPECT_EQ(p->write(p, msg.data(), 3), 3);
  ASSERT_TRUE(uart_->wait_received(3));
  EXPECT_EQ(uart_->received(), msg);
  EXPECT_EQ(uart_->undriven(), Bytes{});
  EXPECT_EQ(uart_->transmissions(), 1);
  // The lines all go up before the first one goes down, in the same order both times. For GSU470B
  // that is 65 to 1, 50 to 1, 65 to 0, 50 to 0.
  std::vector<std::pair<int, int>> want;
  for (int l : lines) want.emplace_back(l, 1);
  for (int l : lines) want.emplace_back(l, 0);
  EXPECT_EQ(direction_writes(), want);
  EXPECT_FALSE(uart_->driving());
  EXPECT_EQ(p->release(p), 0);
}

TEST_P(Rs485, TwoWritersNeverTurnTheDriverOffUnderEachOther) {
  CommPort* p = create(0);
  ASSERT_NE(p, nullptr);
  capture([&] { EXPECT_EQ(p->open(p), 0); });
  // With the clock held, a writer stops in its 10 ms wait, the point where another writer could
  // switch the driver under it.
  clock_.set_auto_advance(false);
  const Bytes a(40, 0xAA), b(40, 0xBB);
  auto wa = std::async(std::launch::async, [&] { return p->write(p, a.data(), 40); });
  auto wb = std::async(std::launch::async, [&] { return p->write(p, b.data(), 40); });
  // Each writer waits 10 ms before its bytes; let both reach their wait if they can.
  for (int i = 0; i < 2; ++i) {
    // If a lock keeps the second writer out, only one can be asleep, so the wait for two runs out
    // after 200 ms and its result is ignored. The first advance lets that writer go on, and the
    // short wait after it gives the other time to reach its own sleep before the second advance.
    // Without a lock both would sleep together, and their writes would overlap.
    clock_.wait_for_sleepers(2, std::chrono::milliseconds(200));
    clock_.advance_ms(10);
    if (i == 0) clock_.wait_for_sleepers(1, std::chrono::milliseconds(200));
  }
  clock_.set_auto_advance(true);
  EXPECT_EQ(wa.get(), 40);
  EXPECT_EQ(wb.get(), 40);
  ASSERT_TRUE(uart_->wait_received(80));
  EXPECT_EQ(uart_->undriven(), Bytes{});
  EXPECT_EQ(uart_->transmissions(), 2);
  Bytes got = uart_->received();
  ASSERT_EQ(got.size(), 80u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 40), got[0] == 0xAA ? a : b);  // never interleaved
  EXPECT_EQ(p->release(p), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, Rs485,
                         ::testing::Values(std::make_tuple("GSU470B", 0, std::vector<int>{65, 50}),
                                           std::make_tuple("GSU460C", 2, std::vector<int>{65}),
                                           std::make_tuple("RMU210", 0, std::vector<int>{57})),
                         [](const auto& info) { return std::string(std::get<0>(info.param)); });

// ---- Door stations' ports 1 and 2 ----------------------------------------------------------------

class DoorPorts : public UartTest {
 protected:
  void SetUp() override {
    UartTest::SetUp();
    if (HasFatalFailure()) return;
    // The far end of the MCU link: it records the frames the library sends and injects the ones it
    // is to receive. The tests cannot run without it, so a missing device is fatal.
    door_ = board_->device<sim::DoorMcuDevice>("/dev/mcu_spi");
    ASSERT_TRUE(door_);
  }
  std::shared_ptr<sim::DoorMcuDevice> door_;
};

TEST_F(DoorPorts, CanAndTunnelGoThroughTheMcuLinkInFramesOf255Bytes) {
  // A real descriptor numbered as the placeholder: the ports must never flush or close it.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // dup2 puts the pipe's end on exactly 4096, which needs a descriptor limit above that number;
  // where the limit is lower, the assertion stops the test here.
  ASSERT_EQ(::dup2(pipe_fds[0], 4096), 4096);
  struct Case {
    int32_t port;
    uint8_t type;
  } cases[] = {{1, 5}, {2, 2}};
  for (const Case& c : cases) {
    CommPort* p = create(c.port);
    ASSERT_NE(p, nullptr);
    capture([&] { EXPECT_EQ(p->open(p), 0); });
    EXPECT_EQ(fd_of(p), 4096);
    CommAttribute attr{9600, 8, 0, 0};
    // A pipe is no terminal, so a termios call on this descriptor would fail. Success here goes
    // with settings and purge that leave it alone.
    EXPECT_EQ(p->setAttribute(p, &attr), 0);
    EXPECT_EQ(p->purge(p, COMM_PURGE_RXCLEAR), 0);
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    door_->clear_frames();
    capture([&] { EXPECT_EQ(p->write(p, data.data(), 300), 300); });
    auto frames = door_->frames(c.type);
    // 300 bytes make frames of 255 and 45 on both ports. Port 2 is not cut into 128-byte pieces as
    // on the MCU channels in channel_test.cpp, though it uses the same frame type 2.
    ASSERT_EQ(frames.size(), 2u) << c.port;
    EXPECT_EQ(frames[0].payload.size(), 255u);
    Bytes joined = frames[0].payload;
    joined.insert(joined.end(), frames[1].payload.begin(), frames[1].payload.end());
    EXPECT_EQ(joined, data);

    // The link keeps the channel's bytes from the first read on.
    uint8_t buf[16] = {};
    clock_.set_auto_advance(false);
    auto n = std::async(std::launch::async, [&] { return p->read(p, buf, sizeof buf); });
    EXPECT_TRUE(clock_.wait_for_sleepers(1));  // the read waits on an empty channel
    door_->send(c.type, {7, 8, 9});
    // Only 3 of the 16 bytes asked for will come, so the clock must run for the read to give up
    // waiting and return them.
    clock_.set_auto_advance(true);
    EXPECT_EQ(n.get(), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), Bytes({7, 8, 9}));
    EXPECT_EQ(p->close(p), 0);
    EXPECT_EQ(p->release(p), 0);
    EXPECT_NE(::fcntl(4096, F_GETFD), -1) << "port " << c.port << " closed the placeholder";
  }
  ::close(4096);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(DoorPorts, Port3HasNoDevice) {
  // The identity changes to a model whose table has a port 3. The create therefore succeeds, and
  // the failure comes only at the open, which finds no device.
  set_identity("QLM750A", 0);
  CommPort* p = create(3);
  ASSERT_NE(p, nullptr);
  Output o = capture([&] { EXPECT_EQ(p->open(p), -1); });
  EXPECT_TRUE(has_line(o.out, "WARN", "comm_open", "comm_open open device file failed\n ")) << o.out;
  EXPECT_EQ(p->release(p), 0);
}

}  // namespace
}  // namespace quern::test
