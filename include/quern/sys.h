/* CMOS memory, shell commands, the reboot path and watchdog feeding. */
#ifndef QUERN_SYS_H
#define QUERN_SYS_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

/* The CMOS device: the real-time clock's battery-backed bytes, offsets 0-255. */
#define QUERN_CMOS_DEVICE "/dev/misc/rtc"
#define QUERN_CMOS_SIZE 256
/* Most bytes of one readCMOS / writeCMOS call. */
#define QUERN_CMOS_READ_MAX 64
#define QUERN_CMOS_WRITE_MAX 127

/* CMOS byte 1: the start-up flag. A reboot by the library leaves 0 there, unless it is 4. */
#define QUERN_CMOS_ROOT_FLAG 1

/* Opens the CMOS device on the first call and keeps it; the descriptor, or -1. */
QUERN_API int32_t openCMOS(const char *path) QUERN_NOEXCEPT;
/* Reads len bytes (at most 64) from offset into buf under the CMOS lock: the device's read
 * result, or -1 (device missing, bad arguments). */
QUERN_API int32_t readCMOS(int32_t offset, void *buf, int32_t len) QUERN_NOEXCEPT;
/* Writes len bytes (at most 127) of data at offset under the CMOS lock: the device's write
 * result (the number of CMOS bytes stored), or -1 (device missing, bad arguments). */
QUERN_API int32_t writeCMOS(int32_t offset, const void *data, int32_t len) QUERN_NOEXCEPT;

/* Runs cmd with "/bin/sh -c": 1 for a null command, -1 on failure, else the raw wait status. */
QUERN_API int32_t run_sys(const char *cmd) QUERN_NOEXCEPT;

/* Waits for a flash update to end (at most 600 s), then resets the board. */
QUERN_API __attribute__((noreturn)) void rebootSystem(void) QUERN_NOEXCEPT;
/* The reset sequence; takes the CMOS lock for good and returns after the reset pulse. */
QUERN_API void do_reboot_system(void) QUERN_NOEXCEPT;
/* Pulses the image sensor's reset line (GPIO 4). */
QUERN_API void reset_mt9d131(void) QUERN_NOEXCEPT;

/* The boot parameter "appauto" as a number, 0 when it is missing. */
QUERN_API int32_t app_auto(void) QUERN_NOEXCEPT;
/* Feeds the watchdog when "appauto" is on: 0 after the feed, -1 when off or without device. */
QUERN_API int32_t resetWatchDogTimer(void) QUERN_NOEXCEPT;
/* 0 when "appauto" is on, else -1. */
QUERN_API int32_t startWatchDogTimer(int32_t unused) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
