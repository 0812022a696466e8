/* Object model, argument checks and text helpers. */
#ifndef QUERN_MODULE_H
#define QUERN_MODULE_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

/* Header at the start of every object's private record. */
struct priv_common {
  int32_t ref;  /* reference count */
  int32_t kind; /* port index for serial ports, else 0 */
  int32_t fd;   /* device descriptor, -1 while closed */
};

/* The private record of the types that need nothing beyond the header. */
typedef struct priv_module {
  struct priv_common common;
} priv_module;

/* Bits of g_obj_created_libsdk: one per singleton device type. */
#define QUERN_CREATED_COMM0 0x1u
#define QUERN_CREATED_COMM1 0x2u
#define QUERN_CREATED_COMM2 0x100u
#define QUERN_CREATED_COMM3 0x200u
#define QUERN_CREATED_GPIO 0x20u
#define QUERN_CREATED_WATCHDOG 0x40u
#define QUERN_CREATED_RAWFLASH 0x80u
#define QUERN_CREATED_PERIPHERAL_UPGRADE 0x8000u

QUERN_API extern uint32_t g_obj_created_libsdk;

/* Checks an object argument: level 1 thiz, 2 thiz->priv, 3 priv->common.fd.
 * 0 when all pass, -1, -2 or -3 for the first that fails. */
QUERN_API int32_t verify_para_comm(void *thiz, int32_t level, const char *name) QUERN_NOEXCEPT;

/* Finds the first piece of the file (lines of up to 127 characters) containing key and
 * returns what follows it: the first word in word, the rest of the piece in line. */
QUERN_API int32_t string_get_value(const char *path, const char *key, int32_t sep, char *word,
                                   char *line) QUERN_NOEXCEPT;

typedef struct pid_info {
  int32_t pgrp;
  int32_t ppid;
  char name[32];
  char state;
} pid_info;

/* Walks depth + 1 steps up the ancestry of pid through /proc/<pid>/stat. */
QUERN_API int32_t getpid_info(int32_t pid, pid_info *info, int32_t depth) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
