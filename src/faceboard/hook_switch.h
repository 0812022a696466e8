// The handset hook switch of the indoor monitors: a thread watches its GPIO line, takes a new
// level once it held for four polls, and queues it for read in the ring audio_input_queue.
#pragma once

#include <quern/faceboard.h>

namespace quern::faceboard {

// Starts the audio thread on `line`, once for the process; false when it cannot be started.
bool start_hook_switch(int line);
// The oldest queued event; false when none waits.
bool take_hook_event(FaceBoardInput* input);

}  // namespace quern::faceboard
