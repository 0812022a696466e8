// quernctl: the board's hardware from the command line, through libquern.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "version.h"
#include "answer.h"
#include "quernctl.h"

namespace quernctl {

namespace {
std::vector<std::pair<int, Setup>>& setups() {
  static std::vector<std::pair<int, Setup>> all;
  return all;
}
int g_status = 0;
bool g_json = false;

// No board to drive: the command does not run.
struct NoBoard {
  std::string why;
};

// The text between `from` and `to` in the library's load-time lines.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  size_t a = text.find(from);
  if (a == std::string::npos) return "";
  a += from.size();
  size_t b = text.find(to, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

// The build the library reported in its start-up banner.
std::string version() {
  std::string banner = load_output();
  std::string date = between(banner, "libquern.so Build time: ", " at ");
  std::string time = between(banner, date + " at ", ".\n");
  std::string svn = between(banner, "SVN NUM: ", ".\n");
  if (date.empty() || time.empty() || svn.empty()) return std::string("quernctl ") + QUERN_TOOLS_VERSION + ", libquern.so sent no build banner";
  return quern::tools::version_line("quernctl", date, time, std::atoi(svn.c_str()));
}

// How far the words of argv name commands: the command reached, its words from "quernctl" on, and
// the first word that names none (empty when each one does).
struct Walk {
  CLI::App* at;
  std::string path;
  std::string unknown;
};

bool leaf(CLI::App& app) { return app.get_subcommands({}).empty(); }

Walk walk(CLI::App& app, int argc, char** argv) {
  Walk w{&app, "quernctl", ""};
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") break;
    if (word.empty() || word[0] == '-') continue;
    if (leaf(*w.at)) break;
    try {
      w.at = w.at->get_subcommand(word);
      w.path += " " + word;
    } catch (const CLI::OptionNotFound&) {
      w.unknown = word;
      break;
    }
  }
  return w;
}

// True when argv names a command to run: every command word known, down to a command of its own,
// and no help or version asked for.
bool names_command(CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    for (const char* flag : {"-h", "--help", "--version", "--list-commands"})
      if (!std::strcmp(argv[i], flag)) return false;
  Walk w = walk(app, argc, argv);
  return w.unknown.empty() && w.at != &app && leaf(*w.at);
}

// Each command to run, its words one a line.
void list_commands(CLI::App& at, const std::string& path, std::string& out) {
  if (leaf(at) && !path.empty()) out += path + "\n";
  for (CLI::App* sub : at.get_subcommands({}))
    list_commands(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
}
struct ListCommands {};

// Empty when the library has a board to drive, else why not. Asked once; the library's load-time
// lines go to standard error then, when there is a board.
const std::string& board_check() {
  static const std::string why = [] {
    std::string w = board_missing();
    release_load_output(w.empty());
    return w;
  }();
  return why;
}

}  // namespace

Registrar::Registrar(int order, Setup setup) { setups().emplace_back(order, std::move(setup)); }

void set_status(int status) { g_status = status; }

bool json() { return g_json; }

long long elapsed_ms() {
  static const long long start = [] {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
  }();
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000 - start;
}

int fail(const std::string& what) {
  // One write: the library's threads print on the same stream.
  std::string line = "quernctl: " + what;
  if (errno) line += std::string(": ") + std::strerror(errno);
  line += "\n";
  std::fputs(line.c_str(), stderr);
  drop_library_output();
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

std::string board_path(const std::string& path) {
  const char* root = std::getenv("QUERN_ROOT");
  if (!root || !*root) return path;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r + path;
}

}  // namespace quernctl

int main(int argc, char** argv) {
  CLI::App app{"quernctl: drive the board's hardware through libquern"};
  app.require_subcommand(1);
  // Options of quernctl itself may follow the command's words too.
  app.fallthrough();
  app.add_flag("--json", quernctl::g_json, "answer in JSON: one object, or one a line for watch");
  app.set_version_flag("--version", [] { return quernctl::version(); },
                       "print quernctl's version and the build of the library");
  app.add_flag_callback("--list-commands", [] { throw quernctl::ListCommands{}; })->group("");
  // Commands whose words the walk below does not follow still need the board.
  app.parse_complete_callback([] {
    if (!quernctl::board_check().empty()) throw quernctl::NoBoard{quernctl::board_check()};
  });
  auto& all = quernctl::setups();
  std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [order, setup] : all) setup(app);
  try {
    // Without a board a command says so before anything about its arguments.
    if (quernctl::names_command(app, argc, argv) && !quernctl::board_check().empty())
      throw quernctl::NoBoard{quernctl::board_check()};
    errno = 0;
    app.parse(argc, argv);
  } catch (const quernctl::NoBoard& e) {
    std::fputs(("quernctl: " + e.why + "\n").c_str(), stderr);
    return 1;
  } catch (const quernctl::ListCommands&) {
    std::string out;
    quernctl::list_commands(app, "", out);
    quernctl::answer_text(out);
    return 0;
  } catch (const CLI::CallForHelp&) {
    quernctl::answer_text(app.help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    quernctl::answer_text(app.help("", CLI::AppFormatMode::All));
    return 0;
  } catch (const CLI::CallForVersion& e) {
    quernctl::answer(e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    quernctl::Walk w = quernctl::walk(app, argc, argv);
    if (!w.unknown.empty())
      std::fputs(("quernctl: unknown command '" + w.unknown + "' (see " + w.path + " --help)\n").c_str(), stderr);
    else
      std::fputs(("quernctl: " + std::string(e.what()) + "\n").c_str(), stderr);
    return 2;
  }
  return quernctl::g_status;
}
