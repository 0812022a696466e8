/*
 * Queues input events pushed by the simulation and hands them to the library as the byte records a
 * Linux input device would give. A push stamps the event with the wall clock and wakes blocked
 * readers; a read takes events off the front of the queue, oldest first. Ioctls answer from the
 * stored name, types and axes. One mutex guards all of this state, and shutdown ends the wait of a
 * reader that has nothing queued.
 */
#include "devices/input.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

#include "platform/platform.h"

namespace quern::sim {

namespace {

// The evdev requests: 'E' with their number; the size in bits 16-29 is the caller's.
constexpr uint64_t kNumberMask = 0xC000FFFF;  // direction, type and number
constexpr uint64_t kGetName = 0x80004506;
constexpr uint64_t kGetBits0 = 0x80004520;
constexpr uint64_t kGetAbs = 0x80004540;  // + axis
constexpr int kAbsX = 0, kAbsY = 1;

}  // namespace

InputDevice::InputDevice(std::string model_name, std::string device_name, std::vector<int> types)
    : Device(std::move(model_name)), device_name_(std::move(device_name)), types_(std::move(types)) {}

void InputDevice::set_device_name(std::string name) {
  std::lock_guard<std::mutex> g(mu_);
  device_name_ = std::move(name);
}

std::string InputDevice::device_name() const {
  std::lock_guard<std::mutex> g(mu_);
  return device_name_;
}

void InputDevice::set_axes(Axis x, Axis y) {
  std::lock_guard<std::mutex> g(mu_);
  x_ = x;
  y_ = y;
}

void InputDevice::push(uint16_t type, uint16_t code, int32_t value) {
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back({platform::clock().realtime_ns(), type, code, value});
  }
  cv_.notify_all();
}

void InputDevice::key(uint16_t code, int32_t value) {
  push(1, code, value);
  push(0, 0, 0);
}

size_t InputDevice::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

void InputDevice::shutdown() {
  {
    std::lock_guard<std::mutex> g(mu_);
    shut_ = true;
  }
  cv_.notify_all();
}

std::vector<uint8_t> InputDevice::record(const Event& e, size_t layout) {
  std::vector<uint8_t> out(layout, 0);
  // Splits nanoseconds into seconds and microseconds: 1,500,000,000 gives 1 and 500,000.
  int64_t sec = e.time_ns / 1'000'000'000, usec = e.time_ns % 1'000'000'000 / 1000;
  size_t word = layout == kRecord32 ? 4 : 8;
  // Host byte order, as the kernel writes it.
  if (word == 4) {
    uint32_t s = static_cast<uint32_t>(sec), u = static_cast<uint32_t>(usec);
    std::memcpy(&out[0], &s, 4);
    std::memcpy(&out[4], &u, 4);
  } else {
    uint64_t s = static_cast<uint64_t>(sec), u = static_cast<uint64_t>(usec);
    std::memcpy(&out[0], &s, 8);
    std::memcpy(&out[8], &u, 8);
  }
  // Type, code and value follow the two time words: at 8, 10 and 12 in the 16-byte layout, at 16,
  // 18 and 20 in the 24-byte one.
  std::memcpy(&out[2 * word], &e.type, 2);
  std::memcpy(&out[2 * word + 2], &e.code, 2);
  std::memcpy(&out[2 * word + 4], &e.value, 4);
  return out;
}

Result InputDevice::on_read(Session& s, std::vector<uint8_t>& buf) {
  const size_t n = buf.size();
  // Starts from this build's layout and changes it when the size divides by just one of the two:
  // 32 bytes means two 16-byte records, 72 means three of 24, and 48 fits both and keeps the
  // default.
  size_t layout = sizeof(long) == 4 ? kRecord32 : kRecord64;
  if (n % kRecord32 == 0 && n % kRecord64 != 0) layout = kRecord32;
  if (n % kRecord64 == 0 && n % kRecord32 != 0) layout = kRecord64;
  if (n < layout) return Result::fail(EINVAL);
  std::unique_lock<std::mutex> lk(mu_);
  // The queue is tested first, so events already queued are still delivered after shutdown.
  while (queue_.empty()) {
    if (s.flags & O_NONBLOCK) return Result::fail(EAGAIN);
    if (shut_ || s.hung_up()) return Result::fail(EIO);
    // The wait is bounded so that s.hung_up() is looked at again at least about every 50 ms, even
    // if nobody notifies cv_.
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  size_t done = 0;
  // Takes as many whole records as fit and doesn't wait for more once it has one.
  while (!queue_.empty() && done + layout <= n) {
    std::vector<uint8_t> r = record(queue_.front(), layout);
    queue_.pop_front();
    std::copy(r.begin(), r.end(), buf.begin() + static_cast<std::ptrdiff_t>(done));
    done += layout;
  }
  return Result::ok(static_cast<int64_t>(done));
}

Result InputDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  std::lock_guard<std::mutex> g(mu_);
  // Drops the size the caller encoded, so a name request for 256 bytes, 0x81004506, compares equal
  // to kGetName.
  const uint64_t base = request & kNumberMask;
  if (base == kGetName) {
    // As the kernel: the name and its zero, cut to the caller's size.
    size_t n = std::min(arg.size(), device_name_.size() + 1);
    std::memcpy(arg.data(), device_name_.c_str(), n);
    return Result::ok(static_cast<int64_t>(n));
  }
  if (base == kGetBits0) {
    std::fill(arg.begin(), arg.end(), 0);
    // Sets one bit per type, lowest bit first: types 0, 1 and 3 give a first byte of 0x0B. Types
    // beyond the caller's buffer are left out.
    for (int t : types_)
      if (static_cast<size_t>(t / 8) < arg.size()) arg[t / 8] |= static_cast<uint8_t>(1u << (t % 8));
    return Result::ok(static_cast<int64_t>(arg.size()));
  }
  // The low six bits carry the axis, so they are masked off to recognise the request and then read
  // on their own.
  if ((base & ~uint64_t{0x3F}) == kGetAbs) {
    int axis = static_cast<int>(base & 0x3F);
    if (axis != kAbsX && axis != kAbsY) return Result::fail(EINVAL);
    const Axis& a = axis == kAbsX ? x_ : y_;
    // The order is that of the kernel's input_absinfo; a smaller buffer gets just the leading
    // fields.
    const int32_t words[6] = {a.value, a.minimum, a.maximum, a.fuzz, a.flat, a.resolution};
    std::memcpy(arg.data(), words, std::min(arg.size(), sizeof words));
    return Result::ok();
  }
  return Result::fail(EINVAL);
}

short InputDevice::on_poll(Session&, short events) {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.empty() ? 0 : static_cast<short>(events & POLLIN);
}

std::string InputDevice::explain(const Record& r) const {
  if (r.op != Op::IoctlPtr) return {};
  const uint64_t base = r.request & kNumberMask;
  if (base == kGetName) return "the device's name";
  if (base == kGetBits0) return "the event types";
  if ((base & ~uint64_t{0x3F}) == kGetAbs) return (base & 0x3F) == kAbsX ? "the x axis" : "the y axis";
  return {};
}

}  // namespace quern::sim
