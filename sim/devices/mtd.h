// MTD partition "/dev/mtd/N" of the NOR flash. Its content lives in a plain image file of the
// root, so that other tools read and write it directly; bytes past the image's end read as
// erased. An erase (MEMERASE) sets a range of whole sectors to 0xFF; a write ANDs its bytes into
// what is stored, as NOR flash only turns bits from 1 to 0 until the next erase. The power can
// be cut at any byte of a write or an erase: the image keeps what was done up to that byte.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host.h"

namespace quern::sim {

inline constexpr uint64_t kMemGetInfo = 0x80204D01;  // MEMGETINFO
inline constexpr uint64_t kMemErase = 0x40084D02;    // MEMERASE

class MtdDevice final : public Device {
 public:
  MtdDevice(std::string name, std::string image_path, uint32_t size, uint32_t erase_size = 0x20000);

  uint32_t size() const { return size_; }
  // The whole partition as it reads now.
  std::vector<uint8_t> contents() const;
  // Replaces the image file's content (as a programmer would).
  void program(const std::vector<uint8_t>& bytes);

  // After `bytes` more bytes have been erased or written the power fails: that request stops at
  // the byte, fails with EIO, and every later request fails until restore_power().
  void cut_power_after(uint64_t bytes);
  void restore_power();
  bool powered() const;
  // A worn-out cell: the bits of `stuck` at `offset` stay 0 through every later erase.
  void wear_out(uint32_t offset, uint8_t stuck);

 protected:
  Result on_open(Session&, int flags) override;
  Result on_read(Session&, std::vector<uint8_t>& buf) override;
  Result on_write(Session&, std::span<const uint8_t> data) override;
  Result on_lseek(Session&, int64_t offset, int whence) override;
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;

 private:
  std::vector<uint8_t> read_range(uint64_t at, size_t len) const;
  bool write_range(uint64_t at, const std::vector<uint8_t>& bytes) const;
  // How many of `len` bytes the power lasts for; turns the power off when it ends inside.
  size_t spend(size_t len);

  std::string image_;
  uint32_t size_;
  uint32_t erase_size_;
  mutable std::mutex mu_;
  bool powered_ = true;
  std::optional<uint64_t> budget_;
  std::map<uint32_t, uint8_t> worn_;
};

}  // namespace quern::sim
