// Where quernctl's answers and the library's lines go (see answer.h).
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "answer.h"
#include "quernctl.h"

namespace quernctl {

namespace {

int g_answer_fd = -1;  // the process's standard output
int g_error_fd = -1;   // the process's standard error
int g_load_fd = -1;    // what the library printed while it was loaded
int g_library_fd = STDERR_FILENO;
std::string g_load_text;
bool g_load_shown = false;
std::mutex g_mu;

// Runs before the initialisers of the shared libraries: both of the library's streams go into
// one file, in the order it writes them, until main begins.
void divert_output(int, char**, char**) {
  g_answer_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  g_error_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  g_load_fd = ::memfd_create("quernctl-load", MFD_CLOEXEC);
  if (g_load_fd >= 0 && g_error_fd >= 0) {
    ::dup2(g_load_fd, STDOUT_FILENO);
    ::dup2(g_load_fd, STDERR_FILENO);
  } else {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  // The library writes whole lines: each one leaves when it is complete.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

__attribute__((section(".preinit_array"), used)) void (*const g_divert)(int, char**, char**) = divert_output;

void write_all(int fd, const std::string& s) {
  for (size_t done = 0; fd >= 0 && done < s.size();) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  if (::lseek(fd, 0, SEEK_SET) != 0) return s;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs first in main: standard error is the process's own again, the library's standard output
// goes there too, and what it printed while loaded waits for release_load_output.
void end_of_load() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_load_fd < 0) return;
  g_load_text = read_all(g_load_fd);
  ::dup2(g_error_fd, STDERR_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  ::close(g_load_fd);
  g_load_fd = -1;
}

Registrar load_ended(-1000, [](CLI::App&) { end_of_load(); });

}  // namespace

void answer(const std::string& line) { answer_text(line + "\n"); }

void answer(const quern::tools::Json& json, const std::string& text) { answer(quernctl::json() ? json.str() : text); }

void answer_text(const std::string& text) {
  std::lock_guard<std::mutex> g(g_mu);
  write_all(g_answer_fd, text);
}

std::string load_output() { return g_load_text; }

void release_load_output(bool show) {
  std::lock_guard<std::mutex> g(g_mu);
  if (show && !g_load_shown) write_all(STDERR_FILENO, g_load_text);
  g_load_shown = true;
}

void library_output_to(FILE* log) {
  std::lock_guard<std::mutex> g(g_mu);
  std::fflush(stdout);
  g_library_fd = log ? ::fileno(log) : STDERR_FILENO;
  ::dup2(g_library_fd, STDOUT_FILENO);
}

void drop_library_output() {
  std::lock_guard<std::mutex> g(g_mu);
  static bool dropped = false;
  if (dropped) return;
  dropped = true;
  std::fflush(stdout);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  g_library_fd = null;  // kept open: a later capture comes back to it
  ::dup2(null, STDOUT_FILENO);
}

std::string capture_library_output(const std::function<void()>& body) {
  int fd = ::memfd_create("quernctl-capture", MFD_CLOEXEC);
  if (fd < 0) return {};
  {
    std::lock_guard<std::mutex> g(g_mu);
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  body();
  std::string text;
  {
    std::lock_guard<std::mutex> g(g_mu);
    std::fflush(stdout);
    ::dup2(g_library_fd, STDOUT_FILENO);
    text = read_all(fd);
  }
  ::close(fd);
  return text;
}

}  // namespace quernctl
