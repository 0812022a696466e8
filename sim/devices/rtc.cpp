/*
 * Provides two system devices, a 256-byte memory mirrored to a file and a node that counts reset
 * requests, and the console commands that show them. The memory is loaded from its file once, in
 * the constructor; from then on the copy in mem_ counts, and a store writes the whole of it back.
 * A change made to the file while the device lives is therefore not seen, and the next store
 * overwrites it. Writes from the device node and from the console meet in store_locked. Each
 * device guards its state with its own mutex.
 */
#include "devices/rtc.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "control.h"
#include "frames.h"
#include "json.h"

namespace quern::sim {

namespace {

constexpr const char* kRtcNode = "/dev/misc/rtc";
constexpr const char* kPowerNode = "/dev/.board/power";

}  // namespace

// ---- RTC CMOS ----------------------------------------------------------------------------------

RtcDevice::RtcDevice(std::string store_file) : Device("rtc"), file_(std::move(store_file)) {
  // Without a path the bytes live in memory only; store_locked makes the same test.
  if (file_.empty()) return;
  std::error_code ec;
  // The directory is made now so that a later store can create the file in it. An error goes into
  // ec instead of being thrown.
  std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ec);
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t got = 0;
  // Repeats because a read may return less than asked for. A file shorter than 256 bytes leaves
  // the rest at zero.
  while (got < kSize) {
    ssize_t n = ::read(fd, mem_.data() + got, kSize - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
}

// An offset past the end gives 0, which looks the same as a stored 0.
uint8_t RtcDevice::byte(size_t offset) const {
  std::lock_guard<std::mutex> g(mu_);
  return offset < kSize ? mem_[offset] : 0;
}

std::vector<uint8_t> RtcDevice::bytes(size_t offset, size_t length) const {
  std::lock_guard<std::mutex> g(mu_);
  if (offset >= kSize) return {};
  // Clips at the end of the memory: offset 250 with length 10 gives 6 bytes. The test above has to
  // come first, or the subtraction could wrap.
  length = std::min(length, kSize - offset);
  return {mem_.begin() + static_cast<long>(offset), mem_.begin() + static_cast<long>(offset + length)};
}

void RtcDevice::set_bytes(size_t offset, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> g(mu_);
  store_locked(offset, data.data(), data.size());
}

// Stores what fits from `offset` on, in memory and in the file; returns the bytes stored.
size_t RtcDevice::store_locked(size_t offset, const uint8_t* data, size_t length) {
  // The caller must hold mu_, as nothing is locked here. Data that runs over the end is cut, not
  // wrapped round to offset 0.
  if (offset >= kSize) return 0;
  length = std::min(length, kSize - offset);
  std::copy_n(data, length, mem_.begin() + static_cast<long>(offset));
  if (file_.empty()) return length;
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // The whole memory, so that a fresh file holds all 256 bytes.
    (void)!::pwrite(fd, mem_.data(), kSize, 0);
    ::close(fd);
  }
  return length;
}

Result RtcDevice::on_read(Session&, std::vector<uint8_t>& buf) {
  if (buf.empty()) return Result::ok(0);
  // One byte can't exceed 255, so the offset is always inside the memory and at least one byte is
  // left to read. It must be taken out before the copy, which overwrites buf[0].
  size_t offset = buf[0];
  std::lock_guard<std::mutex> g(mu_);
  // A 4-byte buffer that starts with 0xFE gets the bytes at 254 and 255 and the result 2; its last
  // two bytes keep what they held.
  size_t n = std::min(buf.size(), kSize - offset);
  std::copy_n(mem_.begin() + static_cast<long>(offset), n, buf.begin());
  return Result::ok(static_cast<int64_t>(n));
}

Result RtcDevice::on_write(Session&, std::span<const uint8_t> data) {
  if (data.empty()) return Result::fail(EINVAL);
  std::lock_guard<std::mutex> g(mu_);
  // The offset byte is not counted in the result: {0x10, 0xAA, 0xBB} stores two bytes at 16 and 17
  // and returns 2. A write of the offset alone stores nothing and returns 0.
  size_t n = store_locked(data[0], data.data() + 1, data.size() - 1);
  return Result::ok(static_cast<int64_t>(n));
}

// ---- Power -------------------------------------------------------------------------------------

PowerDevice::PowerDevice() : Device("power") {}

int PowerDevice::resets() const {
  std::lock_guard<std::mutex> g(mu_);
  return resets_;
}

// Listeners are called in the order they were added. None is ever removed, so what a function
// captures must stay valid as long as the device can be written.
void PowerDevice::on_reset(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  listeners_.push_back(std::move(fn));
}

Result PowerDevice::on_write(Session&, std::span<const uint8_t> data) {
  std::string text(data.begin(), data.end());
  if (text != "reset" && text != "reset\n") return Result::fail(EINVAL);
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++resets_;
    // The list is copied so that the calls happen with mu_ released; a listener can then call
    // resets() or on_reset() without a deadlock. One added during the calls is first told of the
    // next reset.
    tell = listeners_;
  }
  // Runs on the writer's thread, so the write returns after the listeners have finished.
  for (auto& fn : tell) fn();
  return Result::ok(static_cast<int64_t>(data.size()));
}

// ---- Board -------------------------------------------------------------------------------------

void add_system_devices(Board& board) {
  // A device already at the node is kept. The store path begins with a slash, so it is simply
  // appended to the root.
  if (!board.device<RtcDevice>(kRtcNode))
    board.add_device(kRtcNode, std::make_shared<RtcDevice>(board.root() + RtcDevice::kStore));
  if (!board.device<PowerDevice>(kPowerNode))
    board.add_device(kPowerNode, std::make_shared<PowerDevice>());
}

namespace {

std::string hex_line(const std::vector<uint8_t>& bytes) { return hex(bytes) + "\n"; }

ControlExtension cmos_commands([](Control& c) {
  c.add("cmos", "cmos get OFFSET [LENGTH] | cmos set OFFSET BYTE... (the RTC's battery-backed bytes)",
        [&c](const Control::Args& a) -> std::string {
          auto rtc = c.board().device<RtcDevice>(kRtcNode);
          if (!rtc) throw std::runtime_error("no CMOS on this board");
          if ((a.size() == 3 || a.size() == 4) && a[1] == "get") {
            long off = parse_long(a[2], 0, RtcDevice::kSize - 1);
            // The upper bound shrinks with the offset: at 250 it is 6.
            long len = a.size() == 4 ? parse_long(a[3], 1, RtcDevice::kSize - off) : 1;
            return hex_line(rtc->bytes(static_cast<size_t>(off), static_cast<size_t>(len)));
          }
          if (a.size() >= 4 && a[1] == "set") {
            long off = parse_long(a[2], 0, RtcDevice::kSize - 1);
            // The first three arguments are not data, so "cmos set 254 1 2 3" has 3 bytes for 2
            // places and is refused, where set_bytes would have cut it.
            if (a.size() - 3 > RtcDevice::kSize - static_cast<size_t>(off))
              throw std::runtime_error("past the end of the CMOS");
            std::vector<uint8_t> data;
            for (size_t i = 3; i < a.size(); ++i) data.push_back(static_cast<uint8_t>(parse_long(a[i], 0, 255)));
            // Storing the bytes in one call means one write of the file, and a reader sees either
            // none or all of them.
            rtc->set_bytes(static_cast<size_t>(off), data);
            return "";
          }
          throw std::runtime_error("usage: cmos get OFFSET [LENGTH] | cmos set OFFSET BYTE...");
        });
  c.add("power", "power (board resets asked for)", [&c](const Control::Args&) -> std::string {
    auto power = c.board().device<PowerDevice>(kPowerNode);
    // A board without the power node reports 0 resets, while the cmos command throws when its
    // device is absent.
    return "resets " + std::to_string(power ? power->resets() : 0) + "\n";
  });
  c.add_json("cmos", [&c](const Control::Args& a) {
    auto rtc = c.board().device<RtcDevice>(kRtcNode);
    if (!rtc) throw std::runtime_error("no CMOS on this board");
    // Just the get form exists in JSON; setting bytes goes through the plain command.
    if ((a.size() != 3 && a.size() != 4) || a[1] != "get") throw std::runtime_error("usage: --json cmos get OFFSET [LENGTH]");
    long off = parse_long(a[2], 0, RtcDevice::kSize - 1);
    long len = a.size() == 4 ? parse_long(a[3], 1, RtcDevice::kSize - off) : 1;
    tools::Json j;
    j.object().field("offset", off).key("bytes").array();
    for (uint8_t b : rtc->bytes(static_cast<size_t>(off), static_cast<size_t>(len))) j.value(static_cast<unsigned>(b));
    return j.end().end().str();
  });
  c.add_json("power", [&c](const Control::Args&) {
    auto power = c.board().device<PowerDevice>(kPowerNode);
    return tools::Json().object().field("resets", power ? power->resets() : 0).end().str();
  });
});

}  // namespace

}  // namespace quern::sim
