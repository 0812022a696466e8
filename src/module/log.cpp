/*
 * log_line builds a whole line in memory and hands it to the stream in one fwrite, so lines of
 * several threads do not mix. The form picks the prefix and whether the source location follows.
 * No newline is added; the message brings its own.
 */
#include "module/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace quern {

namespace {

const char* prefix(LogForm form) {
  switch (form) {
    case LogForm::Error: return "\033[0;32;31m[libquern] ERROR  (";
    case LogForm::Warn: return "\033[1;33m[libquern] WARN  (";
    case LogForm::WarnShort: return "\033[1;33m[libquern] WARN  : ";
    case LogForm::WarnPlain: return "\033[1;33m[libquern] ";
    case LogForm::Info: return "\033[0;32;32m[libquern] ";
    case LogForm::Notice: return "\033[0;35m[libquern] ";
    case LogForm::Plain: return "[libquern] ";
  }
  return "";
}

// These are the forms whose prefix ends in an open parenthesis, which log_line closes after the
// line number.
bool has_location(LogForm form) { return form == LogForm::Error || form == LogForm::Warn; }

}  // namespace

void log_line(FILE* stream, LogForm form, const char* file, const char* func, int line,
              const char* fmt, ...) {
  char small[512];
  int head = has_location(form)
                 ? std::snprintf(small, sizeof small, "%s%s|%s|%d): ", prefix(form), file, func, line)
                 : std::snprintf(small, sizeof small, "%s", prefix(form));
  if (head < 0) return;
  // snprintf returns the full length even when it cut the text, so the offset is held at 511 at
  // most.
  size_t at = std::min<size_t>(static_cast<size_t>(head), sizeof small - 1);

  va_list ap, again;
  va_start(ap, fmt);
  // The first vsnprintf uses up ap; a long message is formatted again from this copy.
  va_copy(again, ap);
  int body = std::vsnprintf(small + at, sizeof small - at, fmt, ap);
  va_end(ap);
  if (body < 0) {
    va_end(again);
    return;
  }
  const char* tail = form == LogForm::Plain ? "" : "\033[m";
  // Length without the final NUL. With a 20-byte prefix, a 600-byte body and the 3-byte tail, need
  // is 623 and the heap buffer 624.
  size_t need = at + static_cast<size_t>(body) + std::strlen(tail);
  if (need < sizeof small) {
    va_end(again);
    std::memcpy(small + at + body, tail, std::strlen(tail) + 1);
    std::fwrite(small, 1, need, stream);
    return;
  }
  std::vector<char> big(need + 1);
  std::memcpy(big.data(), small, at);
  std::vsnprintf(big.data() + at, big.size() - at, fmt, again);
  va_end(again);
  std::memcpy(big.data() + at + body, tail, std::strlen(tail) + 1);
  std::fwrite(big.data(), 1, need, stream);
}

// Only reports: QASSERT lets its caller carry on afterwards.
void log_assert(const char* file, const char* func, int line) {
  std::fprintf(stdout, "\033[0;32;31m[libquern] ASSERT (%s|%s|%d)\r\n", file, func, line);
}

}  // namespace quern

namespace quern {

void log_system_error(const char* prefix, const char* what) {
  int err = errno;
  log_line(stdout, LogForm::Plain, "", "", 0, "%s", prefix);
  // Flushed so that the prefix comes out before perror's text, which goes to stderr.
  std::fflush(stdout);
  errno = err;
  std::perror(what);
}

}  // namespace quern
