/*
 * Stands in for the telephone line's driver: a request is checked, logged and answered from a
 * table of preset results, and nothing is sent anywhere. The console's pstn command fills that
 * table through set_result and reads back the log and the hook state. The ioctl handler and the
 * console work on the same object, so its state is guarded by mu_.
 */
#include "devices/pstn.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "board.h"
#include "control.h"
#include "json.h"

namespace quern::sim {

namespace {

constexpr const char* kNode = "/dev/spi_pstn";
constexpr size_t kRequestSize = 24;
constexpr size_t kRingSize = 92;
// The name takes the first 64 bytes of the ring record and a 32-bit value follows it; the
// remaining 24 bytes are not looked at here.
constexpr size_t kRingName = 64;
constexpr int32_t kRing = 7;

struct Request {
  int32_t command, arg1, arg2, result, reserved[2];
};
static_assert(sizeof(Request) == kRequestSize);

// Indexed by command number. A new entry also needs the limits in pstn_command_name, on_ioctl and
// the console's result command raised.
constexpr const char* kNames[] = {"connect",     "send",    "send-alt", "ack-0",  "ack-1",
                                  "disconnect", "hang-on", "ring",     "hang-up"};

}  // namespace

const char* pstn_command_name(int32_t command) {
  return command >= 0 && command < 9 ? kNames[command] : "?";
}

PstnDevice::PstnDevice() : Device("pstn") {}

// The result holds for every later request with this command until it is set again; clear() does
// not remove it.
void PstnDevice::set_result(int32_t command, int32_t result) {
  std::lock_guard<std::mutex> g(mu_);
  results_[command] = result;
}

std::vector<PstnDevice::Command> PstnDevice::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}

bool PstnDevice::off_hook() const {
  std::lock_guard<std::mutex> g(mu_);
  return off_hook_;
}

// Empties the log alone: the hook state and the preset results stay.
void PstnDevice::clear() {
  std::lock_guard<std::mutex> g(mu_);
  commands_.clear();
}

// The checks come before any change, so a refused request is not logged and does not move the
// hook. Sizes are checked before the command number, so an unknown command with a wrong size gets
// EFAULT, not EINVAL.
Result PstnDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  if (request != 0) return Result::fail(ENOTTY);
  if (arg.size() < kRequestSize) return Result::fail(EFAULT);
  Request req;
  std::memcpy(&req, arg.data(), sizeof req);
  Command c{req.command, req.arg1, req.arg2, {}, 0};
  // A ring request must be 24 + 92 = 116 bytes long and carry 92 in arg1.
  if (req.command == kRing) {
    // The ring record follows the request; its size is the request's first argument.
    if (req.arg1 != static_cast<int32_t>(kRingSize) || arg.size() != kRequestSize + kRingSize)
      return Result::fail(EFAULT);
    const uint8_t* ring = arg.data() + kRequestSize;
    // The bound matters for a name that fills its 64 bytes and has no terminator.
    c.ring_file.assign(reinterpret_cast<const char*>(ring), ::strnlen(reinterpret_cast<const char*>(ring), kRingName));
    std::memcpy(&c.ring_value, ring + kRingName, sizeof c.ring_value);
  } else if (arg.size() != kRequestSize) {
    return Result::fail(EFAULT);
  }
  if (req.command < 0 || req.command > 8) return Result::fail(EINVAL);
  std::lock_guard<std::mutex> g(mu_);
  // The hook follows the command whatever result is preset, so a connect set to answer with an
  // error still goes off hook.
  if (req.command == 0 || req.command == 6) off_hook_ = true;
  if (req.command == 5 || req.command == 8) off_hook_ = false;
  commands_.push_back(c);
  auto it = results_.find(req.command);
  req.result = it == results_.end() ? 0 : it->second;
  // The answer travels in the request's result field while the ioctl itself succeeds. The other
  // fields go back as they came, and a ring record after them is not touched.
  std::memcpy(arg.data(), &req, sizeof req);
  return Result::ok();
}

// Works from the recorded input bytes alone and so needs no lock. A ring request of the wrong size
// still gets its name and arguments, without the file.
std::string PstnDevice::explain(const Record& r) const {
  if (r.op != Op::IoctlPtr || r.in.size() < kRequestSize) return {};
  Request req;
  std::memcpy(&req, r.in.data(), sizeof req);
  std::string s = std::string(pstn_command_name(req.command)) + " " + std::to_string(req.arg1) + " " +
                  std::to_string(req.arg2);
  if (req.command == kRing && r.in.size() == kRequestSize + kRingSize) {
    const char* name = reinterpret_cast<const char*>(r.in.data() + kRequestSize);
    s += " file " + std::string(name, ::strnlen(name, kRingName));
  }
  return s;
}

namespace {

std::shared_ptr<PstnDevice> line(Control& c) {
  auto dev = c.board().device<PstnDevice>(kNode);
  if (!dev) throw std::runtime_error("no telephone line on this board");
  return dev;
}

std::string command_text(const PstnDevice::Command& c) {
  std::string s = std::string(pstn_command_name(c.command)) + " " + std::to_string(c.arg1) + " " + std::to_string(c.arg2);
  if (c.command == kRing) s += " " + c.ring_file + " " + std::to_string(c.ring_value);
  return s + "\n";
}

ControlExtension pstn_commands([](Control& c) {
  c.add("pstn", "pstn (hook state and the commands the line got) | pstn result COMMAND VALUE | pstn clear",
        [&c](const Control::Args& a) -> std::string {
          auto dev = line(c);
          if (a.size() == 4 && a[1] == "result") {
            dev->set_result(static_cast<int32_t>(parse_long(a[2], 0, 8)),
                            static_cast<int32_t>(parse_long(a[3], INT32_MIN, INT32_MAX)));
            return "";
          }
          if (a.size() == 2 && a[1] == "clear") {
            dev->clear();
            return "";
          }
          if (a.size() != 1) throw std::runtime_error("usage: pstn | pstn result COMMAND VALUE | pstn clear");
          // The hook state and the log are fetched under separate locks, so a command arriving in
          // between can show in the list but not in the hook line. The loop runs over a copy of
          // the log.
          std::string s = std::string("hook ") + (dev->off_hook() ? "off" : "on") + "\n";
          for (const auto& cmd : dev->commands()) s += command_text(cmd);
          return s;
        });
  c.add_json("pstn", [&c](const Control::Args& a) {
    if (a.size() != 1) throw std::runtime_error("usage: --json pstn");
    auto dev = line(c);
    tools::Json j;
    j.object().field("off_hook", dev->off_hook()).key("commands").array();
    for (const auto& cmd : dev->commands()) {
      j.object().field("command", pstn_command_name(cmd.command)).field("arg1", cmd.arg1).field("arg2", cmd.arg2);
      if (cmd.command == kRing) j.field("file", cmd.ring_file).field("value", cmd.ring_value);
      j.end();
    }
    return j.end().end().str();
  });
});

}  // namespace

}  // namespace quern::sim
