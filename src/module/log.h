// The library's log lines. Every message is one of these forms, written to its stream in one call.
#pragma once

#include <cstdio>

namespace quern {

enum class LogForm {
  Error,      // ESC[0;32;31m[libquern] ERROR  (file|func|line): msg ESC[m
  Warn,       // ESC[1;33m[libquern] WARN  (file|func|line): msg ESC[m
  WarnShort,  // ESC[1;33m[libquern] WARN  : msg ESC[m
  WarnPlain,  // ESC[1;33m[libquern] msg ESC[m
  Info,       // ESC[0;32;32m[libquern] msg ESC[m
  Notice,     // ESC[0;35m[libquern] msg ESC[m
  Plain,      // [libquern] msg
};

void log_line(FILE* stream, LogForm form, const char* file, const char* func, int line,
              const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// ESC[0;32;31m[libquern] ASSERT (file|func|line) CR LF, on standard output, no colour reset.
void log_assert(const char* file, const char* func, int line);

}  // namespace quern

// The unit a log line names: the source file, unless the file is one part of a larger unit and
// defines QUERN_UNIT to that unit's path before its first include.
#ifndef QUERN_UNIT
#define QUERN_UNIT __FILE__
#endif

#define QUERN_LOG(stream, form, ...) \
  ::quern::log_line(stream, ::quern::LogForm::form, QUERN_UNIT, __func__, __LINE__, __VA_ARGS__)
#define QERROR(stream, ...) QUERN_LOG(stream, Error, __VA_ARGS__)
#define QWARN(...) QUERN_LOG(stdout, Warn, __VA_ARGS__)
#define QWARN_SHORT(...) QUERN_LOG(stdout, WarnShort, __VA_ARGS__)
#define QWARN_PLAIN(...) QUERN_LOG(stdout, WarnPlain, __VA_ARGS__)
#define QINFO(...) QUERN_LOG(stdout, Info, __VA_ARGS__)
#define QNOTICE(...) QUERN_LOG(stdout, Notice, __VA_ARGS__)
#define QPLAIN(...) QUERN_LOG(stdout, Plain, __VA_ARGS__)
#define QASSERT(cond) \
  ((cond) ? (void)0 : ::quern::log_assert(QUERN_UNIT, __func__, __LINE__))

namespace quern {
// "[libquern] " + prefix on standard output, then perror(what) with the caller's errno.
void log_system_error(const char* prefix, const char* what);
}  // namespace quern
