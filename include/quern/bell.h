/* The bell (siren) output of the alarm panel and the access terminals, on GPIO lines. */
#ifndef QUERN_BELL_H
#define QUERN_BELL_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

typedef struct BellDesc {
  int32_t index; /* channel, 0 to count - 1 */
} BellDesc;

typedef struct Bell Bell;
struct Bell {
  void *priv; /* the library's */
  int32_t (*addRef)(Bell *thiz);
  int32_t (*release)(Bell *thiz);
  /* Bell on (state not 0) or off. */
  int32_t (*write)(Bell *thiz, int32_t state);
};

/* 1 on QLM750A, TBC610D and TAC620A, else 0; always returns 0. */
QUERN_API int32_t getBellOutChannelCount(int32_t *count) QUERN_NOEXCEPT;
/* The one Bell of the process; each call hands out one reference, the last release frees it.
 * 0; -3 for a null argument, -2 for a channel outside the count, -1 without memory. */
QUERN_API int32_t createBell(const BellDesc *desc, Bell **bell) QUERN_NOEXCEPT;
QUERN_API int32_t BELL_addRef(Bell *thiz) QUERN_NOEXCEPT;
/* -1 with "release error" when no reference is held. */
QUERN_API int32_t BELL_release(Bell *thiz) QUERN_NOEXCEPT;
/* QLM750A: GPIO 62; TBC610D, TAC620A: GPIO 55 then 59. 0; -3 null object; -2 other models. */
QUERN_API int32_t BELL_write(Bell *thiz, int32_t state) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
