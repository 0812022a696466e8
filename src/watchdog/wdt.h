// The watchdog device node and its requests.
#pragma once

namespace quern::wdt {

inline constexpr const char* kDevice = "/dev/misc/wdt";
inline constexpr unsigned long kFeed = 4;
inline constexpr unsigned long kSetTimeout = 5;
inline constexpr unsigned long kStart = 7;

}  // namespace quern::wdt
