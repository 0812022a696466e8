// A command's answer. The library writes its log lines on standard output by design; quernctl
// points that descriptor at standard error from the very start of the process (before the
// library's load-time routine runs) and never gives it back, since the library's threads outlive
// the calls that started them. Answers go out on a descriptor of their own: the process's
// original standard output.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "json.h"

namespace quernctl {

// One whole line of the answer, written at once (threads may answer side by side).
void answer(const std::string& line);
// A JSON answer: one object a line.
inline void answer(const quern::tools::Json& json) { answer(json.str()); }
// The JSON answer under --json, else the text (whole lines).
void answer(const quern::tools::Json& json, const std::string& text);
// Text written as it is, at once.
void answer_text(const std::string& text);

// What the library printed while it was loaded (its build banner).
std::string load_output();
// From here on the library's lines go to standard error, those printed at load first (dropped
// when `show` is false). Once.
void release_load_output(bool show);
// The library's lines go into `log` from here on (null: standard error).
void library_output_to(FILE* log);
// The library's lines are dropped from here on: once the command has failed, its reason stays the
// last line (a receive thread's line would otherwise follow it).
void drop_library_output();
// What the library prints on standard output while `body` runs.
std::string capture_library_output(const std::function<void()>& body);

}  // namespace quernctl
