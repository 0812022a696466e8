// The board's storage around the flash: the ATA interface's enable "/dev/misc/ataen", and the
// mount table "/dev/.board/mounts" with the "/proc/mounts" it shows. The library's unmounts reach
// the table under a root (nothing is ever unmounted on the host).
#pragma once

#include <string>
#include <vector>

#include "host.h"

namespace quern::sim {

class Board;

inline constexpr uint64_t kAtaSetEnable = 0x40044a01;
inline constexpr uint64_t kAtaGetEnable = 0x80044a02;

// ioctl 0x40044a01 with an int sets the enable, 0x80044a02 reads it into an int. Enabled at start.
class AtaEnableDevice final : public Device {
 public:
  AtaEnableDevice();
  int enable() const;

 protected:
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;
  std::string explain(const Record& r) const override;

 private:
  mutable std::mutex mu_;
  int enable_ = 1;
};

struct Mount {
  std::string device, point, type, options;
};

// A write of "umount FLAGS PATH" detaches PATH (EINVAL when nothing is mounted there); the table
// is written to "<root>/proc/mounts" after every change.
class MountTableDevice final : public Device {
 public:
  // `proc_file` is the host path of the root's "/proc/mounts".
  explicit MountTableDevice(std::string proc_file);
  std::vector<Mount> mounts() const;
  bool mounted(const std::string& point) const;
  void mount(const Mount& m);
  // "/proc/mounts" as the board shows it.
  std::string text() const;

 protected:
  Result on_write(Session&, std::span<const uint8_t> data) override;

 private:
  void publish_locked() const;
  std::string file_;
  mutable std::mutex mu_;
  std::vector<Mount> mounts_;
};

// Serves both on a board (called from Board::start).
void add_storage_devices(Board& board);

}  // namespace quern::sim
