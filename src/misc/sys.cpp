// CMOS memory behind the RTC driver, shell commands, the reboot path and watchdog feeding.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/reboot.h>

#include <quern/env.h>
#include <quern/gpio.h>
#include <quern/sys.h>
#include <quern/ver.h>

#include "misc/sys_state.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"
#include "watchdog/wdt.h"
#include "platform/storage.h"

namespace quern {
namespace {


// A GPIO line pulsed by reset_mt9d131: 50 ms low, then high with another 50 ms before it returns.
// The reboot path pulses the next two lines the same way with other times.
constexpr int kSensorResetLine = 4;
constexpr int kCoprocessorResetLine = 48;
constexpr int kBoardResetLine = 35;
constexpr int kCoprocessorProductType = 23;
// A root flag of this value survives do_reboot_system; other values that can be read are set to 0.
constexpr int kRootFlagKept = 4;

constexpr int kFlashWaitMs = 10000;
// 60 rounds of 10 s, so rebootSystem waits at most 600 s for a flash update.
constexpr int kFlashWaitRounds = 60;

// The CMOS lock. Not owned by a thread: the reboot takes it for good, and a second taker
// (whatever its thread) simply waits.
class CmosLock {
 public:
  // lock and unlock are the names std::lock_guard needs. unlock may run on another thread than
  // lock, which std::mutex forbids and system_services_reset relies on after a reboot attempt.
  void lock() {
    std::unique_lock<std::mutex> g(mu_);
    // The predicate is tested again after each wake-up, so a spurious one does not let two takers
    // in.
    cv_.wait(g, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> g(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

CmosLock g_cmos_lock;
// Set once the reboot path has taken the CMOS lock, so that a reset of the services releases the
// lock just in that case.
std::atomic<bool> g_reboot_holds_cmos{false};

// The CMOS descriptor, opened once and kept.
std::mutex g_cmos_open_mu;
int g_cmos_fd = -1;

std::atomic<int> g_flash_updating{0};

// A negative value means not read yet; 0 and above are answers app_auto can return at once.
std::atomic<int> g_appauto{-1};
std::mutex g_wdt_mu;
int g_wdt_fd = -1;

// Range and buffer checks shared by readCMOS and writeCMOS; `who` names the caller.
bool cmos_args_ok(const char* who, int32_t offset, const void* buf, int32_t len, int32_t max) {
  if (!buf) {
    log_line(stdout, LogForm::Error, QUERN_UNIT, who, __LINE__, "buffer is NULL\n");
    return false;
  }
  // offset and len are bounded before they are added. The last byte may be used: offset
  // QUERN_CMOS_SIZE - 1 passes with len 1 and fails with len 2. A len of 0 passes.
  if (offset < 0 || offset >= QUERN_CMOS_SIZE || len < 0 || len > max ||
      offset + len > QUERN_CMOS_SIZE) {
    log_line(stdout, LogForm::Error, QUERN_UNIT, who, __LINE__,
             "invalid parameter: offset=%d,len=%d\n", offset, len);
    return false;
  }
  return true;
}

}  // namespace

void set_flash_updating(bool on) { g_flash_updating.store(on ? 1 : 0); }
bool flash_updating() { return g_flash_updating.load() != 0; }

// Returns at once instead of waiting. Call cmos_unlock just after a true result: the lock has no
// owner, so a stray unlock would free it under another user.
bool cmos_try_lock() { return g_cmos_lock.try_lock(); }
void cmos_unlock() { g_cmos_lock.unlock(); }

void system_services_reset() {
  {
    std::lock_guard<std::mutex> g(g_cmos_open_mu);
    if (g_cmos_fd >= 0) platform::close(g_cmos_fd);
    g_cmos_fd = -1;
  }
  {
    std::lock_guard<std::mutex> g(g_wdt_mu);
    if (g_wdt_fd >= 0) platform::close(g_wdt_fd);
    g_wdt_fd = -1;
  }
  g_appauto.store(-1);
  // The exchange reads and clears the mark in one step, so the lock is released once and a
  // transfer that holds it normally is left alone.
  if (g_reboot_holds_cmos.exchange(false)) g_cmos_lock.unlock();
  g_flash_updating.store(0);
}

namespace {
const state::Registrar kReset{{.forget = system_services_reset}};

// The pulse on line 35 resets the board; should it not, the kernel restarts it.
[[noreturn]] void reboot_now() {
  platform::processes().reboot(RB_AUTOBOOT);
  // Keeps the function from returning, as [[noreturn]] demands, should the kernel call come back.
  for (;;) platform::sleep_ms(1000);
}
}  // namespace

}  // namespace quern

using namespace quern;

extern "C" {

int32_t openCMOS(const char* path) noexcept try {
  std::lock_guard<std::mutex> g(g_cmos_open_mu);
  // Once open, the descriptor is returned whatever path is passed; path counts just while nothing
  // is open.
  if (g_cmos_fd >= 0) return g_cmos_fd;
  int fd = path ? platform::open(path, O_RDWR) : -1;
  if (fd < 0) {
    QERROR(stdout, " can't open %s (fd = %d)\n", path ? path : "(null)", fd);
    return -1;
  }
  g_cmos_fd = fd;
  return fd;
} QUERN_CATCH(-1)

// The driver reads the start offset from the first byte of the buffer and returns the bytes
// from there in the same buffer.
int32_t readCMOS(int32_t offset, void* buf, int32_t len) noexcept try {
  if (!cmos_args_ok(__func__, offset, buf, len, QUERN_CMOS_READ_MAX)) return -1;
  // Held over the whole transfer. openCMOS takes g_cmos_open_mu inside it, so the order is CMOS
  // lock first; taking them the other way round elsewhere could deadlock.
  std::lock_guard<CmosLock> g(g_cmos_lock);
  int fd = openCMOS(QUERN_CMOS_DEVICE);
  if (fd < 0) return -1;
  unsigned char data[QUERN_CMOS_READ_MAX] = {};
  data[0] = static_cast<unsigned char>(offset);
  ssize_t r = platform::read(fd, data, static_cast<size_t>(len));
  // A failed read leaves the caller's buffer untouched.
  if (r >= 0) std::memcpy(buf, data, static_cast<size_t>(len));
  return static_cast<int32_t>(r);
} QUERN_CATCH(-1)

// One write: the start offset, then the bytes to store.
int32_t writeCMOS(int32_t offset, const void* data, int32_t len) noexcept try {
  if (!cmos_args_ok(__func__, offset, data, len, QUERN_CMOS_WRITE_MAX)) return -1;
  std::lock_guard<CmosLock> g(g_cmos_lock);
  int fd = openCMOS(QUERN_CMOS_DEVICE);
  if (fd < 0) return -1;
  // One byte longer than the largest payload, for the offset in front: 3 bytes at offset 16 go out
  // as 4 bytes, the first of them 16.
  unsigned char out[QUERN_CMOS_WRITE_MAX + 1] = {};
  out[0] = static_cast<unsigned char>(offset);
  std::memcpy(out + 1, data, static_cast<size_t>(len));
  return static_cast<int32_t>(platform::write(fd, out, static_cast<size_t>(len) + 1));
} QUERN_CATCH(-1)

int32_t run_sys(const char* cmd) noexcept try {
  // Like system(), a null command asks whether a shell exists, and the answer is yes.
  if (!cmd) return 1;
  const char* const where = __func__;
  // Only the child's restores are reported; the caller's failures are the -1.
  auto report = [where](platform::RunStep step, bool in_child, int) {
    if (!in_child) return;
    if (step == platform::RunStep::RestoreInt)
      log_line(stdout, LogForm::Warn, QUERN_UNIT, where, __LINE__, "Call cmd SIGINT Failed!\n");
    else if (step == platform::RunStep::RestoreQuit)
      log_line(stdout, LogForm::Warn, QUERN_UNIT, where, __LINE__, "Call cmd SIGQUIT Failed!\n");
    else if (step == platform::RunStep::RestoreMask)
      log_line(stdout, LogForm::Warn, QUERN_UNIT, where, __LINE__, "Call cmd SIG_SETMASK Failed!\n");
  };
  // argv takes non-const pointers, so the fixed words are local arrays rather than string
  // literals.
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
  platform::RunResult r = platform::run("/bin/sh", argv, report);
  if (!r.signals_ok) return -1;
  return r.waited ? r.status : -1;
} QUERN_CATCH(-1)

void reset_mt9d131(void) noexcept try {
  gpio_write_bit(kSensorResetLine, 0);
  platform::sleep_ms(50);
  gpio_write_bit(kSensorResetLine, 1);
  platform::sleep_ms(50);
} QUERN_CATCH()

void do_reboot_system(void) noexcept try {
  unsigned char flag = 0;
  // The flag must be handled before the CMOS lock is taken for good below: readCMOS and writeCMOS
  // take the same lock and would wait forever.
  if (readCMOS(QUERN_CMOS_ROOT_FLAG, &flag, 1) != 1) {
    // Unknown: leave the byte as it is rather than lose a 4 stored there.
    QERROR(stdout, "read rootFlag fail!\n");
  } else if (flag != kRootFlagKept) {
    const unsigned char zero = 0;
    if (writeCMOS(QUERN_CMOS_ROOT_FLAG, &zero, 1) != 1) QERROR(stdout, "write rootFlag fail!\n");
  }

  reset_mt9d131();

  int store = get_dvr_hwinfo(9);
  if (store == 2 || store == 3) {
    QPLAIN("skip sync\n");
  } else {
    QPLAIN("sync....\n");
    platform::storage().sync();
  }
  platform::sleep_ms(200);

  // This product has a further chip to reset: its line is low for 20 ms, then high for 500 ms
  // before the board goes down.
  if (get_dvr_hwinfo(0) == kCoprocessorProductType) {
    gpio_write_bit(kCoprocessorResetLine, 0);
    platform::sleep_ms(20);
    gpio_write_bit(kCoprocessorResetLine, 1);
    platform::sleep_ms(500);
  }

  // No CMOS transfer may interleave with the reset: the lock is never given back.
  g_cmos_lock.lock();
  g_reboot_holds_cmos.store(true);
  QPLAIN("before ioctl ");
  // The text has no newline and could still sit in the buffer when the board resets.
  std::fflush(stdout);

  gpio_write_bit(kBoardResetLine, 0);
  platform::sleep_ms(20);
  gpio_write_bit(kBoardResetLine, 1);
} QUERN_CATCH()

void rebootSystem(void) noexcept try {
  // The wait ends early when the update does. After the last round the reboot goes ahead even if
  // the flag is still set.
  for (int i = 0; i < kFlashWaitRounds && flash_updating(); ++i) platform::sleep_ms(kFlashWaitMs);
  do_reboot_system();
  reboot_now();
} QUERN_CATCH_THEN(reboot_now())

int32_t app_auto(void) noexcept try {
  int cached = g_appauto.load();
  if (cached >= 0) return cached;
  char value[32] = {};
  // A failed read answers 0 but is not cached, so the next call tries again. Text without a number
  // parses as 0, and that is cached.
  if (get_armboot_para("appauto", value, sizeof value) != 0) return 0;
  int v = static_cast<int>(std::strtol(value, nullptr, 10));
  g_appauto.store(v);
  return v;
} QUERN_CATCH(-1)

int32_t resetWatchDogTimer(void) noexcept try {
  if (app_auto() == 0) return -1;
  std::lock_guard<std::mutex> g(g_wdt_mu);
  // Opened at the first feed and kept for later ones. A failed open leaves -1, so the next call
  // tries again.
  if (g_wdt_fd < 0) {
    int fd = platform::open(quern::wdt::kDevice, O_RDWR);
    if (fd < 0) {
      QERROR(stdout, "open %s failed\n", quern::wdt::kDevice);
      return -1;
    }
    g_wdt_fd = fd;
  }
  if (platform::ioctl_value(g_wdt_fd, quern::wdt::kFeed, 1) < 0)
    QERROR(stdout, "WDT_FEED failed errno:%s\n", std::strerror(errno));
  return 0;
} QUERN_CATCH(-1)

int32_t startWatchDogTimer(int32_t) noexcept try { return app_auto() != 0 ? 0 : -1; } QUERN_CATCH(-1)

}  // extern "C"
