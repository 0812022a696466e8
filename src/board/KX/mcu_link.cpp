/*
 * Moves checksummed frames over two MCU device links and queues messages for the code that
 * consumes them. Outgoing records are written in one call and shown to an observer; incoming bytes
 * pass one at a time through a link's parser, and a completed frame goes to the dispatch function
 * its spec names. The FIFO helpers work under the FIFO's lock to keep messages whole, and a
 * request pairs a send with polling such a FIFO. Teardown has to run stop, join, forget, because
 * forgetting releases what a running receive thread still uses.
 */
#include "board/KX/mcu_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string.h>

#include <quern/iccard.h>

#include "module/fifo_watch.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

namespace quern::mcu {

// ---- Frames ------------------------------------------------------------------------------------

uint8_t checksum(const SPI_MSG& m) {
  // Summed in 32 bits and cut to the low byte at the end: 0x5a + 0x01 + 0x02 + 0xff + 0x01 = 0x15d
  // gives 0x5d.
  uint32_t sum = m.magic + m.type + m.length;
  for (uint32_t i = 0; i < m.length; ++i) sum += m.payload[i];
  return static_cast<uint8_t>(sum);
}

void wipe_if_key(uint8_t type, void* buffer, size_t size) {
  // explicit_bzero, unlike a memset of a buffer that is not read again, is not optimised away.
  if (type == kCardKeyType) ::explicit_bzero(buffer, size);
}

void build(SPI_MSG& m, uint8_t type, const uint8_t* data, uint8_t length) {
  m.magic = SPI_MSG_MAGIC;
  m.type = type;
  m.length = length;
  // With length 0, data may be null; memcpy must not be given a null pointer even for no bytes.
  if (length) std::memcpy(m.payload, data, length);
  m.checksum = checksum(m);
}

bool unpack(SPI_MSG& m, const uint8_t* frame, int32_t size) {
  // The size < 3 test comes first so that frame[2] can be read. A length byte of 5 then needs a
  // size of at least 8; the trailing checksum byte is not required.
  if (!frame || size < 3 || size < 3 + frame[2]) return false;
  m.magic = frame[0];
  m.type = frame[1];
  m.length = frame[2];
  std::memcpy(m.payload, frame + 3, m.length);
  m.checksum = checksum(m);
  return true;
}

// ---- Message FIFOs -----------------------------------------------------------------------------

namespace {

// in and out are running totals, so their difference is what is queued: size 1024, in 300, out 100
// leaves 824 free.
uint32_t free_space(const fifo* f) { return f->size - (f->in - f->out); }

}  // namespace

bool put_framed(fifo* f, const uint8_t* payload, uint8_t length, WhenFull full) {
  uint8_t message[1 + 255];
  message[0] = length;
  std::memcpy(message + 1, payload, length);
  pthread_mutex_lock(&f->lock);
  // Length byte and payload go in as one put: a reader never sees half a message.
  bool fits = free_space(f) >= 1u + length;
  if (fits) {
    __fifo_put(f, message, 1u + length);
  } else if (full == WhenFull::Empty) {
    f->in = f->out = 0;
  }
  pthread_mutex_unlock(&f->lock);
  return fits;
}

bool put_raw(fifo* f, const uint8_t* data, uint32_t length) {
  pthread_mutex_lock(&f->lock);
  // A smaller count means that only part of the data went in; emptying the FIFO keeps a reader
  // from getting a cut-off run of bytes.
  bool fits = __fifo_put(f, data, length) == length;
  if (!fits) f->in = f->out = 0;
  pthread_mutex_unlock(&f->lock);
  return fits;
}

int32_t take_framed(fifo* f, uint8_t* buf, int32_t size, int32_t* dropped) {
  *dropped = -1;
  pthread_mutex_lock(&f->lock);
  uint8_t length = 0;
  int32_t result = 0;
  // Length byte and message come out under one lock: two readers never split a message.
  if (__fifo_get(f, &length, 1) == 1) {
    if (length > size) {
      // An oversized message still has to be taken out, or the next take would read its first
      // payload byte as a length. With size 4, a message of 10 returns 0 and sets *dropped to 10;
      // an empty FIFO leaves it at -1.
      uint8_t scratch[256];
      __fifo_get(f, scratch, length);
      *dropped = length;
    } else {
      result = static_cast<int32_t>(__fifo_get(f, buf, length));
    }
  }
  if (f->in == f->out) f->in = f->out = 0;
  pthread_mutex_unlock(&f->lock);
  return result;
}

int32_t take_entry(fifo* f, uint8_t* buf, int32_t size) {
  pthread_mutex_lock(&f->lock);
  uint8_t length = 0;
  int32_t result = 0;
  if (__fifo_get(f, &length, 1) == 1) {
    uint8_t entry[256];
    uint32_t got = __fifo_get(f, entry, length);
    // The whole entry has left the FIFO by now, so the excess is lost: 10 bytes taken with size 4
    // return 4. A size of 0 or less still consumes the message.
    result = static_cast<int32_t>(std::min<uint32_t>(got, size > 0 ? static_cast<uint32_t>(size) : 0));
    if (result) std::memcpy(buf, entry, static_cast<size_t>(result));
  }
  if (f->in == f->out) f->in = f->out = 0;
  pthread_mutex_unlock(&f->lock);
  return result;
}

int32_t take_raw(fifo* f, uint8_t* buf, int32_t size) {
  // A negative size would turn into a huge unsigned count in the cast below.
  if (size <= 0) return 0;
  return static_cast<int32_t>(fifo_get(f, buf, static_cast<uint32_t>(size)));
}

uint32_t queued(fifo* f) {
  if (!f) return 0;
  pthread_mutex_lock(&f->lock);
  uint32_t n = f->in - f->out;
  pthread_mutex_unlock(&f->lock);
  return n;
}

// ---- Links -------------------------------------------------------------------------------------

namespace {

// The INFO form of a message, as the one log routine writes it (computed once per prefix).
std::string info_head(const char* message) {
  char buf[256] = {};
  // The stream is one byte shorter than the zeroed buffer, so the text stays terminated even when
  // it is cut off.
  FILE* f = ::fmemopen(buf, sizeof buf - 1, "w");
  if (!f) return message;
  log_line(f, LogForm::Info, "", "", 0, "%s", message);
  // Closing flushes the stream; buf holds the complete text only after this.
  std::fclose(f);
  return buf;
}

}  // namespace

// Only a reference to spec is kept, so it must outlive the link. Both prefixes are rendered here
// once, and dump just copies them.
Link::Link(const LinkSpec& spec)
    : spec_(spec),
      parser_(spec.takes_fingerprint, spec.max_length),
      tx_head_(info_head(spec.tx_prefix)),
      rx_head_(info_head(spec.rx_prefix)) {}

bool Link::open_device() {
  int fd = platform::open(spec_.device, O_RDWR);
  if (fd < 0) return false;
  fd_.store(fd, std::memory_order_release);
  return true;
}

void Link::close_device() {
  // The exchange hands the descriptor to one caller only, so it cannot be closed twice.
  int fd = fd_.exchange(-1);
  if (fd >= 0) platform::close(fd);
}

bool Link::start_thread(void* (*body)(void*)) {
  // Cleared before the thread exists; a flag left from an earlier stop would end the new thread at
  // its first read.
  stopping_.store(false, std::memory_order_release);
  if (pthread_create(&thread_, nullptr, body, nullptr) != 0) {
    close_device();
    return false;
  }
  has_thread_ = true;
  return true;
}

ssize_t Link::write_record(const SPI_MSG& m) {
  uint8_t wire[4 + 255];
  wire[0] = m.magic;
  wire[1] = m.type;
  wire[2] = m.length;
  std::memcpy(wire + 3, m.payload, m.length);
  wire[3 + m.length] = m.checksum;
  ssize_t r = platform::write(fd(), wire, 4u + m.length);
  // Only complete writes reach the observer: a 2-byte payload must have written 6 bytes. The wipe
  // comes after this call, which still reads wire, and happens whether or not the write succeeded.
  if (r == 4 + m.length) notify_frame(spec_.number, true, wire, 4u + m.length);
  wipe_if_key(m.type, wire, sizeof wire);
  return r;
}

void Link::dump(bool tx, const SPI_MSG& m) {
  static const char kHex[] = "0123456789abcdef";
  const std::string& head = tx ? tx_head_ : rx_head_;
  // Room for a prefix of up to 256 characters, five characters ("0x5a ") for each of at most 259
  // frame bytes, and the newline.
  char line[256 + 5 * (4 + 255) + 2];
  size_t n = std::min(head.size(), size_t{256});
  std::memcpy(line, head.data(), n);
  auto hex = [&](uint8_t b) {
    line[n++] = '0';
    line[n++] = 'x';
    line[n++] = kHex[b >> 4];
    line[n++] = kHex[b & 15];
    line[n++] = ' ';
  };
  hex(m.magic);
  hex(m.type);
  hex(m.length);
  // The card sector key travels in type-25 payloads: never in a log line.
  const bool secret = m.type == CMD_IC_CARD_KEY;
  for (uint32_t i = 0; i < m.length; ++i) {
    if (secret) {
      line[n++] = '*';
      line[n++] = '*';
      line[n++] = ' ';
    } else {
      hex(m.payload[i]);
    }
  }
  // The checksum is the sum of the key's bytes: masked with them.
  if (secret) {
    line[n++] = '*';
    line[n++] = '*';
    line[n++] = ' ';
  } else {
    hex(m.checksum);
  }
  line[n++] = '\n';
  std::fwrite(line, 1, n, stdout);
}

Link::Rx Link::receive_one(int fd) {
  uint8_t b;
  ssize_t r = platform::read(fd, &b, 1);
  // Tested after the blocking read and before its result, so a read that was woken by failing
  // counts as a stop, not an error. A byte that arrived with the stop is discarded.
  if (stopping_.load(std::memory_order_acquire)) return Rx::Stopped;
  if (r != 1) return Rx::ReadError;
  if (parser_.feed(b)) spec_.dispatch(parser_.frame(), static_cast<int32_t>(parser_.size()));
  return Rx::Byte;
}

void Link::feed(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (parser_.feed(data[i])) spec_.dispatch(parser_.frame(), static_cast<int32_t>(parser_.size()));
}

void Link::reset(const std::function<void()>& wake) {
  // The flag is set before wake, so the woken read sees it. The join comes before forget, which
  // closes the descriptor and frees the FIFOs the thread uses.
  stop();
  if (has_thread_ && wake) wake();
  join();
  forget();
}

void Link::stop() { stopping_.store(true, std::memory_order_release); }

void Link::join() {
  if (!has_thread_) return;
  pthread_join(thread_, nullptr);
  has_thread_ = false;
}

void Link::forget() {
  close_device();
  if (spec_.forget) spec_.forget();
  parser_.restart();
  up_.store(false, std::memory_order_release);
  stopping_.store(false, std::memory_order_release);
}

Link* link(int number) {
  if (number == 1) return &first_link();
  if (number == 2) return &second_link();
  return nullptr;
}

int32_t request(int32_t (*send)(uint8_t, const uint8_t*, int32_t), uint8_t type,
                const uint8_t* req, int32_t req_length, int32_t (*get)(int32_t, uint8_t*, int32_t),
                int32_t answer_type, fifo* answers, uint8_t* answer, int32_t want, int attempts,
                int polls, uint32_t interval_ms) {
  FifoWatch watch({answers});
  auto answered = [&] { return get(answer_type, answer, want) == want; };
  for (int a = 0; a < attempts; ++a) {
    // The send's result is not looked at: a failed send just uses up its polls. An answer to an
    // earlier attempt that arrives late counts for the current one.
    send(type, req, req_length);
    for (int p = 0; p < polls; ++p)
      if (watch.sleep_ms(interval_ms, answered) || answered()) return want;
  }
  return 0;
}

void send_chunks(int32_t (*send)(uint8_t, const uint8_t*, int32_t), uint8_t type, int port,
                 const uint8_t* data, int32_t length, uint32_t pause_ms) {
  uint8_t frame[1 + 128];
  const int32_t head = port >= 0 ? 1 : 0;
  if (head) frame[0] = static_cast<uint8_t>(port);
  for (int32_t at = 0;;) {
    // 300 bytes go as 128, 128 and 44, each one byte longer when a port leads. 256 bytes make two
    // frames with no empty third, and length 0 still sends one frame.
    const int32_t n = std::min<int32_t>(length - at, 128);
    std::memcpy(frame + head, data + at, static_cast<size_t>(n));
    send(type, frame, head + n);
    at += n;
    if (at >= length) return;
    if (pause_ms) platform::sleep_ms(pause_ms);
  }
}

// ---- Hooks -------------------------------------------------------------------------------------

namespace {
std::atomic<CardHook> g_card_key_data{nullptr};
std::atomic<CardHook> g_card_key_enable{nullptr};
std::atomic<FingerprintHook> g_fingerprint{nullptr};
std::atomic<Action> g_long_press{nullptr};
std::atomic<FrameObserver> g_observer{nullptr};
}  // namespace

void set_card_key_hooks(CardHook key_data, CardHook key_enable) {
  // Two separate stores: a receive thread may briefly see the new data hook beside the old enable
  // hook.
  g_card_key_data.store(key_data);
  g_card_key_enable.store(key_enable);
}

void set_fingerprint_hook(FingerprintHook parse) { g_fingerprint.store(parse); }

void call_card_key_data() {
  // Loaded once into a local, so a hook cleared between the test and the call cannot lead to a
  // call through null.
  CardHook h = g_card_key_data.load();
  (h ? h : IC_putICCardKeyData)();
}

void call_card_key_enable() {
  CardHook h = g_card_key_enable.load();
  (h ? h : IC_putICCardKeyEnable)();
}

void call_fingerprint(const uint8_t* packet, int32_t length) {
  if (FingerprintHook h = g_fingerprint.load()) h(packet, length);
}

void set_long_press_action(Action action) { g_long_press.store(action); }
Action long_press_action() { return g_long_press.load(); }

void set_frame_observer(FrameObserver observer) { g_observer.store(observer); }

void notify_frame(int link, bool tx, const uint8_t* frame, uint32_t size) {
  if (FrameObserver o = g_observer.load(std::memory_order_acquire)) o(link, tx, frame, size);
}

namespace {

// Both links end their receive threads and forget what their creates made; no hook is set.
const state::Registrar kReset{{
    .stop = [] { first_link().stop(), second_link().stop(); },
    .join = [] { first_link().join(), second_link().join(); },
    .forget =
        [] {
          // Needs both receive threads joined: they use the FIFOs freed here and call the hooks
          // cleared below.
          first_link().forget();
          second_link().forget();
          set_card_key_hooks(nullptr, nullptr);
          set_fingerprint_hook(nullptr);
          set_long_press_action(nullptr);
          set_frame_observer(nullptr);
        },
}};

}  // namespace

}  // namespace quern::mcu
