// A command's answer on standard output while the library runs: the library's own log lines
// (which it writes on standard output) go to standard error, or into a file, meanwhile.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace quernctl {

class Answer {
 public:
  // The library's lines go to `library` (standard error when null).
  explicit Answer(FILE* library = nullptr) {
    std::fflush(stdout);
    int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    out_ = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (out_) ::dup2(library ? ::fileno(library) : STDERR_FILENO, STDOUT_FILENO);
  }
  ~Answer() {
    std::fflush(stdout);
    if (!out_) return;
    std::fflush(out_);
    ::dup2(::fileno(out_), STDOUT_FILENO);
    std::fclose(out_);
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  // One whole line, written at once.
  void line(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    FILE* f = out_ ? out_ : stdout;
    std::fputs((text + "\n").c_str(), f);
    std::fflush(f);
  }

 private:
  FILE* out_ = nullptr;
  std::mutex mu_;
};

}  // namespace quernctl
