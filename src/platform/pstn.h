// The PSTN line's ring request: its argument record carries the address of a second record (the
// ring record), which means nothing to a driver in another process. A virtual line gets both
// records flattened into one (docs/virtual-devices.md), as the I2C transfer does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quern::platform {

// The argument of every request of "/dev/spi_pstn" (24 bytes).
struct PstnRequest {
  int32_t command;
  int32_t arg1;
  int32_t arg2;
  int32_t result;  // filled by the driver
  int32_t reserved[2];
};
static_assert(sizeof(PstnRequest) == 24);

// Issues `request` with `req`, whose arg2 is to hold the address of `ring` (ring_size bytes):
// on the board it does (its pointers are 32-bit); to a virtual line the seam sends the request
// (arg2 0) followed by the ring record, and copies both back. The ioctl's result.
int pstn_ring_ioctl(int fd, unsigned long request, PstnRequest* req, void* ring, size_t ring_size);

}  // namespace quern::platform
