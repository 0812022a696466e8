// Key codes the indoor monitors report for their five panel keys.
#pragma once

#include <cstdint>

namespace quern::faceboard {

// The five keys, first to fifth (MCU key characters '0' to '4', or the keys' GPIO lines in order).
inline constexpr uint32_t kFiveKeys[5] = {0xE8, 0x12, 0x80, 0x82, 0x81};

}  // namespace quern::faceboard
