// QLM750A's heartbeat, for the tests.
#pragma once

#include <atomic>
#include <cstdint>

namespace quern::faceboard::rmu215 {

// Both MCUs asked for their version every 300 s; the seventh failing pass in a row reboots.
inline constexpr int kHeartbeatFailures = 7;
inline constexpr uint32_t kHeartbeatPeriodMs = 300000;

// The heartbeat's loop (the thread's body) until `stop`.
void heartbeat(const std::atomic<bool>& stop);
// What the heartbeat calls instead of rebootSystem (null: rebootSystem again).
void set_heartbeat_reboot_for_tests(void (*reboot)());

}  // namespace quern::faceboard::rmu215
