// Fills a table of function pointers whose slots forward to the C functions of the system
// services, and implements the smaller of those functions here. Shutdown, restart and exit sync
// the storage before they go on. One CMOS byte, the root flag, tells the next start how the last
// run ended: shutdown writes 5 to it, and the first query of a run caches what it finds and writes
// 1. That cached value, guarded by a mutex, is the state the functions here share between calls.
#define QUERN_UNIT "../src/misc/sys.cpp"
// The system-control object and the small system functions: shutdown, restart and exit, the
// start-up flag in CMOS, the co-processor's version file, the beeper.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>

#include <quern/battery.h>
#include <quern/env.h>
#include <quern/gpio.h>
#include <quern/mcu_upgrade.h>
#include <quern/spi.h>
#include <quern/sys.h>
#include <quern/system.h>
#include <quern/ver.h>

#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"
#include "platform/storage.h"

// The object is a table of 128 pointer-sized slots reached by position, so a member added or moved
// in the middle would shift the ones after it. With 8-byte pointers, for example, getStartUpFlag
// has to stay at byte 168.
static_assert(sizeof(SystemWrapper) == 128 * sizeof(void*));
static_assert(offsetof(SystemWrapper, getStartUpFlag) == 21 * sizeof(void*));
static_assert(offsetof(SystemWrapper, System_exMalloc) == 29 * sizeof(void*));
static_assert(offsetof(SystemWrapper, beepStop) == 37 * sizeof(void*));

namespace {

constexpr int kBeeperLine = 57;
constexpr uint8_t kRootFlagPoweredOff = 5;
constexpr uint8_t kRootFlagUp = 1;
constexpr size_t kSubModules = 64;

// The start-up flag as read at the first successful query; -1 until then (a stored 0xFF is a
// value like any other).
std::mutex g_flag_mu;
int g_start_flag = -1;

// Once forgotten, the flag is read from CMOS again at the next query. The lock keeps the value
// from vanishing while a query is between reading and returning it.
const quern::state::Registrar kReset{{.forget = [] {
  std::lock_guard<std::mutex> g(g_flag_mu);
  g_start_flag = -1;
}}};

void write_root_flag(uint8_t value) {
  // A failed write is logged and not reported to the callers, which carry on with the shutdown or
  // the query.
  if (writeCMOS(QUERN_CMOS_ROOT_FLAG, &value, 1) != 1) QERROR(stdout, "write rootFlag fail!\n");
}

// ---- Slots -------------------------------------------------------------------------------------

int32_t w_addRef(SystemWrapper*) noexcept try { return 0; } QUERN_CATCH(-1)
int32_t w_release(SystemWrapper* thiz) noexcept try {
  // w_addRef keeps no count, so the first release frees the object, however many references were
  // taken.
  std::free(thiz);
  return 0;
} QUERN_CATCH(-1)
int32_t w_getSystemInfo(SystemWrapper*, SystemInfo* info) noexcept try { return getSystemInfo(info); } QUERN_CATCH(-1)
int32_t w_getPerformanceInfo(SystemWrapper*, int32_t kind, PerformanceInfo* info) noexcept try {
  return kind > 1 ? -1 : getPerformanceInfo(info);
} QUERN_CATCH(-1)
int32_t w_getMemoryInfo(SystemWrapper*, MemoryInfo* info) noexcept try { return getMemoryInfo(info); } QUERN_CATCH(-1)

// TBC610D's beeper is the front-panel MCU's: on until the stop slot.
void w_beep(SystemWrapper*, int32_t frequency, int32_t duration) noexcept try {
  if (!IsModel("TBC610D")) return beep(frequency, duration);
  // The duration is not sent to the MCU: a positive one just starts the tone, and the slot does
  // not wait it out as beep() does.
  if (duration <= 0) return;
  const uint8_t on[3] = {1, 0, 0};
  SPI_putBeepData(on, 3);
} QUERN_CATCH()
int32_t w_beepStop(SystemWrapper*) noexcept try {
  if (IsModel("TBC610D")) {
    const uint8_t off[3] = {0, 0, 0};
    SPI_putBeepData(off, 3);
  }
  return 0;
} QUERN_CATCH(-1)

void w_reboot(SystemWrapper*) noexcept try { rebootSystem(); } QUERN_CATCH()
int32_t w_shutdown(SystemWrapper*) noexcept try { return shutdownSystem(); } QUERN_CATCH(-1)
void w_restart(SystemWrapper*) noexcept try { restartApplication(); } QUERN_CATCH()
void w_exit(SystemWrapper*) noexcept try { exitApplication(); } QUERN_CATCH()

int32_t w_readCMOS(SystemWrapper*, int32_t offset, void* buf, int32_t len) noexcept try {
  // Cleared before the read, so that after a failed or short one the caller finds zeros instead of
  // its old bytes wherever nothing arrived.
  if (buf && len > 0) std::memset(buf, 0, static_cast<size_t>(len));
  // readCMOS reports a byte count, while the slot reports 0 or -1: 3 bytes out of 4 asked for is a
  // failure.
  return readCMOS(offset, buf, len) == len ? 0 : -1;
} QUERN_CATCH(-1)
int32_t w_writeCMOS(SystemWrapper*, int32_t offset, const void* data, int32_t len) noexcept try {
  return writeCMOS(offset, data, len) == len ? 0 : -1;
} QUERN_CATCH(-1)
int32_t w_startWatchDog(SystemWrapper*, int32_t unused) noexcept try {
  return startWatchDogTimer(unused);
} QUERN_CATCH(-1)
int32_t w_resetWatchDog(SystemWrapper*) noexcept try { return resetWatchDogTimer(); } QUERN_CATCH(-1)
int32_t w_getBoot(SystemWrapper*, const char* name, char* value, int32_t size) noexcept try {
  return get_armboot_para(name, value, size);
} QUERN_CATCH(-1)
int32_t w_setBoot(SystemWrapper*, const char* name, const char* value) noexcept try {
  return setBootParameter(name, value);
} QUERN_CATCH(-1)
int32_t w_getSubModules(SystemWrapper*, char*, int32_t*) noexcept try { return 0; } QUERN_CATCH(-1)
int32_t w_getStartUpFlag(SystemWrapper* thiz) noexcept try { return getStartUpFlag(thiz); } QUERN_CATCH(-1)
int32_t w_setStartUpFlag(SystemWrapper* thiz, int32_t flag) noexcept try {
  return setStartUpFlag(thiz, flag);
} QUERN_CATCH(-1)
void* w_exMalloc(SystemWrapper* thiz, uint32_t size) noexcept try {
  return System_exMalloc(thiz, size);
} QUERN_CATCH(nullptr)
void w_reset(SystemWrapper*) noexcept try { SYS_resetSystem(); } QUERN_CATCH()
uint32_t w_maxExtMem(SystemWrapper*) noexcept try { return System_getMaxExtMem(); } QUERN_CATCH(0)

[[noreturn]] void exit_now() {
  quern::platform::processes().exit_now(0);
  for (;;) quern::platform::sleep_ms(1000);  // a runner of the tests that does not end it
}

}  // namespace

extern "C" {

int32_t createSystemWrapper(const void* desc, SystemWrapper** wrapper) noexcept try {
  if (!desc || !wrapper) return -1;
  // Zeroed memory leaves the slots not assigned below null, so a new slot stays null until it gets
  // its line here. The descriptor has to be non-null, but its content is not used.
  auto* w = static_cast<SystemWrapper*>(std::calloc(1, sizeof(SystemWrapper)));
  if (!w) return -1;
  w->priv = w;
  w->addRef = w_addRef;
  w->release = w_release;
  w->getSystemInfo = w_getSystemInfo;
  w->getPerformanceInfo = w_getPerformanceInfo;
  w->getMemoryInfo = w_getMemoryInfo;
  w->beep = w_beep;
  w->rebootSystem = w_reboot;
  w->shutdownSystem = w_shutdown;
  w->restartApplication = w_restart;
  w->exitApplication = w_exit;
  w->readCMOS = w_readCMOS;
  w->writeCMOS = w_writeCMOS;
  w->startWatchDogTimer = w_startWatchDog;
  w->resetWatchDogTimer = w_resetWatchDog;
  w->upgradeMCUWrapper = upgradeMCUWrapper;
  w->upgradeMCUVWrapper = upgradeMCUVWrapper;
  w->get_armboot_para = w_getBoot;
  w->setBootParameter = w_setBoot;
  w->getSubModules = w_getSubModules;
  w->getStartUpFlag = w_getStartUpFlag;
  w->setStartUpFlag = w_setStartUpFlag;
  w->System_exMalloc = w_exMalloc;
  w->SYS_resetSystem = w_reset;
  w->System_getMaxExtMem = w_maxExtMem;
  w->beepStop = w_beepStop;
  *wrapper = w;
  return 0;
} QUERN_CATCH(-1)

int32_t shutdownSystem(void) noexcept try {
  std::fputs("sys will halt\n", stderr);
  quern::platform::sleep_ms(1000);
  quern::platform::storage().sync();
  // Other models stop here: 0 tells the caller that the data is synced, with the power still on.
  if (!IsModel("QLM750A")) return 0;
  if (SPI_putExtModulePowerData(1, 0) > 0) quern::platform::sleep_ms(6000);
  // The flag goes out before the power call, since nothing can be written once the power is gone.
  // If the call fails the board is still running, so the flag is put back to 1 below.
  write_root_flag(kRootFlagPoweredOff);
  int32_t r = BATTERY_shutSystem();
  if (r >= 0) return r;
  write_root_flag(kRootFlagUp);
  QERROR(stdout, "shutdownSystem fail !!!\n");
  return -1;
} QUERN_CATCH(-1)

void restartApplication(void) noexcept try {
  quern::platform::storage().sync();
  // The whole board reboots, not just the process; the catch clause does the same if the sync
  // throws.
  rebootSystem();
} QUERN_CATCH_THEN(rebootSystem())

void exitApplication(void) noexcept try {
  quern::platform::storage().sync();
  exit_now();
} QUERN_CATCH_THEN(exit_now())

int32_t getStartUpFlag(void* thiz) noexcept try {
  if (!thiz) {
    QINFO("thiz is null, exit\n");
    return -1;
  }
  // Held across the read and the write of 1: otherwise a second caller could read that 1 and take
  // it for the flag of the previous run.
  std::lock_guard<std::mutex> g(g_flag_mu);
  if (g_start_flag < 0) {
    uint8_t flag = 0;
    if (readCMOS(QUERN_CMOS_ROOT_FLAG, &flag, 1) != 1) {
      // Unknown: neither cached nor re-armed, so the next query reads again.
      QERROR(stdout, "read rootFlag fail!\n");
      return -1;
    }
    // The value is cached before CMOS is overwritten, so all later queries of this run repeat it.
    // After a clean power-off the first query finds 5, CMOS then holds 1, and further queries
    // still answer 5; if the power is lost now, the next start finds 1.
    g_start_flag = flag;
    write_root_flag(kRootFlagUp);
  }
  QINFO("getStartUpFlag: %d\n", g_start_flag);
  return g_start_flag;
} QUERN_CATCH(-1)

int32_t setStartUpFlag(void* thiz, int32_t flag) noexcept try {
  if (!thiz) {
    QINFO("thiz is null, exit\n");
    return -1;
  }
  const uint8_t byte = static_cast<uint8_t>(flag);
  QINFO("setStartUpFlag: %d\n", byte);
  // Success is the byte count 1, not 0. The cache is left alone, so a query after this call still
  // returns the value cached earlier, if there is one. The flag is cut to a byte: 257 is stored as
  // 1.
  return writeCMOS(QUERN_CMOS_ROOT_FLAG, &byte, 1);
} QUERN_CATCH(-1)

int32_t getSubModules(char* buf, int32_t* flag) noexcept try {
  if (!buf || !flag) return -1;
  int fd = quern::platform::open(QUERN_SUBMODULES_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fd;
  // The buffer needs room for 64 bytes and gets no terminator. A shorter read sets the flag to 0
  // and returns -1, though some bytes may already be in the buffer; a failed open leaves both
  // untouched.
  ssize_t n = quern::platform::read(fd, buf, kSubModules);
  quern::platform::close(fd);
  *flag = n == static_cast<ssize_t>(kSubModules) ? 1 : 0;
  return *flag ? 0 : -1;
} QUERN_CATCH(-1)

int32_t beep_on(void) noexcept try { return IsModel("QLM750A") ? gpio_write_bit(kBeeperLine, 1) : 0; } QUERN_CATCH(-1)
int32_t beep_off(void) noexcept try { return IsModel("QLM750A") ? gpio_write_bit(kBeeperLine, 0) : 0; } QUERN_CATCH(-1)

void beep(int32_t frequency, int32_t duration) noexcept try {
  if (frequency < 0 || duration <= 0) return;
  // Frequency 0 means one unbroken tone for the whole duration.
  if (frequency == 0) {
    beep_on();
    quern::platform::sleep_ms(static_cast<uint32_t>(duration));
    beep_off();
    return;
  }
  // Half a period in milliseconds: 100 Hz gives 5. Above 500 Hz the division gives 0, which would
  // make the loop below spin without advancing, so 1 ms is the floor.
  const int32_t half = 500 / frequency ? 500 / frequency : 1;
  // Each round is half a period on and half off, and the line is off at both exits. With 100 Hz
  // and 20 ms, two full rounds bring elapsed to 20, which is not above 20, so a third "on" of 5 ms
  // follows and the sleeps add up to 25 ms: at most one half period too long. The 64-bit sum
  // cannot overflow near the largest duration.
  for (int64_t elapsed = 0;;) {
    beep_on();
    quern::platform::sleep_ms(static_cast<uint32_t>(half));
    if (elapsed + half > duration) {
      beep_off();
      return;
    }
    elapsed += 2 * half;
    beep_off();
    quern::platform::sleep_ms(static_cast<uint32_t>(half));
    if (elapsed > duration) return;
  }
} QUERN_CATCH()

int32_t PciPhyToCard(void) noexcept try {
  QERROR(stdout, "not suppurt\n");
  return -1;
} QUERN_CATCH(-1)

int32_t CFG_HWID_GetProductType(uint32_t* type) noexcept try {
  if (!type) {
    QERROR(stdout, "param err\n");
    return -1;
  }
  *type = 0x7000002;
  QINFO("CFG_HWID_GetProductType penProduct:%08x\n", *type);
  return 0;
} QUERN_CATCH(-1)

int32_t GetDeviceInfo(uint32_t* type) noexcept try {
  if (!type) {
    QERROR(stdout, "param err\n");
    return -1;
  }
  *type = 0x7000004;
  QINFO("GetDeviceInfo uboadType:%08x\n", *type);
  return 0;
} QUERN_CATCH(-1)

int32_t SystemRegDCSetModeFunc(void) noexcept try { return 0; } QUERN_CATCH(-1)
int32_t SystemRegExitFunc(void) noexcept try { return 0; } QUERN_CATCH(-1)

}  // extern "C"
