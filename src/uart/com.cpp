// Local serial ports: port 0 on the SoC's UART "/dev/ttyS0" (an RS-485 line with a direction
// output on a few products), ports 1 and 2 on the door stations' MCU link (CAN and the serial
// tunnel), port 3 without a device.
#include "module/entry.h"
#include "uart/com.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>

#include <quern/comm.h>
#include <quern/gpio.h>
#include <quern/mcu_spi.h>
#include <quern/ver.h>

#include "module/log.h"
#include "module/object.h"
#include "platform/platform.h"
#include "platform/tty.h"

int32_t g_mw_comm_fd[2] = {-1, -1};

namespace {

namespace platform = quern::platform;
using quern::uart::kPlaceholderFd;
using Priv = priv_comm_local;

constexpr uint32_t kCreatedBits[quern::uart::kPorts] = {QUERN_CREATED_COMM0, QUERN_CREATED_COMM1,
                                                        QUERN_CREATED_COMM2, QUERN_CREATED_COMM3};
// A door-station MCU frame carries at most this many bytes.
constexpr uint32_t kFrameData = 255;

void teardown(void* thiz, void* priv);
void reset(void* thiz, void* priv);

const quern::ObjectKind kKinds[quern::uart::kPorts] = {
    {&g_obj_created_libsdk, kCreatedBits[0], teardown, reset},
    {&g_obj_created_libsdk, kCreatedBits[1], teardown, reset},
    {&g_obj_created_libsdk, kCreatedBits[2], teardown, reset},
    {&g_obj_created_libsdk, kCreatedBits[3], teardown, reset},
};
const quern::AllocMessages kAllocMessages{stderr, "malloc(sizeof(CommPort))", "malloc(sizeof(priv_module))"};

Priv* priv_of(CommPort* p) { return static_cast<Priv*>(p->priv); }
int port_of(CommPort* p) { return priv_of(p)->common.kind; }
pthread_mutex_t* lock_of(Priv* p) { return static_cast<pthread_mutex_t*>(p->pmutex); }

// Holds the port's lock, when it has one, for the life of the guard.
class PortLock {
 public:
  explicit PortLock(Priv* p) : m_(lock_of(p)) {
    if (m_) pthread_mutex_lock(m_);
  }
  ~PortLock() {
    if (m_) pthread_mutex_unlock(m_);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Drives port 0's RS-485 direction output: 1 transmit, 0 receive.
void set_direction(int level) {
  const quern::uart::Rs485Lines* r = quern::uart::rs485_lines();
  if (!r || !pg_gpio) return;
  for (int i = 0; i < r->count; ++i) pg_gpio->writeBit(pg_gpio, r->lines[i], level);
}

// A descriptor the port really holds (not the door stations' placeholder).
bool holds_device(const Priv* p) { return p->common.fd > 0 && p->common.fd != kPlaceholderFd; }

// Flushes, leaves raw mode and closes the line; port 0 gives the console back.
void close_line(Priv* p, bool give_console) {
  if (holds_device(p)) {
    platform::tcflush(p->common.fd, TCIOFLUSH);
    tty_exit(p->common.kind);
    platform::close(p->common.fd);
    if (p->common.kind == 0 && give_console) shell_tty(0, 1, -1);
  }
  p->common.fd = -1;
}

void free_lock(Priv* p) {
  if (pthread_mutex_t* m = lock_of(p)) {
    pthread_mutex_destroy(m);
    std::free(m);
  }
  p->pmutex = nullptr;
}

void teardown(void*, void* priv) {
  Priv* p = static_cast<Priv*>(priv);
  if (p->common.kind < 2) g_mw_comm_fd[p->common.kind] = -1;
  free_lock(p);
}

// A state reset: the line is closed as a close would (the console stays with the test).
void reset(void* thiz, void* priv) {
  close_line(static_cast<Priv*>(priv), false);
  teardown(thiz, priv);
}

// Sends through the door-station link in frames of at most 255 bytes. The bytes sent when any
// went, else the failed send's result.
int32_t put_frames(int32_t (*put)(const uint8_t*, int32_t), const uint8_t* data, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    const uint32_t n = std::min(length - done, kFrameData);
    int32_t r = put(data + done, static_cast<int32_t>(n));
    if (r <= 0) return done ? static_cast<int32_t>(done) : r;
    done += n;
  }
  return static_cast<int32_t>(done);
}

// Port 0: what arrived of `length` bytes, waiting up to 500 ms for each piece.
int32_t read_line(Priv* p, uint8_t* buf, uint32_t length) {
  uint32_t got = 0;
  while (got < length) {
    pollfd pfd{p->common.fd, POLLIN, 0};
    int r = platform::poll(&pfd, 1, 500);
    if (r < 0) {
      QERROR(stderr, "select\n");
      return got ? static_cast<int32_t>(got) : r;
    }
    if (r == 0) break;
    ssize_t n;
    {
      PortLock g(p);
      n = platform::read(p->common.fd, buf + got, length - got);
    }
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      continue;
    }
    // A line that hung up (or failed) delivers nothing more.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  return got ? static_cast<int32_t>(std::min<uint32_t>(got, INT32_MAX)) : -1;
}

// Port 0: the direction output goes to transmit, and back to receive once the bytes are out,
// all inside the port's lock, so two writers never turn the driver off under each other.
int32_t write_line(Priv* p, const uint8_t* buf, uint32_t length) {
  PortLock g(p);
  const bool rs485 = p->caps.rs485 && p->common.kind == 0;
  if (rs485) set_direction(1);
  platform::sleep_ms(10);
  ssize_t r = platform::write(p->common.fd, buf, length);
  if (p->caps.serialized) {
    platform::tcdrain(p->common.fd);
    if (rs485) set_direction(0);
  }
  return static_cast<int32_t>(r);
}

int32_t comm_close(CommPort* thiz) noexcept try {
  if (verify_para_comm(thiz, 3, "") < 0) return -1;
  Priv* p = priv_of(thiz);
  if (p->common.ref < 1) return -1;
  close_line(p, true);
  return 0;
} QUERN_CATCH(-1)

int32_t comm_setattribute(CommPort* thiz, const CommAttribute* attributes) noexcept try {
  if (verify_para_comm(thiz, 3, "") < 0 || !attributes) return -1;
  Priv* p = priv_of(thiz);
  if (p->common.kind == 1 || p->common.kind == 2) return 0;
  int32_t r = SetAttribute(p->common.fd, attributes);
  return r < 0 ? r : 0;
} QUERN_CATCH(-1)

bool init_port(CommPort* obj, Priv* p, int port) {
  p->common.kind = port;
  if (port == 0 && quern::uart::rs485_lines()) {
    p->caps.serialized = 1;
    p->caps.rs485 = 1;
    set_direction(0);
  }
  if (port == 1 && g_mw_product_type == 10) p->caps.serialized = 1;
  if (port == 2) p->caps.rs485 = 1;
  if (p->caps.serialized) {
    auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
    if (!m) {
      QERROR(stderr, "malloc(sizeof(pthread_mutex_t))");
      return false;
    }
    if (pthread_mutex_init(m, nullptr) != 0) {
      QERROR(stderr, "pthread_mutex_init(priv->pmutex, NULL");
      std::free(m);
      return false;
    }
    p->pmutex = m;
  }
  obj->addRef = comm_addref;
  obj->release = comm_release;
  obj->open = comm_open;
  obj->close = comm_close;
  obj->getCaps = comm_getcaps;
  obj->setAttribute = comm_setattribute;
  obj->read = comm_read;
  obj->write = comm_write;
  obj->purge = comm_purge;
  obj->readWithTimeOut = nullptr;
  quern::uart::clear_terminal(port);
  return true;
}

}  // namespace

extern "C" {

int32_t COMM_createDm36x(CommPortDesc* desc, CommPort** out) noexcept try {
  if (!desc || !out) {
    QERROR(stdout, "param commPort or desc is invalid\n");
    if (out) *out = nullptr;
    return -1;
  }
  *out = nullptr;
  const int32_t port = desc->port;
  const int count = quern::uart::port_count();
  // Numbered from 0: a port equal to the count is past the last one.
  if (count < 0 || port < 0 || port >= count) {
    QERROR(stderr, "createCommPort's port=%d", port);
    return -1;
  }
  if (port >= quern::uart::kPorts) {
    QERROR(stdout, "desc->port %d is invalid\n", port);
    return -1;
  }
  if (g_obj_created_libsdk & kCreatedBits[port]) {
    QPLAIN("comm%d has created", port + 1);
    return -1;
  }
  return quern::object_create<CommPort, Priv>(out, kKinds[port], kAllocMessages, QUERN_LOG_SITE,
                                              quern::PrivAttach::BeforeInit,
                                              [port](CommPort* obj, Priv* p) { return init_port(obj, p, port); });
} QUERN_CATCH(-1)

int32_t comm_addref(CommPort* thiz) noexcept try { return quern::object_add_ref(thiz); } QUERN_CATCH(-1)

int32_t comm_release(CommPort* thiz) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  Priv* p = priv_of(thiz);
  if (p->common.ref < 1) return 0;
  // The last reference closes an open line as close does (the placeholder is no descriptor).
  if (p->common.ref == 1) close_line(p, true);
  return quern::object_release(thiz, kKinds[p->common.kind]);
} QUERN_CATCH(-1)

int32_t comm_open(CommPort* thiz) noexcept try {
  QPLAIN("%s\n", "comm_open");
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  Priv* p = priv_of(thiz);
  if (p->common.fd > 0) {
    QWARN("warn: %s  CommPort has opend already \n", __func__);
    return 0;
  }
  int fd = -1;
  switch (p->common.kind) {
    case 0: fd = quern::open_object_device(quern::uart::kTtyDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); break;
    case 1:
    case 2: fd = kPlaceholderFd; break;
    default: break;
  }
  if (fd < 0) {
    QWARN("%s open device file failed\n ", __func__);
    return -1;
  }
  if (p->common.kind == 0) {
    if (tty_raw(0, fd) != 0) {
      // A line left in cooked mode would garble every byte: the open fails.
      quern::log_system_error("[libquern] ", "tty_raw");
      platform::close(fd);
      return -1;
    }
    shell_tty(0, 0, fd);
    platform::tcflush(fd, TCIOFLUSH);
  }
  p->common.fd = fd;
  return 0;
} QUERN_CATCH(-1)

int32_t comm_getcaps(CommPort* thiz, CommPortCaps* caps) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0 || !caps) return -1;
  *caps = priv_of(thiz)->caps;
  return 0;
} QUERN_CATCH(-1)

int32_t comm_read(CommPort* thiz, void* buffer, uint32_t length) noexcept try {
  if (verify_para_comm(thiz, 3, "") < 0) {
    QERROR(stdout, "verify_para_comm\n");
    return -1;
  }
  if (!buffer || length == 0) {
    QERROR(stdout, "buf or len is invalid\n");
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(buffer);
  const auto n = static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX));
  switch (port_of(thiz)) {
    case 1: return mcu_spi_get_can_data(buf, n);
    case 2: return mcu_spi_get_uart_data(buf, n);
    default: return read_line(priv_of(thiz), buf, static_cast<uint32_t>(n));
  }
} QUERN_CATCH(-1)

int32_t comm_write(CommPort* thiz, const void* buffer, uint32_t length) noexcept try {
  if (verify_para_comm(thiz, 3, "") < 0) {
    QERROR(stdout, "verify_para_comm\n");
    return -1;
  }
  if (!buffer || length == 0) {
    QERROR(stdout, "buf or len is invalid!\n");
    return -1;
  }
  auto* buf = static_cast<const uint8_t*>(buffer);
  const uint32_t n = std::min<uint32_t>(length, INT32_MAX);
  switch (port_of(thiz)) {
    case 1: return put_frames(mcu_spi_put_can_data, buf, n);
    case 2: return put_frames(mcu_spi_put_uart_data, buf, n);
    default: return write_line(priv_of(thiz), buf, n);
  }
} QUERN_CATCH(-1)

int32_t comm_purge(CommPort* thiz, uint32_t flags) noexcept try {
  if (verify_para_comm(thiz, 3, "") < 0) return -1;
  Priv* p = priv_of(thiz);
  int action;
  switch (flags) {
    case COMM_PURGE_TXABORT: action = TCOOFF; break;
    case COMM_PURGE_RXABORT: action = TCIOFF; break;
    case COMM_PURGE_TXCLEAR: action = TCOFLUSH; break;
    case COMM_PURGE_RXCLEAR: action = TCIFLUSH; break;
    default:
      QERROR(stderr, "Unknow flag\n");
      return -1;
  }
  if (!holds_device(p)) return 0;
  if (flags <= COMM_PURGE_RXABORT)
    platform::tcflow(p->common.fd, action);
  else
    platform::tcflush(p->common.fd, action);
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
