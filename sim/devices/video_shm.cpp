/*
 * Owns one System V shared memory segment: create makes and attaches it, remove detaches and
 * deletes it. Words are read and written atomically because another process may have them mapped;
 * with no segment, writes do nothing and reads give 0.
 */
#include "devices/video_shm.h"

#include <atomic>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace quern::sim {

VideoShmDevice::VideoShmDevice() : Device("video2fvideo") {}

VideoShmDevice::~VideoShmDevice() { remove(); }

bool VideoShmDevice::create(const std::string& node) {
  remove();
  key_t key = ::ftok(node.c_str(), kId);
  if (key == -1) return false;
  // The board claimed the key, which removed any segment a board that ended left on it.
  int id = ::shmget(key, kSize, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) return false;
  void* addr = ::shmat(id, nullptr, 0);
  // The segment exists by now but id_ is not set, so remove() could not find it; it has to be
  // deleted here.
  if (addr == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  id_ = id;
  mem_ = static_cast<uint32_t*>(addr);
  return true;
}

void VideoShmDevice::remove() {
  if (mem_) ::shmdt(mem_);
  if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
  // Resetting both members makes a repeated call, such as the destructor's, harmless.
  mem_ = nullptr;
  id_ = -1;
}

void VideoShmDevice::set_level(uint32_t level) {
  if (mem_) std::atomic_ref<uint32_t>(mem_[0]).store(level, std::memory_order_relaxed);
}

uint32_t VideoShmDevice::level() const {
  return mem_ ? std::atomic_ref<uint32_t>(mem_[0]).load(std::memory_order_relaxed) : 0;
}

uint32_t VideoShmDevice::backlight() const {
  return mem_ ? std::atomic_ref<uint32_t>(mem_[3]).load(std::memory_order_relaxed) : 0;
}

}  // namespace quern::sim
