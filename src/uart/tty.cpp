// Sets up terminals for the local ports and writes the console's descriptor to the boot-parameter
// node. SetAttribute works on a bare descriptor and keeps nothing, while tty_raw stores the old
// settings under a terminal id for tty_exit to put back. shell_tty opens the node on first use and
// keeps it open. The terminal table and the node's descriptor each have their own mutex, and the
// registered reset hook clears both.
#define QUERN_UNIT "../src/uart/com.cpp"
// Terminal helpers of the local ports: line settings, raw mode and back, and the console
// hand-over through the boot-parameter node.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <termios.h>

#include <quern/comm.h>

#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"
#include "platform/tty.h"
#include "uart/com.h"

namespace {

namespace platform = quern::platform;
using quern::uart::kPorts;

// Raw mode per terminal id.
struct Terminal {
  int fd = -1;
  bool raw = false;
  // The settings from before tty_raw; they mean something only while raw is true.
  termios saved{};
};
std::mutex g_terminals_mu;
Terminal g_terminals[kPorts];

std::mutex g_bootpara_mu;
int g_bootpara_fd = -1;

// True means the id is refused, and the refusal is already logged. Valid ids run from 0 to kPorts
// - 1.
bool bad_id(int32_t id) {
  if (id >= 0 && id < kPorts) return false;
  QERROR(stderr, "id=%d >=%d,illegal\n", id, kPorts);
  return true;
}

// B0 marks an unsupported rate. As a real speed it would hang up the line, so callers must stop on
// it before setting anything.
speed_t speed_of(int32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

// The failure value is -1 because 0 is a real answer: CS5 is 0 on Linux.
tcflag_t size_of(uint8_t bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    case 8: return CS8;
    default: return static_cast<tcflag_t>(-1);
  }
}

// The inner block releases the terminal mutex before the node's mutex is taken, so the two are
// never held together. Saved settings are dropped here, not put back on the line.
const quern::state::Registrar kReset{{.forget = [] {
  {
    std::lock_guard<std::mutex> g(g_terminals_mu);
    for (Terminal& t : g_terminals) t = Terminal{};
  }
  std::lock_guard<std::mutex> g(g_bootpara_mu);
  if (g_bootpara_fd >= 0) platform::close(g_bootpara_fd);
  g_bootpara_fd = -1;
}}};

}  // namespace

namespace quern::uart {

// Forgets the saved settings without touching the line; a later tty_exit for this id then returns
// 0 and does nothing.
void clear_terminal(int id) {
  if (id < 0 || id >= kPorts) return;
  std::lock_guard<std::mutex> g(g_terminals_mu);
  g_terminals[id] = Terminal{};
}

}  // namespace quern::uart

extern "C" {

int32_t SetAttribute(int32_t fd, const CommAttribute* a) noexcept try {
  if (fd < 0 || !a) return -1;
  QPLAIN("@@@@SetAttribute fd=%d\n", fd);
  QPLAIN("SetAttribute baudrate=%d,p:%d,s:%d,d:%d\n", a->baudrate, a->parity, a->stopbits, a->databits);
  termios t{};
  if (platform::tcgetattr(fd, &t) != 0) {
    quern::log_system_error("[libquern] ", "tcgetattr");
    return -1;
  }
  // A value the line cannot take changes nothing.
  const speed_t speed = speed_of(a->baudrate);
  // The checks run on the local copy t before the first change to it, and the line itself changes
  // only at tcsetattr.
  if (speed == B0) {
    QWARN("unsupported baudrate %d\n", a->baudrate);
    return -1;
  }
  if (a->parity > 2) {
    QWARN("unsupported parity %d\n", a->parity);
    return -1;
  }
  const tcflag_t size = size_of(a->databits);
  if (size == static_cast<tcflag_t>(-1)) {
    QWARN("unsupported data bits %d\n", a->databits);
    return -1;
  }
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  // Parity 0 is none, 1 is odd and 2 is even; INPCK turns on the input check to go with it.
  if (a->parity == 0) {
    t.c_cflag &= ~(PARENB | PARODD);
    t.c_iflag &= ~INPCK;
  } else {
    t.c_cflag |= PARENB;
    if (a->parity == 1)
      t.c_cflag |= PARODD;
    else
      t.c_cflag &= ~PARODD;
    t.c_iflag |= INPCK;
  }
  // The size codes share bits, so the old one must be cleared first: CS7 merged into CS8 would
  // still read as CS8.
  t.c_cflag = (t.c_cflag & ~CSIZE) | size;
  // Stop bits never refuse the call. Any value but 2 gives one stop bit, with a warning unless it
  // is 0.
  if (a->stopbits == 2) {
    t.c_cflag |= CSTOPB;
  } else {
    if (a->stopbits != 0) QWARN("unsupported stop bits %d\n", a->stopbits);
    t.c_cflag &= ~CSTOPB;
  }
  // Drops bytes queued in both directions, so none received or waiting under the old settings
  // cross over to the new ones.
  platform::tcflush(fd, TCIOFLUSH);
  if (platform::tcsetattr(fd, TCSANOW, &t) != 0) {
    quern::log_system_error("[libquern] ", "tcsetattr");
    return -1;
  }
  QPLAIN("comm set attribute success!");
  return 0;
} QUERN_CATCH(-1)

int32_t tty_raw(int32_t id, int32_t fd) noexcept try {
  if (bad_id(id)) return -1;
  termios saved{};
  if (platform::tcgetattr(fd, &saved) != 0) return -1;
  termios t = saved;
  t.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  t.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
  t.c_oflag &= ~OPOST;
  t.c_cflag &= ~(CSIZE | PARENB);
  // A read blocks until at least one byte is there, with no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (platform::tcsetattr(fd, TCSANOW, &t) != 0) return -1;
  // Recorded only after the line has switched, so a failed call leaves the table as it was.
  std::lock_guard<std::mutex> g(g_terminals_mu);
  g_terminals[id] = {fd, true, saved};
  return 0;
} QUERN_CATCH(-1)

int32_t tty_exit(int32_t id) noexcept try {
  if (bad_id(id)) return -1;
  std::lock_guard<std::mutex> g(g_terminals_mu);
  Terminal& t = g_terminals[id];
  // Not in raw mode counts as success, so a second tty_exit does no harm.
  if (!t.raw) return 0;
  // On failure the entry stays, so the caller can try again with the same saved settings.
  if (platform::tcsetattr(t.fd, TCSANOW, &t.saved) != 0) return -1;
  t = Terminal{};
  return 0;
} QUERN_CATCH(-1)

int32_t shell_tty(int32_t id, int32_t status, int32_t fd) noexcept try {
  // Status 0 writes the given fd to the node; status 1 writes "fd -1" whatever fd is.
  if (status < 0 || status >= 2) {
    QERROR(stderr, "status=%d,id=%d\n", status, id);
    return -1;
  }
  std::lock_guard<std::mutex> g(g_bootpara_mu);
  if (g_bootpara_fd < 0) {
    g_bootpara_fd = platform::open(quern::uart::kBootPara, O_RDWR | O_CLOEXEC);
    if (g_bootpara_fd < 0) {
      QERROR(stderr, "%s", quern::uart::kBootPara);
      return -1;
    }
  }
  // The longest text, "fd -2147483648", takes 15 bytes with its terminator.
  char text[32];
  std::snprintf(text, sizeof text, "fd %d", status == 0 ? fd : -1);
  QPLAIN("name:%s\n", text);
  ssize_t r = platform::write(g_bootpara_fd, text, std::strlen(text));
  if (r < 0) QERROR(stderr, "write %s", quern::uart::kBootPara);
  // Success is the number of bytes written, not 0: "fd 5" returns 4.
  return static_cast<int32_t>(r);
} QUERN_CATCH(-1)

}  // extern "C"
