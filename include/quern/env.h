/* The boot loader's environment in flash, shared between processes. */
#ifndef QUERN_ENV_H
#define QUERN_ENV_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

/* Size of the environment sector: of the shared copy, of every erase and write. */
QUERN_API extern int32_t CFG_ENV_SECT_SIZE;
/* Flash address of the environment. */
QUERN_API extern int32_t BOOT_ENV_START;
/* IEEE 802.3 CRC-32 (reflected polynomial 0xEDB88320). */
QUERN_API extern const uint32_t crc32_table[256];

/* 0 and the value (with its terminator) in value; -1 when the name is missing; negative when
 * the environment cannot be loaded. At most size bytes are written to value. */
QUERN_API int32_t get_armboot_para(const char *name, char *value, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t getBootParameter(const char *name, char *value) QUERN_NOEXCEPT;
/* 0 when the entry is stored and the sector written, -1 on any failure. */
QUERN_API int32_t set_armboot_para(const char *name, const char *value) QUERN_NOEXCEPT;
QUERN_API int32_t setBootParameter(const char *name, const char *value) QUERN_NOEXCEPT;
/* "name=value". */
QUERN_API int32_t setbenv(const char *text) QUERN_NOEXCEPT;
/* Loads the environment; 0 when loaded. */
QUERN_API int32_t get_boot_env(void) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
