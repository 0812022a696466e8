// The virtual board's control interface: text commands that inject events, query outputs and read
// the transcript. quern-board serves them on the socket "<root>/.board/control", one command a
// line; scenario files are lists of the same commands with waits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"

namespace quern::sim {

// Every request the board's devices served, as transcript lines, in order.
class Transcript {
 public:
  void add(const std::string& line);
  std::vector<std::string> lines(size_t from = 0) const;
  size_t size() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  size_t dropped_ = 0;  // the oldest lines go when the board has run long
};

class Control {
 public:
  using Args = std::vector<std::string>;
  // Returns the reply text; throws std::runtime_error with the reason for a bad command.
  using Handler = std::function<std::string(const Args& args)>;

  Control(Board& board, Transcript& transcript);

  // Adds a command ("name" is its first word; "usage" shows in help).
  void add(const std::string& name, const std::string& usage, Handler handler);
  // Gives a query its answer in JSON: one value, asked for with "--json" before the command.
  void add_json(const std::string& name, Handler handler);
  // Runs one command line ("--json COMMAND..." for a query's JSON answer). The reply ends with
  // "ok\n" or is "error: REASON\n".
  std::string execute(const std::string& line);
  // Runs a scenario: one command a line, "wait MS" between them, '#' starts a comment.
  // Stops at the first error, which it returns; the replies go to `out`.
  std::string play(const std::string& script, const std::function<void(const std::string&)>& out);

  Board& board() { return board_; }

 private:
  // The model on a node; throws when there is none.
  std::shared_ptr<Model> model_on(const std::string& path) const;

  struct Command {
    std::string usage;
    Handler handler;
    Handler json;
  };
  void add_json_queries();
  Board& board_;
  Transcript& transcript_;
  std::map<std::string, Command> commands_;
};

// Lets a device model add its own commands to every board's control interface.
struct ControlExtension {
  explicit ControlExtension(std::function<void(Control&)> setup);
};

// One step of a scenario: a command line, or a wait of `wait_ms` (command empty).
struct Step {
  int line = 0;
  std::string command;
  int64_t wait_ms = 0;
};
// Parses a scenario: one command a line, "wait MS" between them, '#' starts a comment.
// Throws std::runtime_error naming the line of a bad wait.
std::vector<Step> parse_scenario(const std::string& script);

// Serves a Control on a Unix stream socket: one command per connection, the reply, then close.
class ControlServer {
 public:
  ControlServer(Control& control, std::string socket_path);
  ~ControlServer();
  bool start();  // false when the socket cannot be made
  void stop();
  // Called when a client sends "stop".
  void on_stop(std::function<void()> fn) { stop_ = std::move(fn); }

 private:
  void loop();
  Control& control_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::function<void()> stop_;
};

// Sends one command to the board whose control socket is `socket_path`; returns the reply.
// Throws std::runtime_error when the board cannot be reached.
std::string control_request(const std::string& socket_path, const std::string& line);

// Splits a command line into words.
std::vector<std::string> split_words(const std::string& line);
// A number in C notation, within [min, max] (64 bits on every build); throws
// std::runtime_error otherwise.
int64_t parse_long(const std::string& word, int64_t min, int64_t max);

}  // namespace quern::sim
