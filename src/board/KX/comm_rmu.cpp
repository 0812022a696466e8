// Serial channels of the front-panel MCU: port 1 the CAN bus, port 2 the MCU's RS-485 line, ports
// 3 to 5 the extension ports (the alarm panel's port 3 on its second MCU). Their data travels in
// the MCU link's frames and waits in its FIFOs; the channels themselves need no opening.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <quern/comm.h>
#include <quern/spi.h>
#include <quern/ver.h>

#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

namespace {

namespace platform = quern::platform;

// Serves serial ports through the front-panel MCU. COMM_createMcu keeps one counted object per
// port in gCommObj, and the object's slots lead to the COMM_ functions. Read and write look up the
// port in kRoutes, which names the functions that send to or take from the MCU link; purge and the
// extension ports also choose between the two MCUs. The table mutex covers creation and counting,
// not the transfers.
constexpr int kChannels = 6;
// A CAN frame of the MCU link carries at most this many bytes.
constexpr int32_t kFrameData = 255;

// One object per port, counted: every create hands out a reference, the last release frees.
struct Channel {
  int32_t count = 0;
  CommPort* obj = nullptr;
};
std::mutex g_table_mu;
// Indexed by port number. A free slot has a null obj and count 0, and both change together under
// g_table_mu.
Channel gCommObj[kChannels];

int port_of(CommPort* p) { return static_cast<priv_comm*>(p->priv)->port; }

// Only port 3 of QLM750A differs; its ports 4 and 5 use the first MCU like those of the other
// models.
bool on_second_mcu(int port) { return port == 3 && IsModel("QLM750A"); }

// The channel's send, take and purge.
int32_t send_can(int, const uint8_t* data, int32_t length) {
  int32_t done = 0;
  while (done < length) {
    // Long data is cut into frames: 600 bytes go out as 255, 255 and 90.
    const int32_t n = std::min(length - done, kFrameData);
    int32_t r = SPI_putCanData(data + done, n);
    // A failure after some frames reports the bytes already sent, so if the third of those frames
    // fails the result is 510. Only a failure of the first frame hands back the link's own result.
    if (r <= 0) return done ? done : r;
    done += n;
  }
  return done;
}
int32_t send_uart(int, const uint8_t* data, int32_t length) { return SPI_putUartData(data, length); }
int32_t send_extend(int port, const uint8_t* data, int32_t length) {
  return on_second_mcu(port) ? SPI2_extendUartSend(port, data, length) : SPI_extendUartSend(port, data, length);
}
int32_t take_can(int, uint8_t* buf, int32_t size) { return SPI_getCanData(buf, size); }
int32_t take_uart(int, uint8_t* buf, int32_t size) { return SPI_getUartData(buf, size); }
int32_t take_extend(int port, uint8_t* buf, int32_t size) {
  return on_second_mcu(port) ? SPI2_extendUartGet(port, buf, size) : SPI_extendUartGet(port, buf, size);
}

struct Route {
  int32_t (*send)(int port, const uint8_t* data, int32_t length);
  int32_t (*take)(int port, uint8_t* buf, int32_t size);
  const char* name;
};
// The position is the port number, so the order matters. Port 0 has a name but no functions: it
// can be created and opened, yet a write to it returns 0 and a read returns -1.
const Route kRoutes[kChannels] = {
    {nullptr, nullptr, "RS232"},           {send_can, take_can, "CAN"},
    {send_uart, take_uart, "RS485"},       {send_extend, take_extend, "extend com1"},
    {send_extend, take_extend, "extend com2"}, {send_extend, take_extend, "extend com3"},
};
const Route* route_of(int port) { return port >= 0 && port < kChannels ? &kRoutes[port] : nullptr; }

// Translates a baud rate into the code put in the configuration frame. The codes have a gap, 9600
// being 6 and 19200 being 8, so they can't be computed from the position; -1 marks an unsupported
// rate.
int32_t baud_code(int32_t baud) {
  switch (baud) {
    case 1200: return 3;
    case 2400: return 4;
    case 4800: return 5;
    case 9600: return 6;
    case 19200: return 8;
    case 38400: return 9;
    case 57600: return 10;
    case 115200: return 11;
    default: return -1;
  }
}

void free_channel(CommPort* obj) {
  std::free(obj->priv);
  std::free(obj);
}

const quern::state::Registrar kReset{{.forget = [] {
  // Frees each object whatever its count, so pointers handed out earlier are dead after this.
  std::lock_guard<std::mutex> g(g_table_mu);
  for (Channel& c : gCommObj) {
    if (c.obj) free_channel(c.obj);
    c = Channel{};
  }
}}};

// Takes into buf after the `got` bytes already there; the take's result.
int32_t take_more(const Route& r, int port, uint8_t* buf, int32_t length, int32_t got) {
  // The take appends behind the bytes already collected: with length 10 and got 4 it asks for 6
  // more bytes at buf + 4.
  return r.take(port, buf + got, length - got);
}

}  // namespace

extern "C" {

int32_t COMM_createMcu(CommPortDesc* desc, CommPort** out) noexcept try {
  if (!desc || !out) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  // QLM750A needs both MCUs up, whichever port is asked for, although only its port 3 uses the
  // second one.
  if (!mcuIsInit() || (IsModel("QLM750A") && !mcu2IsInit())) {
    QERROR(stdout, "mcu is not init.\n");
    return -1;
  }
  const int32_t port = desc->port;
  if (port < 0) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  if (port >= kChannels) {
    QERROR(stdout, "desc->port is too large!\n");
    return -1;
  }
  std::lock_guard<std::mutex> g(g_table_mu);
  Channel& c = gCommObj[port];
  // A later create for the same port shares the object and adds a reference, so each successful
  // create needs its own release.
  if (c.obj) {
    ++c.count;
    *out = c.obj;
    return 0;
  }
  auto* obj = static_cast<CommPort*>(std::calloc(1, sizeof(CommPort)));
  if (!obj) {
    QERROR(stdout, "malloc CommPort.\n");
    return -1;
  }
  auto* priv = static_cast<priv_comm*>(std::calloc(1, sizeof(priv_comm)));
  if (!priv) {
    QERROR(stdout, "malloc priv_comm.\n");
    std::free(obj);
    return -1;
  }
  // The port number in priv is what the other functions use to find the slot and the route.
  priv->port = port;
  obj->priv = priv;
  obj->addRef = COMM_addRef;
  obj->release = COMM_release;
  obj->open = COMM_open;
  obj->close = COMM_close;
  obj->getCaps = COMM_getCaps;
  obj->setAttribute = COMM_setAttribute;
  obj->read = COMM_read;
  obj->write = COMM_write;
  obj->purge = COMM_purge;
  obj->readWithTimeOut = COMM_readWithTimeOut;
  // The slot is filled only when the object is complete; the failure paths above leave it free for
  // another try.
  c = {1, obj};
  *out = obj;
  return 0;
} QUERN_CATCH(-1)

int32_t COMM_addRef(CommPort* thiz) noexcept try {
  if (!thiz || !thiz->priv || !route_of(port_of(thiz))) return -1;
  std::lock_guard<std::mutex> g(g_table_mu);
  Channel& c = gCommObj[port_of(thiz)];
  if (c.count < 0) return -1;
  ++c.count;
  return 0;
} QUERN_CATCH(-1)

int32_t COMM_release(CommPort* thiz) noexcept try {
  if (!thiz || !thiz->priv || !route_of(port_of(thiz))) {
    QERROR(stdout, "release error\n");
    return -1;
  }
  std::lock_guard<std::mutex> g(g_table_mu);
  Channel& c = gCommObj[port_of(thiz)];
  // The slot must still hold this very object, so a pointer from another source with the same port
  // number can't lower its count.
  if (c.count <= 0 || c.obj != thiz) {
    QERROR(stdout, "release error\n");
    return -1;
  }
  if (--c.count == 0) {
    free_channel(c.obj);
    c = Channel{};
  }
  return 0;
} QUERN_CATCH(-1)

int32_t COMM_open(CommPort* thiz) noexcept try {
  if (!thiz || !thiz->priv) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  const int port = port_of(thiz);
  // Opening only logs the route's name; nothing is sent to the MCU.
  if (const Route* r = route_of(port))
    QINFO("open comm port%d as %s.\n", port, r->name);
  else
    QINFO("unsupport comm port%d.\n", port);
  return 0;
} QUERN_CATCH(-1)

int32_t COMM_close(CommPort* thiz) noexcept try {
  if (!thiz || !thiz->priv) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  const int port = port_of(thiz);
  // Ports 4 and 5 differ only in the log text, which has no full stop.
  if (port == 4 || port == 5)
    QINFO("close comm port%d as %s\n", port, kRoutes[port].name);
  else if (const Route* r = route_of(port))
    QINFO("close comm port%d as %s.\n", port, r->name);
  else
    QINFO("unsupport comm port%d.\n", port);
  return 0;
} QUERN_CATCH(-1)

int32_t COMM_getCaps(CommPort* thiz, CommPortCaps* caps) noexcept try {
  if (!thiz || !thiz->priv || !caps) return -1;
  // The caps of the other ports are left as the caller passed them, with result 0, so the caller
  // should initialise the structure.
  if (port_of(thiz) != 2) return 0;
  if (IsModel("GSU900A") && IsVerMask(15, 1)) {
    caps->rs485 = 0;
  } else {
    caps->serialized = 1;
    caps->rs485 = 1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t COMM_setAttribute(CommPort* thiz, const CommAttribute* a) noexcept try {
  if (!thiz || !thiz->priv || !a) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  const int port = port_of(thiz);
  // Port 4 reports success before any check, so its settings are neither validated nor sent.
  if (port == 4) {
    QINFO("Smart Home serial use default Para!\n");
    return 0;
  }
  const int32_t baud = baud_code(a->baudrate);
  if (baud < 0) {
    QERROR(stdout, "unsupport serial baudrate %d.\n", a->baudrate);
    return -1;
  }
  if (a->databits < 5 || a->databits > 8) {
    QERROR(stdout, "unsupport serial databits %d.\n", a->databits);
    return -1;
  }
  if (a->parity > 2) {
    QERROR(stdout, "unsupport serial parity %d.\n", a->parity);
    return -1;
  }
  // Data bits are sent as an offset from 5. Port 2 at 9600 baud with 8 data bits, 1 as stopbits
  // and 0 as parity gives 2, 6, 3, 1, 0, 0, 1.
  const uint8_t cfg[7] = {static_cast<uint8_t>(port), static_cast<uint8_t>(baud), static_cast<uint8_t>(a->databits - 5),
                          a->stopbits, a->parity, 0, 1};
  SPI_putUartCfg(cfg, sizeof cfg);
  QINFO("serial config: ch = 0, baudrate = %d, dataBits = %d,stopBits = %d, parity = %d, type = 1.\n", a->baudrate,
        a->databits, a->stopbits, a->parity);
  return 0;
} QUERN_CATCH(-1)

int32_t COMM_write(CommPort* thiz, const void* buffer, uint32_t length) noexcept try {
  if (!thiz || !thiz->priv || !buffer || length == 0) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  const int port = port_of(thiz);
  const Route* r = route_of(port);
  if (!r || !r->send) {
    if (!r) QINFO("unsupport comm port%d.\n", port);
    QERROR(stdout, "comm_rmu_write\n");
    return 0;
  }
  // The routes take a signed 32-bit length, so a larger request is cut to INT32_MAX instead of
  // turning negative.
  const auto n = static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX));
  int32_t result = r->send(port, static_cast<const uint8_t*>(buffer), n);
  if (result > 0) return result;
  QERROR(stdout, "comm_rmu_write\n");
  return result;
} QUERN_CATCH(-1)

int32_t COMM_read(CommPort* thiz, void* buffer, uint32_t length) noexcept try {
  if (!thiz || !thiz->priv || !buffer || length == 0) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  const int port = port_of(thiz);
  const Route* r = route_of(port);
  if (!r || !r->take) {
    // No channel: no data would ever come.
    QERROR(stdout, "comm_rmu_read\n");
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(buffer);
  const auto want = static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX));
  int32_t got = 0;
  // Blocks until the full length has arrived, with no time limit. An empty FIFO, a take of 0, only
  // leads to another 10 ms sleep; a negative take ends the call. A caller that can't wait uses
  // COMM_readWithTimeOut.
  for (;;) {
    int32_t n = take_more(*r, port, buf, want, got);
    if (n < 0) {
      QERROR(stdout, "comm_rmu_read\n");
      return n;
    }
    got += n;
    if (got >= want) return got;
    platform::sleep_ms(10);
  }
} QUERN_CATCH(-1)

int32_t COMM_readWithTimeOut(CommPort* thiz, void* buffer, int64_t length, int32_t timeout) noexcept try {
  if (!thiz || !thiz->priv || !buffer || length <= 0) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  const int port = port_of(thiz);
  const Route* r = route_of(port);
  if (!r || !r->take) {
    QERROR(stdout, "comm_rmu_read\n");
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(buffer);
  const auto want = static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX));
  // A timeout of 0 means 300 ms, not an immediate return.
  const int64_t limit = timeout == 0 ? 300 : timeout;  // negative: no limit
  int64_t waited = 0;
  int32_t got = 0;
  for (;;) {
    int32_t n = take_more(*r, port, buf, want, got);
    if (n < 0) {
      QERROR(stdout, "comm_rmu_read\n");
      return n;
    }
    got += n;
    // Checked after a take, so even the shortest timeout tries once. On timeout the bytes so far
    // are returned, fewer than asked and possibly 0.
    if (got >= want || (limit >= 0 && waited >= limit)) return got;
    platform::sleep_ms(10);
    // Counts the sleeps, not a clock, in steps of 10: a timeout of 25 ends when waited reaches 30,
    // and time spent in the takes comes on top.
    waited += 10;
  }
} QUERN_CATCH(-1)

int32_t COMM_purge(CommPort* thiz, uint32_t) noexcept try {
  if (!thiz || !thiz->priv) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  // The second argument is ignored, and the port's buffer is cleared as a whole on the MCU link
  // that serves it.
  const int port = port_of(thiz);
  if (on_second_mcu(port))
    SPI2_clearUartBuf(port);
  else
    SPI_clearUartBuf(port);
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
