// quern-board: builds the root of a product model, serves its virtual devices, and takes control
// commands (press keys, show cards, cut devices, read the transcript) on "<root>/.board/control".
#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <semaphore.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "board.h"
#include "clock.h"
#include "control.h"
#include "devices/exec.h"
#include "devices/mcu.h"
#include "families/family.h"
#include "json.h"
#include "net_root.h"
#include "misc/ver.h"
#include "platform/platform.h"
#include "version.h"

namespace fs = std::filesystem;

namespace {

sem_t g_stop;
// Tells a signal from a "stop" command, since both post g_stop. After a signal, main cleans up a
// foreground board itself; after the command, the process that sent it does the removal.
volatile sig_atomic_t g_signalled = 0;
void on_signal(int) {
  g_signalled = 1;
  sem_post(&g_stop);
}

std::string board_dir(const std::string& root) { return root + "/.board"; }
std::string control_path(const std::string& root) { return board_dir(root) + "/control"; }

// The root may not exist yet, so weakly_canonical resolves the part that does and keeps the rest.
// One root then gives one socket path, whatever folder the command is started from.
std::string absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? p : a.string();
}

// Any reply to a harmless query proves a live board. The socket file alone proves nothing, because
// it can outlive its process.
bool board_runs_on(const std::string& root) {
  try {
    quern::sim::control_request(control_path(root), "model");
    return true;
  } catch (const std::exception&) {
    return false;  // none, or the stale socket of a board that died
  }
}

// Removes what the board made in its root (the whole root when it made the folder); with `keep`,
// only its own folder .board.
bool remove_made(const std::string& root, bool keep) {
  std::error_code ec;
  bool made_root = fs::exists(board_dir(root) + "/made-root");
  if (made_root && !keep) {
    fs::remove_all(root, ec);
  } else {
    if (!keep && !made_root) {
      // Holds paths relative to the root, one a line, as serve wrote them. An entry found here
      // stays and is searched further: with "etc" listed and "etc/hosts" not, only "etc/hosts"
      // goes. An unlisted folder goes whole, so the walk does not enter it.
      std::set<std::string> before;
      std::ifstream list(board_dir(root) + "/before");
      for (std::string l; std::getline(list, l);) before.insert(l);
      // Paths are collected first and removed after the walk, because deleting entries under a
      // running directory iterator gives unspecified results.
      std::vector<fs::path> made;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        if (rel == ".board") {
          it.disable_recursion_pending();
          continue;
        }
        if (!before.count(rel)) {
          made.push_back(it->path());
          it.disable_recursion_pending();
        }
      }
      for (auto& p : made) fs::remove_all(p, ec);
    }
    fs::remove_all(board_dir(root), ec);
  }
  if (ec) {
    std::cerr << "quern-board: cannot remove what the board made in " << root << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}

// Runs a board in the calling process until a signal or a "stop" command, then returns 0; a failed
// start returns 1. `made_root` must be worked out before the call, as the first step here creates
// the root along with .board. `ready`, when given, is called once the control socket is up and the
// pid lock is held.
int serve(const quern::sim::Profile& profile, const std::string& root, bool quiet, bool daemon,
          double speed, bool made_root, const std::function<void()>& ready) {
  std::error_code ec;
  fs::create_directories(board_dir(root), ec);
  if (ec) {
    std::cerr << "quern-board: cannot make " << board_dir(root) << ": " << ec.message() << "\n";
    return 1;
  }
  // This check precedes the listing below: on a root already in use, the list would be rewritten
  // with the running board's own files in it, and a later stop would leave them behind.
  if (board_runs_on(root)) {
    std::cerr << "quern-board: a board already runs on " << root << "\n";
    return 1;
  }
  if (made_root) {
    std::ofstream(board_dir(root) + "/made-root") << "1\n";
  } else {
    // What the root held before the board: stop removes everything else.
    std::ofstream list(board_dir(root) + "/before");
    // The walk has to finish before the Board is built, or files the board makes would count as
    // old ones. Files kept by "stop --keep" are old ones too for the next board on this root.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == ".board" && it.depth() == 0) {
        it.disable_recursion_pending();
        continue;
      }
      list << fs::relative(it->path(), root).string() << "\n";
    }
  }

  // The semaphore is set up before the handlers are installed, because on_signal posts it.
  sem_init(&g_stop, 0, 0);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // A client that hangs up in the middle of a reply then causes a write error in the server and
  // not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The clock and the transcript are declared ahead of the board, so they are destroyed after it;
  // the transcript callback below holds a reference to the latter.
  quern::sim::ScaledClock clock(speed, 0);  // board time counts from its start
  quern::platform::set_clock(&clock);
  quern::sim::Transcript transcript;
  quern::sim::Board board(profile, root);
  // Lines are stored even with --quiet, so a control command can still read them. The flush makes
  // each line appear at once when stdout is the log file.
  board.set_transcript([&](const std::string& line) {
    transcript.add(line);
    if (!quiet) {
      std::printf("%s\n", quern::sim::TranscriptView().text(line).c_str());
      std::fflush(stdout);
    }
  });
  // Programs the library runs are the board's: recorded, never run on the host.
  quern::sim::add_process_node(board);
  board.start();
  // Fixture-free network files, so that the library's network settings work in a namespace.
  quern::sim::add_network_root(board);
  quern::sim::settle_panel(board);
  quern::sim::Control control(board, transcript);
  control.add("clock", "clock (board time) | clock speed FACTOR | clock advance MS",
              [&](const quern::sim::Control::Args& a) {
    if (a.size() == 3 && a[1] == "advance") {
      // The step is bounded to one day, 86400000 ms, which is 8.64e13 ns and fits 64 bits. The
      // check that follows makes a bite that falls due inside the jump happen before the command
      // is answered, not at the ticker's next pass.
      clock.advance(quern::sim::parse_long(a[2], 0, 86400000) * 1'000'000);
      board.watchdog().check();
      return std::string();
    }
    if (a.size() == 3 && a[1] == "speed") {
      // strtod gives 0 for text that holds no number, so "fast" is refused by the same test as 0.
      double f = std::strtod(a[2].c_str(), nullptr);
      if (f <= 0 || f > 1e6) throw std::runtime_error("speed must be above 0 and at most 1000000");
      clock.set_factor(f);
      return std::string();
    }
    char b[64];
    std::snprintf(b, sizeof b, "%.3f s (speed %g)\n", clock.monotonic_ns() / 1e9, clock.factor());
    return std::string(b);
  });
  // The JSON form only reads the clock; "advance" and "speed" are left to the text command. Time
  // is cut to whole milliseconds, so 1234567890 ns gives 1234.
  control.add_json("clock", [&](const quern::sim::Control::Args& a) {
    if (a.size() != 1) throw std::runtime_error("usage: --json clock");
    return quern::tools::Json()
        .object()
        .field("time_ms", static_cast<long long>(clock.monotonic_ns() / 1000000))
        .field("speed", clock.factor())
        .end()
        .str();
  });
  quern::sim::ControlServer server(control, control_path(root));
  // Posts the same semaphore as a signal does but leaves g_signalled at 0, so main does not remove
  // the files that "stop --keep" wants to hold on to.
  server.on_stop([] { sem_post(&g_stop); });
  if (!server.start()) {
    std::cerr << "quern-board: cannot serve " << control_path(root) << "\n";
    return 1;
  }
  // Held until the process ends: stop waits for it to come free.
  int lock = ::open((board_dir(root) + "/pid").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  // LOCK_NB makes a second holder fail at once, where waiting would hang the start. The descriptor
  // is close-on-exec because a flock is shared across fork: a program started from here would
  // otherwise keep the lock after the board has ended.
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    std::cerr << "quern-board: cannot lock " << board_dir(root) << "/pid: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  (void)!::write(lock, pid.data(), pid.size());
  // Comes after both the socket and the lock, so a "stop" or "ctl" sent as soon as the starting
  // command returns finds a board that answers.
  if (ready) ready();
  if (!daemon || !quiet) {
    std::printf("quern-board: %s serving on %s (export QUERN_ROOT=%s)\n", profile.model.c_str(),
                root.c_str(), root.c_str());
    std::fflush(stdout);
  }
  // A bite is an event of the board, in its output whether or not it prints the transcript.
  board.watchdog().on_bite([](int64_t when_ns) {
    std::printf("quern-board: event: watchdog bite at %.3f s\n", when_ns / 1e9);
    std::fflush(stdout);
  });
  // The watchdog bites on the board's own time, not only when asked.
  std::atomic<bool> stopping{false};
  // Wakes every 20 ms of real time. At speed 100 that is about 2 s of board time between two
  // checks.
  std::thread ticker([&] {
    while (!stopping) {
      board.watchdog().check();
      ::usleep(20000);
    }
  });
  // A signal can interrupt sem_wait, which then returns -1. The loop waits again and takes the
  // post that the handler made.
  while (sem_wait(&g_stop) != 0) {
  }
  // The order matters: the ticker uses the board's watchdog, so it is joined first, and the server
  // stops taking commands before the board they act on is shut down.
  stopping = true;
  ticker.join();
  server.stop();
  board.stop();
  // Only the name goes away here. The lock belongs to the open file, so a stop that opened it
  // earlier still waits until this process ends.
  fs::remove(board_dir(root) + "/pid", ec);
  if (!quiet) std::printf("quern-board: stopped\n");
  return 0;
}

// Asks the board to end, waits for its lock and only then removes files, since a live board would
// still be using them. Returns 1 when the board does not end in time or the removal reports an
// error.
int stop(const std::string& root, bool keep) {
  std::string pid_file = board_dir(root) + "/pid";
  pid_t pid = 0;
  // The pid is read and the file opened before the request is sent, because the board deletes the
  // file while it shuts down. Opened afterwards, it could be gone already and the wait would be
  // skipped.
  std::ifstream(pid_file) >> pid;
  // The board holds a lock on its pid file while it runs: the lock comes free the moment it has
  // ended, while its process may stay a zombie until its parent reaps it.
  int lock = ::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  try {
    quern::sim::control_request(control_path(root), "stop");
  } catch (const std::exception&) {
    // Falls back to a signal when the socket gives no answer. The pid stays 0 when the file is
    // absent or unreadable, and kill with 0 would signal this program's own process group.
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  // Without a pid file there is no lock to wait for, so the board counts as ended.
  bool ended = lock < 0;
  for (int i = 0; !ended && i < 6000; ++i) {  // 30 s: a loaded machine
    ended = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (!ended) ::usleep(5000);
  }
  if (lock >= 0) ::close(lock);
  if (!ended) {
    std::cerr << "quern-board: the board (pid " << pid << ") does not stop\n";
    return 1;
  }
  return remove_made(root, keep) ? 0 : 1;
}

// The reply's lines go out as they come; its last line is the status ("ok" or "error: ...").
// Returns the exit status; `error` receives the reason of a failure.
int ctl(const std::string& root, const std::string& line, std::string* error = nullptr) {
  // `pending` holds an unfinished line and `last` the newest whole one, held back because it may
  // be the status. Chunks "a\nb" and "c\nok\n" print a, then bc, and leave "ok" in `last`.
  std::string pending, last;
  bool have_last = false;
  try {
    quern::sim::control_request(control_path(root), line, [&](const std::string& chunk) {
      pending += chunk;
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        if (have_last) std::cout << last << "\n";
        last = pending.substr(0, nl);
        have_last = true;
      }
      std::cout << std::flush;
    });
  } catch (const std::exception& e) {
    std::cerr << "quern-board: " << e.what() << "\n";
    if (error) *error = e.what();
    return 1;
  }
  // Only the end of the line is compared, because the status follows directly on text that has no
  // newline of its own: "0.5ok" prints 0.5 and succeeds.
  if (have_last && last.size() >= 2 && last.compare(last.size() - 2, 2, "ok") == 0 && pending.empty()) {
    std::cout << last.substr(0, last.size() - 2) << std::flush;
    return 0;
  }
  // Everything not yet printed is the reason for the failure. With `error` the caller reports it,
  // as play does with its file and line; otherwise it goes to stderr here.
  std::string reply = (have_last ? last + "\n" : "") + pending;
  if (error) {
    *error = reply.rfind("error: ", 0) == 0 ? reply.substr(7) : reply;
    while (!error->empty() && error->back() == '\n') error->pop_back();
  } else {
    std::cerr << "quern-board: " << reply << (reply.empty() || reply.back() != '\n' ? "\n" : "");
  }
  if (reply.empty()) return 1;  // the board went away
  // Status 2 means the command itself was wrong, unknown or misused; 1 means the board understood
  // it but it failed.
  return reply.rfind("error: unknown command", 0) == 0 || reply.rfind("error: usage", 0) == 0 ? 2 : 1;
}

// One command line of words; a word with spaces (an expected transcript text) keeps its quotes.
std::string control_line(const std::vector<std::string>& words, bool json) {
  std::string line = json ? "--json" : "";
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    if (w.find_first_of(" \t\"") == std::string::npos && !w.empty()) {
      line += w;
      continue;
    }
    line += '"';
    for (char c : w) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

// Returns the program's exit status in the shell's manner: its own code, 127 when it cannot be
// run, or 128 plus the signal number, so a kill by signal 9 gives 137.
int run_program(const std::string& root, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Puts the echoed "> run ..." line ahead of the program's own output, which goes to the same
  // stdout.
  std::cout << std::flush;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QUERN_ROOT", root.c_str(), 1);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "quern-board: cannot run %s: %s\n", args[0], std::strerror(errno));
    // Ends the child without running exit handlers or flushing buffers copied from the parent by
    // fork.
    std::_Exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The whole scenario is parsed before a command is sent, so a mistake in its last line returns 2
// with the board untouched. Playing stops at the first step that fails.
int play(const std::string& root, const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::cerr << "quern-board: cannot read " << file << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<quern::sim::Step> steps;
  try {
    steps = quern::sim::parse_scenario(ss.str());
  } catch (const std::exception& e) {
    std::cerr << "quern-board: " << file << ": " << e.what() << "\n";
    return 2;
  }
  // Transcript expectations look at what happens from here on.
  if (int rc = ctl(root, "expect start"); rc != 0) return rc;
  for (auto& s : steps) {
    const std::string where = file + ":" + std::to_string(s.line) + ": " + s.command + ": ";
    std::vector<std::string> words = quern::sim::split_words(s.command);
    if (words[0] != "wait") std::cout << "> " << s.command << "\n" << std::flush;
    if (words[0] == "run") {
      // A program of the user's, run against this board (QUERN_ROOT set), without a shell.
      if (words.size() < 2) {
        std::cerr << "quern-board: " << where << "usage: run PROGRAM [ARGS...]\n";
        return 2;
      }
      // Any failure of the program becomes 1, which keeps its own exit code from being taken for
      // the 2 of a bad scenario; the real code is in the message.
      if (int rc = run_program(root, {words.begin() + 1, words.end()}); rc != 0) {
        std::cerr << "quern-board: " << where << words[1] << " exited with " << rc << "\n";
        return 1;
      }
      continue;
    }
    // Waits and expectations run on the board, on its clock.
    std::string error;
    // The command goes out as written in the file, since it already is a control line and needs no
    // quoting again. A failure keeps ctl's status, 1 or 2.
    if (int rc = ctl(root, s.command, &error); rc != 0) {
      std::cerr << "quern-board: " << where << error << "\n";
      return rc;
    }
  }
  return 0;
}

// Each model: its family, its hardware versions (the default first) and the devices the board
// serves for its panel, tab-separated; or as JSON lines.
int list_models(bool json) {
  using quern::sim::Keypad;
  // A model may have no panel or no family. The device and button lists then lack the panel's
  // entries, and the family shows as "-" or, in JSON, as null.
  for (auto& p : quern::sim::profiles()) {
    const quern::sim::Family* family = quern::sim::family_of(p.model);
    const quern::sim::PanelBoard* panel = quern::sim::panel_board(p.model);
    std::vector<int> versions = quern::sim::hardware_versions(p.model);
    // Beyond the devices of every board (GPIO, expander, watchdog, RTC, flash).
    std::vector<std::string> devices;
    if (quern::sim::has_mcu(p.model)) devices.push_back("mcu");
    if (quern::sim::has_mcu2(p.model)) devices.push_back("mcu2");
    if (panel) {
      if (panel->keypad == Keypad::DoorMcu) devices.push_back("door-mcu");
      if (panel->devices.pwm) devices.push_back("pwm");
      if (panel->devices.video) devices.push_back("video");
      if (panel->devices.adc) devices.push_back("analog");
      if (panel->devices.mfrc522) devices.push_back("rfcard");
      if (panel->devices.dsp) devices.push_back("sound");
      if (panel->devices.touchkey) devices.push_back("touchkey");
      if (panel->devices.key_queue) devices.push_back("key-queue");
    }
    std::vector<std::string> buttons;
    if (panel)
      for (auto& b : panel->buttons) buttons.push_back(b.name);
    if (json) {
      quern::tools::Json j;
      j.object().field("model", p.model);
      if (family) j.field("family", family->name);
      else j.key("family").null();
      j.key("hardware_versions").array();
      for (int v : versions) j.value(v);
      j.end().key("devices").array();
      for (auto& d : devices) j.value(d);
      j.end().key("buttons").array();
      for (auto& b : buttons) j.value(b);
      // The first end closes the buttons array, the second the model's object. With one object a
      // line, a reader can parse the output line by line.
      std::cout << j.end().end().str() << "\n";
      continue;
    }
    std::string line = p.model + "\tfamily " + (family ? family->name : "-") + "\thardware versions";
    for (int v : versions) line.append(" ").append(std::to_string(v));
    line += "\tdevices";
    for (auto& d : devices) line += " " + d;
    if (devices.empty()) line += " -";
    line += "\tbuttons";
    for (auto& b : buttons) line += " " + b;
    if (buttons.empty()) line += " -";
    std::cout << line << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "ctl DIR COMMAND...": the command's words go to the board as they are, options included
  // ("transcript --follow --device gpio"); --json anywhere asks for the JSON answer.
  if (argc >= 3 && std::string(argv[1]) == "ctl" && argv[2][0] != '-') {
    std::vector<std::string> command;
    bool json = false;
    for (int i = 3; i < argc; ++i) {
      // The flag is taken out here and control_line puts it first: "clock --json" is sent as
      // "--json clock".
      if (std::string(argv[i]) == "--json") json = true;
      else command.emplace_back(argv[i]);
    }
    if (command.empty()) {
      std::cerr << "quern-board: ctl DIR COMMAND...: no command (see quern-board ctl DIR help)\n";
      return 2;
    }
    return ctl(absolute(argv[2]), control_line(command, json));
  }
  CLI::App app{"quern-board: a virtual intercom board on this machine"};
  std::string model, root;
  bool quiet = false, list = false, daemon = false, keep = false, json = false;
  double speed = 1;
  app.add_option("--model", model, "product model, such as GSU310A");
  app.add_option("--root", root, "folder that becomes the board's root (QUERN_ROOT)");
  app.add_flag("--daemon", daemon, "run in the background; quern-board stop DIR ends it");
  app.add_flag("--quiet", quiet, "print no transcript");
  app.add_option("--speed", speed, "the board's clock runs this many times faster")->check(CLI::PositiveNumber);
  // -1 stands for "not given"; the range check keeps a user from entering it.
  int hw_version = -1;
  app.add_option("--hw-version", hw_version,
                 "the model's hardware version (board variant), one that --list-models shows for it")
      ->check(CLI::Range(0, 0xFFFF));
  app.add_flag("--list-models", list,
               "print the product models and exit; a model built in several hardware versions is followed by "
               "them, its default first");
  app.add_flag("--json", json, "with --list-models: one JSON object a model");
  app.set_version_flag("--version", [] {
    const quern::ver::Build b = quern::ver::build();
    return quern::tools::version_line("quern-board", b.date, b.time, b.svn);
  }, "print quern-board's version and the build of the library it serves");

  std::string dir, file;
  std::vector<std::string> words;
  auto* stop_cmd = app.add_subcommand("stop", "end the board on DIR and remove what it made");
  stop_cmd->add_option("DIR", dir, "the board's root")->required();
  stop_cmd->add_flag("--keep", keep, "keep the root's flash images and files");
  auto* ctl_cmd = app.add_subcommand("ctl", "send one control command to the board on DIR (ctl DIR help)");
  ctl_cmd->add_option("DIR", dir, "the board's root")->required();
  ctl_cmd->add_option("COMMAND", words, "the command and its arguments")->required();
  ctl_cmd->allow_extras(false);
  ctl_cmd->add_flag("--json", json, "a query's answer in JSON (one object)");
  auto* play_cmd = app.add_subcommand("play", "play a scenario file on the board on DIR");
  play_cmd->add_option("DIR", dir, "the board's root")->required();
  play_cmd->add_option("FILE", file,
                       "scenario: one control command a line, 'wait MS' between, 'run PROGRAM ARGS' runs a "
                       "program on the board")->required();
  // No subcommand at all is valid too: it starts a board or lists the models.
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version arrive as exceptions derived from ParseError, so they have to be caught
    // before it, or they would end with status 2.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // A word that is no command, where a command goes.
    std::vector<std::string> extra = app.remaining();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) && app.get_subcommands().empty() && !extra.empty() &&
        extra[0][0] != '-')
      std::cerr << "quern-board: unknown command '" << extra[0] << "' (see quern-board --help)\n";
    else
      std::cerr << "quern-board: " << e.what() << "\n";
    return 2;
  }
  // Subcommands and the listing return before the check for --model and --root, which they do not
  // need.
  if (stop_cmd->parsed()) return stop(absolute(dir), keep);
  if (ctl_cmd->parsed()) return ctl(absolute(dir), control_line(words, json));
  if (play_cmd->parsed()) return play(absolute(dir), file);
  if (list) return list_models(json);
  if (model.empty() || root.empty()) {
    std::cerr << "quern-board: --model and --root are required (see --help)\n";
    return 2;
  }
  if (!quern::sim::find_profile(model)) {
    std::cerr << "quern-board: unknown model '" << model << "' (see --list-models)\n";
    return 2;
  }
  // Without --hw-version the model's default profile is copied; the check above has shown that it
  // exists. With a version the lookup can come back empty, which the next test reports.
  std::optional<quern::sim::Profile> chosen = hw_version < 0 ? *quern::sim::find_profile(model)
                                                             : quern::sim::find_profile(model, hw_version);
  if (!chosen) {
    std::cerr << "quern-board: " << model << " has no hardware version " << hw_version << " (see --list-models)\n";
    return 2;
  }
  const quern::sim::Profile* profile = &*chosen;
  root = absolute(root);
  // Noted before the first folder is created, as both serve and the child below make the root. It
  // decides whether a later removal deletes the whole root or only what was added.
  bool made_root = !fs::exists(root);
  if (!daemon) {
    // Foreground serving blocks here until the board ends. A failed cleanup after a signal turns
    // the status into 1.
    int rc = serve(*profile, root, quiet, false, speed, made_root, nullptr);
    // Ctrl-C on a board in the foreground ends it as stop does.
    if (g_signalled && !remove_made(root, false)) rc = 1;
    return rc;
  }
  // serve makes this check as well, but in the child its message would go to the log; here it
  // reaches the terminal.
  if (board_runs_on(root)) {
    std::cerr << "quern-board: a board already runs on " << root << "\n";
    return 1;
  }

  // Detach: the child serves; the parent returns once the control socket answers.
  int ready[2];
  // The child sends one byte through this pipe once it serves. If it dies earlier, its end closes
  // and the read below returns 0, so the parent neither hangs nor reports success.
  if (::pipe(ready) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) {
    std::cerr << "quern-board: fork: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (pid == 0) {
    ::close(ready[0]);
    ::setsid();
    std::error_code ec;
    // The log lies in .board, so that folder has to exist before the streams are reopened; serve
    // would create it too late.
    fs::create_directories(board_dir(root), ec);
    std::string log = board_dir(root) + "/log";
    std::freopen("/dev/null", "r", stdin);
    std::freopen(log.c_str(), "a", stdout);
    std::freopen(log.c_str(), "a", stderr);
    int rc = serve(*profile, root, quiet, true, speed, made_root, [&] {
      (void)!::write(ready[1], "1", 1);
      ::close(ready[1]);
    });
    // _Exit does not flush stdio, so without this the last lines could be missing from the log.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  ::close(ready[1]);
  char c;
  // Blocks until the byte arrives or the pipe closes. The parent closed its own write end just
  // before; left open, it would keep a failed start from showing as end of file.
  bool ok = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!ok) {
    std::cerr << "quern-board: the board did not start (see " << board_dir(root) << "/log)\n";
    return 1;
  }
  std::printf("quern-board: %s runs on %s (pid %d); stop it with: quern-board stop %s\n", model.c_str(),
              root.c_str(), pid, root.c_str());
  return 0;
}
