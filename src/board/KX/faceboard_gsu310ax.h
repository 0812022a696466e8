// Internals of the door stations' MCU link and board family, for the fuzz target and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace quern::kx {

inline constexpr const char* kMcuSpiDevice = "/dev/mcu_spi";

// Sorts one frame, as a read of the device returned it (`len` bytes), into its FIFO and dumps
// it. A frame shorter than its length byte says is dropped with a warning.
void door_dispatch_frame(const uint8_t* frame, ssize_t len);

// Allocates the receive FIFOs of the thread's start without starting it (fuzzing).
void door_alloc_fifos();

}  // namespace quern::kx
