// What long commands share: a progress bar on standard error, and the library's lines kept in a
// file (out of the way of the bar) for a failure's reason.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace quernctl {

// "\r[####......] " for done of total, then `text`; a newline when `final`.
inline void draw_bar(size_t done, size_t total, const std::string& text, bool final) {
  constexpr size_t kWidth = 40;
  if (total && done > total) done = total;
  size_t filled = total ? done * kWidth / total : kWidth;
  std::string bar(filled, '#');
  bar.resize(kWidth, '.');
  std::fprintf(stderr, "\r[%s] %s%s", bar.c_str(), text.c_str(), final ? "\n" : "");
  std::fflush(stderr);
}

// The library's lines: a temporary file (null when they are shown as they come).
class LibraryLog {
 public:
  explicit LibraryLog(bool show) : file_(show ? nullptr : std::tmpfile()) {}
  ~LibraryLog() {
    if (file_) std::fclose(file_);
  }
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;
  FILE* file() const { return file_; }

  // What the library printed since the last call.
  std::string fresh() {
    if (!file_) return {};
    std::fflush(stdout);  // the library's lines, bound for the file
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(::fileno(file_), buf, sizeof buf, read_)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      read_ += n;
    }
    return out;
  }
  // Its last lines, on standard error; a line the library left open is ended, so that what
  // follows starts a line of its own.
  void show_tail(size_t lines) {
    if (!file_) return;
    fresh();
    std::vector<std::string> all;
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    size_t start = 0;
    while (start < text.size()) {
      size_t eol = text.find('\n', start);
      size_t end = eol == std::string::npos ? text.size() : eol + 1;
      all.push_back(text.substr(start, end - start));
      start = end;
    }
    size_t from = all.size() > lines ? all.size() - lines : 0;
    for (size_t i = from; i < all.size(); ++i) std::fputs(all[i].c_str(), stderr);
    if (!text.empty() && text.back() != '\n') std::fputc('\n', stderr);
  }

 private:
  FILE* file_;
  off_t read_ = 0;
};

}  // namespace quernctl
