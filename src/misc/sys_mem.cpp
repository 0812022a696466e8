#define QUERN_UNIT "../src/misc/sys.cpp"
// Physical memory: "/dev/mem" windows, and the extra memory outside the kernel's reach, handed
// out once the daemon that used it has gone.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <quern/sys.h>
#include <quern/sysinfo.h>
#include <quern/ver.h>

#include "misc/ver.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

int32_t capstopflg = 0;

namespace {

using quern::ver::any_model;

constexpr const char* kMem = "/dev/mem";
constexpr int kMemFlags = O_RDWR | O_DSYNC;  // 0x1002
constexpr const char* kDaemon = "RavovUdovez";
constexpr int kCaptureWaits = 11;
constexpr int kKillPasses = 200;

const quern::state::Registrar kReset{{.forget = [] { __atomic_store_n(&capstopflg, 0, __ATOMIC_SEQ_CST); }}};

// The number after the first line (of up to 127 characters) holding key; -1 when none does.
int32_t find_number(FILE* f, const char* key, uint32_t* value) {
  char line[128];
  size_t key_len = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    char* at = std::strstr(line, key);
    if (!at) continue;
    long long n = 0;
    if (std::sscanf(at + key_len, "%lld", &n) != 1) n = 0;
    if (value) *value = static_cast<uint32_t>(n);
    return 0;
  }
  return -1;
}

// A value of "/tmp/ExtMemsize": the file is read only when it is a regular file (no link
// followed) of this user that nobody else may write; -2 otherwise.
int32_t ext_mem_value(const char* key, uint32_t* value) {
  int fd = quern::platform::open(QUERN_EXT_MEM_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -2;
  struct stat st;
  if (quern::platform::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & S_IWOTH)) {
    QWARN("%s is not a regular file of this user closed to others: ignored\n", QUERN_EXT_MEM_FILE);
    quern::platform::close(fd);
    return -2;
  }
  FILE* f = ::fdopen(fd, "r");
  if (!f) {
    quern::platform::close(fd);
    return -2;
  }
  int32_t r = find_number(f, key, value);
  std::fclose(f);
  return r;
}

bool capture_wait_model() { return get_dvr_hwinfo(4) != 0 && get_dvr_hwinfo(14) != 4; }

// Waits for the application's capture to stop: false when it did not within 11 s.
bool stop_capture() {
  __atomic_store_n(&capstopflg, 1, __ATOMIC_SEQ_CST);
  for (int i = 0; i < kCaptureWaits && __atomic_load_n(&capstopflg, __ATOMIC_SEQ_CST); ++i)
    quern::platform::sleep_ms(1000);
  return __atomic_load_n(&capstopflg, __ATOMIC_SEQ_CST) == 0;
}

// Ends the daemon that used the extra memory: by exact name and pid, through the seam, no shell.
// Reboots when the process list cannot be read or the daemon outlives 200 passes.
void end_daemon() {
  const int vi = get_dvr_hwinfo(14);
  const bool only_count = get_dvr_hwinfo(4) != 0 && vi != 4 && vi != 6;
  for (int pass = 0;; ++pass) {
    std::vector<quern::platform::Processes::Process> list;
    if (quern::platform::processes().list(list) != 0) {
      QINFO("Call cmd 'ps' Failed!\n");
      rebootSystem();
    }
    int found = 0;
    for (const auto& p : list) {
      if (p.name != kDaemon) continue;
      if (!only_count) {
        if (quern::platform::processes().kill(p.pid, SIGKILL) == 0) QINFO("Kill %d successful\n", static_cast<int>(p.pid));
        else QINFO("Kill %d failed\n", static_cast<int>(p.pid));
        quern::platform::sleep_ms(2000);
      }
      ++found;
    }
    if (found == 0) {
      QINFO("Can't find pid %s\n", kDaemon);
      QINFO("not find %s!\n", kDaemon);
      return;
    }
    quern::platform::sleep_ms(50);
    if (pass + 1 > kKillPasses) {
      QINFO("Kill %s FAIL system will reboot!\n", kDaemon);
      rebootSystem();
    }
  }
}

}  // namespace

extern "C" {

int32_t DRV_mMapOpen(int32_t* fd) noexcept try {
  if (!fd) {
    QASSERT(fd);
    return -1;
  }
  int r = quern::platform::open(kMem, kMemFlags | O_CLOEXEC);
  if (r < 0) {
    QERROR(stdout, "dev_fp Fail!! \n");
    return r;
  }
  *fd = r;
  return 0;
} QUERN_CATCH(-1)

// Read-write, never executable: device registers and memory hold no code to run.
void* DRV_mMap(int32_t fd, uint32_t offset, uint32_t length) noexcept try {
  void* p = quern::platform::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  if (!p || p == MAP_FAILED) {
    QERROR(stdout, "mmap Fail, %p, %d , pMemMap = %p\n", reinterpret_cast<void*>(static_cast<uintptr_t>(offset)),
           static_cast<int>(length), p);
    return nullptr;
  }
  return p;
} QUERN_CATCH(nullptr)

int32_t DRV_mUnMap(void* addr, uint32_t length) noexcept try {
  if (quern::platform::munmap(addr, length) != 0) {
    QERROR(stdout, "munmap Fail, %p, %d \n", addr, static_cast<int>(length));
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t DRV_mMapClose(int32_t fd) noexcept try {
  if (fd > 0) quern::platform::close(fd);
  return 0;
} QUERN_CATCH(-1)

int32_t get_string_value(const char* path, const char* key, uint32_t* value) noexcept try {
  if (!path || !key) return -1;
  size_t key_len = std::strlen(key);
  if (key_len >= 128) {
    QERROR(stdout, "OSA_strlen=%d\n", static_cast<int>(key_len));
    return -22;
  }
  FILE* f = quern::platform::fopen(path, "r");
  if (!f) {
    QERROR(stdout, "open %s failed\n", path);
    return -2;
  }
  int32_t r = find_number(f, key, value);
  std::fclose(f);
  return r;
} QUERN_CATCH(-1)

uint32_t System_getMaxExtMem(void) noexcept try {
  if (any_model({"RMU660D", "RMU670D", "GSU725", "RMU275", "RMU660E"})) return 0;
  uint32_t size = 0;
  int32_t r = ext_mem_value("mem_size", &size);
  if (r != 0) {
    QERROR(stdout, "System_getMaxExtMem error:%d \n", r);
    return 0;
  }
  QINFO("memsize:%d\n", static_cast<int>(size));
  return size;
} QUERN_CATCH(0)

void* System_exMalloc(void*, uint32_t size) noexcept try {
  QINFO("System_exMalloc,size:%d\n", static_cast<int>(size));
  QINFO("isAnalog: is %d\n", get_dvr_hwinfo(14));
  if (capture_wait_model() && !stop_capture()) {
    QERROR(stdout, "stop capture failed\xA3\xACwait timeout\n");
    return nullptr;
  }
  uint32_t start = 0, region = 0;
  int32_t r = ext_mem_value("mem_start", &start);
  if (r != 0) {
    QERROR(stdout, "get_string_value error:%d \n", r);
    return nullptr;
  }
  QINFO("mem_start:0x%x\n", start);
  // Nothing past the region, and no wrap past the top of the address space.
  r = ext_mem_value("mem_size", &region);
  if (r != 0 || size == 0 || size > region || uint64_t{start} + size > (uint64_t{1} << 32)) {
    QERROR(stdout, "size %u is outside the extra memory (%u bytes at 0x%x)\n", size, region, start);
    return nullptr;
  }
  int fd = quern::platform::open(kMem, kMemFlags | O_CLOEXEC);
  if (fd < 0) {
    QERROR(stdout, "Open /dev/mem error !\n");
    return nullptr;
  }
  resetWatchDogTimer();
  end_daemon();
  void* p = quern::platform::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, start);
  if (p == MAP_FAILED) {
    QERROR(stdout, "mmap error!\n");
    quern::platform::close(fd);
    return nullptr;
  }
  QINFO("pBaseVirAddr:%p\n", p);
  std::memset(p, 0, size);
  quern::platform::close(fd);
  return p;
} QUERN_CATCH(nullptr)

int32_t Get_capstopflg(void) noexcept try { return __atomic_load_n(&capstopflg, __ATOMIC_SEQ_CST); } QUERN_CATCH(-1)

int32_t Set_capstopflg(int32_t value) noexcept try {
  __atomic_store_n(&capstopflg, value, __ATOMIC_SEQ_CST);
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
