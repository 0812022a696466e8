// Linux input devices: name, event types, axis ranges, one event at a time, a device by name.
#define QUERN_UNIT "../src/mouse/mouse.cpp"
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>

#include <quern/mouse.h>

#include "module/entry.h"
#include "module/log.h"
#include "platform/platform.h"

namespace {

// The requests as the board's kernel numbers them (the size is in bits 16-29).
constexpr unsigned long kGetName = 0x80004506;  // EVIOCGNAME(0)
constexpr unsigned long kGetEventBits = 0x801f4520;  // EVIOCGBIT(0, 31)
constexpr size_t kEventBitsSize = 31;
constexpr unsigned long kGetAbsX = 0x80144540;  // EVIOCGABS(ABS_X) of a 20-byte record
constexpr unsigned long kGetAbsY = 0x80144541;
constexpr int kEvAbs = 3;

// {value, minimum, maximum, fuzz, flat}
struct AbsRecord {
  int32_t value, minimum, maximum, fuzz, flat;
};
static_assert(sizeof(AbsRecord) == 20);

// The kernel's event record: 16 bytes where a long is 32 bits (the board), 24 on a 64-bit host.
static_assert(sizeof(input_event) == 2 * sizeof(long) + 8);

constexpr int kEventNodes = 4;

}  // namespace

int32_t get_input_name(int32_t fd, char* buf, int32_t len) noexcept try {
  if (!buf || len < 1) return -1;
  std::memset(buf, 0, static_cast<size_t>(len));
  // One byte less than the buffer: a name that fills the request still ends in the zero.
  size_t room = static_cast<size_t>(len) - 1;
  int r = quern::platform::ioctl(fd, kGetName | ((room & 0x3fff) << 16), buf, room);
  return r < 0 ? r : 1;
} QUERN_CATCH(-1)

int32_t __is_abs_dev(int32_t fd) noexcept try {
  uint8_t bits[kEventBitsSize] = {};
  if (quern::platform::ioctl(fd, kGetEventBits, bits, sizeof bits) < 0) return 0;
  return (bits[0] >> kEvAbs) & 1;
} QUERN_CATCH(0)

int32_t get_input_max(int32_t fd, int32_t* xmax, int32_t* ymax) noexcept try {
  AbsRecord x{}, y{};
  int r = quern::platform::ioctl(fd, kGetAbsX, &x, sizeof x);
  if (r < 0) {
    std::puts("[libquern] get input abs x error");
    return r;
  }
  r = quern::platform::ioctl(fd, kGetAbsY, &y, sizeof y);
  if (r < 0) {
    std::puts("[libquern] get input abs y error");
    return r;
  }
  if (xmax) *xmax = x.maximum;
  if (ymax) *ymax = y.maximum;
  return 1;
} QUERN_CATCH(-1)

int32_t poll_input_by_name(const char* name) noexcept try {
  if (!name) return -1;
  for (int i = 0; i < kEventNodes; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/event%d", i);
    int fd = quern::platform::open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    char found[256];
    if (get_input_name(fd, found, sizeof found) > 0 && std::strcmp(found, name) == 0) return fd;
    quern::platform::close(fd);
  }
  return -1;
} QUERN_CATCH(-1)

int32_t input_read(uint32_t* event, int32_t fd) noexcept try {
  if (fd < 1) {
    QPLAIN("event fd %d invalid\n", fd);
    return -1;
  }
  if (!event) return -1;
  input_event ev{};
  ssize_t n = quern::platform::read(fd, &ev, sizeof ev);
  if (n != static_cast<ssize_t>(sizeof ev)) return -1;
  event[0] = ev.type;
  event[1] = ev.code;
  event[2] = static_cast<uint32_t>(ev.value);
  return static_cast<int32_t>(n);
} QUERN_CATCH(-1)
