// quernctl: the board's hardware from the command line, through libquern.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "quernctl.h"

namespace quernctl {

namespace {
std::vector<std::pair<int, Setup>>& setups() {
  static std::vector<std::pair<int, Setup>> all;
  return all;
}
int g_status = 0;
}  // namespace

Registrar::Registrar(int order, Setup setup) { setups().emplace_back(order, std::move(setup)); }

void set_status(int status) { g_status = status; }

int fail(const std::string& what) {
  // One write: the library's threads print on the same stream.
  std::string line = "quernctl: " + what;
  if (errno) line += std::string(": ") + std::strerror(errno);
  line += "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

long parse_number(const std::string& text, long min, long max) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end || errno || v < min || v > max)
    throw CLI::ValidationError(text + " is not a number from " + std::to_string(min) + " to " +
                               std::to_string(max));
  return v;
}

}  // namespace quernctl

int main(int argc, char** argv) {
  CLI::App app{"quernctl: drive the board's hardware through libquern"};
  app.require_subcommand(1);
  auto& all = quernctl::setups();
  std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [order, setup] : all) setup(app);
  try {
    errno = 0;
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fputs(("quernctl: " + std::string(e.what()) + "\n").c_str(), stderr);
    return 2;
  }
  return quernctl::g_status;
}
