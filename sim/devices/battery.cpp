/*
 * Answers ioctls with three stored numbers and counts power-off requests without switching
 * anything off. The numbers change through set(), which the battery command calls, and the ioctls
 * copy them out to the client. The getters, set() and the ioctl handler share one mutex. The text
 * command and its JSON form look the device up by its node and read it through the getters.
 */
#include "devices/battery.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "board.h"
#include "control.h"
#include "json.h"

namespace quern::sim {

namespace {
constexpr uint64_t kVoltage = 0x80044200, kStatus = 0x80044201, kCapacity = 0x80044202, kShutdown = 0x80044203;
constexpr const char* kNode = "/dev/BQ24295";
}  // namespace

BatteryDevice::BatteryDevice() : Device("battery") {}

void BatteryDevice::set(int32_t voltage, int32_t status, int32_t capacity) {
  std::lock_guard<std::mutex> g(mu_);
  voltage_ = voltage;
  status_ = status;
  capacity_ = capacity;
}

int32_t BatteryDevice::voltage() const {
  std::lock_guard<std::mutex> g(mu_);
  return voltage_;
}
int32_t BatteryDevice::status() const {
  std::lock_guard<std::mutex> g(mu_);
  return status_;
}
int32_t BatteryDevice::capacity() const {
  std::lock_guard<std::mutex> g(mu_);
  return capacity_;
}
int BatteryDevice::shutdowns() const {
  std::lock_guard<std::mutex> g(mu_);
  return shutdowns_;
}

Result BatteryDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  int32_t v = 0;
  // The size is checked before the request, so the power-off request needs a four-byte argument
  // too, though its content is not read.
  if (arg.size() != sizeof v) return Result::fail(EFAULT);
  std::lock_guard<std::mutex> g(mu_);
  switch (request) {
    case kVoltage: v = voltage_; break;
    case kStatus: v = status_; break;
    case kCapacity: v = capacity_; break;
    case kShutdown:
      ++shutdowns_;
      // Returns ahead of the copy below, so the caller's argument stays as it came.
      return Result::ok();
    default: return Result::fail(ENOTTY);
  }
  std::memcpy(arg.data(), &v, sizeof v);
  return Result::ok();
}

std::string BatteryDevice::explain(const Record& r) const {
  if (r.op != Op::IoctlPtr) return {};
  int32_t v = 0;
  // A record without a four-byte result is shown with the value 0.
  if (r.out.size() == sizeof v) std::memcpy(&v, r.out.data(), sizeof v);
  switch (r.request) {
    case kVoltage: return "voltage " + std::to_string(v);
    case kStatus: return "charge status " + std::to_string(v);
    case kCapacity: return "capacity " + std::to_string(v);
    case kShutdown: return "power off";
  }
  return {};
}

namespace {

// Looks the device up anew for each command and turns a missing one into an error, so callers can
// use the result without a null check.
std::shared_ptr<BatteryDevice> charger(Control& c) {
  auto dev = c.board().device<BatteryDevice>(kNode);
  if (!dev) throw std::runtime_error("no battery charger on this board");
  return dev;
}

ControlExtension battery_commands([](Control& c) {
  c.add("battery", "battery | battery set VOLTAGE STATUS CAPACITY (what the charger reports; power-offs asked for)",
        [&c](const Control::Args& a) -> std::string {
          auto dev = charger(c);
          // The command name is a[0], so "battery set 3700 1 50" has five words. The three numbers
          // are parsed before set() runs, so if parsing one of them throws, the old values all
          // stay.
          if (a.size() == 5 && a[1] == "set") {
            dev->set(static_cast<int32_t>(parse_long(a[2], INT32_MIN, INT32_MAX)),
                     static_cast<int32_t>(parse_long(a[3], INT32_MIN, INT32_MAX)),
                     static_cast<int32_t>(parse_long(a[4], INT32_MIN, INT32_MAX)));
            return "";
          }
          if (a.size() != 1) throw std::runtime_error("usage: battery | battery set VOLTAGE STATUS CAPACITY");
          return "voltage " + std::to_string(dev->voltage()) + "\nstatus " + std::to_string(dev->status()) +
                 "\ncapacity " + std::to_string(dev->capacity()) + "\nshutdowns " + std::to_string(dev->shutdowns()) +
                 "\n";
        });
  c.add_json("battery", [&c](const Control::Args& a) {
    if (a.size() != 1) throw std::runtime_error("usage: --json battery");
    auto dev = charger(c);
    return tools::Json()
        .object()
        .field("voltage", dev->voltage())
        .field("status", dev->status())
        .field("capacity", dev->capacity())
        .field("shutdowns", dev->shutdowns())
        .end()
        .str();
  });
});

}  // namespace

}  // namespace quern::sim
