#include "module/entry.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "module/log.h"

namespace quern {

void entry_failed(const char* func, const std::exception& e) noexcept {
  int err = EIO;
  const char* why = e.what();
  if (dynamic_cast<const std::bad_alloc*>(&e)) {
    err = ENOMEM;
    why = "out of memory";
  } else if (auto* s = dynamic_cast<const std::system_error*>(&e)) {
    if (s->code().category() == std::generic_category() || s->code().category() == std::system_category())
      err = s->code().value();
  }
  // A short line: formatting it needs no memory.
  log_line(stderr, LogForm::Plain, "", "", 0, "%s: %s\n", func, why);
  errno = err;
}

}  // namespace quern
