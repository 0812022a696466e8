// The C entry points: every function an application calls, by name or through an object's slot,
// is a function-try-block that ends in QUERN_CATCH with the call's failure value,
//   int32_t f(int x) noexcept try { ... } QUERN_CATCH(-1)
// so that nothing thrown inside (memory running out, a thread that cannot start) crosses the C
// ABI or ends the process: the call logs the reason and fails. A function that never returns
// ends in QUERN_CATCH_THEN(its last step) instead. The build checks the form
// (cmake/QuernGuards.cmake).
#pragma once

namespace quern {

// Called in the handler: logs why `func` failed and sets errno (ENOMEM when memory ran out).
void entry_failed(const char* func) noexcept;

}  // namespace quern

// One handler for everything: the type is looked at once, in entry_failed, which keeps each
// entry point's share small (the board's flash is small).
#define QUERN_CATCH(...)               \
  catch (...) {                        \
    ::quern::entry_failed(__func__);   \
    return __VA_ARGS__;                \
  }

#define QUERN_CATCH_THEN(last_step)    \
  catch (...) {                        \
    ::quern::entry_failed(__func__);   \
    last_step;                         \
  }
