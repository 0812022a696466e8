// The front-panel MCU on "/dev/spi_mcu": start-up handshake, receive thread and dispatch, the
// reset button, the network reset, and the puts and getters the board drivers use.
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <quern/gpio.h>
#include <quern/spi.h>
#include <quern/sys.h>
#include <quern/ver.h>

#include "board/KX/mcu_link.h"
#include "module/backoff.h"
#include "module/entry.h"
#include "module/log.h"
#include "platform/platform.h"

// Indexed by message type. Entries whose type is not in kQueuedTypes stay null, and all are null
// before the first create, so users test the pointer first.
fifo* gpSpiRxFifo[35] = {};
fifo* gpSpiRxFifoCom[2] = {};
fifo* gpSpiRxFifoUpgrade433 = nullptr;
// Port number, then index into gpSpiRxFifoCom: port 4 uses FIFO 1. SPI_clearUartBuf repeats this
// mapping by hand, so both must change together.
const SPI_COM_EXTEND gComExtendTable[2] = {{3, 0}, {4, 1}};

namespace {

using quern::mcu::Link;
namespace platform = quern::platform;

// Marks a value that has not arrived yet. It cannot collide with an ADC reading, which is at most
// 255 * 256 + 255 = 65535.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;
// Types queued in gpSpiRxFifo.
constexpr uint8_t kQueuedTypes[] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 17, 20, 25, 34};

// The last answer fetched by SPI_getMcuVersion. The start-up handshake logs its version without
// storing it here, so the first call still asks the MCU.
std::atomic<uint32_t> g_version{kUnknown};
// Written by drain_adc during parsing and read by SPI_getAdc from other threads; each reading is
// one atomic word, so no lock is needed.
std::atomic<uint32_t> g_adc[2] = {kUnknown, kUnknown};

// Initialised statically: it cannot fail, and it is valid before the link's first create.
pthread_mutex_t g_upgrade_lock = PTHREAD_MUTEX_INITIALIZER;

// FIFO size in bytes, chosen by model. The two models that get 2048 bytes for UART data are also
// the ones SPI_putUartData sends to without a pause.
uint32_t capacity(uint8_t type) {
  switch (type) {
    case CMD_UART_DATA:
      if (IsModel("TBC610D") || IsModel("TAC620A")) return 2048;
      return IsModel("QLM750A") ? 512 : 128;
    case CMD_CAN_DATA: return 128;
    case CMD_IC_CARD: return IsModel("GSU480B") ? 512 : 64;
    default: return 64;
  }
}

bool alloc_fifos() {
  // A create that failed before left its FIFOs: only the missing ones are made.
  for (uint8_t t : kQueuedTypes)
    if (!gpSpiRxFifo[t] && !(gpSpiRxFifo[t] = fifo_alloc(capacity(t)))) return false;
  for (fifo*& f : gpSpiRxFifoCom)
    if (!f && !(f = fifo_alloc(256))) return false;
  if (!gpSpiRxFifoUpgrade433 && !(gpSpiRxFifoUpgrade433 = fifo_alloc(64))) return false;
  return true;
}

// Puts the link's data back to its start values. The pointers are nulled after the free, so that
// alloc_fifos makes new FIFOs and the null tests elsewhere hold. Nothing here locks, so no reader
// or parser may be using the FIFOs at that moment.
void forget() {
  for (fifo*& f : gpSpiRxFifo) {
    fifo_free(f);
    f = nullptr;
  }
  for (fifo*& f : gpSpiRxFifoCom) {
    fifo_free(f);
    f = nullptr;
  }
  fifo_free(gpSpiRxFifoUpgrade433);
  gpSpiRxFifoUpgrade433 = nullptr;
  g_version = kUnknown;
  g_adc[0] = kUnknown;
  g_adc[1] = kUnknown;
}

// Gives the shared Link code this MCU's device, log prefixes, parser, allocator and reset. The
// leading 1 is the same link number that notify_frame gets for frames parsed here.
const quern::mcu::LinkSpec kSpec{1,       "/dev/spi_mcu", "spi tx msg: ", "spi rx msg: ", true,
                                 SPI_RX_MAX_LENGTH, SPI_parseMsg, alloc_fifos, forget};

Link& link() { return quern::mcu::first_link(); }

// Types whose FIFO keeps message boundaries, so that a take yields one message. UART, CAN and
// extension-port data are left out because they are byte streams. 86 lies beyond the 35 entries of
// gpSpiRxFifo, so a FIFO for it has to come from outside that array.
bool is_framed(int32_t type) {
  switch (type) {
    case 0: case 1: case 4: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 14:
    case 15: case 17: case 20: case 25: case 34: case 86:
      return true;
    default:
      return false;
  }
}

// The upgrade channel is tested first because its FIFO lives outside the array. The range test
// then keeps a caller's type from indexing past the end; null means that the type has no FIFO.
fifo* fifo_of(int32_t type) {
  if (type == CMD_UPGRADE_433MCU) return gpSpiRxFifoUpgrade433;
  if (type < 0 || type >= 35) return nullptr;
  return gpSpiRxFifo[type];
}

// Index into gpSpiRxFifoCom of an extension port, -1 for a port that does not exist.
int extend_index(uint32_t port) {
  for (const SPI_COM_EXTEND& row : gComExtendTable)
    if (row.port == port) return static_cast<int>(row.fifo_index);
  return -1;
}

// Fingerprint image transfers (commands 834 and 835) would flood the log.
bool is_bulk_fingerprint(const SPI_MSG& m) {
  if (m.type != CMD_FINGERPRINT || m.length < 4) return false;
  // The command number sits in payload bytes 2 and 3, low byte first: 0x42, 0x03 gives 834. The
  // length test above makes sure that both bytes were received.
  unsigned id = m.payload[2] | (m.payload[3] << 8);
  return id == 834 || id == 835;
}

void queue_framed(uint8_t type, fifo* f, const SPI_MSG& m) {
  // A message that does not fit is lost with a warning, and one without a FIFO is lost silently.
  // Parsing goes on either way, so the frame is still dumped and reported.
  if (f && !quern::mcu::put_framed(f, m.payload, m.length)) QWARN_SHORT("FIFO full, MSG_TYPE:%d\n", type);
}

void answer_reset_button() {
  const uint8_t ack = 0;
  SPI_send(CMD_RESET_BUTTON, &ack, 1);
}

// Long press: ten seconds of blinking, then the network settings go and the board restarts.
void reset_and_reboot() {
  const uint8_t on[] = {1, 1}, off[] = {1, 0};
  // Ten rounds of 500 ms on and 500 ms off hold up SPI_parseMsg for ten seconds, and its caller
  // handles no other frame in that time.
  for (int i = 0; i < 10; ++i) {
    SPI_putLedData(on, 2);
    platform::sleep_ms(500);
    SPI_putLedData(off, 2);
    platform::sleep_ms(500);
  }
  QINFO("i will reset IP and reboot\n");
  resetIp();
  rebootSystem();
}

// Two ADC messages at most per frame: {channel, high byte, low byte}.
void drain_adc() {
  for (int i = 0; i < 2; ++i) {
    uint8_t v[3];
    // The message {1, 0x02, 0x10} stores 2 * 256 + 16 = 528 for channel 1. Messages of another
    // length or channel are taken and ignored. Emptying the FIFO here keeps it from filling up,
    // since SPI_getAdc reads the stored value instead.
    if (SPI_getData(CMD_ADC, v, 3) == 3 && v[0] < 2) g_adc[v[0]] = v[1] * 256u + v[2];
  }
}

}  // namespace

namespace quern::mcu {

// Built on the first call; the language guarantees that threads arriving together get the same
// object.
Link& first_link() {
  // Never destroyed: the receive thread goes on while the process exits.
  static Link* l = new Link(kSpec);
  return *l;
}

pthread_mutex_t& upgrade_lock() { return g_upgrade_lock; }

}  // namespace quern::mcu

extern "C" {

uint8_t SPI_calcSum(SPI_MSG* msg) noexcept try {
  if (!msg) {
    QERROR(stdout, "param msg is invalid.\n");
    return 255;
  }
  msg->checksum = quern::mcu::checksum(*msg);
  return msg->checksum;
} QUERN_CATCH(255)

int32_t SPI_txMsg(const SPI_MSG* msg) noexcept try {
  if (!msg) {
    QASSERT(msg);
    return -1;
  }
  ssize_t r = link().write_record(*msg);
  // A record is four bytes plus the payload, so a 10-byte payload must give 14. A short or failed
  // write is warned about here, and the raw result goes back to the caller.
  if (r != 4 + msg->length) QWARN("write spi data error.\n");
  if (!is_bulk_fingerprint(*msg) && !IsModel("BXU810")) link().dump(true, *msg);
  return static_cast<int32_t>(r);
} QUERN_CATCH(-1)

int32_t SPI_send(uint8_t type, const uint8_t* data, int32_t length) noexcept try {
  // The length travels in one byte, which sets the limit of 255; longer data has to go through
  // send_chunks. Null data is accepted for an empty message.
  if (length < 0 || length > 255 || (length > 0 && !data)) {
    QERROR(stdout, "invalid data, type:%d, len:%d\n", type, length);
    return -1;
  }
  SPI_MSG m;
  quern::mcu::build(m, type, data, static_cast<uint8_t>(length));
  // The write result is not passed on: a returned length means that the arguments were accepted,
  // not that the MCU received them. Callers that need to know use a request and wait for the
  // answer.
  SPI_txMsg(&m);
  // The message on the stack is a second copy of the payload, so for key types it is cleared
  // before the function returns.
  quern::mcu::wipe_if_key(type, &m, sizeof m);
  return length;
} QUERN_CATCH(-1)

int32_t SPI_parseMsg(const uint8_t* frame, int32_t size) noexcept try {
  SPI_MSG m;
  if (!quern::mcu::unpack(m, frame, size)) return -1;
  if (m.magic != SPI_MSG_MAGIC) {
    QERROR(stdout, "spi rx magic error.\n");
    return -1;
  }
  const uint8_t type = m.type;
  switch (type) {
    case 0: case 1: case 4: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 14:
    case 17: case 20: case 25: case 34:
      queue_framed(type, gpSpiRxFifo[type], m);
      // The callbacks run after the message is queued, so a handler that reads the FIFO finds it
      // there. drain_adc depends on the same order, because it takes its bytes from the FIFO just
      // filled.
      if (type == CMD_IC_CARD_KEY) quern::mcu::call_card_key_data();
      if (type == CMD_MCU_SET) quern::mcu::call_card_key_enable();
      if (type == CMD_ADC) drain_adc();
      break;
    case CMD_UART_DATA:
    case CMD_CAN_DATA:
      // Stored without a length, so a reader may take the stream in pieces that do not match the
      // messages.
      if (gpSpiRxFifo[type] && !quern::mcu::put_raw(gpSpiRxFifo[type], m.payload, m.length))
        QWARN_SHORT("FIFO full, MSG_TYPE:%d\n", type);
      break;
    case CMD_SERIAL_EXTEND: {
      // An empty payload reads as port 0.
      uint8_t port = m.length ? m.payload[0] : 0;
      int index = extend_index(port);
      if (index < 0) {
        QWARN_PLAIN("CMD_SERIAL_EXTEND ch:%d is err\n", port);
        break;
      }
      fifo* f = gpSpiRxFifoCom[index];
      // The port byte selects the FIFO and is cut off, leaving just stream data in it. A message
      // that consists of the port byte alone queues nothing.
      if (f && m.length > 1 && !quern::mcu::put_raw(f, m.payload + 1, m.length - 1u))
        QWARN_PLAIN("FIFO full, MSG_TYPE:%d\n", type);
      break;
    }
    case CMD_FINGERPRINT:
      // Handed straight to the callback without a FIFO, which is why SPI_getData has nothing to
      // return for this type.
      quern::mcu::call_fingerprint(m.payload, m.length);
      break;
    case CMD_UPGRADE_433MCU:
      queue_framed(type, gpSpiRxFifoUpgrade433, m);
      break;
    case CMD_RESET_BUTTON: {
      // Payload 1 is a short press. It is queued as the two-byte key message {0xE9, 0x01}, which
      // SPI_getKeyData returns like any other key. Every other payload, an empty one included,
      // counts as a long press.
      if (m.length >= 1 && m.payload[0] == 1) {
        answer_reset_button();
        const uint8_t key[] = {0xE9, 0x01};
        fifo* f = gpSpiRxFifo[CMD_RESET_BUTTON];
        if (f && !quern::mcu::put_framed(f, key, 2)) QWARN_SHORT("FIFO full, MSG_TYPE:%d\n", type);
        break;
      }
      // Dumped before the action, which may restart the board and not come back. For the same
      // reason the answer goes out first. The direct return below then avoids a second dump at the
      // end of the function.
      link().dump(false, m);
      answer_reset_button();
      // A registered action replaces the default reset completely: the network settings stay
      // unless the action itself removes them.
      quern::mcu::Action action = quern::mcu::long_press_action();
      if (action)
        action();
      else
        reset_and_reboot();
      quern::mcu::notify_frame(1, false, frame, static_cast<uint32_t>(size));
      return 0;
    }
    default:
      QWARN("unknow packet:%d\n", type);
      break;
  }
  if (!is_bulk_fingerprint(m)) link().dump(false, m);
  quern::mcu::notify_frame(1, false, frame, static_cast<uint32_t>(size));
  return 0;
} QUERN_CATCH(-1)

void* SPI_rxThread(void*) noexcept try {
  QINFO("create SPI_rxThread success, pid = %d\n", static_cast<int>(::getpid()));
  quern::FailureBackoff backoff(Link::kRetryFirstMs, Link::kRetryMaxMs);
  for (;;) {
    // Each turn handles one receive result. A byte clears the failure count, while read errors
    // make the loop wait within the two retry limits instead of spinning on a failing device.
    // Stopped ends the thread.
    switch (link().receive_one()) {
      case Link::Rx::Byte: backoff.succeeded(); break;
      case Link::Rx::ReadError:
        QWARN("read spi data error.\n");
        backoff.failed();
        break;
      case Link::Rx::Stopped: return nullptr;
    }
  }
} QUERN_CATCH(nullptr)

int32_t SPI_createRxThread(void) noexcept try {
  // Held through the whole handshake, so a second caller waits and then finds the link up instead
  // of opening the device again.
  std::lock_guard<std::mutex> g(link().create_lock());
  if (link().up()) return 0;
  // The FIFOs must exist before the thread starts, because the parser drops messages whose FIFO is
  // null.
  if (!alloc_fifos()) {
    QERROR(stdout, "can not alloc fifo.\n");
    return -1;
  }
  // A create that failed later on left the receive thread reading the device.
  if (!link().receiving()) {
    if (!link().open_device()) {
      QERROR(stdout, "can not open /dev/spi_mcu.\n");
      return -1;
    }
    if (!link().start_thread(SPI_rxThread)) {
      QERROR(stdout, "can not create SPI_rxThread.\n");
      return -1;
    }
  }
  // On this model GPIO 66 is held low for 100 ms before the first request goes out; without a GPIO
  // table the pulse is skipped.
  if (IsModel("CSU100A") && pg_gpio) {
    pg_gpio->writeBit(pg_gpio, 66, 0);
    platform::sleep_ms(100);
    pg_gpio->writeBit(pg_gpio, 66, 1);
  }
  const uint8_t ask[4] = {0, 0, 0, 0};
  uint8_t v[4] = {0, 0, 0, 0};
  // Three sends with six waits of 50 ms each take at most about 900 ms. The receive thread must
  // already be running, since the answer comes through its FIFO. A missing answer does not fail
  // the create; the version is then logged as 0 0 0 0.
  if (quern::mcu::request(SPI_send, CMD_VERSION, ask, 4, SPI_getData, CMD_VERSION, fifo_of(CMD_VERSION), v, 4,
                          3, 6, 50) != 4) {
    QWARN("mcu can't response CMD_VERSION.\n");
    std::memset(v, 0, sizeof v);
  }
  QINFO("spi protocol init success.\n");
  QINFO("mcu version: %d %d %d %d.\n", v[0], v[1], v[2], v[3]);
  // Set last, so that mcuIsInit turns true after the handshake. That is also why the handshake
  // makes its own request: SPI_getMcuVersion refuses to work while the link is not up.
  link().set_up();
  return 0;
} QUERN_CATCH(-1)

int32_t mcuIsInit(void) noexcept try { return link().up() ? 1 : 0; } QUERN_CATCH(0)

void resetIp(void) noexcept try {
  static const struct {
    const char* path;
    const char* name;
  } kFiles[] = {
      {"/mnt/mtd/Config/network", "NET_CONF_FILE :"},   {"/mnt/backup/Config/network", "NET_CONF_FILE :"},
      {"/mnt/mtd/Config/network1", "NET_CONF_FILE1 :"}, {"/mnt/backup/Config/network1", "NET_CONF_FILE1 :"},
      {"/mnt/mtd/Config/network2", "NET_CONF_FILE2 :"}, {"/mnt/backup/Config/network2", "NET_CONF_FILE2 :"},
  };
  // Both the working copy and the backup of each file are removed. A failed removal, such as for a
  // file that does not exist, is printed and the rest still go.
  for (const auto& f : kFiles)
    if (platform::unlink(f.path) != 0) std::perror(f.name);

  const char* rtc = "/dev/misc/rtc";
  int fd = platform::open(rtc, O_RDWR);
  if (fd < 0) {
    QINFO("can't open %s\n", rtc);
    return;
  }
  // CMOS records: the offset, then the bytes. Network marker cleared, reset flag set; start-up
  // flag cleared.
  const uint8_t network[] = {40, 0x00, 0x00, 0x66, 0x00};
  // The record above covers offsets 40 to 43, so 0x66 lands on 42; this one puts a zero at offset
  // 1.
  const uint8_t startup[] = {1, 0x00};
  (void)platform::write(fd, network, sizeof network);
  (void)platform::write(fd, startup, sizeof startup);
  platform::close(fd);
  QINFO("clear cmos ip success\n");
} QUERN_CATCH()

// ---- Getters -----------------------------------------------------------------------------------

int32_t SPI_getData(int32_t type, uint8_t* buf, int32_t size) noexcept try {
  if (!buf) {
    QASSERT(buf);
    return -1;
  }
  if (is_framed(type)) {
    fifo* f = fifo_of(type);
    if (!f) return -1;
    int32_t dropped;
    int32_t n = quern::mcu::take_framed(f, buf, size, &dropped);
    // dropped is negative unless a message was too long for the caller's buffer; then it holds
    // that message's length for the log.
    if (dropped >= 0) QERROR(stdout, "Buf size is not enough! type:%d,len:%d\n", type, dropped);
    return n;
  }
  switch (type) {
    case CMD_UART_DATA:
    case CMD_CAN_DATA: {
      fifo* f = gpSpiRxFifo[type];
      return f ? quern::mcu::take_raw(f, buf, size) : -1;
    }
    case CMD_SERIAL_EXTEND: {
      // The caller passes the port in the first byte of its buffer, and received data then
      // overwrites it. The buffer must therefore hold at least one initialised byte, which
      // SPI_extendUartGet sees to.
      int index = extend_index(buf[0]);
      if (index < 0) {
        QWARN_PLAIN("CMD_SERIAL_EXTEND ch:%d is err\n", buf[0]);
        return -1;
      }
      fifo* f = gpSpiRxFifoCom[index];
      return f ? quern::mcu::take_raw(f, buf, size) : -1;
    }
    case CMD_FINGERPRINT:
      return 0;
    default:
      QWARN("unsupport data type: %d\n", type);
      return -1;
  }
} QUERN_CATCH(-1)

int32_t SPI_getResoundData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_RESOUND, buf, size);
} QUERN_CATCH(-1)
int32_t SPI_getAlarmData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_ALARM, buf, size);
} QUERN_CATCH(-1)
int32_t SPI_getUartData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_UART_DATA, buf, size);
} QUERN_CATCH(-1)
int32_t SPI_getCanData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_CAN_DATA, buf, size);
} QUERN_CATCH(-1)
int32_t SPI_getIcData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_IC_CARD, buf, size);
} QUERN_CATCH(-1)
int32_t SPI_getLockData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_UNLOCK, buf, size);
} QUERN_CATCH(-1)
int32_t SPI_getLedData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_LED_DATA, buf, size);
} QUERN_CATCH(-1)
int32_t SPI_getVersionData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_VERSION, buf, size);
} QUERN_CATCH(-1)
int32_t SPI_getCardData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_CARD_NUMBER, buf, size);
} QUERN_CATCH(-1)
int32_t SPI_getResetData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_RESET_BUTTON, buf, size);
} QUERN_CATCH(-1)
int32_t SPI_getICCardKeyData(uint8_t* buf, int32_t size) noexcept try {
  return SPI_getData(CMD_IC_CARD_KEY, buf, size);
} QUERN_CATCH(-1)

int32_t SPI_getKeyData(uint8_t* buf, int32_t size) noexcept try {
  int32_t n = SPI_getData(CMD_KEY, buf, size);
  // An empty or failing key FIFO leads on to the reset button, whose queued messages have the same
  // two-byte form. Waiting keys are thus delivered before a button press.
  if (n > 0) return n;
  return SPI_getData(CMD_RESET_BUTTON, buf, size);
} QUERN_CATCH(-1)

int32_t SPI_extendUartGet(int32_t port, uint8_t* buf, int32_t size) noexcept try {
  if (port != 3 && port != 4) {
    QERROR(stdout, "the comId:%d is not support!\n", port);
    return -1;
  }
  if (!buf) {
    QASSERT(buf);
    return -1;
  }
  // Tested before the port is written, because an empty buffer has no room for that byte.
  if (size <= 0) return 0;
  buf[0] = static_cast<uint8_t>(port);
  return SPI_getData(CMD_SERIAL_EXTEND, buf, size);
} QUERN_CATCH(-1)

// ---- Puts --------------------------------------------------------------------------------------

int32_t SPI_putResoundData(const uint8_t* d, int32_t n) noexcept try {
  return SPI_send(CMD_RESOUND, d, n);
} QUERN_CATCH(-1)
int32_t SPI_putAlarmData(const uint8_t* d, int32_t n) noexcept try { return SPI_send(CMD_ALARM, d, n); } QUERN_CATCH(-1)
int32_t SPI_putUartCfg(const uint8_t* d, int32_t n) noexcept try {
  return SPI_send(CMD_UART_CFG, d, n);
} QUERN_CATCH(-1)
int32_t SPI_putCanData(const uint8_t* d, int32_t n) noexcept try {
  return SPI_send(CMD_CAN_DATA, d, n);
} QUERN_CATCH(-1)
int32_t SPI_putLockData(const uint8_t* d, int32_t n) noexcept try { return SPI_send(CMD_UNLOCK, d, n); } QUERN_CATCH(-1)
int32_t SPI_putLedData(const uint8_t* d, int32_t n) noexcept try {
  return SPI_send(CMD_LED_DATA, d, n);
} QUERN_CATCH(-1)
int32_t SPI_putVersionData(const uint8_t* d, int32_t n) noexcept try {
  return SPI_send(CMD_VERSION, d, n);
} QUERN_CATCH(-1)
int32_t SPI_putExtPowerData(const uint8_t* d, int32_t n) noexcept try {
  return SPI_send(CMD_EXT_POWER, d, n);
} QUERN_CATCH(-1)
int32_t SPI_putBeepData(const uint8_t* d, int32_t n) noexcept try { return SPI_send(CMD_BEEP, d, n); } QUERN_CATCH(-1)
int32_t SPI_putICCardKeyData(const uint8_t* d, int32_t n) noexcept try {
  return SPI_send(CMD_IC_CARD_KEY, d, n);
} QUERN_CATCH(-1)
int32_t SPI_putMcusetData(const uint8_t* d, int32_t n) noexcept try {
  return SPI_send(CMD_MCU_SET, d, n);
} QUERN_CATCH(-1)
int32_t SPI_putFingerPrintData(const uint8_t* d, int32_t n) noexcept try {
  return SPI_send(CMD_FINGERPRINT, d, n);
} QUERN_CATCH(-1)
int32_t SPI_putCardData(const uint8_t* d, int32_t n) noexcept try {
  return SPI_send(CMD_CARD_CONTROL, d, n);
} QUERN_CATCH(-1)

int32_t SPI_putExtModulePowerData(int32_t module, int32_t state) noexcept try {
  // The state takes the low two bits and the module the six above: module 2 with state 3 gives 11.
  // Modules above 63 do not fit in the byte.
  const uint8_t b = static_cast<uint8_t>(module * 4 + (state & 3));
  return SPI_send(CMD_EXT_MODULE_POWER, &b, 1);
} QUERN_CATCH(-1)

int32_t SPI_putUartData(const uint8_t* data, int32_t length) noexcept try {
  // Zero length succeeds before the pointer is looked at, so null data is accepted here.
  if (length == 0) return 0;
  if (length < 0 || !data) {
    QERROR(stdout, "invalid data, type:%d, len:%d\n", CMD_UART_DATA, length);
    return -1;
  }
  const bool pause = !IsModel("TBC610D") && !IsModel("TAC620A");
  // -1 stands where SPI_extendUartSend passes its port, as plain UART data carries no port byte.
  quern::mcu::send_chunks(SPI_send, CMD_UART_DATA, -1, data, length, pause ? 20 : 0);
  return length;
} QUERN_CATCH(-1)

int32_t SPI_extendUartSend(int32_t port, const uint8_t* data, int32_t length) noexcept try {
  if (length == 0) return 0;
  if (port != 3 && port != 4) {
    QERROR(stdout, "the comId:%d is not support!\n", port);
    return -1;
  }
  if (length < 0 || !data) {
    QERROR(stdout, "invalid data, type:%d, len:%d\n", CMD_SERIAL_EXTEND, length);
    return -1;
  }
  quern::mcu::send_chunks(SPI_send, CMD_SERIAL_EXTEND, port, data, length, 20);
  return length;
} QUERN_CATCH(-1)

// ---- Requests ----------------------------------------------------------------------------------

int32_t SPI_GetMcuAlarmNum(void) noexcept try {
  const uint8_t ask = 0;
  uint8_t count = 0;
  // Up to five sends with a single 50 ms wait after each, so about 250 ms at most.
  if (quern::mcu::request(SPI_send, CMD_ALARM_NUM, &ask, 1, SPI_getData, CMD_ALARM_NUM,
                          fifo_of(CMD_ALARM_NUM), &count, 1, 5, 1, 50) != 1)
    return -1;
  return count;
} QUERN_CATCH(-1)

int32_t SPI_getMcuVersion(uint32_t* version, int32_t refresh) noexcept try {
  // Comes before the cache, so even a known version is refused while the link is down.
  if (!mcuIsInit()) return -1;
  if (!version) {
    QASSERT(version);
    return -1;
  }
  uint32_t cached = g_version;
  if (cached != kUnknown && !refresh) {
    *version = cached;
    return 0;
  }
  const uint8_t ask[4] = {0, 0, 0, 0};
  uint8_t v[4];
  if (quern::mcu::request(SPI_send, CMD_VERSION, ask, 4, SPI_getData, CMD_VERSION, fifo_of(CMD_VERSION), v, 4,
                          3, 6, 50) != 4) {
    QWARN("mcu can't response CMD_VERSION.\n");
    return -1;
  }
  // The first byte ends up highest: {1, 2, 3, 4} gives 0x01020304. Widening before the shift keeps
  // a first byte of 128 or more out of the sign bit of an int.
  uint32_t value = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
  // Stored after a full answer, so a failed refresh leaves the previous version cached.
  g_version = value;
  *version = value;
  QINFO("version:0x%08x\n", value);
  return 0;
} QUERN_CATCH(-1)

int32_t SPI_getAdc(int32_t channel, uint32_t* value) noexcept try {
  if (channel != 0 && channel != 1) return -1;
  if (!value) {
    QASSERT(value);
    return -1;
  }
  // Loaded once, so the value tested is the value returned even if a new reading arrives in
  // between.
  uint32_t v = g_adc[channel];
  if (v == kUnknown) return -1;
  *value = v;
  return 0;
} QUERN_CATCH(-1)

void SPI_clearData(int32_t type) noexcept try {
  // Extension ports are not covered, since the type alone does not tell which of the two FIFOs is
  // meant; SPI_clearUartBuf clears them by port.
  if (type == CMD_UART_DATA || type == CMD_CAN_DATA || is_framed(type)) {
    if (fifo* f = fifo_of(type)) fifo_reset(f);
    return;
  }
  QWARN("unsupport data type: %d\n", type);
} QUERN_CATCH()

void SPI_clearUartBuf(int32_t port) noexcept try {
  fifo* f = nullptr;
  // Ports 1 and 2 are the CAN and UART FIFOs, 3 and 4 the extension ports. Other numbers are
  // ignored without a warning.
  switch (port) {
    case 1: f = gpSpiRxFifo[CMD_CAN_DATA]; break;
    case 2: f = gpSpiRxFifo[CMD_UART_DATA]; break;
    case 3: f = gpSpiRxFifoCom[0]; break;
    case 4: f = gpSpiRxFifoCom[1]; break;
    default: break;
  }
  if (f) fifo_reset(f);
} QUERN_CATCH()

}  // extern "C"
