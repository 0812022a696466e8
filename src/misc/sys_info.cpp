// Collects facts about the running board: an identity record, CPU load and context switches,
// memory totals, a serial number and the ARM clock. The values come from proc files, boot
// parameters, hardware-info fields, MCU version calls and mapped PLL registers. Larger calls build
// on smaller ones: getSystemInfo ends with a serial number lookup, and getSystemArmrate falls back
// from the boot parameter to the registers. CPU load is measured between calls, so the previous
// counters are shared state under a mutex.
#define QUERN_UNIT "../src/misc/sys.cpp"
// System information: the identity record, CPU use and context switches, memory totals, the
// serial number, the ARM clock and the PLL registers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include <quern/env.h>
#include <quern/mcu_spi.h>
#include <quern/module.h>
#include <quern/net.h>
#include <quern/spi.h>
#include <quern/sysinfo.h>
#include <quern/sys.h>
#include <quern/ver.h>

#include "misc/ver.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"

// The record's size and offsets are fixed; a changed field or padding stops the build instead of
// shifting what callers read.
static_assert(sizeof(SystemInfo) == 192);
static_assert(offsetof(SystemInfo, appAuto) == 104 && offsetof(SystemInfo, deviceClass) == 108 &&
              offsetof(SystemInfo, mcuCount) == 141 && offsetof(SystemInfo, hasFrontVideoChip) == 180 &&
              offsetof(SystemInfo, mcuVersion) == 184);

int32_t g_mw_hardware_version = 0;
int32_t g_mw_product_fchip = 0;

namespace {

using quern::ver::any_model;

constexpr uint32_t kPllBase = 0x01C40000;
// Reaches exactly to the end of the last register read: 0xd28 + 4 = 3372.
constexpr uint32_t kPllWindow = 3372;
constexpr int kProductTypeBootpara = 24;

// The previous CPU counters: user, nice, system, idle.
std::mutex g_cpu_mu;
// Zero at the start, so the first CPU reading covers the whole time since boot and later ones the
// time since the previous reading.
uint64_t g_cpu_prev[4] = {};

const quern::state::Registrar kReset{{.forget = [] {
  std::lock_guard<std::mutex> g(g_cpu_mu);
  std::memset(g_cpu_prev, 0, sizeof g_cpu_prev);
  g_mw_hardware_version = 0;
  g_mw_product_fchip = 0;
}}};

const char* chip_name(int code) {
  static const char* const kChips[] = {"hi3510", "hi3511", "dm6441", "dm6446", "dm365", "dm368", "dm6448"};
  // Codes start at 1, so code 1 takes entry 0 and code 7 the last. 0, negative and larger codes
  // give the fallback text.
  return code >= 1 && code <= 7 ? kChips[code - 1] : "unkown";
}

// Copies text into a field, zero-filled, at most size - 1 characters.
void put(char* field, size_t size, const char* text) {
  // size must be at least 1, or size - 1 would wrap to a huge length. An 8-byte field keeps up to
  // 7 characters and its terminator. text must not lie inside field, which is cleared before the
  // copy.
  const size_t n = ::strnlen(text, size - 1);
  std::memset(field, 0, size);
  std::memcpy(field, text, n);
}

const char* device_class() {
  // Order matters: this exact model is tested before the family checks, so it stays "Door" even if
  // IsGsu holds for it too.
  if (IsModel("GSU725")) return "Door";
  if (IsRmu()) return "RMU";
  if (IsGsu()) return "GSU";
  if (IsCsu()) return "CSU";
  if (IsBxu()) return "BXU";
  if (IsLxu()) return "LXU";
  if (IsModel("QWU500B")) return "QWU";
  return "PLV";
}

int family_mark(int hd_ver) {
  // Looks at the low four bits of the version alone: 16 gives 1, 17 gives 0.
  if (IsModel("GSU460C")) return (hd_ver & 15) == 0 ? 1 : 0;
  if (any_model({"QWU500B", "BXU810", "GSU730D"}) || IsRmu() || IsCsu() || IsQwu()) return 1;
  return 0;
}

bool reports_no_mcu_version() {
  return any_model({"RMU205H", "RMU280", "GSU470B", "RMU340D", "GSU460C", "GSU725", "GSU450C", "RMU275", "RMU210",
                    "RMU205A", "RMU330C"}) ||
         (IsModel("RMU330A") && IsVerMask(8, 0));
}

// The ID line of the boot parameters the kernel shows: the rest of the line, newline cut.
int32_t serial_from_bootpara(char* field, size_t size) {
  char line[160] = {};
  if (string_get_value("/proc/merrow/bootpara", "ID", ':', nullptr, line) != 0) {
    QERROR(stdout, "string_get_value ID fail!\n");
    return 0;
  }
  // Without a newline strcspn returns the text's length, and the store merely rewrites the
  // terminator.
  line[std::strcspn(line, "\n")] = '\0';
  put(field, size, line);
  return 0;
}

// A 32-bit counter that passed its top (a 32-bit board's kernel) counts on from 0.
uint64_t counted(uint64_t now, uint64_t before) {
  if (now >= before) return now - before;
  // With before at 4294967290 and now at 10, the result is 10 + 4294967296 - 4294967290 = 16. A
  // previous value above 32 bits cannot have wrapped this way, so it counts as a restart.
  if (before <= UINT32_MAX) return now + (uint64_t{1} << 32) - before;
  return now;  // the counters started again
}

// The decimal number of the first word after key (separator sep) in a proc file; false when
// the line is missing.
bool proc_number(const char* path, const char* key, int sep, uint64_t& value) {
  char word[128] = {};
  if (string_get_value(path, key, sep, word, nullptr) != 0) return false;
  value = std::strtoull(word, nullptr, 10);
  return true;
}

}  // namespace

extern "C" {

int32_t __sys_get_cpuusage(void) noexcept try {
  char text[160] = {};
  if (string_get_value("/proc/stat", "cpu", ' ', nullptr, text) != 0) return 0;
  unsigned long long v[4];
  // The first four numbers of the cpu line are user, nice, system and idle time; fewer than four
  // make the reading fail with 0, and the stored counters stay as they were.
  if (std::sscanf(text, "%llu %llu %llu %llu \n", &v[0], &v[1], &v[2], &v[3]) < 4) {
    text[std::strcspn(text, "\n")] = '\0';
    QERROR(stdout, "sscanf %s failed\n", text);
    return 0;
  }
  uint64_t d[4], total = 0;
  {
    // Comparing and replacing happen under one lock, so two callers cannot measure against a
    // half-updated set.
    std::lock_guard<std::mutex> g(g_cpu_mu);
    for (int i = 0; i < 4; ++i) {
      d[i] = counted(v[i], g_cpu_prev[i]);
      g_cpu_prev[i] = v[i];
      total += d[i];
    }
  }
  // Differences of 30, 0, 10 and 60 add up to 100, idle is 60 and the result 40. The divisor 1
  // stands in when no counter moved, which would otherwise divide by zero.
  uint64_t idle = d[3] * 100 / (total ? total : 1);
  return static_cast<int32_t>(100 - (idle > 100 ? 100 : idle));
} QUERN_CATCH(-1)

uint32_t __sys_get_contextswitch(void) noexcept try {
  uint64_t v = 0;
  // Keeps the low 32 bits, so the figure starts again from 0 after 4294967295.
  return proc_number("/proc/stat", "ctxt", ' ', v) ? static_cast<uint32_t>(v) : 0;
} QUERN_CATCH(0)

int32_t getPerformanceInfo(PerformanceInfo* info) noexcept try {
  if (!info) return -1;
  // The load covers the time since the last reading by any caller, because the previous counters
  // are shared.
  info->cpuUsage = static_cast<uint32_t>(__sys_get_cpuusage());
  info->contextSwitches = __sys_get_contextswitch();
  return 0;
} QUERN_CATCH(-1)

int32_t __sys_get_memoryinfo(MemoryInfo* info) noexcept try {
  if (!info) return -1;
  uint64_t total = 0, free = 0;
  // Both numbers are read before info is written, so a failure leaves the record unchanged.
  if (!proc_number("/proc/meminfo", "MemTotal", ':', total) || !proc_number("/proc/meminfo", "MemFree", ':', free))
    return -1;
  info->total = static_cast<uint32_t>(total);
  info->free = static_cast<uint32_t>(free);
  return 0;
} QUERN_CATCH(-1)

int32_t getMemoryInfo(MemoryInfo* info) noexcept try { return __sys_get_memoryinfo(info); } QUERN_CATCH(-1)

int32_t __sys_get_serialnumber(char* buf, int32_t size) noexcept try {
  if (!buf || size <= 0) return -1;
  // A missing ID, or one equal to the zeros compared here, is passed over, and the MAC address of
  // eth0 fills the buffer instead.
  if (get_armboot_para("ID", buf, size) == 0 && std::strcmp(buf, "000000000000000000") != 0) {
    QPLAIN("@@@@ buf = %s\n", buf);
    return 0;
  }
  return NetGetMAC("eth0", buf, size) == 0 ? 0 : -1;
} QUERN_CATCH(-1)

int32_t __sys_get_pthread_id(void) noexcept try { return static_cast<int32_t>(::syscall(SYS_gettid)); } QUERN_CATCH(-1)

int32_t getSystemInfo(SystemInfo* info) noexcept try {
  if (!info) return -1;
  // Refreshed on each call; the choice of serial number source at the end depends on it.
  g_mw_product_type = get_dvr_hwinfo(0);
  g_mw_hardware_version = get_dvr_hwinfo(13);
  g_mw_product_fchip = get_dvr_hwinfo(4);
  QINFO("At the start of getSystemInfo\n");

  put(info->chipName, sizeof info->chipName, chip_name(get_dvr_hwinfo(5)));
  put(info->model, sizeof info->model, dev_hwinfo.product_model);

  int v = get_dvr_hwinfo(13);
  // Set to 0 before the bits are split, since a negative value would turn into 15 in both halves.
  if (v < 0) {
    QERROR(stdout, "get hwinfo failed, set 0\n");
    v = 0;
  }
  int lo = v & 15, hi = (v >> 4) & 15;
  char version[16];
  // The low half carries into the major number: 28 gives lo 12 and hi 1, so the major is 1 + 1 + 1
  // = 3, the minor 2 and the text "3.20". A value of 0 gives "1.00".
  std::snprintf(version, sizeof version, "%d.%d0", hi + lo / 10 + 1, lo % 10);
  std::memcpy(info->hardwareVersion, version, sizeof info->hardwareVersion);
  info->appAuto = static_cast<uint8_t>(app_auto());

  put(info->deviceClass, sizeof info->deviceClass, device_class());
  if (IsModel("TBC610D")) put(info->model, sizeof info->model, "TBC610D");
  // Runs after the general class and model are stored, because it replaces both.
  if (IsModel("TAC620A")) {
    put(info->model, sizeof info->model, "TAC620A");
    put(info->deviceClass, sizeof info->deviceClass, "TAC");
  }
  info->familyMark = static_cast<uint8_t>(family_mark(v));
  info->hasFrontVideoChip = get_dvr_hwinfo(4) != 0 ? 1 : 0;

  info->mcuCount = 1;
  info->mcuVersion = 0;
  if (reports_no_mcu_version()) {
    info->mcuCount = 0;
  } else {
    // Starts at 0, so a version call that stores nothing leaves the reported version at 0.
    uint32_t version_word = 0;
    if (any_model(quern::ver::kGsu310Models)) SPI_getMcuVersionAx(&version_word);
    else SPI_getMcuVersion(&version_word, 0);
    info->mcuVersion = version_word;
  }
  // Placed last among the MCU and naming steps: it overrides the count, class and model set above
  // and adds the second MCU's version.
  if (IsModel("QLM750A")) {
    info->mcuCount = 2;
    info->mcu2Version = 0;
    put(info->deviceClass, sizeof info->deviceClass, "WDN");
    put(info->model, sizeof info->model, "WDN760A");
    uint32_t version_word = 0;
    SPI2_getMcuVersion(&version_word, 0);
    info->mcu2Version = version_word;
  }
  if (any_model({"GSU900A", "TBC610D", "TAC620A"})) info->modelMark = 1;
  info->reserved2 = 0;

  // The result speaks for the serial number alone; the other fields are already filled when it is
  // -1.
  if (g_mw_product_type == kProductTypeBootpara) return serial_from_bootpara(info->serialNumber, sizeof info->serialNumber);
  return __sys_get_serialnumber(info->serialNumber, sizeof info->serialNumber);
} QUERN_CATCH(-1)

int32_t readArmrate(void) noexcept try {
  char value[32] = {};
  if (get_armboot_para("armrate", value, sizeof value) != 0) {
    QINFO("read armrate failed\n");
    return -1;
  }
  return static_cast<int32_t>(std::strtol(value, nullptr, 10));
} QUERN_CATCH(-1)

int32_t readReg(uint32_t* mult, uint32_t* prediv, uint32_t* postdiv, uint32_t* div3) noexcept try {
  // All four pointers are checked before /dev/mem is opened; they are written just after the
  // mapping succeeds.
  if (!mult || !prediv || !postdiv || !div3) return -1;
  int32_t fd = -1;
  if (DRV_mMapOpen(&fd) < 0) {
    QERROR(stdout, "open /dev/mem failed\n");
    return -1;
  }
  auto* base = static_cast<volatile uint8_t*>(DRV_mMap(fd, kPllBase, kPllWindow));
  if (!base) {
    QERROR(stdout, "mmap error\n");
    DRV_mMapClose(fd);
    return -1;
  }
  // Offsets count bytes from the window's start, and volatile forces a real read of the register.
  auto reg = [base](uint32_t offset) { return *reinterpret_cast<volatile uint32_t*>(base + offset); };
  QINFO("memAddr = %p,* memAddr = 0x%x \n", const_cast<uint8_t*>(base), reg(0));
  *mult = reg(0xd10);
  *prediv = reg(0xd14);
  *postdiv = reg(0xd28);
  *div3 = reg(0xd20);
  DRV_mUnMap(const_cast<uint8_t*>(base), kPllWindow);
  DRV_mMapClose(fd);
  return 0;
} QUERN_CATCH(-1)

int32_t getSystemArmrate(void) noexcept try {
  int32_t rate = readArmrate();
  // Text without a number parses as 0 and a failed read gives -1, so both lead to the calculation.
  if (rate >= 1) {
    QPLAIN("armrate = %d\n", rate);
    return rate;
  }
  QPLAIN("Failed to get armrate from boot para, now calculate.\n");
  // Zeroed because readReg leaves them alone when it fails; a multiplier of 0 then makes the
  // result 0.
  uint32_t mult = 0, prediv = 0, postdiv = 0, div3 = 0;
  readReg(&mult, &prediv, &postdiv, &div3);
  QINFO("pll1_mult = 0x%x, prediv = 0x%x, postdiv = 0x%x, pll_div3 = 0x%x\n", mult, prediv, postdiv, div3);
  // 64-bit: a multiplier over 0x59 with no pre-divider passes 32 bits.
  uint64_t hz = (uint64_t{24000000} / ((prediv & 31) + 1)) * mult * 2 / ((postdiv & 31) + 1) / ((div3 & 31) + 1);
  QPLAIN("armrate = %d\n", static_cast<int>(hz));
  // Whole MHz, the fraction cut. With prediv 7, mult 90, postdiv 0 and div3 1: 24000000 / 8 =
  // 3000000, times 90 times 2 is 540000000, halved 270000000, so 270.
  return static_cast<int32_t>(hz / 1000000);
} QUERN_CATCH(-1)

}  // extern "C"
