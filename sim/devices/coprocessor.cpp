/*
 * Takes a firmware image in blocks by write and hands back a result code for them when the client
 * polls by ioctl. A block passes the format check, the CRC check and the configured faults in that
 * order, and only then reaches the image. Its answer goes into a single slot with a time from
 * which it may be read, and a poll empties that slot. The start request is just recorded; writes
 * are accepted without it. One mutex guards the state shared by the client's calls and the coproc
 * command.
 */
#include "devices/coprocessor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "board.h"
#include "control.h"
#include "frames.h"
#include "misc/env.h"
#include "platform/platform.h"

namespace quern::sim {

namespace {

constexpr const char* kNode = "/dev/misc/spi0";
constexpr int32_t kAlive = 0x6984, kAck = 0x55AA, kResend = 0x7788, kFinished = 0x99BB;
constexpr int32_t kStartValue = 0x2468;
constexpr uint32_t kEndFlag = 0x1234;
constexpr size_t kHeader = 16;
constexpr uint32_t kChunkMax = 0x10000;
constexpr size_t kImageMax = 64u << 20;

// The front of each block, copied in as it lies: the fields are in the host's byte order, and the
// struct must stay exactly kHeader bytes long.
struct Head {
  uint32_t offset, length, crc, flag;
};

bool head_of(std::span<const uint8_t> bytes, Head& h) {
  if (bytes.size() < kHeader) return false;
  std::memcpy(&h, bytes.data(), sizeof h);
  return true;
}

}  // namespace

CoprocessorDevice::CoprocessorDevice() : Device("spi0") {}

CoprocessorDevice::Status CoprocessorDevice::status() const {
  std::lock_guard<std::mutex> g(mu_);
  return {alive_, started_, finished_, chunks_, resends_, bad_crc_, image_.size()};
}

std::vector<uint8_t> CoprocessorDevice::image() const {
  std::lock_guard<std::mutex> g(mu_);
  return image_;
}

void CoprocessorDevice::set_alive(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  alive_ = on;
}
void CoprocessorDevice::ask_resends(int n) {
  std::lock_guard<std::mutex> g(mu_);
  resend_next_ = n;
}
void CoprocessorDevice::refuse(int32_t code) {
  std::lock_guard<std::mutex> g(mu_);
  refuse_ = code;
}
void CoprocessorDevice::set_silent(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  silent_ = on;
}
void CoprocessorDevice::never_finish(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  never_finish_ = on;
}
// Applies to answers made from now on; one already pending keeps its time. 2 ms is stored as
// 2'000'000 ns.
void CoprocessorDevice::set_answer_delay_ms(int64_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  delay_ns_ = ms * 1'000'000;
}
// Also drops an answer not yet read. Resends still to be asked for count as a fault setting and
// stay.
void CoprocessorDevice::reset() {
  std::lock_guard<std::mutex> g(mu_);
  started_ = finished_ = false;
  pending_ = 0;
  chunks_ = resends_ = bad_crc_ = 0;
  image_.clear();
}

// Needs mu_ held. There is one slot, so a new answer replaces an unread one and starts the delay
// afresh. When silent, the slot is left alone, and an answer from before can still be read.
void CoprocessorDevice::answer_locked(int32_t code) {
  if (silent_) return;
  pending_ = code;
  ready_at_ = platform::clock().monotonic_ns() + delay_ns_;
}

Result CoprocessorDevice::on_write(Session&, std::span<const uint8_t> data) {
  Head h;
  if (!head_of(data, h)) return Result::fail(EINVAL);
  std::lock_guard<std::mutex> g(mu_);
  // The end block is recognised before the length and CRC checks, so its offset, length and CRC
  // fields are not looked at.
  if (h.flag == kEndFlag) {
    if (data.size() != kHeader) return Result::fail(EINVAL);
    // With never_finish_ set the write still succeeds; the client just finds no new answer when it
    // polls.
    finished_ = !never_finish_;
    if (finished_) answer_locked(kFinished);
    return Result::ok(static_cast<int64_t>(data.size()));
  }
  // A malformed header fails the write itself, whereas a damaged body below is written
  // successfully and answered with a resend request.
  if (h.flag != 0 || h.length > kChunkMax) return Result::fail(EINVAL);
  std::span<const uint8_t> body = data.subspan(kHeader);
  // A body shorter or longer than the header says counts as a CRC failure too, and is found before
  // the CRC is computed.
  if (body.size() != h.length || env::crc32(body) != h.crc) {
    ++bad_crc_;
    ++resends_;
    answer_locked(kResend);
    return Result::ok(static_cast<int64_t>(data.size()));
  }
  // Tested before the resend countdown, so refused chunks do not use it up.
  if (refuse_) {
    answer_locked(refuse_);
    return Result::ok(static_cast<int64_t>(data.size()));
  }
  if (resend_next_ > 0) {
    --resend_next_;
    ++resends_;
    answer_locked(kResend);
    return Result::ok(static_cast<int64_t>(data.size()));
  }
  // Added in 64 bits so that the sum cannot wrap: offset 0xFFFFFFFF with length 1 gives
  // 0x100000000 and is turned down, where 32 bits would give 0.
  uint64_t end = uint64_t{h.offset} + h.length;
  if (end > kImageMax) return Result::fail(ENOSPC);
  // Chunks may come in any order. A first chunk at offset 0x100 with length 0x80 makes an image of
  // 0x180 bytes whose first 0x100 are 0xFF until another chunk fills them. Sending a chunk again
  // overwrites its bytes and is counted again.
  if (image_.size() < end) image_.resize(end, 0xFF);
  std::copy(body.begin(), body.end(), image_.begin() + h.offset);
  ++chunks_;
  answer_locked(kAck);
  return Result::ok(static_cast<int64_t>(data.size()));
}

Result CoprocessorDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  int32_t v = 0;
  if (arg.size() != sizeof v) return Result::fail(EFAULT);
  std::memcpy(&v, arg.data(), sizeof v);
  std::lock_guard<std::mutex> g(mu_);
  switch (request) {
    case kCoprocProbe:
      v = alive_ ? kAlive : 0;
      break;
    case kCoprocStart:
      if (v != kStartValue) return Result::fail(EINVAL);
      started_ = true;
      return Result::ok();
    case kCoprocAnswer:
      v = 0;
      // An answer is given once: the poll that gets it clears the slot, and the next one reads 0.
      // A poll before ready_at_ also reads 0 but leaves the answer waiting.
      if (pending_ && platform::clock().monotonic_ns() >= ready_at_) {
        v = pending_;
        pending_ = 0;
      }
      break;
    default:
      return Result::fail(ENOTTY);
  }
  std::memcpy(arg.data(), &v, sizeof v);
  return Result::ok();
}

std::string CoprocessorDevice::explain(const Record& r) const {
  char b[96];
  Head h;
  if (r.op == Op::Write && head_of(r.in, h)) {
    if (h.flag == kEndFlag) return "end of image";
    std::snprintf(b, sizeof b, "chunk offset=%#x length=%u crc=%08x", h.offset, h.length, h.crc);
    return b;
  }
  if (r.op != Op::IoctlPtr || r.out.size() != 4) return {};
  int32_t v;
  std::memcpy(&v, r.out.data(), sizeof v);
  if (r.request == kCoprocProbe) return v == kAlive ? "alive" : "no probe answer";
  if (r.request == kCoprocStart) return "start";
  if (r.request == kCoprocAnswer) {
    if (v == 0) return "no answer yet";
    std::snprintf(b, sizeof b, "answer %#x", static_cast<unsigned>(v));
    return b;
  }
  return {};
}

// Shortens large blocks in the log: 33 bytes show the first 32 in hex and then the total.
std::string CoprocessorDevice::bytes_text(std::span<const uint8_t> bytes) const {
  if (bytes.size() <= 32) return hex(bytes);
  return hex(bytes.first(32)) + " ... (" + std::to_string(bytes.size()) + " bytes)";
}

// A co-processor already on the node is kept with its state, so a second call changes nothing.
void add_coprocessor(Board& board) {
  if (!board.device<CoprocessorDevice>(kNode)) board.add_device(kNode, std::make_shared<CoprocessorDevice>());
}

namespace {

bool on_off(const std::string& w) {
  if (w == "on") return true;
  if (w == "off") return false;
  throw std::runtime_error("on or off, not " + w);
}

ControlExtension coproc_commands([](Control& c) {
  c.add("coproc",
        "coproc status | alive on|off | resend N | refuse CODE (0: accept) | silent on|off | "
        "never-finish on|off | delay MS | reset  (the co-processor on /dev/misc/spi0)",
        [&c](const Control::Args& a) -> std::string {
          auto dev = c.board().device<CoprocessorDevice>(kNode);
          if (!dev) throw std::runtime_error("no co-processor on this board");
          if (a.size() == 2 && a[1] == "status") {
            auto s = dev->status();
            auto img = dev->image();
            unsigned long sum = 0;
            for (uint8_t b : img) sum += b;
            char line[160];
            std::snprintf(line, sizeof line,
                          "alive %d started %d chunks %d resends %d bad-crc %d finished %d image %zu bytes sum %lu\n",
                          s.alive, s.started, s.chunks, s.resends, s.bad_crc, s.finished, s.image_size, sum);
            return line;
          }
          if (a.size() == 2 && a[1] == "reset") {
            dev->reset();
            return "";
          }
          if (a.size() == 3) {
            // The setters return nothing; the comma makes the empty string the command's reply.
            // The word or number is parsed first, so a throw there leaves the setting as it was.
            if (a[1] == "alive") return dev->set_alive(on_off(a[2])), "";
            if (a[1] == "silent") return dev->set_silent(on_off(a[2])), "";
            if (a[1] == "never-finish") return dev->never_finish(on_off(a[2])), "";
            if (a[1] == "resend") return dev->ask_resends(static_cast<int>(parse_long(a[2], 0, 1000))), "";
            if (a[1] == "refuse") return dev->refuse(static_cast<int32_t>(parse_long(a[2], 0, INT32_MAX))), "";
            if (a[1] == "delay") return dev->set_answer_delay_ms(parse_long(a[2], 0, 3'600'000)), "";
          }
          throw std::runtime_error("usage: coproc status|alive on|off|resend N|refuse CODE|silent on|off|never-finish on|off|delay MS|reset");
        });
});

}  // namespace

}  // namespace quern::sim
