/* Bounded byte ring with its own lock. */
#ifndef QUERN_FIFO_H
#define QUERN_FIFO_H

#include <pthread.h>
#include <quern/defs.h>

QUERN_BEGIN_DECLS

struct fifo {
  unsigned char *buffer;
  uint32_t size; /* capacity in bytes */
  uint32_t in;   /* bytes written since the last reset */
  uint32_t out;  /* bytes read since the last reset */
  pthread_mutex_t lock;
};

QUERN_API struct fifo *fifo_init(unsigned char *buffer, uint32_t size) QUERN_NOEXCEPT;
QUERN_API struct fifo *fifo_alloc(uint32_t size) QUERN_NOEXCEPT;
QUERN_API void fifo_free(struct fifo *f) QUERN_NOEXCEPT;
/* Unlocked forms, for callers that hold f->lock. */
QUERN_API uint32_t __fifo_put(struct fifo *f, const unsigned char *src, uint32_t len) QUERN_NOEXCEPT;
QUERN_API uint32_t __fifo_get(struct fifo *f, unsigned char *dst, uint32_t len) QUERN_NOEXCEPT;
QUERN_API uint32_t fifo_put(struct fifo *f, const unsigned char *src, uint32_t len) QUERN_NOEXCEPT;
QUERN_API uint32_t fifo_get(struct fifo *f, unsigned char *dst, uint32_t len) QUERN_NOEXCEPT;
QUERN_API void fifo_reset(struct fifo *f) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
