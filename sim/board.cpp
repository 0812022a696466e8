#include "board.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "boot_flash.h"
#include "devices/mcu.h"
#include "devices/mcu_upgrade.h"
#include "devices/rtc.h"
#include "devices/storage.h"
#include "door_station.h"
#include "frames.h"
#include "platform/platform.h"

namespace quern::sim {

namespace {

const char* op_name(Op op) {
  switch (op) {
    case Op::Open: return "open";
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::IoctlPtr: return "ioctl";
    case Op::IoctlVal: return "ioctl";
    case Op::Lseek: return "lseek";
    case Op::Poll: return "poll";
    case Op::Mmap: return "mmap";
  }
  return "?";
}

}  // namespace

std::string describe(const Device& device, const Record& r) {
  char head[96];
  std::snprintf(head, sizeof head, "%10.3f %-12s %-5s", r.time_ns / 1e9, device.name().c_str(),
                op_name(r.op));
  std::string s = head;
  char buf[64];
  switch (r.op) {
    case Op::Open: std::snprintf(buf, sizeof buf, " flags=0x%llx", (unsigned long long)r.request); s += buf; break;
    case Op::Read: s += " [" + device.bytes_text(r.in) + "] -> [" + device.bytes_text(r.out) + "]"; break;
    case Op::Write: s += " [" + device.bytes_text(r.in) + "]"; break;
    case Op::IoctlPtr:
      std::snprintf(buf, sizeof buf, " 0x%llx", (unsigned long long)r.request);
      s += buf;
      s += " [" + device.bytes_text(r.in) + "] -> [" + device.bytes_text(r.out) + "]";
      break;
    case Op::IoctlVal:
      std::snprintf(buf, sizeof buf, " 0x%llx value=%llu", (unsigned long long)r.request,
                    (unsigned long long)r.value);
      s += buf;
      break;
    default: break;
  }
  std::snprintf(buf, sizeof buf, " = %lld", (long long)r.result);
  s += buf;
  if (r.result < 0) {
    std::snprintf(buf, sizeof buf, " (errno %d)", r.error);
    s += buf;
  }
  if (r.result >= 0) {
    std::string words = device.explain(r);
    if (!words.empty()) s += "  # " + words;
  }
  return s;
}

Board::Board(Profile profile, std::string root)
    : profile_(std::move(profile)),
      root_(std::move(root)),
      host_(root_),
      gpio_(std::make_shared<GpioDevice>()),
      expander_in_(std::make_shared<ExpanderInputDevice>()),
      expander_out_(std::make_shared<ExpanderOutputDevice>()),
      watchdog_(std::make_shared<WatchdogDevice>()) {
  devices_ = {gpio_, expander_in_, expander_out_, watchdog_};
}

Board::~Board() {
  stop();
  remove_env_segment(root_);
  std::error_code ec;
  std::filesystem::remove_all(root_ + "/.board/held", ec);
}

key_t Board::claim_key(const std::string& path, int id) {
  int n = 0;
  return keys_.claim(root_ + path, id, [&] {
    // The old inode stays linked, so the node made again cannot get it back.
    std::string held = root_ + "/.board/held";
    std::error_code ec;
    std::filesystem::create_directories(held, ec);
    std::string link;
    do link = held + "/" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    while (::link((root_ + path).c_str(), link.c_str()) != 0 && errno == EEXIST);
    host_.restore_node(path);
  });
}

void Board::start() {
  ::mkdir(root_.c_str(), 0755);
  // Each subsystem's models and files of the root, for this board's profile.
  host_.add("/dev/misc/gpio", gpio_);
  host_.add("/dev/misc/gio_expd_in", expander_in_);
  host_.add("/dev/misc/gio_expander", expander_out_);
  host_.add("/dev/misc/wdt", watchdog_);
  add_boot_flash(*this);
  add_system_devices(*this);
  add_storage_devices(*this);
  for (auto& [path, pty] : ptys_) pty->attach(root_, path);
  add_mcu_devices(*this);
  add_mcu_firmware(*this);
  serve_door_station(*this);
  host_.start();
}

void Board::add_device(const std::string& path, std::shared_ptr<Device> device) {
  if (transcript_) {
    auto sink = transcript_;
    device->set_observer([sink](const Device& dev, const Record& r) { sink(describe(dev, r)); });
  }
  devices_.push_back(device);
  host_.add(path, std::move(device));
}

void Board::add_pty_device(const std::string& path, std::shared_ptr<PtyDevice> device) {
  device->set_transcript(transcript_);
  device->attach(root_, path);
  ptys_[path] = std::move(device);
}

void Board::stop() {
  for (auto& [path, pty] : ptys_) pty->detach();
  host_.stop();
}

void Board::set_transcript(std::function<void(const std::string&)> sink) {
  transcript_ = sink;
  for (auto& [path, pty] : ptys_) pty->set_transcript(sink);
  for (auto& d : devices_) {
    if (!sink) {
      d->set_observer(nullptr);
      continue;
    }
    d->set_observer([sink](const Device& dev, const Record& r) { sink(describe(dev, r)); });
  }
}

}  // namespace quern::sim
