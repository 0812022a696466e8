// A Linux input device ("/dev/event0".."/dev/event3"): its name (EVIOCGNAME), the event types it
// reports (EVIOCGBIT 0), its axes' ranges (EVIOCGABS) and its events. A read hands out whole event
// records and waits for one (a descriptor opened non-blocking gets EAGAIN instead). The record is
// the kernel's of the reader's build: 16 bytes where a long is 32 bits (the board), 24 on a 64-bit
// host; a read asks for a multiple of one of them, and one that fits both gets this build's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"

namespace quern::sim {

class InputDevice final : public Device {
 public:
  struct Axis {
    int32_t value = 0, minimum = 0, maximum = 0, fuzz = 0, flat = 0, resolution = 0;
  };
  struct Event {
    int64_t time_ns = 0;  // the board's wall clock
    uint16_t type = 0, code = 0;
    int32_t value = 0;
  };
  // The two record layouts.
  static constexpr size_t kRecord32 = 16;
  static constexpr size_t kRecord64 = 24;

  // `types`: the event types it reports (EV_SYN 0, EV_KEY 1, EV_ABS 3 ...).
  InputDevice(std::string model_name, std::string device_name, std::vector<int> types);

  void set_device_name(std::string name);
  std::string device_name() const;
  void set_axes(Axis x, Axis y);
  // Queues an event; a key press or release comes with its EV_SYN report.
  void push(uint16_t type, uint16_t code, int32_t value);
  void key(uint16_t code, int32_t value);
  size_t pending() const;

  // The bytes of one event in a layout of kRecord32 or kRecord64 bytes.
  static std::vector<uint8_t> record(const Event& e, size_t layout);

  void shutdown() override;
  std::string explain(const Record& r) const override;

 protected:
  Result on_read(Session& s, std::vector<uint8_t>& buf) override;
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;
  short on_poll(Session&, short events) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string device_name_;
  std::vector<int> types_;
  Axis x_, y_;
  std::deque<Event> queue_;
  bool shut_ = false;
};

}  // namespace quern::sim
