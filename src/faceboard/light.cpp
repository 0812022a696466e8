/*
 * Averages a light value that another process publishes in System V shared memory. Repeated
 * sample() calls attach on demand, add at most one reading a second and give a level on the call
 * that completes the set. set_key_backlight() does not attach by itself, so it needs an earlier
 * sample() that did. Only shm_ is atomic; the sums and times need one caller at a time.
 */
#include "faceboard/light.h"

#include <cstdio>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "module/log.h"
#include "platform/platform.h"

namespace quern::faceboard {

uint32_t* attach_video_shm() {
  key_t key = platform::ftok(kVideoShmPath, kVideoShmId);
  if (key == -1) {
    std::perror("ftok error");
    return nullptr;
  }
  int id = ::shmget(key, 0, 0x200);
  if (id == -1) {
    std::perror("shmget error");
    return nullptr;
  }
  void* addr = ::shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    std::perror("shmat error:");
    return nullptr;
  }
  return static_cast<uint32_t*>(addr);
}

bool LightAverager::sample(uint32_t* level) {
  int64_t now = platform::realtime_s();
  if (now < last_) last_ = now;  // the clock went back
  uint32_t* shm = shm_.load(std::memory_order_acquire);
  if (!shm) {
    // The second is counted from here, so the pass that attaches takes no reading yet.
    last_ = now;
    if (attach_limit_ != kUnlimited && failed_ >= attach_limit_) return false;
    shm = attach_video_shm();
    if (!shm) {
      QERROR(stdout, "create shm err\n");
      ++failed_;
      return false;
    }
    shm_.store(shm, std::memory_order_release);
  }
  if (now - last_ >= 1) {
    sum_ += std::atomic_ref<uint32_t>(shm[0]).load(std::memory_order_relaxed);
    ++count_;
    last_ = now;
  }
  if (count_ < samples_) return false;
  // The cap applies to the average, not to single readings: 100 and 300 give 200, while 200 and
  // 400 give 300, stored as 255.
  int64_t avg = sum_ / count_;
  *level = static_cast<uint32_t>(avg > 255 ? 255 : avg);
  sum_ = 0;
  count_ = 0;
  return true;
}

bool LightAverager::set_key_backlight(uint32_t state) {
  uint32_t* shm = shm_.load(std::memory_order_acquire);
  if (!shm) return false;
  std::atomic_ref<uint32_t>(shm[3]).store(state, std::memory_order_relaxed);
  return true;
}

void LightAverager::reset() {
  if (uint32_t* a = shm_.exchange(nullptr)) ::shmdt(a);
  failed_ = 0;
  last_ = 0;
  sum_ = 0;
  count_ = 0;
}

}  // namespace quern::faceboard
