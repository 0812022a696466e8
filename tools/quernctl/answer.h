// A command's answer on standard output while the library runs. From the first get() on, the
// library's own log lines (which it writes on standard output) go to standard error, or into the
// file given to that first get(), until the process ends: the library's threads outlive the calls
// that started them, so standard output is never given back to them.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace quernctl {

class Answer {
 public:
  static Answer& get(FILE* library = nullptr) {
    static Answer answer(library);
    return answer;
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // One whole line, written at once.
  void line(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    std::fputs((text + "\n").c_str(), stream());
    std::fflush(stream());
  }
  // The command's own standard output.
  FILE* stream() { return out_ ? out_ : stdout; }

 private:
  explicit Answer(FILE* library) {
    std::fflush(stdout);
    int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    out_ = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (out_) ::dup2(library ? ::fileno(library) : STDERR_FILENO, STDOUT_FILENO);
  }

  FILE* out_ = nullptr;
  std::mutex mu_;
};

}  // namespace quernctl
