/*
 * Turns the exception being handled into one log line and an errno value for the C entry points.
 */
#include "module/entry.h"

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include "module/log.h"

namespace quern {

void entry_failed(const char* func) noexcept {
  int err = EIO;
  const char* why = "failed";
  try {
    // Needs an active handler: a bare throw without one terminates the process.
    throw;
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
    why = "out of memory";
  } catch (const std::system_error& e) {
    // Codes of other categories are not errno numbers, so EIO stays.
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
      err = e.code().value();
    why = e.what();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  // A short line: formatting it needs no memory.
  log_line(stderr, LogForm::Plain, "", "", 0, "%s: %s\n", func, why);
  errno = err;
}

}  // namespace quern
