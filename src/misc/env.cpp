// The boot loader's environment in "/dev/mtd/1", shared by every process through one System V
// shared-memory copy. Setters of all processes (and U-Boot's fw_setenv) take the same flock.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include <quern/env.h>

#include "misc/env.h"
#include "module/log.h"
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
  std::mutex mu;  // load and detach; the fields stay as they are while loaded
  std::atomic<bool> loaded{false};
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

// The cross-process lock of the environment's writers; held while the object lives.
class WriterLock {
 public:
  WriterLock() {
    fd_ = platform::open(kLockFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == ENOENT) {
      platform::mkdir("/var", 0755);
      platform::mkdir(kLockDir, 0755);
      fd_ = platform::open(kLockFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd_ < 0) return;
    int r;
    do r = platform::flock(fd_, LOCK_EX);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      int err = errno;
      platform::close(fd_);
      fd_ = -1;
      errno = err;
    }
  }
  ~WriterLock() {
    if (fd_ < 0) return;
    platform::flock(fd_, LOCK_UN);
    platform::close(fd_);
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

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

  // The first process fills the copy; the others wait for it on the writers' lock (best
  // effort: without the lock file the load goes on).
  WriterLock lock;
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
  auto* copy = static_cast<uint8_t*>(p);
  if (created) {
    BOOT_ENV_START = kLoadedEnvStart;
    ssize_t n = platform::read(fd, copy, size);
    if (n != static_cast<ssize_t>(size)) {
      int err = n < 0 ? errno : EIO;
      QPLAIN("[libquern] read count =%d\n", static_cast<int>(n));
      std::fflush(stdout);
      errno = err;
      std::perror("read mtd");
      // A copy that was never filled must not stand for the environment: the next load reads
      // the flash again.
      ::shmdt(copy);
      ::shmctl(id, IPC_RMID, nullptr);
      return fail();
    }
  }
  s.fd = fd;
  s.copy = copy;
  s.size = size;
  s.partition = resolved;
  s.loaded.store(true, std::memory_order_release);
  return 0;
}

// Loads the environment once per process; the copy's address, or null.
uint8_t* load(int* result = nullptr) {
  State& s = state();
  std::string resolved = platform::resolve(kPartition);
  if (s.loaded.load(std::memory_order_acquire) && s.partition == resolved) {
    if (result) *result = 0;
    return s.copy;
  }
  std::lock_guard<std::mutex> g(s.mu);
  int r = load_locked(s, resolved);
  if (result) *result = r;
  return r == 0 ? s.copy : nullptr;
}

std::span<uint8_t> area_of(uint8_t* copy) { return {copy + 4, kAreaSize}; }

// Writes the shared copy to its sector and reads it back.
int saveenv(State& s) {
  QPLAIN("Save environment to flash ,Please wait ..\n");
  QPLAIN("Note!! don't power off\n");
  const size_t size = s.size;
  const int32_t offset = BOOT_ENV_START % static_cast<int32_t>(size);
  if (offset != 0) {
    QERROR(stdout, "%s: address doesn't align 0x1000 align\n", "");
    QERROR(stdout, "save environmeent to flash fail\n");
    return -1;
  }
  bool ok = false;
  EraseInfo erase{static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
  if (platform::ioctl(s.fd, kMemErase, &erase, sizeof erase) < 0) {
    system_error("[libquern] ", "mem erase");
  } else if (platform::lseek(s.fd, offset, SEEK_SET) != offset) {
    system_error("[libquern]:env ", "lseek");
  } else if (ssize_t n = platform::write(s.fd, s.copy, size); n != static_cast<ssize_t>(size)) {
    if (n >= 0) errno = EIO;  // a short write
    system_error("[libquern] ", "write mtd");
  } else {
    // The sector must hold what was written: a write that did not take is a failed save.
    std::vector<uint8_t> back(size);
    ok = platform::lseek(s.fd, offset, SEEK_SET) == offset &&
         platform::read(s.fd, back.data(), size) == static_cast<ssize_t>(size) &&
         std::memcmp(back.data(), s.copy, size) == 0;
    if (!ok) {
      errno = EIO;
      system_error("[libquern] ", "write mtd");
    }
  }
  if (!ok) {
    QERROR(stdout, "save environmeent to flash fail\n");
    return -1;
  }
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
  if (load_locked(s, resolved) != 0) return;
  WriterLock lock;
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

}  // namespace quern::env

using namespace quern;

extern "C" {

int32_t get_boot_env(void) noexcept {
  int r = 0;
  env::load(&r);
  return r;
}

int32_t get_armboot_para(const char* name, char* value, int32_t size) noexcept {
  if (!name || !value) return -1;
  int r = 0;
  uint8_t* copy = env::load(&r);
  if (!copy) return r;
  auto v = env::find(env::area_of(copy), name);
  if (!v) return -1;
  if (size <= 0) return -1;
  // A value longer than the buffer is cut to fit, always terminated.
  size_t n = std::min(v->size(), static_cast<size_t>(size) - 1);
  std::memcpy(value, v->data(), n);
  value[n] = 0;
  return 0;
}

int32_t getBootParameter(const char* name, char* value) noexcept {
  // No size is given: the setters' longest value and its terminator.
  return get_armboot_para(name, value, static_cast<int32_t>(env::kMaxValue + 1));
}

int32_t set_armboot_para(const char* name, const char* value) noexcept {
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
  if (!env::load()) return -1;

  env::WriterLock lock;
  if (!lock.held()) {
    env::system_error("[libquern] ", "lock environment");
    return -1;
  }
  env::State& s = env::state();
  // Edit a copy of the entries: the shared copy changes only when the new entry fits.
  std::span<uint8_t> shared = env::area_of(s.copy);
  std::vector<uint8_t> area(shared.begin(), shared.end());
  env::remove(area, n);
  if (!env::append(area, n, v)) {
    QWARN("## Error: environment overflow, \"%s\" deleted\n", n.c_str());
    QERROR(stdout, "set environmeent to flash fail\n");
    return -1;
  }
  std::memcpy(shared.data(), area.data(), area.size());
  uint32_t crc = env::crc32(area);
  for (int i = 0; i < 4; ++i) s.copy[i] = static_cast<uint8_t>(crc >> (8 * i));
  return env::saveenv(s);
}

int32_t setBootParameter(const char* name, const char* value) noexcept {
  return set_armboot_para(name, value);
}

int32_t setbenv(const char* text) noexcept {
  if (!text) return -1;
  const char* eq = std::strchr(text, '=');
  if (!eq) {
    QERROR(stdout, "no '=' in \"%s\"\n", text);
    return -1;
  }
  std::string name(text, eq - text);
  QPLAIN("%s\n", eq + 1);
  return set_armboot_para(name.c_str(), eq + 1);
}

}  // extern "C"
