/* The system-control object: reboot, shutdown, factory reset, restart and exit, the CMOS and
 * the start-up flag, watchdog feeding, boot parameters, the beeper, the MCU upgrade and the
 * information queries. */
#ifndef QUERN_SYSTEM_H
#define QUERN_SYSTEM_H

#include <quern/defs.h>
#include <quern/mcu_upgrade.h>
#include <quern/sysinfo.h>

QUERN_BEGIN_DECLS

/* The script of the device's file system that the factory reset runs ("start", then "end"). */
#define QUERN_RESET_SCRIPT "/usr/etc/resetSystem.sh"
/* What the factory reset deletes, in order, and makes again empty (mode 0755). */
#define QUERN_RESET_TREES \
  { "/mnt/mtd/Config/", "/mnt/backup/Config/", "/mnt/mtd/Log", "/mnt/mtd/Database", "/mnt/backup/Database" }
#define QUERN_RESET_TREE_COUNT 5
/* The co-processor's version file read by getSubModules. */
#define QUERN_SUBMODULES_FILE "/mnt/mtd/dm365_version"

/* 128 pointer-sized slots; the ones not named here stay null. */
typedef struct SystemWrapper SystemWrapper;
struct SystemWrapper {
  void *priv; /* 0: the record itself */
  int32_t (*addRef)(SystemWrapper *thiz);
  int32_t (*release)(SystemWrapper *thiz);
  int32_t (*getSystemInfo)(SystemWrapper *thiz, SystemInfo *info);
  /* kind 0 or 1 (above: -1). */
  int32_t (*getPerformanceInfo)(SystemWrapper *thiz, int32_t kind, PerformanceInfo *info);
  int32_t (*getMemoryInfo)(SystemWrapper *thiz, MemoryInfo *info);
  void (*beep)(SystemWrapper *thiz, int32_t frequency, int32_t duration_ms);
  void (*rebootSystem)(SystemWrapper *thiz);
  int32_t (*shutdownSystem)(SystemWrapper *thiz);
  void (*restartApplication)(SystemWrapper *thiz);
  void (*exitApplication)(SystemWrapper *thiz);
  /* 0 when the whole length moved, else -1; the read zeroes buf first. */
  int32_t (*readCMOS)(SystemWrapper *thiz, int32_t offset, void *buf, int32_t len);
  int32_t (*writeCMOS)(SystemWrapper *thiz, int32_t offset, const void *data, int32_t len);
  int32_t (*startWatchDogTimer)(SystemWrapper *thiz, int32_t unused);
  int32_t (*resetWatchDogTimer)(SystemWrapper *thiz);
  int32_t (*upgradeMCUWrapper)(void *thiz, const uint8_t *image, int32_t length, int32_t *progress);
  int32_t (*upgradeMCUVWrapper)(void *thiz, const UpgradeDataBlock *blocks, int32_t count, int32_t *progress);
  int32_t (*get_armboot_para)(SystemWrapper *thiz, const char *name, char *value, int32_t size);
  int32_t (*setBootParameter)(SystemWrapper *thiz, const char *name, const char *value);
  /* Always 0. */
  int32_t (*getSubModules)(SystemWrapper *thiz, char *buf, int32_t *flag);
  void *slot20;
  int32_t (*getStartUpFlag)(SystemWrapper *thiz);
  int32_t (*setStartUpFlag)(SystemWrapper *thiz, int32_t flag);
  void *slots23to28[6];
  void *(*System_exMalloc)(SystemWrapper *thiz, uint32_t size);
  void (*SYS_resetSystem)(SystemWrapper *thiz);
  uint32_t (*System_getMaxExtMem)(SystemWrapper *thiz);
  void *slots32to36[5];
  int32_t (*beepStop)(SystemWrapper *thiz);
  void *slots38to127[90];
};

/* A new record each call (desc is not read): 0, or -1. */
QUERN_API int32_t createSystemWrapper(const void *desc, SystemWrapper **wrapper) QUERN_NOEXCEPT;

/* "sys will halt", 1 s, sync; QLM750A then powers off through the battery charger. 0 (also
 * on models without a battery power-off), -1 when the power-off failed. */
QUERN_API int32_t shutdownSystem(void) QUERN_NOEXCEPT;
/* sync, then the reboot: do not return. */
QUERN_API __attribute__((noreturn)) void restartApplication(void) QUERN_NOEXCEPT;
/* sync, then the process ends at once with status 0, no exit handlers. */
QUERN_API __attribute__((noreturn)) void exitApplication(void) QUERN_NOEXCEPT;
/* Factory reset, then the reboot. */
QUERN_API __attribute__((noreturn)) void SYS_resetSystem(void) QUERN_NOEXCEPT;

/* CMOS byte 1 as read at the first successful call, which then stores 1 there; -1 for a NULL
 * thiz or when the CMOS cannot be read. */
QUERN_API int32_t getStartUpFlag(void *thiz) QUERN_NOEXCEPT;
/* Stores the flag's low byte in CMOS byte 1: the writeCMOS result; -1 for a NULL thiz. */
QUERN_API int32_t setStartUpFlag(void *thiz, int32_t flag) QUERN_NOEXCEPT;
/* The first 64 bytes of "/mnt/mtd/dm365_version": 0 and *flag 1, or -1 and *flag 0; the
 * negative open result when the file is missing. */
QUERN_API int32_t getSubModules(char *buf, int32_t *flag) QUERN_NOEXCEPT;

/* Frequency 0: one tone of the duration; else on and off at that frequency for the duration.
 * A negative frequency or a duration below 1 ms does nothing. */
QUERN_API void beep(int32_t frequency, int32_t duration_ms) QUERN_NOEXCEPT;
/* QLM750A: GPIO 57 high / low (the write's result); elsewhere 0. */
QUERN_API int32_t beep_on(void) QUERN_NOEXCEPT;
QUERN_API int32_t beep_off(void) QUERN_NOEXCEPT;

QUERN_API int32_t PciPhyToCard(void) QUERN_NOEXCEPT;
QUERN_API int32_t CFG_HWID_GetProductType(uint32_t *type) QUERN_NOEXCEPT;
QUERN_API int32_t GetDeviceInfo(uint32_t *type) QUERN_NOEXCEPT;
QUERN_API int32_t SystemRegDCSetModeFunc(void) QUERN_NOEXCEPT;
QUERN_API int32_t SystemRegExitFunc(void) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
