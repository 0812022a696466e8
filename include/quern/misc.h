/* Product identity and library start-up. */
#ifndef QUERN_MISC_H
#define QUERN_MISC_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

/* The load-time routine; the loader runs it before anything else of the library. */
QUERN_API void libquern_init(void) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
