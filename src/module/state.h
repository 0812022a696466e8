// The library's process-wide state, put back as at load between tests. Each unit that keeps such
// state registers its steps once, with a static Registrar beside that state.
#pragma once

#include <functional>

namespace quern::state {

// A unit's steps; each may be null. A reset runs every unit's stop, then the caller's wake
// (which makes the threads' blocked reads return), then every join, then every forget.
struct Steps {
  void (*stop)() = nullptr;    // asks the unit's threads to end
  void (*join)() = nullptr;    // waits until they have ended
  void (*forget)() = nullptr;  // closes, frees and clears what the unit keeps
};

void on_reset(const Steps& steps);

struct Registrar {
  explicit Registrar(const Steps& steps) { on_reset(steps); }
};

// Tests: back to the state at load. No library call may run meanwhile, apart from the threads
// the stop and join steps end.
void reset_all(const std::function<void()>& wake = nullptr);

}  // namespace quern::state
