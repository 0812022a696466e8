// The co-processor link's process-wide state, for tests (a state reset runs it too).
#pragma once

namespace quern::coproc {

// Closes the link and forgets its probe, as a new process would start.
void reset_process_state();

}  // namespace quern::coproc
