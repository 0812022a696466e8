// quern-board: builds the root of a product model and serves its virtual devices.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <semaphore.h>
#include <sys/stat.h>

#include "board.h"

namespace {

sem_t g_stop;

void on_signal(int) { sem_post(&g_stop); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quern-board: a virtual intercom board on this machine"};
  std::string model, root;
  bool quiet = false;
  bool list = false;
  app.add_option("--model", model, "product model, such as GSU310A");
  app.add_option("--root", root, "folder that becomes the board's root (QUERN_ROOT)");
  app.add_flag("--quiet", quiet, "print no transcript");
  app.add_flag("--list-models", list, "print the product models and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "quern-board: " << e.what() << "\n";
    return 2;
  }
  if (list) {
    for (auto& p : quern::sim::profiles()) std::cout << p.model << "\n";
    return 0;
  }
  if (model.empty() || root.empty()) {
    std::cerr << "quern-board: --model and --root are required (see --help)\n";
    return 2;
  }
  const quern::sim::Profile* profile = quern::sim::find_profile(model);
  if (!profile) {
    std::cerr << "quern-board: unknown model '" << model << "' (see --list-models)\n";
    return 2;
  }
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    std::cerr << "quern-board: cannot make root " << root << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  char* real = ::realpath(root.c_str(), nullptr);
  std::string abs_root = real ? real : root;
  std::free(real);

  sem_init(&g_stop, 0, 0);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  quern::sim::Board board(*profile, abs_root);
  if (!quiet) {
    board.set_transcript([](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    });
  }
  board.start();
  std::printf("quern-board: %s serving on %s (export QUERN_ROOT=%s)\n", model.c_str(),
              abs_root.c_str(), abs_root.c_str());
  std::fflush(stdout);
  while (sem_wait(&g_stop) != 0) {
  }
  board.stop();
  std::printf("quern-board: stopped\n");
  return 0;
}
