// The telephone line "/dev/spi_pstn": ioctl 0 with a 24-byte request {command, arg1, arg2,
// result, 0, 0}; the ring command (7) comes flattened, its 92-byte ring record after the request
// (docs/virtual-devices.md). The line answers each command with the result set for it (0).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host.h"

namespace quern::sim {

class PstnDevice final : public Device {
 public:
  struct Command {
    int32_t command = 0, arg1 = 0, arg2 = 0;
    std::string ring_file;  // the ring command's
    int32_t ring_value = 0;
  };

  PstnDevice();
  void set_result(int32_t command, int32_t result);
  std::vector<Command> commands() const;
  // Off hook between a connect (0) or a bell hang-on (6) and a disconnect (5) or hang-up (8).
  bool off_hook() const;
  void clear();

 protected:
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  std::map<int32_t, int32_t> results_;
  std::vector<Command> commands_;
  bool off_hook_ = false;
};

// "connect", "send", ... for command numbers 0 to 8; "?" for others.
const char* pstn_command_name(int32_t command);

}  // namespace quern::sim
