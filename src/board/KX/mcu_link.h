// What the two MCU links share: the five-state frame parser, framing and checksums, the frame
// dumps, the message FIFOs' put and take, the request/answer polling, the receive loop, and the
// hooks through which other units and the tests meet the links.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/types.h>

#include <quern/fifo.h>
#include <quern/spi.h>

namespace quern::mcu {

// ---- Frames ------------------------------------------------------------------------------------

constexpr size_t kFrameBuffer = 3 + SPI_RX_MAX_LENGTH + 1;

// Receive parser: sync on the magic byte, type, length, payload, checksum. A byte refused in the
// type or length state is not looked at again as a magic byte; a bad checksum drops the frame.
class FrameParser {
 public:
  FrameParser(bool takes_fingerprint, uint8_t max_length)
      : fingerprint_(takes_fingerprint), max_length_(max_length) {}

  // True when `b` completed a frame whose checksum matched; frame() and size() then hold it
  // (magic to checksum) until the next byte.
  bool feed(uint8_t b) {
    switch (state_) {
      case kSync:
        if (b == SPI_MSG_MAGIC) {
          buf_[0] = b;
          sum_ = b;
          state_ = kType;
        }
        return false;
      case kType:
        if (b <= 0x24 || b == 0x56 || (b == 0x40 && fingerprint_)) {
          buf_[1] = b;
          sum_ = static_cast<uint8_t>(sum_ + b);
          state_ = kLength;
        } else {
          restart();
        }
        return false;
      case kLength:
        if (b <= max_length_) {
          buf_[2] = b;
          sum_ = static_cast<uint8_t>(sum_ + b);
          index_ = 0;
          state_ = b ? kPayload : kChecksum;
        } else {
          restart();
        }
        return false;
      case kPayload:
        buf_[3 + index_++] = b;
        sum_ = static_cast<uint8_t>(sum_ + b);
        if (index_ == buf_[2]) state_ = kChecksum;
        return false;
      case kChecksum: {
        bool good = b == sum_;
        buf_[3 + index_] = b;
        size_ = 4u + index_;
        restart();
        return good;
      }
    }
    return false;
  }

  const uint8_t* frame() const { return buf_; }
  uint32_t size() const { return size_; }
  void restart() {
    state_ = kSync;
    sum_ = 0;
    index_ = 0;
  }

 private:
  enum State : uint8_t { kSync = 1, kType, kLength, kPayload, kChecksum };
  bool fingerprint_;
  uint8_t max_length_;
  State state_ = kSync;
  uint8_t sum_ = 0;
  uint32_t index_ = 0;
  uint32_t size_ = 0;
  uint8_t buf_[kFrameBuffer] = {};
};

// Four bytes, least significant first.
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// (magic + type + length + payload) mod 256.
uint8_t checksum(const SPI_MSG& m);
// Message type 25 carries the card reader's sector key: a send buffer that held one is wiped
// once the frame went.
inline constexpr uint8_t kCardKeyType = 25;
void wipe_if_key(uint8_t type, void* buffer, size_t size);
// Fills a record: magic, type, length, payload and its checksum.
void build(SPI_MSG& m, uint8_t type, const uint8_t* data, uint8_t length);
// Copies a received frame (magic, type, length, payload) into a record and recomputes its
// checksum; false when `size` cannot hold the frame its length byte announces.
bool unpack(SPI_MSG& m, const uint8_t* frame, int32_t size);

// ---- Message FIFOs -----------------------------------------------------------------------------

// What a put does when the FIFO cannot take the whole message: the MCU links empty it (the new
// message goes too); the touch keys keep what is queued and refuse the new one.
enum class WhenFull { Empty, Refuse };
// Queues {length, payload} as one message; false when it did not fit.
bool put_framed(fifo* f, const uint8_t* payload, uint8_t length, WhenFull full = WhenFull::Empty);
// Queues bytes alone; a FIFO that cannot take them all is emptied and the result is false.
bool put_raw(fifo* f, const uint8_t* data, uint32_t length);
// Takes one message into buf. Its length, 0 when none is queued; a message longer than size is
// dropped, *dropped then holds its length and the result is 0.
int32_t take_framed(fifo* f, uint8_t* buf, int32_t size, int32_t* dropped);
// Takes one message whole and copies at most size bytes of it into buf; the bytes copied, 0 when
// none is queued.
int32_t take_entry(fifo* f, uint8_t* buf, int32_t size);
int32_t take_raw(fifo* f, uint8_t* buf, int32_t size);
// Bytes queued (tests).
uint32_t queued(fifo* f);

// ---- Links -------------------------------------------------------------------------------------

struct LinkSpec {
  int number;  // 1 or 2
  const char* device;
  const char* tx_prefix;
  const char* rx_prefix;
  bool takes_fingerprint;
  uint8_t max_length;
  int32_t (*dispatch)(const uint8_t* frame, int32_t size);
  bool (*alloc_fifos)();  // the link's receive FIFOs; false when one cannot be had
  void (*forget)();       // frees the FIFOs and clears the link's caches (tests)
};

class Link {
 public:
  explicit Link(const LinkSpec& spec);

  const LinkSpec& spec() const { return spec_; }
  int fd() const { return fd_.load(std::memory_order_acquire); }
  bool up() const { return up_.load(std::memory_order_acquire); }
  void set_up() { up_.store(true, std::memory_order_release); }
  std::mutex& create_lock() { return create_mu_; }

  // Opens the device read-write; false when it does not open.
  bool open_device();
  void close_device();
  // Starts the receive thread; false (and the device closed) when it does not start.
  bool start_thread(void* (*body)(void*));
  // The receive thread runs (a create that failed after starting it left it); under the create
  // lock.
  bool receiving() const { return has_thread_; }

  // One write of magic, type, length, payload and the record's checksum.
  ssize_t write_record(const SPI_MSG& m);
  // "<prefix>0x5a 0x.. ... 0x<sum> \n" in one write; type-25 payloads (the card key) masked.
  void dump(bool tx, const SPI_MSG& m);

  enum class Rx { Byte, ReadError, Stopped };
  // After a failed read the receive threads pause 10 ms, doubling to 1 s while the reads fail.
  static constexpr uint32_t kRetryFirstMs = 10, kRetryMaxMs = 1000;
  // Reads one byte from the device and runs it through the parser and the dispatch.
  Rx receive_one() { return receive_one(fd()); }
  Rx receive_one(int fd);
  // Parser and dispatch over bytes in memory.
  void feed(const uint8_t* data, size_t length);

  // Tests: ends the receive thread (`wake` must make its blocked read return), closes the
  // device and forgets everything the create made. The three steps of it on their own: stop
  // asks the thread to end at its next byte, join waits for it, forget does the rest.
  void reset(const std::function<void()>& wake);
  void stop();
  void join();
  void forget();

 private:
  const LinkSpec& spec_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> up_{false};
  std::atomic<bool> stopping_{false};
  std::mutex create_mu_;
  pthread_t thread_{};
  bool has_thread_ = false;
  FrameParser parser_;
  std::string tx_head_, rx_head_;
};

Link& first_link();
Link& second_link();
Link* link(int number);

// Sends a request and polls for its answer: `attempts` times (send, then `polls` times: sleep
// `interval_ms`, take). The answer's length when one of exactly `want` bytes came, else 0.
// `get` takes from the FIFO `answers`; what arrives there is taken at once, before the sleep
// ends.
int32_t request(int32_t (*send)(uint8_t, const uint8_t*, int32_t), uint8_t type,
                const uint8_t* req, int32_t req_length, int32_t (*get)(int32_t, uint8_t*, int32_t),
                int32_t answer_type, fifo* answers, uint8_t* answer, int32_t want, int attempts,
                int polls, uint32_t interval_ms);

// Sends data in frames of up to 128 bytes, each full frame followed by `pause_ms` (0: none) and
// the rest (1 to 128 bytes) in a last frame. A `port` of 0 or more goes first in every frame.
void send_chunks(int32_t (*send)(uint8_t, const uint8_t*, int32_t), uint8_t type, int port,
                 const uint8_t* data, int32_t length, uint32_t pause_ms);

// ---- Hooks -------------------------------------------------------------------------------------

// Consumers in other units, called by the receive threads: the IC-card callbacks on types 25 and
// 34 (null: the IC card's own, IC_putICCardKeyData and IC_putICCardKeyEnable, so that the MCU
// is answered from the library's load on) and, on the first link, the fingerprint module's parser
// on type 64 (unset, nothing is called).
using CardHook = int32_t (*)();
using FingerprintHook = int32_t (*)(const uint8_t* packet, int32_t length);
void set_card_key_hooks(CardHook key_data, CardHook key_enable);
void set_fingerprint_hook(FingerprintHook parse);
void call_card_key_data();
void call_card_key_enable();
void call_fingerprint(const uint8_t* packet, int32_t length);

// What a long press of the reset button does after its answer (blink, network reset, reboot).
// Tests and the fuzz target replace it; null restores the board's own.
using Action = void (*)();
void set_long_press_action(Action action);
Action long_press_action();

// Called after every frame a link dispatched (tx false) and every frame it wrote to its device
// (tx true); tests wait on it.
using FrameObserver = void (*)(int link, bool tx, const uint8_t* frame, uint32_t size);
void set_frame_observer(FrameObserver observer);
void notify_frame(int link, bool tx, const uint8_t* frame, uint32_t size);

// The first link's upgrade lock (held for a whole firmware upgrade).
pthread_mutex_t& upgrade_lock();

}  // namespace quern::mcu
