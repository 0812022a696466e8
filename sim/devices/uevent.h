// The kernel's device events on the board's node "/dev/.board/uevent": every descriptor open on it
// receives each event sent while it is open, one whole event a read ("ACTION@DEVPATH", then
// NUL-separated KEY=VALUE fields, as the kobject-event netlink socket carries them); a read that
// finds none fails with EAGAIN. A read with less room than the event gets the event cut.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host.h"

namespace quern::sim {

class UeventDevice final : public Device {
 public:
  UeventDevice();
  // Sends an event to every open descriptor.
  void send(const std::string& action, const std::string& devpath,
            const std::vector<std::pair<std::string, std::string>>& fields);
  // Sends bytes as they are (a test's own, malformed or not).
  void send_raw(const std::vector<uint8_t>& bytes);
  // Descriptors open now.
  size_t listeners() const;

 protected:
  Result on_open(Session& s, int flags) override;
  Result on_read(Session& s, std::vector<uint8_t>& buf) override;
  void on_close(Session& s) override;
  short on_poll(Session& s, short events) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::deque<std::vector<uint8_t>>> queues_;
  uint64_t seqnum_ = 0;
};

}  // namespace quern::sim
