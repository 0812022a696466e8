/*
 * Exchanges whole frames with a client: writes are recorded, acted on and perhaps answered, and
 * answers and events wait in one queue that reads take from in order. One mutex guards the state,
 * and one condition variable wakes both blocked readers and wait_idle(). Methods ending in _locked
 * expect the caller to hold the mutex. The two callbacks are copied under the mutex and run after
 * it is released, so they may call back into the device. Shutdown makes blocked and later reads
 * fail.
 */
#include "devices/door_mcu.h"

#include <algorithm>
#include <cerrno>

#include "frames.h"

namespace quern::sim {

namespace {
constexpr uint8_t kHead = 0x5A;
constexpr uint8_t kUpgradeStart = 8;
constexpr uint8_t kUpgradePacket = 9;
constexpr uint8_t kUpgradeStatus = 10;
constexpr uint8_t kLed = 11;
constexpr uint8_t kVersion = 12;

// Lowest byte first: 01 02 00 00 gives 0x0201, or 513.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
}  // namespace

DoorMcuDevice::DoorMcuDevice() : Device("mcu_spi") {}

// The length goes into one byte, so the payload must not exceed 255 bytes. Type 4 with payload 01
// 01 becomes 5A 04 02 01 01 00, the last byte being a trailer of zero.
void DoorMcuDevice::queue_locked(uint8_t type, std::vector<uint8_t> payload) {
  std::vector<uint8_t> f{kHead, type, static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(0);
  queue_.push_back(std::move(f));
  cv_.notify_all();
}

void DoorMcuDevice::send(uint8_t type, std::vector<uint8_t> payload) {
  // Longer payloads are cut, since the length byte would otherwise disagree with the bytes that
  // follow it.
  if (payload.size() > 255) payload.resize(255);
  std::lock_guard<std::mutex> g(mu_);
  queue_locked(type, std::move(payload));
}

void DoorMcuDevice::send_raw(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> g(mu_);
  queue_.push_back(std::move(bytes));
  cv_.notify_all();
}

void DoorMcuDevice::set_version(uint32_t version) {
  std::lock_guard<std::mutex> g(mu_);
  version_ = version;
}

// Replaces the rule set earlier for the type, including what was left of its counts.
void DoorMcuDevice::ignore(uint8_t type, int answered, int ignored) {
  std::lock_guard<std::mutex> g(mu_);
  ignore_[type] = {answered, ignored};
}

void DoorMcuDevice::set_loopback(uint8_t type, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  if (type == 2) loop_uart_ = on;
  if (type == 5) loop_can_ = on;
}

void DoorMcuDevice::set_upgrade_status(uint8_t status) {
  std::lock_guard<std::mutex> g(mu_);
  upgrade_status_ = status;
}

std::vector<DoorFrame> DoorMcuDevice::frames() const {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

std::vector<DoorFrame> DoorMcuDevice::frames(uint8_t type) const {
  std::vector<DoorFrame> out;
  // Works on the copy that frames() makes under the mutex. Taking mu_ here as well would deadlock,
  // as it is not recursive.
  for (auto& f : frames())
    if (f.type == type) out.push_back(f);
  return out;
}

void DoorMcuDevice::clear_frames() {
  std::lock_guard<std::mutex> g(mu_);
  frames_.clear();
}

std::map<uint8_t, uint8_t> DoorMcuDevice::leds() const {
  std::lock_guard<std::mutex> g(mu_);
  return leds_;
}

std::vector<uint8_t> DoorMcuDevice::image() const {
  std::lock_guard<std::mutex> g(mu_);
  return image_;
}

uint32_t DoorMcuDevice::announced_length() const {
  std::lock_guard<std::mutex> g(mu_);
  return announced_;
}

int DoorMcuDevice::upgrades_started() const {
  std::lock_guard<std::mutex> g(mu_);
  return upgrades_;
}

void DoorMcuDevice::on_frame(std::function<void(const DoorFrame&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  on_frame_ = std::move(fn);
}

void DoorMcuDevice::on_first_open(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  first_open_ = std::move(fn);
}

Result DoorMcuDevice::on_open(Session&, int) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The callback must be set before the first open; one set later is not called, because opened_
    // stays true.
    if (!opened_) fn = first_open_;
    opened_ = true;
  }
  if (fn) fn();
  return Result::ok();
}

// An empty queue alone is not enough, since the client may still be handling the frame it took
// last; its return to on_read shows that it is done. Shutdown also ends the wait with true, and
// false means the time ran out.
bool DoorMcuDevice::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return shut_ || (queue_.empty() && readers_waiting_ > 0); });
}

size_t DoorMcuDevice::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

void DoorMcuDevice::shutdown() {
  std::lock_guard<std::mutex> g(mu_);
  shut_ = true;
  cv_.notify_all();
}

Result DoorMcuDevice::on_read(Session& s, std::vector<uint8_t>& buf) {
  std::unique_lock<std::mutex> lk(mu_);
  ++readers_waiting_;
  // Wakes wait_idle(), whose condition depends on the reader count just raised.
  cv_.notify_all();
  for (;;) {
    if (shut_ || s.hung_up()) {  // a client that has gone takes no frame
      --readers_waiting_;
      return Result::fail(EIO);
    }
    if (!queue_.empty()) break;
    // A hang-up does not signal cv_, so the wait is kept short and the session is checked again
    // about every 50 ms.
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  --readers_waiting_;
  std::vector<uint8_t> f = std::move(queue_.front());
  queue_.pop_front();
  // The frame has already left the queue, so what does not fit in the buffer is dropped rather
  // than kept for the next read.
  size_t n = std::min(f.size(), buf.size());
  std::copy_n(f.begin(), n, buf.begin());
  return Result::ok(static_cast<int64_t>(n));
}

// Decides on one request and uses up the rule's counts. With answered 2 and ignored 1, requests
// one and two are answered, the third is not, and later ones are. A negative ignored count is not
// lowered, so the silence lasts until a new rule is set.
bool DoorMcuDevice::answers_locked(uint8_t type) {
  auto it = ignore_.find(type);
  if (it == ignore_.end()) return true;
  Ignore& r = it->second;
  if (r.answered > 0) {
    --r.answered;
    return true;
  }
  if (r.ignored == 0) return true;
  if (r.ignored > 0) --r.ignored;
  return false;
}

Result DoorMcuDevice::on_write(Session&, std::span<const uint8_t> data) {
  // A frame is three leading bytes, the payload and a trailer, so a length of 2 needs 6 bytes. The
  // first test must come first, because the second reads data[2]. Bytes after the trailer are
  // ignored.
  if (data.size() < 4 || data.size() < size_t{data[2]} + 4) return Result::fail(EINVAL);
  DoorFrame f;
  f.type = data[1];
  f.payload.assign(data.begin() + 3, data.begin() + 3 + data[2]);
  f.trailer = data[3 + data[2]];
  std::function<void(const DoorFrame&)> hook;
  {
    std::lock_guard<std::mutex> g(mu_);
    frames_.push_back(f);
    hook = on_frame_;
    const auto& p = f.payload;
    switch (f.type) {
      case kLed:
        if (p.size() >= 2) leds_[p[0]] = p[1];
        break;
      case kVersion:
        if (answers_locked(kVersion))
          queue_locked(kVersion, {static_cast<uint8_t>(version_ >> 24), static_cast<uint8_t>(version_ >> 16),
                                  static_cast<uint8_t>(version_ >> 8), static_cast<uint8_t>(version_)});
        break;
      case kUpgradeStart:
        // Only a 12-byte payload begins a new image, with the announced length in its first four
        // bytes. The reply below repeats the payload whatever its size.
        if (p.size() == 12) {
          announced_ = le32(p.data());
          image_.clear();
          ++upgrades_;
        }
        if (answers_locked(kUpgradeStart)) queue_locked(kUpgradeStart, std::vector<uint8_t>(p.begin(), p.end()));
        break;
      case kUpgradePacket:
        if (p.size() >= 4) {
          // The packet number counts blocks of 128 bytes: packet 3 goes to offset 384, and with
          // 128 data bytes the image reaches 512. Blocks skipped so far read as zero.
          size_t at = size_t{le32(p.data())} * 128;
          size_t n = p.size() - 4;
          if (n > 0 && image_.size() < at + n) image_.resize(at + n);
          std::copy(p.begin() + 4, p.end(), image_.begin() + static_cast<std::ptrdiff_t>(at));
          // The reply carries just the four bytes of the packet number, not the data.
          if (answers_locked(kUpgradePacket)) queue_locked(kUpgradePacket, std::vector<uint8_t>(p.begin(), p.begin() + 4));
        }
        break;
      case kUpgradeStatus:
        if (answers_locked(kUpgradeStatus)) queue_locked(kUpgradeStatus, {upgrade_status_});
        break;
      case 2:
      case 5:
        if ((f.type == 2 && loop_uart_) || (f.type == 5 && loop_can_)) queue_locked(f.type, p);
        break;
      default:
        break;
    }
  }
  // Runs after the reply is queued and the mutex is released, so a frame the callback sends comes
  // behind that reply.
  if (hook) hook(f);
  return Result::ok(static_cast<int64_t>(data.size()));
}

// One frame a read or a write: head, type, length, payload, trailer.
std::string DoorMcuDevice::explain(const Record& r) const {
  // For a read the frame is in what came out, for a write in what went in.
  const std::vector<uint8_t>& f = r.op == Op::Read ? r.out : r.in;
  if ((r.op != Op::Read && r.op != Op::Write) || f.size() < 4 || f[0] != kHead || f.size() < size_t{f[2]} + 4u)
    return {};
  return frame_note(r.op == Op::Read ? "->" : "<-", f[1], std::span<const uint8_t>(f).subspan(3, f[2]));
}

}  // namespace quern::sim
