// Door stations GSU310A, GSU320A, GSU310B, GSU320B, GSU310C and QWU500B: their MCU link over the
// message device "/dev/mcu_spi" (receive thread, per-type FIFOs, puts and gets, version, firmware
// upgrade) and their face board (call button, keys, alarms, cards, door, backlight, light level).
#include "board/KX/faceboard_gsu310ax.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include <quern/faceboard.h>
#include <quern/fifo.h>
#include <quern/gpio.h>
#include <quern/mcu_spi.h>
#include <quern/module.h>
#include <quern/ver.h>

#include "board/KX/mcu_link.h"
#include "faceboard/card_text.h"
#include "faceboard/faceboard_priv.h"
#include "faceboard/light.h"
#include "faceboard/mfrc522.h"
#include "faceboard/panel.h"
#include "module/backoff.h"
#include "module/entry.h"
#include "module/fifo_watch.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

// Indexed by message type, hence 35 entries for types up to 34. A null entry means nobody collects
// that type: its frames are dumped to the log but not queued.
fifo* g_fifo[35] = {};
// One FIFO for each length of card number: 4, 5 and 10 bytes. Records carry no length of their
// own, so mixing lengths in one FIFO would lose the borders between cards.
fifo* gCardFifo[3] = {};

namespace quern::kx {

namespace {

// The second byte of a frame, and for received types also the index into g_fifo, so a type above
// 34 needs a longer table. kCard is the exception: its frames go to gCardFifo.
enum MsgType : uint8_t {
  kAlarm = 1,
  kUart = 2,
  kKey = 4,
  kCan = 5,
  kCard = 6,
  kUpgradeStart = 8,
  kUpgradePacket = 9,
  kUpgradeStatus = 10,
  kLed = 11,
  kVersion = 12,
  kIcCardKey = 25,
  kMcuSet = 34,
};

// First byte of a frame. After it come the type, the payload length, the payload and one trailer
// byte, so a frame takes its length byte plus 4 bytes. Frames built here leave the trailer 0.
constexpr uint8_t kHead = 0x5A;
// Also stands for "not asked yet" in g_version, so an MCU answering exactly this value would be
// asked again on each call.
constexpr uint32_t kUnknownVersion = 0xFFFFFFFF;

// Guards the FIFO table: the receive thread holds it while it puts a frame, so an entry taken
// out of the table is no longer in use once the lock is released.
std::mutex g_table_mu;

std::atomic<int> g_rx_fd{-1};
std::atomic<int> g_tx_fd{-1};
std::mutex g_tx_open_mu;
std::atomic<bool> g_started{false};
std::atomic<uint32_t> g_version{kUnknownVersion};
// One upgrade at a time: an upgrade frees the FIFOs of its steps.
std::mutex g_upgrade_mu;

// Takes exactly n bytes, or nothing when fewer are queued.
bool take_exact(fifo* f, uint8_t* dst, uint32_t n) {
  if (!f) return false;
  pthread_mutex_lock(&f->lock);
  // The counters' difference is the number of bytes queued. Checking it under the same lock as the
  // get keeps a record whole: with 1 byte of a 2-byte key queued, nothing is taken.
  bool ok = f->in - f->out >= n;
  if (ok) {
    __fifo_get(f, dst, n);
    if (f->in == f->out) f->in = f->out = 0;
  }
  pthread_mutex_unlock(&f->lock);
  return ok;
}

// Missing means the table has no FIFO for the entry. The waits below test for Taken alone, so to
// them Missing and Empty both mean "try again".
enum class Take { Taken, Empty, Missing };

// The entry comes by reference so that its pointer is read under the lock. Passed by value, it
// would be read before locking, and a FIFO freed in between would still be used.
Take take_from(fifo* const& entry, uint8_t* dst, uint32_t n) {
  std::lock_guard<std::mutex> g(g_table_mu);
  if (!entry) return Take::Missing;
  return take_exact(entry, dst, n) ? Take::Taken : Take::Empty;
}

// What a table entry holds now (a watch on it sees the FIFO it holds when the watch begins).
fifo* entry_now(fifo* const& entry) {
  // The pointer outlives the lock, so it is good only while nobody frees the FIFO: a step's FIFO
  // is freed by the thread that waits on it, the others by forget_state.
  std::lock_guard<std::mutex> g(g_table_mu);
  return entry;
}

// The caller holds g_table_mu. An existing FIFO keeps its size, and a failed allocation leaves the
// entry null, so the next call tries again.
void alloc_if_missing(fifo*& entry, uint32_t size) {
  if (!entry) entry = fifo_alloc(size);
}

// "[libquern] spi msg:" then the frame's bytes, the trailer last, in one write. The card key
// (type 25) shows as "**", and so does the trailer after it.
void dump_frame(const uint8_t* frame) {
  // Reads n + 4 bytes without a check of its own; the caller must have made sure that the frame is
  // complete.
  size_t n = frame[2];
  const bool secret = frame[1] == kIcCardKey;
  std::string s;
  // Three characters a byte, and 8 to spare for the line breaks: a frame with 255 payload bytes
  // has four of them.
  s.reserve((n + 4) * 3 + 8);
  char b[4];
  for (size_t i = 0; i < n + 3; ++i) {
    if (i && i % 64 == 0) s += '\n';
    std::snprintf(b, sizeof b, "%02x ", frame[i]);
    s += secret && i >= 3 ? "** " : b;
  }
  std::snprintf(b, sizeof b, "%02x\n", frame[n + 3]);
  s += secret ? "**\n" : b;
  QPLAIN("spi msg:%s", s.c_str());
}

// Puts a frame's payload into a FIFO; a short put empties it (and everything queued before).
void put_or_reset(fifo* f, const uint8_t* payload, uint32_t n, int type) {
  // Must run under g_table_mu. Half a record left behind would shift all later ones: after one
  // stray byte, a 2-byte key take would read a state as a code. Emptying the FIFO restores the
  // borders, at the price of the queued records.
  if (fifo_put(f, payload, n) < n) {
    fifo_reset(f);
    QWARN_SHORT("FIFO full,MSG_TYPE:%d\n", type);
  }
}

void mcu_spi_thread(const std::atomic<bool>& stop) {
  QPLAIN("mcu_spi_thread create success,pid[%d]\n", static_cast<int>(::getpid()));
  // The descriptor stays open when the thread ends, so a thread started again goes on with it
  // until forget_state closes it.
  if (g_rx_fd < 0) {
    int fd = platform::open(kMcuSpiDevice, O_RDWR);
    if (fd < 0) {
      QERROR(stdout, "open:%s\n", std::strerror(errno));
      return;
    }
    g_rx_fd = fd;
  }
  uint8_t frame[MCU_SPI_FRAME_MAX];
  FailureBackoff backoff(50, 1000);  // 50 ms after a failed read, doubling to 1 s while they fail
  while (!stop) {
    // Clears what the previous frame left, so a short read is not completed with old bytes.
    std::memset(frame, 0, sizeof frame);
    ssize_t n = platform::read(g_rx_fd, frame, sizeof frame);
    // The stop request may come while the read blocks; a frame returned after it is not
    // dispatched.
    if (stop) break;
    if (n < 1) {
      QERROR(stdout, "read:%s\n", std::strerror(errno));
      backoff.failed();
      continue;
    }
    backoff.succeeded();
    door_dispatch_frame(frame, n);
  }
}

// A zeroed frame of the type with the payload; false when it does not fit.
bool build_frame(uint8_t (&frame)[MCU_SPI_FRAME_MAX], uint8_t type, const uint8_t* data,
                 int32_t len) {
  // The length must fit the frame's one length byte. Null data is accepted only with length 0,
  // which gives a frame without payload.
  if (len < 0 || len > 255 || (len > 0 && !data)) return false;
  std::memset(frame, 0, sizeof frame);
  frame[0] = kHead;
  frame[1] = type;
  frame[2] = static_cast<uint8_t>(len);
  if (len > 0) std::memcpy(frame + 3, data, static_cast<size_t>(len));
  return true;
}

// The link's send: a negative write result, or the payload length.
int32_t send_frame(const uint8_t* frame) {
  // The write's own result counts whole-frame bytes, 4 more than the payload, so a result that is
  // not negative is replaced by the length byte.
  int32_t r = mcu_spi_write(frame);
  return r < 0 ? r : frame[2];
}

int32_t put(uint8_t type, const uint8_t* data, int32_t len) {
  uint8_t frame[MCU_SPI_FRAME_MAX];
  if (!build_frame(frame, type, data, len)) return -1;
  int32_t r = send_frame(frame);
  // Has to follow the send, which needs the payload intact, and runs whether the send succeeded or
  // not, so a failed put is covered too.
  quern::mcu::wipe_if_key(type, frame, sizeof frame);
  // A frame without payload gives 0 here even when it was sent, since send_frame returns its
  // payload length.
  return r > 0 ? len : r;
}

bool start_link() {
  // The exchange lets exactly one caller start the thread. Another caller gets true at once, even
  // if the first is still busy starting it.
  if (g_started.exchange(true)) return true;
  if (mcu_spi_thread_create_gsu310() == 0) return true;
  g_started = false;  // a later create may try again
  return false;
}

// Waits for a k-byte reply of the type: 100 tries, 10 ms apart (a reply is taken when it comes).
int wait_reply(uint8_t type, uint8_t* dst, uint32_t k) {
  // Needs the type's FIFO in the table already, so upgrade steps create their StepFifo before they
  // send. Without an answer the wait lasts about 100 x 10 ms = 1 s.
  FifoWatch watch({entry_now(g_fifo[type])});
  auto taken = [&] { return take_from(g_fifo[type], dst, k) == Take::Taken; };
  for (int i = 0; i < 100; ++i) {
    // The order is arm, look, sleep, as in the other polling loops: a frame put after the look
    // must still be able to end the sleep.
    watch.arm();
    if (taken() || watch.sleep_ms(10, taken)) return 0;
  }
  return -1;
}

// An upgrade step's FIFO, in the table only while the step runs.
class StepFifo {
 public:
  // Overwrites the entry without looking, so it must be null. That holds because g_upgrade_mu
  // admits one upgrade at a time and door_alloc_fifos leaves the upgrade types out.
  explicit StepFifo(uint8_t type) : type_(type) {
    fifo* f = fifo_alloc(64);
    std::lock_guard<std::mutex> g(g_table_mu);
    g_fifo[type_] = f;
    ok_ = f != nullptr;
  }
  // Takes the FIFO out of the table under the lock and frees it after. A late reply then finds a
  // null entry and is only dumped, so it cannot pass for an answer to a later step.
  ~StepFifo() {
    fifo* f;
    {
      std::lock_guard<std::mutex> g(g_table_mu);
      f = g_fifo[type_];
      g_fifo[type_] = nullptr;
    }
    fifo_free(f);
  }
  // A copy's destructor would take the FIFO away while the original still waits on it.
  StepFifo(const StepFifo&) = delete;
  StepFifo& operator=(const StepFifo&) = delete;
  bool ok() const { return ok_; }

 private:
  uint8_t type_;
  bool ok_ = false;
};

// The caller holds g_upgrade_mu. Start, packets and status run in that order, each with a FIFO of
// its own, and the first step that fails ends the upgrade with -1, leaving progress at the last
// answered packet.
int32_t upgrade_locked(const uint8_t* image, int32_t length, int32_t* progress) {
  uint8_t frame[MCU_SPI_FRAME_MAX] = {};
  // Sized for the longest reply: 12 bytes for the start, 4 for a packet, 1 for the status.
  uint8_t reply[12];

  // Start: the image length, then eight zero bytes.
  {
    StepFifo step(kUpgradeStart);
    if (!step.ok()) return -1;
    frame[0] = kHead;
    frame[1] = kUpgradeStart;
    frame[2] = 12;
    // Low byte first: a length of 300 goes out as 2C 01 00 00. The eight zero bytes after it come
    // from the frame's initialisation.
    quern::mcu::put_le32(frame + 3, static_cast<uint32_t>(length));
    bool answered = false;
    for (int t = 0; t < 5 && !answered; ++t) {
      // The result is not looked at: a failed send uses up one of the five tries, including its
      // wait of about a second. In the packet loop a failed send ends the upgrade instead.
      send_frame(frame);
      answered = wait_reply(kUpgradeStart, reply, 12) == 0;
      if (!answered) QWARN_SHORT("mcu can't response[MCU_UPGRADE]\n");
    }
    if (!answered) return -1;
  }

  // Packets of 128 bytes; the last one carries none.
  uint32_t packet = 0;
  {
    StepFifo step(kUpgradePacket);
    if (!step.ok()) return -1;
    int64_t remaining = length;
    int64_t sent = 0;
    // Runs once more with remaining at 0 to send the empty last packet. A length of 300 gives
    // chunks of 128, 128, 44 and 0; a length of 256 gives 128, 128 and 0; a length of 0 gives just
    // the empty one.
    while (remaining >= 0) {
      int64_t chunk = remaining < 128 ? remaining : 128;
      std::memset(frame, 0, sizeof frame);
      frame[0] = kHead;
      frame[1] = kUpgradePacket;
      // The payload is the 4-byte packet number and then the chunk, so a full packet has a length
      // byte of 132.
      frame[2] = static_cast<uint8_t>(4 + chunk);
      quern::mcu::put_le32(frame + 3, packet);
      // The offset follows from the packet number: packet 2 starts at byte 256. The guard also
      // keeps a null image, allowed with length 0, from being read.
      if (chunk > 0) std::memcpy(frame + 7, image + int64_t{128} * packet, static_cast<size_t>(chunk));
      dump_frame(frame);
      bool answered = false;
      for (int t = 0; t < 5 && !answered; ++t) {
        if (send_frame(frame) < 0) {
          QWARN_SHORT("mcu_spi_write err\n");
          return -1;
        }
        answered = wait_reply(kUpgradePacket, reply, 4) == 0;
        if (!answered) QWARN_SHORT("mcu can't response[MCU_PACKET]\n");
      }
      if (!answered) return -1;
      sent += chunk;
      // Moves only after the packet was answered, so retries do not count twice and the final
      // value equals length.
      if (progress) *progress = static_cast<int32_t>(sent);
      // A short chunk leads to 0, which asks for the empty packet, and 0 leads to -1, which ends
      // the loop. For 300: 172, 44, 0, -1.
      remaining = remaining > 127 ? remaining - 128 : remaining == 0 ? -1 : 0;
      ++packet;
    }
  }

  // Status, naming the last packet.
  StepFifo step(kUpgradeStatus);
  if (!step.ok()) return -1;
  std::memset(frame, 0, sizeof frame);
  frame[0] = kHead;
  frame[1] = kUpgradeStatus;
  frame[2] = 1;
  // After the loop, packet is one past the last number sent. Only its low byte fits: if the last
  // packet was 299, this sends 0x2B.
  frame[3] = static_cast<uint8_t>(packet - 1);
  send_frame(frame);
  if (wait_reply(kUpgradeStatus, reply, 1) != 0) {
    QWARN_SHORT("mcu can't response[MCU_STATUS]\n");
    return -1;
  }
  // A reply of 0 means success; another value is logged as the MCU's error number.
  if (reply[0] != 0) {
    QWARN_SHORT("MCU upgrade failed! errno:%02x\n", reply[0]);
    return -1;
  }
  QINFO("MCU upgrade succeed:%02x\n", reply[0]);
  return 0;
}

// ---- Face board state --------------------------------------------------------------------------

constexpr int kCallButtonLine = 52;
constexpr int kDoorLine = 57;
constexpr int kAlarmOutLine = 61;
constexpr int kBacklightLine = 70;
// Read through gpio_read_bit like a line, but the result is a word with several input bits;
// negative means the read failed.
constexpr int kExpanderWord = 104;

// Light sampling of the A boards: once a second, expander bit 2.
struct LightSampling {
  // Second of the latest sample, then the running sum and count of the current group of five. sum
  // grows by 100 for a sample with the bit set and by 0 otherwise.
  int64_t last = 0;
  int32_t sum = 0;
  int32_t count = 0;
} g_light;

// get_brightness_bx: five samples, six attach attempts.
faceboard::LightAverager g_bright{5, 6};

bool is_a_board() { return IsModel("GSU310A") || IsModel("GSU320A"); }

// True once per five good samples, with their average in level: three of five with the bit set
// give 300 / 5 = 60, so levels go from 0 to 100 in steps of 20. The read loop calls this far more
// often than once a second; the other calls return false.
bool sample_light_a(uint32_t* level) {
  int64_t now = platform::realtime_s();
  if (now <= g_light.last) {
    // When the clock was set back, last follows it; otherwise sampling would pause until the clock
    // had caught up with the old time.
    if (now < g_light.last) g_light.last = now;
    return false;
  }
  // Stored before the read, so a failed read also uses up its second and is not repeated on the
  // next poll.
  g_light.last = now;
  int32_t word = gpio_read_bit(kExpanderWord);
  if (word < 0) return false;  // a failed read is no sample
  if (word & 0x4) g_light.sum += 100;
  if (++g_light.count <= 4) return false;
  *level = static_cast<uint32_t>(g_light.sum / g_light.count);
  g_light.sum = g_light.count = 0;
  return true;
}

// Waits in 10 ms steps until the FIFO holds data (taken when it comes), then takes up to len
// bytes of it.
int32_t wait_for_data(fifo* f, uint8_t* buf, int32_t len) {
  // Has no time limit: it returns with data, or with -1 when there is no FIFO or waits are
  // aborted. The result may be less than len. Callers have made sure that len is positive.
  if (!f) return -1;
  FifoWatch watch({f});
  uint32_t n = 0;
  // The take is the test itself, and n is captured by reference, so a take made inside sleep_ms
  // leaves its byte count for the return below.
  auto taken = [&] { return (n = fifo_get(f, buf, static_cast<uint32_t>(len))) > 0; };
  for (;;) {
    watch.arm();
    if (taken()) return static_cast<int32_t>(n);
    // Looked at after the FIFO, so data already queued is still delivered during an abort.
    if (faceboard::waits_aborted()) return -1;
    if (watch.sleep_ms(10, taken)) return static_cast<int32_t>(n);
  }
}

}  // namespace

void door_dispatch_frame(const uint8_t* frame, ssize_t len) {
  // The first test protects the read of the length byte. A frame with 4 payload bytes needs 8 in
  // all; bytes beyond that are ignored.
  if (len < 3 || len < frame[2] + 4) {
    QWARN("frame is short,len=%d.\n", static_cast<int>(len));
    return;
  }
  uint8_t type = frame[1];
  uint8_t n = frame[2];
  const uint8_t* payload = frame + 3;
  switch (type) {
    case kCard: {
      // The payload length alone picks the FIFO. faceboard_readcard_gsu310 lists the same lengths
      // in the same order, so the two must change together.
      int slot = n == 4 ? 0 : n == 5 ? 1 : n == 10 ? 2 : -1;
      if (slot < 0) {
        QWARN("card num is invalid,len=%d.\n", n);
        // Leaves only the switch: the frame is still dumped below, unlike a short one, which
        // returns before that.
        break;
      }
      std::lock_guard<std::mutex> g(g_table_mu);
      if (!gCardFifo[slot]) break;
      if (fifo_put(gCardFifo[slot], payload, n) < n) {
        // One full card FIFO empties all three, so the new card and every card still waiting are
        // dropped together.
        for (fifo* f : gCardFifo)
          if (f) fifo_reset(f);
        QWARN_SHORT("FIFO full,MSG_TYPE:%d\n", type);
      }
      break;
    }
    case kAlarm:
    case kUart:
    case kKey:
    case kCan:
    case kUpgradeStart:
    case kUpgradePacket:
    case kUpgradeStatus:
    case kVersion:
    case kIcCardKey:
    case kMcuSet: {
      {
        std::lock_guard<std::mutex> g(g_table_mu);
        // UART and CAN entries are null until the first get for them, so data that arrives earlier
        // is not kept.
        if (g_fifo[type]) put_or_reset(g_fifo[type], payload, n, type);
      }
      // Called after the inner block has released g_table_mu: the mutex is not recursive, and a
      // callback that takes from the table would otherwise block the receive thread on its own
      // lock.
      if (type == kIcCardKey) mcu::call_card_key_data();
      if (type == kMcuSet) mcu::call_card_key_enable();
      break;
    }
    default:
      QWARN("unknow packet:%d\n", type);
      break;
  }
  dump_frame(frame);
}

void door_alloc_fifos() {
  // UART and CAN are left to their first get, and the upgrade types to StepFifo. A repeated call
  // keeps the FIFOs that exist, with their contents.
  std::lock_guard<std::mutex> g(g_table_mu);
  alloc_if_missing(g_fifo[kAlarm], 64);
  alloc_if_missing(g_fifo[kKey], 64);
  alloc_if_missing(gCardFifo[0], 32);
  alloc_if_missing(gCardFifo[1], 32);
  alloc_if_missing(gCardFifo[2], 32);
  alloc_if_missing(g_fifo[kVersion], 32);
  alloc_if_missing(g_fifo[kIcCardKey], 64);
  alloc_if_missing(g_fifo[kMcuSet], 64);
}

namespace {

// Back to the state at load, once the link's thread has ended: descriptors closed, FIFOs freed,
// version and started flag cleared, light sampling and the shared-memory attachment forgotten.
// GSU740D's radio-card reader (the rmu215 family's create starts the rest of that board).
quern::faceboard::RadioCardReader g_gsu740d_cards;

void forget_state() {
  g_gsu740d_cards.forget();
  for (auto* fd : {&g_rx_fd, &g_tx_fd}) {
    // The exchange leaves -1 behind, so the next use opens the device again and no descriptor is
    // closed twice.
    int v = fd->exchange(-1);
    if (v >= 0) platform::close(v);
  }
  {
    std::lock_guard<std::mutex> g(g_table_mu);
    for (fifo*& f : g_fifo) {
      fifo_free(f);
      f = nullptr;
    }
    for (fifo*& f : gCardFifo) {
      fifo_free(f);
      f = nullptr;
    }
  }
  // With the flag cleared, the next start_link creates a receive thread again.
  g_started = false;
  g_version = kUnknownVersion;
  g_light = {};
  g_bright.reset();
}

const state::Registrar kReset{{.forget = forget_state}};

}  // namespace

}  // namespace quern::kx

using namespace quern::kx;
using quern::FifoWatch;
using FbPriv = quern::faceboard::priv_module;
namespace platform = quern::platform;
namespace fb = quern::faceboard;

extern "C" {

// ---- MCU link ----------------------------------------------------------------------------------

int32_t mcu_spi_thread_create_gsu310() noexcept try {
  // Comes before the thread, whose first frames would otherwise meet null entries and not be
  // queued.
  door_alloc_fifos();
  if (!fb::start_process_thread([](const std::atomic<bool>& stop) { mcu_spi_thread(stop); })) {
    QERROR(stdout, "can not create mcu_spi_thread.\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t mcu_spi_write(const uint8_t* frame) noexcept try {
  if (!frame) return -1;
  // Once the device is open, writers pass without the mutex. The second look under g_tx_open_mu
  // keeps two first writers from both opening it.
  int fd = g_tx_fd;
  if (fd < 0) {
    std::lock_guard<std::mutex> g(g_tx_open_mu);
    fd = g_tx_fd;
    if (fd < 0) {
      fd = platform::open(kMcuSpiDevice, O_WRONLY);
      if (fd < 0) {
        QERROR(stdout, "open dev failed\n");
        return -1;
      }
      g_tx_fd = fd;
      // The first writer also starts the receive thread, so that replies to what it sends have a
      // reader.
      if (!start_link()) return -1;
    }
  }
  // The count comes from the frame's length byte, so the caller's buffer must really hold that
  // many bytes plus 4. Returns bytes written, not the payload length.
  return static_cast<int32_t>(platform::write(fd, frame, static_cast<size_t>(frame[2]) + 4));
} QUERN_CATCH(-1)

int32_t mcu_spi_put_uart_data(const uint8_t* data, int32_t len) noexcept try {
  return put(kUart, data, len);
} QUERN_CATCH(-1)
int32_t mcu_spi_put_mcuset_data(const uint8_t* data, int32_t len) noexcept try {
  return put(kMcuSet, data, len);
} QUERN_CATCH(-1)
int32_t mcu_spi_put_iccardkey_data(const uint8_t* data, int32_t len) noexcept try {
  return put(kIcCardKey, data, len);
} QUERN_CATCH(-1)
int32_t mcu_spi_put_can_data(const uint8_t* data, int32_t len) noexcept try {
  return put(kCan, data, len);
} QUERN_CATCH(-1)

int32_t mcu_spi_get_uart_data(uint8_t* buf, int32_t len) noexcept try {
  if (!buf || len <= 0) return -1;
  fifo* f;
  {
    std::lock_guard<std::mutex> g(g_table_mu);
    alloc_if_missing(g_fifo[kUart], 2048);
    f = g_fifo[kUart];
  }
  // Waits without g_table_mu: the receive thread needs that lock to put the very data waited for.
  return wait_for_data(f, buf, len);
} QUERN_CATCH(-1)

int32_t mcu_spi_get_can_data(uint8_t* buf, int32_t len) noexcept try {
  if (!buf || len <= 0) return -1;
  fifo* f;
  {
    std::lock_guard<std::mutex> g(g_table_mu);
    if (!g_fifo[kCan]) {
      QINFO("CAN DATA Malloc :%d\n", 4096);
      g_fifo[kCan] = fifo_alloc(4096);
    }
    f = g_fifo[kCan];
  }
  return wait_for_data(f, buf, len);
} QUERN_CATCH(-1)

int32_t SPI_getMcuVersionAx(uint32_t* version) noexcept try {
  if (!version) return -1;
  // After one good answer the version comes from here, without any traffic, until forget_state
  // clears it.
  uint32_t cached = g_version;
  if (cached != kUnknownVersion) {
    *version = cached;
    return 0;
  }
  // The answer arrives through the receive thread's FIFO, so the thread must run before the
  // question is sent.
  if (!start_link()) return -1;
  uint8_t frame[MCU_SPI_FRAME_MAX] = {kHead, kVersion, 4};
  uint8_t b[4];
  FifoWatch watch({entry_now(g_fifo[kVersion])});
  auto answered = [&] { return take_from(g_fifo[kVersion], b, 4) == Take::Taken; };
  // Three questions, each followed by six waits of 50 ms, so a silent MCU costs about 900 ms. A
  // failed send is not told apart from a missing answer.
  for (int attempt = 0; attempt < 3; ++attempt) {
    send_frame(frame);
    for (int poll = 0; poll < 6; ++poll) {
      if (!watch.sleep_ms(50, answered) && !answered()) continue;
      // The first byte is the highest: 01 02 03 04 becomes 0x01020304, the reverse of the byte
      // order used for the upgrade's numbers.
      uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
      g_version = v;
      *version = v;
      QINFO("version:0x%08x\n", v);
      return 0;
    }
  }
  QWARN("mcu can't response CMD_VERSION.\n");
  return -1;
} QUERN_CATCH(-1)

int32_t upgradeMCU(const uint8_t* image, int32_t length, int32_t* progress) noexcept try {
  if (length < 0 || (!image && length > 0)) return -1;
  // Held for the whole upgrade, so a second caller waits until the first has finished or failed.
  std::lock_guard<std::mutex> g(g_upgrade_mu);
  return upgrade_locked(image, length, progress);
} QUERN_CATCH(-1)

// ---- Face board --------------------------------------------------------------------------------

int32_t faceboard_create_gsu310(FaceBoard* thiz, void* priv) noexcept try {
  QASSERT(thiz && priv);
  if (!thiz || !priv) return -1;
  auto* p = static_cast<FbPriv*>(priv);
  thiz->readAlarm = faceboard_readalarm_gsu310;
  thiz->writeAlarm = faceboard_writealarm_gsu310;
  thiz->read = faceboard_read_gsu310;
  thiz->write = faceboard_write_gsu310;
  thiz->probe = faceboard_probe_gsu310;
  thiz->readCard = faceboard_readcard_gsu310;
  thiz->openDoor = faceboard_opendoor_gsu310;
  bool variant1 = fb::hw_variant() == 1;
  // Variant 1 uses alarm bits up to 9, the others up to 7, as faceboard_readalarm_gsu310 sets
  // them.
  p->caps.alarmInNum = variant1 ? 10 : 8;
  p->caps.alarmOutNum = variant1 ? 1 : 0;
  // Starting from 0, the first alarm read returns at once if an input is active; if all are idle,
  // it waits for a change.
  p->lastAlarmIn = 0;
  p->family.gsu310.callButton = 0;
  return start_link() ? 0 : -1;
} QUERN_CATCH(-1)

int32_t faceboard_read_gsu310(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  // Blocks until there is one event to report or waits are aborted. Each round looks at the call
  // button, then the key FIFO, then the light level, so a button change goes ahead of a queued
  // key.
  if (verify_para_comm(thiz, 2, "") < 0 || !input) return -1;
  if (!fb::have_gpio()) return -1;
  FbPriv* p = fb::priv_of(thiz);
  bool a_board = is_a_board();
  // The call button is polled every 50 ms; a key is taken as soon as it comes.
  FifoWatch watch({entry_now(g_fifo[kKey])});
  // Used both as the direct look and as the test inside the sleep. Either way input is already
  // filled when it returns true.
  auto take_key = [&] {
    uint8_t key[2];
    if (take_from(g_fifo[kKey], key, 2) != Take::Taken) return false;
    input->code = key[0];
    input->state = key[1] & 1u;
    QPLAIN("key code: %x, key state: %x\n\n", input->code, input->state);
    return true;
  };
  for (;;) {
    watch.arm();
    uint32_t state;
    if (fb::button_changed(p->family.gsu310.callButton, gpio_read_bit(kCallButtonLine), &state)) {
      input->code = FB_IN_CALL_BUTTON;
      input->state = state;
      return 0;
    }
    if (take_key()) return 0;
    uint32_t level;
    if (a_board ? sample_light_a(&level) : get_brightness_bx(&level) == 0) {
      input->code = FB_IN_LIGHT_LEVEL;
      input->state = level;
      return 0;
    }
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, take_key)) return 0;
  }
} QUERN_CATCH(-1)

int32_t get_brightness_bx(uint32_t* level) noexcept try {
  if (!level) return -1;
  // faceboard_read_gsu310 calls this every round on boards other than the A boards and takes -1 as
  // "no level to report now".
  return g_bright.sample(level) ? 0 : -1;
} QUERN_CATCH(-1)

int32_t faceboard_write_gsu310(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  if (!output) {
    QERROR(stderr, "output == null\n");
    return -1;
  }
  switch (output->code) {
    case FB_OUT_BACKLIGHT:
      if (fb::hw_variant() != 1) {
        gpio_write_bit(kBacklightLine, output->state != 0);
        QINFO("output code=%d, state=%d.\n", output->code, output->state);
        return 0;
      }
      if (fb::pwm_backlight(output->state) != 0) return -1;
      break;
    case FB_OUT_CALL_LED: {
      fb::store_call_blink(*output);
      QINFO("output code=0x%x, state=%x, onCycle=%d, offCycle=%d\n", output->code, output->state,
            output->onCycle, output->offCycle);
      break;
    }
    case FB_OUT_MCU_KEY_BACKLIGHT: {
      // The payload is the output code and the low byte of the state; the rest of the frame,
      // trailer included, is 0.
      uint8_t frame[MCU_SPI_FRAME_MAX] = {kHead, kLed, 2, static_cast<uint8_t>(FB_OUT_MCU_KEY_BACKLIGHT),
                                          static_cast<uint8_t>(output->state)};
      if (send_frame(frame) < 0) QERROR(stdout, "faceboard spi write.\n");
      if (g_bright.set_key_backlight(output->state)) QINFO(output->state ? "backlight on.\n" : "backlight off.\n");
      break;
    }
    // A code that is not listed has no effect beyond the log line, and the call returns 0.
    default: break;
  }
  QINFO("output code=%d, state=%d.\n", output->code, output->state);
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_readalarm_gsu310(FaceBoard* thiz, uint32_t* bitmap) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  QASSERT(bitmap);
  if (!bitmap || !fb::have_gpio()) return -1;
  FbPriv* p = fb::priv_of(thiz);
  int variant = fb::hw_variant();
  // Starts from the last reported word, so bits that neither source sets keep their value and do
  // not look like a change.
  uint32_t b = p->lastAlarmIn;
  // The expander's inputs are polled every 50 ms; the MCU's alarm byte is taken when it comes.
  FifoWatch watch({entry_now(g_fifo[kAlarm])});
  auto take_alarm = [&] {
    uint8_t a;
    if (take_from(g_fifo[kAlarm], &a, 1) == Take::Taken) {
      // On variant 1, bit 1 belongs to the expander, so the MCU's value for it is left out. On
      // variant 0, an alarm byte of 0x0C sets bits 0 and 7 and clears bit 1.
      if (variant == 0) fb::set_bit(b, 1, a & 0x2);
      fb::set_bit(b, 0, a & 0x4);
      fb::set_bit(b, 7, a & 0x8);
    }
    // Compared even when no MCU byte came, because the loop below may have changed b from the
    // expander. This is the one place that reports and remembers a new word.
    if (b == p->lastAlarmIn) return false;
    p->lastAlarmIn = b;
    *bitmap = b;
    QINFO("alarm: %08x\n", b);
    return true;
  };
  for (;;) {
    watch.arm();
    int32_t e = gpio_read_bit(kExpanderWord);
    if (e >= 0) {  // a failed read leaves the inputs as they were
      if (variant != 1) {
        // Here bit 3 follows its input directly while bit 4 is inverted: a word of 0 gives bit 3
        // clear and bit 4 set. On variant 1 all five inputs are inverted, so 0x1F means no alarm
        // from them.
        fb::set_bit(b, 3, e & 0x1);
        fb::set_bit(b, 4, !(e & 0x2));
      } else {
        fb::set_bit(b, 3, !(e & 0x1));
        fb::set_bit(b, 4, !(e & 0x2));
        fb::set_bit(b, 1, !(e & 0x4));
        fb::set_bit(b, 8, !(e & 0x8));
        fb::set_bit(b, 9, !(e & 0x10));
      }
    }
    // The expander bits are merged first, so one report can carry changes from both sources. 1
    // means that bitmap holds a new word.
    if (take_alarm()) return 1;
    if (fb::waits_aborted()) return -1;
    if (watch.sleep_ms(50, take_alarm)) return 1;
  }
} QUERN_CATCH(-1)

int32_t faceboard_writealarm_gsu310(FaceBoard* thiz, uint32_t* value) noexcept try {
  QASSERT(thiz && thiz->priv);
  if (!thiz || !thiz->priv) return -1;
  if (!value) {
    QERROR(stdout, "pData is null\n");
    return -1;
  }
  if (!fb::have_gpio()) return -1;
  // Without an alarm output, the request counts as done: 1 is the success value here, not 0.
  if (fb::hw_variant() != 1) return 1;
  // The value is written as the line's level, so only 0 and 1 are accepted.
  if (*value > 1) {
    QERROR(stdout, "Not support alarmOutChn:0x%04X\n", *value);
    return -1;
  }
  return gpio_write_bit(kAlarmOutLine, static_cast<int32_t>(*value & 1)) < 0 ? -1 : 1;
} QUERN_CATCH(-1)

int32_t faceboard_probe_gsu310(FaceBoard*) noexcept try { return 0; } QUERN_CATCH(-1)

int32_t faceboard_readcard_gsu310(FaceBoard* thiz, FaceBoardCard* card) noexcept try {
  QASSERT(thiz && thiz->priv);
  if (!thiz || !thiz->priv || !card) return -1;
  // These copies serve only the watch. Each take goes through gCardFifo again, under the lock.
  fifo* cards[3];
  {
    std::lock_guard<std::mutex> g(g_table_mu);
    for (int i = 0; i < 3; ++i)
      if (!(cards[i] = gCardFifo[i])) return -1;
  }
  static constexpr uint32_t kLengths[3] = {4, 5, 10};
  uint8_t number[10];
  uint32_t n = 0;
  // Nothing but the card FIFOs to look at: no polling, a card is taken when it comes.
  FifoWatch watch({cards[0], cards[1], cards[2]});
  auto take_card = [&] {
    // Stops at the first card found, so a second one stays queued for the next call. Shorter
    // numbers go first whatever the order of arrival: a waiting 4-byte card precedes a 10-byte
    // one.
    for (int i = 0; i < 3 && n == 0; ++i)
      if (take_from(gCardFifo[i], number, kLengths[i]) == Take::Taken) n = kLengths[i];
    return n != 0;
  };
  while (!take_card()) {
    if (fb::waits_aborted()) return -1;
    // The test may already have taken the card. n then stays set, so the loop's own take_card
    // returns true without taking another.
    watch.sleep_until([&] { return take_card() || fb::waits_aborted(); });
  }
  fb::card_text(*card, number, n, fb::HexCase::Lower);
  fb::echo_card_plain(*card, fb::CardEcho::CharCodes);
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_opendoor_gsu310(FaceBoard* thiz, uint32_t doorIndex, uint32_t open) noexcept try {
  QASSERT(thiz && thiz->priv);
  if (!thiz || !thiz->priv) return -1;
  // There is one door line, whichever doorIndex is given, and open is passed on as its level.
  int32_t r = gpio_write_bit(kDoorLine, static_cast<int32_t>(open));
  return r < 0 ? -1 : 0;
} QUERN_CATCH(-1)

int32_t faceboard_readcard_gsu740d(FaceBoard* thiz, FaceBoardCard* card) noexcept try {
  // These cards come from the radio-card reader, not from the MCU's card FIFOs, so this read does
  // not depend on the link.
  return g_gsu740d_cards.read_card(thiz, card);
} QUERN_CATCH(-1)

}  // extern "C"
