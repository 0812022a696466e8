// The video process's System V shared memory: the segment whose key is ftok of the file
// "/tmp/video2fvideo" of the root with id 3. Word 0 is the light level the video process writes;
// word 3 receives the key-backlight state. The model is served on that path so that the file
// exists for ftok; it answers no requests.
#pragma once

#include <string>

#include "host.h"

namespace quern::sim {

class VideoShmDevice final : public Device {
 public:
  static constexpr const char* kPath = "/tmp/video2fvideo";
  static constexpr int kId = 3;
  static constexpr size_t kSize = 64;

  VideoShmDevice();
  ~VideoShmDevice() override;

  // Makes the segment for the node at host path `node` (which must exist); false on failure.
  bool create(const std::string& node);
  // Removes the segment (attached processes keep it until they detach).
  void remove();
  bool ok() const { return mem_ != nullptr; }

  void set_level(uint32_t level);
  uint32_t level() const;
  uint32_t backlight() const;

 private:
  int id_ = -1;
  uint32_t* mem_ = nullptr;
};

}  // namespace quern::sim
