/*
 * Replaces the program's global operator new and delete so that one chosen allocation of a thread
 * fails. The new forms go through take, which first consults the thread's countdown and then gets
 * memory from malloc or posix_memalign; the delete forms hand it to free. Countdown and failure
 * flag are thread-local, so fail_allocation, the code under test and allocations_pass must run on
 * the same thread.
 */
#include "alloc_fail.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// -1: disarmed; else the allocations of this thread left before the one that fails.
thread_local long t_left = -1;
thread_local bool t_failed = false;

bool this_one_fails() {
  if (t_left < 0) return false;
  // With t_left at 2, two calls pass and the third fails; the decrement then leaves -1, so a
  // failure disarms itself and happens once.
  if (t_left-- > 0) return false;
  t_failed = true;
  return true;
}

void* take(std::size_t size, std::size_t align) {
  if (this_one_fails()) return nullptr;
  // malloc(0) may return null, which would look like exhausted memory.
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  // Memory from posix_memalign is released with free, so the aligned delete forms can ignore the
  // alignment.
  return ::posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

void* take_or_throw(std::size_t size, std::size_t align) {
  void* p = take(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace quern::test {

void fail_allocation(long n) {
  t_failed = false;
  t_left = n;
}

bool allocations_pass() {
  t_left = -1;
  return t_failed;
}

}  // namespace quern::test

void* operator new(std::size_t n) { return take_or_throw(n, 0); }
void* operator new[](std::size_t n) { return take_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return take_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return take_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
