/*
 * A byte ring run by two counters that keep growing: in counts bytes stored and out bytes taken,
 * so in - out is the fill even after a 32-bit wrap. The double-underscore calls copy without
 * locking; fifo_put and fifo_get hold the lock around them. A put that stores data also rings the
 * watches.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <quern/fifo.h>

#include "module/entry.h"
#include "module/fifo_watch.h"

namespace {

// Callers rule out size 0 first. With size 8, counter 13 masks to 5; with size 6 it gives 13 % 6 =
// 1.
inline uint32_t position(const fifo* f, uint32_t counter) {
  return (f->size & (f->size - 1)) == 0 ? counter & (f->size - 1) : counter % f->size;
}

// With a capacity that is not a power of two, counter % size jumps when a counter wraps at 2^32.
// Before that can happen, take the same multiple of size off both counters.
inline void rebase(fifo* f) {
  if ((f->size & (f->size - 1)) == 0 || f->out < 0x80000000u) return;
  // With size 6 and out = 2147483649, the remainder is 3, so out becomes 3; in drops equally,
  // keeping fill and positions.
  uint32_t k = f->out - f->out % f->size;
  f->in -= k;
  f->out -= k;
}

}  // namespace

extern "C" {

// The buffer must come from malloc, because fifo_free passes it to std::free.
fifo* fifo_init(unsigned char* buffer, uint32_t size) noexcept try {
  auto* f = static_cast<fifo*>(std::malloc(sizeof(fifo)));
  if (!f) return nullptr;
  f->buffer = buffer;
  f->size = size;
  f->in = 0;
  f->out = 0;
  pthread_mutex_init(&f->lock, nullptr);
  return f;
} QUERN_CATCH(nullptr)

fifo* fifo_alloc(uint32_t size) noexcept try {
  if (size == 0) return nullptr;
  auto* buffer = static_cast<unsigned char*>(std::malloc(size));
  if (!buffer) return nullptr;
  fifo* f = fifo_init(buffer, size);
  if (!f) std::free(buffer);
  return f;
} QUERN_CATCH(nullptr)

void fifo_free(fifo* f) noexcept try {
  if (!f) return;
  std::free(f->buffer);
  std::free(f);
} QUERN_CATCH()

uint32_t __fifo_put(fifo* f, const unsigned char* src, uint32_t len) noexcept try {
  if (!f || !src || f->size == 0) return 0;
  rebase(f);
  // Stores only what fits. With size 8, in 14, out 10 and len 6, four bytes fit: two at position
  // 6, two at the start.
  uint32_t stored = std::min(len, f->size - (f->in - f->out));
  uint32_t at = position(f, f->in);
  uint32_t first = std::min(stored, f->size - at);
  std::memcpy(f->buffer + at, src, first);
  std::memcpy(f->buffer, src + first, stored - first);
  f->in += stored;
  // Through fifo_put this runs with f->lock held, so the watch registry's mutex nests inside it.
  if (stored) quern::notify_fifo_put(f);
  return stored;
} QUERN_CATCH(0)

uint32_t __fifo_get(fifo* f, unsigned char* dst, uint32_t len) noexcept try {
  if (!f || !dst || f->size == 0) return 0;
  uint32_t taken = std::min(len, f->in - f->out);
  uint32_t at = position(f, f->out);
  uint32_t first = std::min(taken, f->size - at);
  std::memcpy(dst, f->buffer + at, first);
  std::memcpy(dst + first, f->buffer, taken - first);
  f->out += taken;
  return taken;
} QUERN_CATCH(0)

uint32_t fifo_put(fifo* f, const unsigned char* src, uint32_t len) noexcept try {
  if (!f) return 0;
  pthread_mutex_lock(&f->lock);
  uint32_t n = __fifo_put(f, src, len);
  pthread_mutex_unlock(&f->lock);
  return n;
} QUERN_CATCH(0)

uint32_t fifo_get(fifo* f, unsigned char* dst, uint32_t len) noexcept try {
  if (!f) return 0;
  pthread_mutex_lock(&f->lock);
  uint32_t n = __fifo_get(f, dst, len);
  // Restarting an empty ring at 0 lets the next put copy in one piece; it changes in, which puts
  // also write, hence under the lock.
  if (f->in == f->out) f->in = f->out = 0;
  pthread_mutex_unlock(&f->lock);
  return n;
} QUERN_CATCH(0)

void fifo_reset(fifo* f) noexcept try {
  if (!f) return;
  pthread_mutex_lock(&f->lock);
  f->in = f->out = 0;
  pthread_mutex_unlock(&f->lock);
} QUERN_CATCH()

}  // extern "C"
