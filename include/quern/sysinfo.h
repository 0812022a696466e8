/* System information, CPU and memory figures, the ARM clock and physical memory mapping. */
#ifndef QUERN_SYSINFO_H
#define QUERN_SYSINFO_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

/* Filled by getSystemInfo; the fields it does not write keep what the caller left. */
typedef struct SystemInfo {
  char chipName[32];
  char serialNumber[32];
  char model[32];
  char hardwareVersion[8]; /* "X.Y0" */
  uint8_t appAuto;
  uint8_t reserved0[3];
  char deviceClass[32];
  uint8_t reserved1;
  uint8_t mcuCount; /* microcontroller versions reported: 0, 1 or 2 */
  uint8_t modelMark;
  uint8_t reserved2; /* set to 0 */
  uint8_t reserved3[36];
  uint8_t hasFrontVideoChip;
  uint8_t familyMark;
  uint8_t reserved4[2];
  uint32_t mcuVersion;
  uint32_t mcu2Version; /* written when mcuCount is 2 */
} SystemInfo;

typedef struct PerformanceInfo {
  uint32_t cpuUsage;        /* percent */
  uint32_t contextSwitches; /* since boot */
} PerformanceInfo;

typedef struct MemoryInfo {
  uint32_t total; /* kB */
  uint32_t free;  /* kB */
} MemoryInfo;

/* The file of the start-up scripts that places the extra memory: "mem_start N" and
 * "mem_size N" lines (decimal). */
#define QUERN_EXT_MEM_FILE "/tmp/ExtMemsize"

/* Refreshed by every getSystemInfo call. */
QUERN_API extern int32_t g_mw_hardware_version;
QUERN_API extern int32_t g_mw_product_fchip;
/* The capture-stop handshake of System_exMalloc: it sets the flag, capture clears it. */
QUERN_API extern int32_t capstopflg;

/* 0, or -1 when no serial number could be found. */
QUERN_API int32_t getSystemInfo(SystemInfo *info) QUERN_NOEXCEPT;
QUERN_API int32_t getPerformanceInfo(PerformanceInfo *info) QUERN_NOEXCEPT;
/* CPU use in percent since the previous call (since boot at the first), 0 to 100. */
QUERN_API int32_t __sys_get_cpuusage(void) QUERN_NOEXCEPT;
QUERN_API uint32_t __sys_get_contextswitch(void) QUERN_NOEXCEPT;
/* 0, or -1 when a figure is missing. */
QUERN_API int32_t getMemoryInfo(MemoryInfo *info) QUERN_NOEXCEPT;
QUERN_API int32_t __sys_get_memoryinfo(MemoryInfo *info) QUERN_NOEXCEPT;
/* The boot parameter "ID", else the MAC address of eth0: 0, or -1. */
QUERN_API int32_t __sys_get_serialnumber(char *buf, int32_t size) QUERN_NOEXCEPT;
/* The calling thread's kernel id. */
QUERN_API int32_t __sys_get_pthread_id(void) QUERN_NOEXCEPT;

/* The boot parameter "armrate", or -1. */
QUERN_API int32_t readArmrate(void) QUERN_NOEXCEPT;
/* MHz: "armrate", else computed from the PLL registers. */
QUERN_API int32_t getSystemArmrate(void) QUERN_NOEXCEPT;
/* The PLL1 multiplier, pre-divider, post-divider and divider 3: 0, or -1. */
QUERN_API int32_t readReg(uint32_t *mult, uint32_t *prediv, uint32_t *postdiv, uint32_t *div3) QUERN_NOEXCEPT;

/* "/dev/mem": open, map a window read-write, unmap, close. */
QUERN_API int32_t DRV_mMapOpen(int32_t *fd) QUERN_NOEXCEPT;
QUERN_API void *DRV_mMap(int32_t fd, uint32_t offset, uint32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t DRV_mUnMap(void *addr, uint32_t length) QUERN_NOEXCEPT;
QUERN_API int32_t DRV_mMapClose(int32_t fd) QUERN_NOEXCEPT;

/* The number after the first line holding key: 0; -1 no such line; -2 no file; -22 key of 128
 * characters or more. value may be NULL. */
QUERN_API int32_t get_string_value(const char *path, const char *key, uint32_t *value) QUERN_NOEXCEPT;

/* The extra memory outside the kernel's reach, mapped and zeroed, once its user daemon has
 * gone; NULL on failure. thiz is not read. */
QUERN_API void *System_exMalloc(void *thiz, uint32_t size) QUERN_NOEXCEPT;
/* Its size in bytes, 0 when unknown or on models without it. */
QUERN_API uint32_t System_getMaxExtMem(void) QUERN_NOEXCEPT;
QUERN_API int32_t Get_capstopflg(void) QUERN_NOEXCEPT;
QUERN_API int32_t Set_capstopflg(int32_t value) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
