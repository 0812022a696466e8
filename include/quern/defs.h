/* Common definitions of the libquern C interface. */
#ifndef QUERN_DEFS_H
#define QUERN_DEFS_H

#include <stdint.h>

#define QUERN_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define QUERN_BEGIN_DECLS extern "C" {
#define QUERN_END_DECLS }
#define QUERN_NOEXCEPT noexcept
#else
#define QUERN_BEGIN_DECLS
#define QUERN_END_DECLS
#define QUERN_NOEXCEPT
#endif

#endif
