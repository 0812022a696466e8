// Internals of the terminals' face board for the tests.
#pragma once

namespace quern::faceboard {

// What LXU830A's reset button does once held long enough, after its LED message: erase the
// network settings and reboot. Tests replace it; null restores the board's own.
using ResetAction = void (*)();
void set_bxu_reset_action(ResetAction action);

}  // namespace quern::faceboard
