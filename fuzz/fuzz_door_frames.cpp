// The door stations' frame sorting on arbitrary reads: each read is a length byte (0-255 bytes
// follow) then that many bytes, handed over in a buffer of exactly that size, so that any read
// past what the device returned is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <quern/mcu_spi.h>

#include "fuzz_root.h"
#include "board/KX/faceboard_gsu310ax.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet_library(argc, argv);
  quern::kx::door_alloc_fifos();
  return 0;
}

namespace {
void check(fifo* f) {
  if (f && f->in - f->out > f->size) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    std::vector<uint8_t> read(data + at, data + at + n);
    quern::kx::door_dispatch_frame(read.data(), static_cast<ssize_t>(read.size()));
    at += n;
  }
  for (fifo* f : g_fifo) check(f);
  for (fifo* f : gCardFifo) check(f);
  return 0;
}
