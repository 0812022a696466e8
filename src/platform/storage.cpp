/*
 * Flushes written data through a replaceable object: everything when no root is set, otherwise
 * just the file system that holds the root.
 */
#include "platform/storage.h"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"

namespace quern::platform {

void Storage::sync() {
  if (root().empty()) {
    ::sync();
    return;
  }
  int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

namespace {
std::atomic<Storage*> g_storage{nullptr};
}

Storage& storage() {
  static Storage real;
  // Acquire pairs with the release in set_storage, so an installed object is seen fully built.
  Storage* s = g_storage.load(std::memory_order_acquire);
  return s ? *s : real;
}

void set_storage(Storage* s) { g_storage.store(s, std::memory_order_release); }

}  // namespace quern::platform
