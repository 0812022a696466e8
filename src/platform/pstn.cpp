/*
 * Sends a line request whose argument refers to a second record. A real descriptor gets the
 * address itself; a virtual one gets both records copied into one buffer, which the reply
 * overwrites.
 */
#include "platform/pstn.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <vector>

#include "platform/platform.h"
#include "platform/vdev_protocol.h"

namespace quern::platform {

int pstn_ring_ioctl(int fd, unsigned long request, PstnRequest* req, void* ring, size_t ring_size) {
  if (!req || (!ring && ring_size)) {
    errno = EFAULT;
    return -1;
  }
  if (!is_virtual(fd)) {
    req->arg2 = static_cast<int32_t>(reinterpret_cast<intptr_t>(ring));
    return ::ioctl(fd, request, req);
  }
  if (sizeof *req + ring_size > vdev::kMaxPayload) {
    errno = EINVAL;
    return -1;
  }
  std::vector<uint8_t> rec(sizeof *req + ring_size);
  PstnRequest flat = *req;
  // An address means nothing to the other side, so zero travels instead.
  flat.arg2 = 0;
  std::memcpy(rec.data(), &flat, sizeof flat);
  if (ring_size) std::memcpy(rec.data() + sizeof flat, ring, ring_size);
  int r = ioctl(fd, request, rec.data(), rec.size());
  if (r < 0) return r;
  // The caller's own arg2 survives the copy back, which would otherwise put the reply's value
  // there.
  int32_t arg2 = req->arg2;
  std::memcpy(req, rec.data(), sizeof *req);
  req->arg2 = arg2;
  if (ring_size) std::memcpy(ring, rec.data() + sizeof *req, ring_size);
  return r;
}

}  // namespace quern::platform
