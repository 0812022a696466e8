// The light level of the door stations and terminals: once-a-second readings of word 0 of the
// video process's System V shared memory (key ftok("/tmp/video2fvideo", 3)), averaged over a
// number of samples and capped at 255. Each family keeps its own averager (its own attachment,
// failure count, sum and count) unless it shares another family's.
#pragma once

#include <atomic>
#include <cstdint>

namespace quern::faceboard {

inline constexpr const char* kVideoShmPath = "/tmp/video2fvideo";
inline constexpr int kVideoShmId = 3;

// Attaches the video process's segment (size 0, flags 0x200); null after printing the failing
// step's system error ("ftok error", "shmget error", "shmat error:").
uint32_t* attach_video_shm();

class LightAverager {
 public:
  static constexpr int kUnlimited = -1;
  // `samples` readings make a level; after `attach_limit` failed attaches no more are tried.
  constexpr LightAverager(int samples, int attach_limit) : samples_(samples), attach_limit_(attach_limit) {}

  // One pass: attaches when needed (ERROR "create shm err\n" on failure), takes a reading when
  // a second has passed since the last one. True with a level when `samples` are in.
  bool sample(uint32_t* level);
  // The attached segment, or null (writers store the key backlight in its word 3).
  uint32_t* shm() const { return shm_.load(std::memory_order_acquire); }
  // Stores the key-backlight state in word 3 when attached; false when not.
  bool set_key_backlight(uint32_t state);
  // Detaches and forgets everything (tests).
  void reset();

 private:
  const int samples_;
  const int attach_limit_;
  std::atomic<uint32_t*> shm_{nullptr};
  int failed_ = 0;
  int64_t last_ = 0;
  int64_t sum_ = 0;
  int32_t count_ = 0;
};

}  // namespace quern::faceboard
