/*
 * Serves a NOR flash partition out of an image file that is opened afresh for each access, so a
 * change made to the file from outside shows at the next request. The request handlers take mu_
 * and then use read_range, write_range and spend, which don't lock and rely on the caller for it.
 * A write or an erase asks spend how many bytes the power lasts for, puts that many into the
 * image, and fails with EIO if it was cut short. Once the power is off, the handlers refuse
 * requests until restore_power.
 */
#include "devices/mtd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quern::sim {

namespace {

struct FileFd {
  explicit FileFd(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {}
  ~FileFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// struct mtd_info_user of Linux.
struct MtdInfo {
  // Three bytes of alignment follow this one, so flags sits at offset 4; the five 32-bit fields
  // end at 24 and the last field brings the size to 32.
  uint8_t type;
  uint32_t flags;
  uint32_t size;
  uint32_t erasesize;
  uint32_t writesize;
  uint32_t oobsize;
  uint64_t padding;
};
static_assert(sizeof(MtdInfo) == 32);

}  // namespace

MtdDevice::MtdDevice(std::string name, std::string image_path, uint32_t size, uint32_t erase_size)
    : Device(std::move(name)), image_(std::move(image_path)), size_(size), erase_size_(erase_size) {}

// Starts from a buffer of 0xFF, so whatever the file can't supply reads as erased. With a 100-byte
// image, 16 bytes read at 96 are 4 from the file and 12 of 0xFF; a missing image gives 0xFF
// throughout.
std::vector<uint8_t> MtdDevice::read_range(uint64_t at, size_t len) const {
  std::vector<uint8_t> out(len, 0xFF);
  FileFd f(image_, O_RDONLY);
  if (f.fd < 0) return out;
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(f.fd, out.data() + done, len - done, static_cast<off_t>(at + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return out;
}

bool MtdDevice::write_range(uint64_t at, const std::vector<uint8_t>& bytes) const {
  FileFd f(image_, O_RDWR | O_CREAT);
  if (f.fd < 0) return false;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return false;
  // A gap between the image's end and the range is erased flash.
  if (static_cast<uint64_t>(st.st_size) < at) {
    // Without this fill the file system would leave zeros in the hole, which read as programmed
    // bits. An image of 10 bytes written at 16 first gets six bytes of 0xFF.
    std::vector<uint8_t> gap(at - st.st_size, 0xFF);
    if (::pwrite(f.fd, gap.data(), gap.size(), st.st_size) != static_cast<ssize_t>(gap.size())) return false;
  }
  return ::pwrite(f.fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
         static_cast<ssize_t>(bytes.size());
}

std::vector<uint8_t> MtdDevice::contents() const {
  std::lock_guard<std::mutex> g(mu_);
  return read_range(0, size_);
}

void MtdDevice::program(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  FileFd f(image_, O_RDWR | O_CREAT | O_TRUNC);
  // O_TRUNC drops the old tail, so a shorter image leaves the rest of the partition erased. The
  // power budget and the worn cells play no part here.
  if (f.fd >= 0) (void)!::write(f.fd, bytes.data(), std::min<size_t>(bytes.size(), size_));
}

void MtdDevice::wear_out(uint32_t offset, uint8_t stuck) {
  std::lock_guard<std::mutex> g(mu_);
  // Marks on one offset add up: 0x01 and then 0x80 give 0x81. The stored byte changes at the next
  // erase, not now.
  worn_[offset] |= stuck;
}

void MtdDevice::cut_power_after(uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  budget_ = bytes;
}

void MtdDevice::restore_power() {
  std::lock_guard<std::mutex> g(mu_);
  // The budget goes too; if a spent one stayed at 0, the next write or erase would cut the power
  // again.
  budget_.reset();
  powered_ = true;
}

bool MtdDevice::powered() const {
  std::lock_guard<std::mutex> g(mu_);
  return powered_;
}

// With a budget of 100, a request of 60 gets 60 and leaves 40; the next 60 gets 40 and turns the
// power off. A request that uses up the budget exactly still succeeds, and the one after it fails.
size_t MtdDevice::spend(size_t len) {
  if (!budget_) return len;
  size_t n = static_cast<size_t>(std::min<uint64_t>(len, *budget_));
  *budget_ -= n;
  if (n < len) powered_ = false;
  return n;
}

Result MtdDevice::on_open(Session&, int) {
  std::lock_guard<std::mutex> g(mu_);
  return powered_ ? Result::ok() : Result::fail(EIO);
}

Result MtdDevice::on_read(Session& s, std::vector<uint8_t>& buf) {
  std::lock_guard<std::mutex> g(mu_);
  if (!powered_) return Result::fail(EIO);
  // This also keeps the subtraction below from wrapping.
  if (s.position >= size_) return Result::ok(0);
  size_t n = std::min<uint64_t>(buf.size(), size_ - s.position);
  std::vector<uint8_t> data = read_range(s.position, n);
  std::copy(data.begin(), data.end(), buf.begin());
  s.position += n;
  return Result::ok(static_cast<int64_t>(n));
}

Result MtdDevice::on_write(Session& s, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> g(mu_);
  if (!powered_) return Result::fail(EIO);
  if (data.empty()) return Result::ok(0);
  if (s.position >= size_) return Result::fail(ENOSPC);
  size_t n = std::min<uint64_t>(data.size(), size_ - s.position);
  size_t lasts = spend(n);
  std::vector<uint8_t> stored = read_range(s.position, lasts);
  // Bits can only be cleared: 0xF0 stored and 0x3C written leaves 0x30.
  for (size_t i = 0; i < lasts; ++i) stored[i] &= data[i];
  if (!write_range(s.position, stored)) return Result::fail(EIO);
  s.position += lasts;
  if (lasts < n) return Result::fail(EIO);  // the power went during the write
  return Result::ok(static_cast<int64_t>(n));
}

Result MtdDevice::on_lseek(Session& s, int64_t offset, int whence) {
  std::lock_guard<std::mutex> g(mu_);
  if (!powered_) return Result::fail(EIO);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.position : whence == SEEK_END ? size_ : -1;
  if (base < 0) return Result::fail(EINVAL);
  int64_t to = base + offset;
  // The end itself is a valid position: a read there returns 0 and a write ENOSPC.
  if (to < 0 || to > size_) return Result::fail(EINVAL);
  s.position = to;
  return Result::ok(to);
}

Result MtdDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  std::lock_guard<std::mutex> g(mu_);
  if (!powered_) return Result::fail(EIO);
  if (request == kMemGetInfo) {
    if (arg.size() != sizeof(MtdInfo)) return Result::fail(EFAULT);
    MtdInfo info{3 /* MTD_NORFLASH */, 0xC00 /* MTD_CAP_NORFLASH */, size_, erase_size_, 1, 0, 0};
    std::memcpy(arg.data(), &info, sizeof info);
    return Result::ok();
  }
  if (request != kMemErase) return Result::fail(ENOTTY);
  uint32_t range[2];
  if (arg.size() != sizeof range) return Result::fail(EFAULT);
  std::memcpy(range, arg.data(), sizeof range);
  // Widened to 64 bits so that the sum below can't wrap: 0xFFFE0000 + 0x20000 would be 0 in 32
  // bits and pass the size check.
  uint64_t start = range[0], len = range[1];
  if (len == 0 || start % erase_size_ || len % erase_size_ || start + len > size_)
    return Result::fail(EINVAL);
  size_t lasts = spend(static_cast<size_t>(len));
  std::vector<uint8_t> erased(lasts, 0xFF);
  // Worn cells past the point where the power failed are left out, as they lie outside the buffer.
  // A stuck mask of 0x81 makes the erased byte 0x7E.
  for (auto& [at, stuck] : worn_)
    if (at >= start && at < start + lasts) erased[at - start] &= static_cast<uint8_t>(~stuck);
  if (lasts && !write_range(start, erased)) return Result::fail(EIO);
  if (lasts < len) return Result::fail(EIO);
  return Result::ok();
}

}  // namespace quern::sim
