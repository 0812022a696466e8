// Flushing the file systems. Through the seam so that tests see it, and so that a virtual board
// flushes its own root only.
#pragma once

namespace quern::platform {

class Storage {
 public:
  virtual ~Storage() = default;
  // sync(2) on the board; under a root, syncfs(2) of the root's file system.
  virtual void sync();
};

Storage& storage();
// Installs a storage (null: the real one). The caller keeps it alive while installed.
void set_storage(Storage* s);

}  // namespace quern::platform
