// The boot loader's environment in "/dev/mtd/1", shared by every process through one System V
// shared-memory copy. Every process (and U-Boot's fw_setenv) takes the same flock: shared to look
// up, exclusive to load, read the sector again or save. Before the copy answers, the sector's
// CRC is compared with the copy's, so that a change another writer made is read first.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include <quern/env.h>

#include "misc/env.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

int32_t CFG_ENV_SECT_SIZE = 0x20000;
int32_t BOOT_ENV_START = 0x20000;

namespace quern::env {
namespace {

constexpr const char* kPartition = "/dev/mtd/1";
constexpr const char* kLockDir = "/var/lock";
constexpr const char* kLockFile = "/var/lock/fw_printenv.lock";
constexpr int kKeyId = 3;
constexpr unsigned long kMemErase = 0x40084D02;  // MEMERASE
constexpr int32_t kLoadedEnvStart = 0x40000;

struct EraseInfo {
  uint32_t start;
  uint32_t length;
};
static_assert(sizeof(EraseInfo) == 8);

// "[libquern] " + prefix on standard output, then perror(what) with the caller's errno.
void system_error(const char* prefix, const char* what) {
  int err = errno;
  QPLAIN("%s", prefix);
  std::fflush(stdout);
  errno = err;
  std::perror(what);
}

// This process's view of the environment.
struct State {
  std::mutex mu;  // every use of the fields, the partition and the copy in this process
  bool loaded = false;
  std::string partition;  // resolved path the state belongs to
  int fd = -1;
  uint8_t* copy = nullptr;
  size_t size = 0;
};

State& state() {
  static State s;
  return s;
}

void detach_locked(State& s) {
  if (s.copy) ::shmdt(s.copy);
  if (s.fd >= 0) platform::close(s.fd);
  s.copy = nullptr;
  s.fd = -1;
  s.size = 0;
  s.partition.clear();
  s.loaded = false;
  BOOT_ENV_START = 0x20000;
}

// The cross-process lock of the environment, shared (LOCK_SH) or exclusive (LOCK_EX); held
// while the object lives.
class FileLock {
 public:
  explicit FileLock(int operation) {
    // Never through a link someone placed there, and never truncating what is there: a lock
    // needs neither (flock works on a descriptor opened for reading).
    constexpr int kFlags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    fd_ = platform::open(kLockFile, kFlags, 0644);
    if (fd_ < 0 && errno == ENOENT) {
      platform::mkdir("/var", 0755);
      platform::mkdir(kLockDir, 0755);
      fd_ = platform::open(kLockFile, kFlags, 0644);
    }
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    int r;
    do r = platform::flock(fd_, operation);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      int err = errno;
      platform::close(fd_);
      fd_ = -1;
      errno = err;
    }
    if (fd_ < 0) error_ = errno;
  }
  // Why the lock could not be taken (errno).
  int error() const { return error_; }
  ~FileLock() {
    if (fd_ < 0) return;
    platform::flock(fd_, LOCK_UN);
    platform::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

int32_t sector_offset(const State& s) { return BOOT_ENV_START % static_cast<int32_t>(s.size); }

int saveenv(State& s, const std::vector<uint8_t>& image);

// Reads the sector into the shared copy. A sector whose CRC is bad is restored from a whole
// recovery image; a good one makes the recovery file stale. The exclusive lock is held.
int read_sector_locked(State& s) {
  BOOT_ENV_START = kLoadedEnvStart;
  std::vector<uint8_t> sector(s.size);
  off_t at = sector_offset(s);
  ssize_t n = platform::lseek(s.fd, at, SEEK_SET) == at ? platform::read(s.fd, sector.data(), s.size) : -1;
  if (n != static_cast<ssize_t>(s.size)) {
    int err = n < 0 ? errno : EIO;
    QPLAIN("[libquern] read count =%d\n", static_cast<int>(n));
    std::fflush(stdout);
    errno = err;
    std::perror("read mtd");
    return -1;
  }
  if (intact(sector)) {
    remove_recovery();
  } else if (auto saved = read_recovery(s.size)) {
    // The copy holds the saved image even when the flash cannot take it yet: the next check
    // of the sector tries again.
    std::memcpy(s.copy, saved->data(), s.size);
    saveenv(s, *saved);
    return 0;
  }
  std::memcpy(s.copy, sector.data(), s.size);
  return 0;
}

// Attaches the shared copy; the process that makes it fills it from the flash. The caller holds
// the exclusive lock (best effort: without the lock file the load goes on).
int load_locked(State& s, const std::string& resolved) {
  if (s.loaded && s.partition == resolved) return 0;
  if (s.loaded) detach_locked(s);  // another root: the state of this one does not apply

  int fd = platform::open(kPartition, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    system_error("[libquern] ", "open mtd");
    return -1;
  }
  auto fail = [&] {
    platform::close(fd);
    return -1;
  };
  key_t key = platform::ftok(kPartition, kKeyId);
  if (key == -1) {
    std::perror("ftok error");
    return fail();
  }
  if (CFG_ENV_SECT_SIZE < static_cast<int32_t>(kEnvSize)) {
    errno = EINVAL;
    std::perror("shmget error");
    return fail();
  }
  const size_t size = static_cast<size_t>(CFG_ENV_SECT_SIZE);

  bool created = true;
  int id = ::shmget(key, size, IPC_CREAT | IPC_EXCL);
  if (id < 0 && errno == EEXIST) {
    created = false;
    id = ::shmget(key, size, 0);
  }
  if (id < 0) {
    std::perror("shmget error");
    return fail();
  }
  void* p = ::shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    std::perror("shmat error:");
    if (created) ::shmctl(id, IPC_RMID, nullptr);
    return fail();
  }
  s.fd = fd;
  s.copy = static_cast<uint8_t*>(p);
  s.size = size;
  if (created && read_sector_locked(s) < 0) {
    // A copy that was never filled must not stand for the environment: the next load reads
    // the flash again.
    ::shmdt(s.copy);
    ::shmctl(id, IPC_RMID, nullptr);
    s.copy = nullptr;
    s.fd = -1;
    s.size = 0;
    return fail();
  }
  s.partition = resolved;
  s.loaded = true;
  return 0;
}

// False when the sector's CRC is not the copy's: another writer (U-Boot's fw_setenv, or a
// save cut short) changed the flash since the copy was read. A sector that cannot be read
// leaves the copy standing.
bool copy_is_current(State& s) {
  uint8_t crc[4] = {};
  off_t at = sector_offset(s);
  if (platform::lseek(s.fd, at, SEEK_SET) != at || platform::read(s.fd, crc, sizeof crc) != sizeof crc)
    return true;
  return std::memcmp(crc, s.copy, sizeof crc) == 0;
}

// The environment of this process, loaded and checked against the flash, with the lock a
// lookup (LOCK_SH) or a save (LOCK_EX) needs held while the object lives.
class Access {
 public:
  explicit Access(int operation) : s_(env::state()), guard_(s_.mu) {
    std::string resolved = platform::resolve(kPartition);
    bool ready = s_.loaded && s_.partition == resolved;
    if (ready && operation == LOCK_SH) {
      lock_.emplace(LOCK_SH);
      if (copy_is_current(s_)) {
        result_ = 0;
        return;
      }
      lock_.reset();  // reading the sector again takes the exclusive side
    }
    lock_.emplace(LOCK_EX);
    if (!ready) {
      result_ = load_locked(s_, resolved);
      if (result_ < 0) return;
    }
    result_ = copy_is_current(s_) ? 0 : read_sector_locked(s_);
    if (result_ < 0) result_ = 0;  // the copy stands when the sector cannot be read
  }
  int result() const { return result_; }
  bool locked() const { return lock_ && lock_->held(); }
  int lock_error() const { return lock_ ? lock_->error() : 0; }
  State& state() { return s_; }
  uint8_t* copy() { return result_ == 0 ? s_.copy : nullptr; }

 private:
  State& s_;
  std::lock_guard<std::mutex> guard_;
  std::optional<FileLock> lock_;
  int result_ = -1;
};

std::span<uint8_t> area_of(uint8_t* copy) { return {copy + 4, kAreaSize}; }

// Writes the image to its sector and reads it back; the recovery file holds the image while
// the sector is being rewritten. The shared copy becomes the image when the save worked.
int saveenv(State& s, const std::vector<uint8_t>& image) {
  QPLAIN("Save environment to flash ,Please wait ..\n");
  QPLAIN("Note!! don't power off\n");
  const size_t size = s.size;
  const int32_t offset = sector_offset(s);
  if (offset != 0) {
    QERROR(stdout, "%s: address doesn't align 0x1000 align\n", "");
    QERROR(stdout, "save environmeent to flash fail\n");
    return -1;
  }
  bool ok = false;
  // Taken before the sector changes: once it holds the new image, the save cannot fail.
  std::vector<uint8_t> back(size);
  EraseInfo erase{static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
  if (write_recovery(image) < 0) {
    // Without it a power cut while the sector is blank would lose the environment.
    system_error("[libquern] ", "write recovery");
  } else if (platform::ioctl(s.fd, kMemErase, &erase, sizeof erase) < 0) {
    system_error("[libquern] ", "mem erase");
  } else if (platform::lseek(s.fd, offset, SEEK_SET) != offset) {
    system_error("[libquern]:env ", "lseek");
  } else if (ssize_t n = platform::write(s.fd, image.data(), size); n != static_cast<ssize_t>(size)) {
    if (n >= 0) errno = EIO;  // a short write
    system_error("[libquern] ", "write mtd");
  } else {
    // The sector must hold what was written: a write that did not take is a failed save.
    ok = platform::lseek(s.fd, offset, SEEK_SET) == offset &&
         platform::read(s.fd, back.data(), size) == static_cast<ssize_t>(size) && back == image;
    if (!ok) {
      errno = EIO;
      system_error("[libquern] ", "write mtd");
    }
  }
  if (!ok) {
    // The recovery file stays: the next read of a bad sector restores the image from it.
    QERROR(stdout, "save environmeent to flash fail\n");
    return -1;
  }
  std::memcpy(s.copy, image.data(), size);
  remove_recovery();
  QPLAIN("Save Ok\n");
  return 0;
}

bool valid_name(const char* name) {
  return name && *name && std::strchr(name, '=') == nullptr;
}

}  // namespace

void detach_process_state() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  detach_locked(s);
}

void partition_rewritten() {
  State& s = state();
  std::string resolved = platform::resolve(kPartition);
  std::lock_guard<std::mutex> g(s.mu);
  FileLock lock(LOCK_EX);
  // What was written is newer than the image of any save cut short.
  remove_recovery();
  if (load_locked(s, resolved) != 0) return;
  std::vector<uint8_t> fresh(s.size);
  if (platform::lseek(s.fd, 0, SEEK_SET) == 0 &&
      platform::read(s.fd, fresh.data(), s.size) == static_cast<ssize_t>(s.size)) {
    std::memcpy(s.copy, fresh.data(), s.size);
    return;
  }
  // The sector cannot be read: no process may write this copy back; the next load reads the
  // flash again.
  key_t key = platform::ftok(kPartition, kKeyId);
  int id = key == -1 ? -1 : ::shmget(key, 0, 0);
  if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  detach_locked(s);
}

namespace {
const quern::state::Registrar kReset{{.forget = detach_process_state}};
}  // namespace

}  // namespace quern::env

using namespace quern;

extern "C" {

int32_t get_boot_env(void) noexcept try {
  env::Access env(LOCK_SH);
  return env.result();
} QUERN_CATCH(-1)

int32_t get_armboot_para(const char* name, char* value, int32_t size) noexcept try {
  if (!name || !value) return -1;
  env::Access env(LOCK_SH);
  uint8_t* copy = env.copy();
  if (!copy) return env.result();
  auto v = env::find(env::area_of(copy), name);
  if (!v) return -1;
  if (size <= 0) return -1;
  // A value longer than the buffer is cut to fit, always terminated.
  size_t n = std::min(v->size(), static_cast<size_t>(size) - 1);
  std::memcpy(value, v->data(), n);
  value[n] = 0;
  return 0;
} QUERN_CATCH(-1)

int32_t getBootParameter(const char* name, char* value) noexcept try {
  // No size is given: the setters' longest value and its terminator.
  return get_armboot_para(name, value, static_cast<int32_t>(env::kMaxValue + 1));
} QUERN_CATCH(-1)

int32_t set_armboot_para(const char* name, const char* value) noexcept try {
  if (!env::valid_name(name) || !value) {
    QERROR(stdout, "invalid parameter name\n");
    return -1;
  }
  size_t name_len = strnlen(name, env::kMaxName + 1);
  size_t value_len = strnlen(value, env::kMaxValue + 1);
  if (name_len > env::kMaxName || value_len > env::kMaxValue) {
    QERROR(stdout, "parameter too long: name at most %d, value at most %d characters\n",
           static_cast<int>(env::kMaxName), static_cast<int>(env::kMaxValue));
    return -1;
  }
  std::string n(name, name_len), v(value, value_len);
  env::Access env(LOCK_EX);
  if (!env.copy()) return -1;
  if (!env.locked()) {
    errno = env.lock_error();
    env::system_error("[libquern] ", "lock environment");
    return -1;
  }
  env::State& s = env.state();
  // Edit a copy of the image: the shared copy changes only when the sector took it. An image
  // whose CRC is bad starts from the entries that can still be read.
  std::vector<uint8_t> image(s.copy, s.copy + s.size);
  std::span<uint8_t> area = env::area_of(image.data());
  if (!env::intact(image)) env::salvage(area);
  env::remove(area, n);
  if (!env::append(area, n, v)) {
    QWARN("## Error: environment overflow, \"%s\" deleted\n", n.c_str());
    QERROR(stdout, "set environmeent to flash fail\n");
    return -1;
  }
  uint32_t crc = env::crc32(area);
  for (int i = 0; i < 4; ++i) image[i] = static_cast<uint8_t>(crc >> (8 * i));
  return env::saveenv(s, image);
} QUERN_CATCH(-1)

int32_t setBootParameter(const char* name, const char* value) noexcept try {
  return set_armboot_para(name, value);
} QUERN_CATCH(-1)

int32_t setbenv(const char* text) noexcept try {
  if (!text) return -1;
  const char* eq = std::strchr(text, '=');
  if (!eq) {
    QERROR(stdout, "no '=' in \"%s\"\n", text);
    return -1;
  }
  std::string name(text, eq - text);
  QPLAIN("%s\n", eq + 1);
  return set_armboot_para(name.c_str(), eq + 1);
} QUERN_CATCH(-1)

}  // extern "C"
