// The library prints its start-up banner on standard output while it is loaded. For quernctl
// that text goes to standard error, so that a command's standard output is its answer alone:
// before the library's load-time routine runs, standard output points at standard error; when
// quernctl's own code starts it gets its standard output back.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "quernctl.h"

namespace {

int g_saved_stdout = -1;

// Runs before the initialisers of the shared libraries.
void divert_stdout(int, char**, char**) {
  g_saved_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (g_saved_stdout >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

__attribute__((section(".preinit_array"), used)) void (*const g_divert)(int, char**, char**) = divert_stdout;

quernctl::Registrar restore(0, [](CLI::App&) {
  if (g_saved_stdout < 0) return;
  std::fflush(stdout);
  ::dup2(g_saved_stdout, STDOUT_FILENO);
  ::close(g_saved_stdout);
  g_saved_stdout = -1;
});

}  // namespace
