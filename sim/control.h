// The virtual board's control interface: text commands that inject events, query outputs and read
// the transcript. quern-board serves them on the socket "<root>/.board/control", one command a
// line; scenario files are lists of the same commands with waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "transcript.h"

namespace quern::sim {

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
  // As execute, giving the reply to `write` as it comes: a command that follows the board
  // ("transcript --follow") writes each line when it is made. `write` returns false when the
  // client has gone (the command ends); it is also called with "" to ask whether it is still there.
  void execute(const std::string& line, const std::function<bool(const std::string&)>& write);
  // Runs a scenario: one command a line, "wait MS" between them, '#' starts a comment, "expect"
  // lines check the board. Stops at the first error, which it returns ("line N: STEP: REASON");
  // the replies go to `out`.
  std::string play(const std::string& script, const std::function<void(const std::string&)>& out);
  // Ends every wait and follow now and refuses new ones (the board stops).
  void shutdown();

  Board& board() { return board_; }

 private:
  // The model on a node; throws when there is none.
  std::shared_ptr<Model> model_on(const std::string& path) const;

  using Write = std::function<bool(const std::string&)>;
  // "transcript ...", written line by line (it may follow the board).
  void transcript(const Args& a, bool json, const Write& write);
  // "expect ...": checks an answer or waits for a transcript line; throws with what it found.
  std::string expect(const std::string& line);
  // Waits `ms` on the board's clock; false when the board stops first.
  bool wait(int64_t ms);

  struct Command {
    std::string usage;
    Handler handler;
    Handler json;
  };
  void add_json_queries();
  Board& board_;
  Transcript& transcript_;
  std::map<std::string, Command> commands_;
  std::atomic<bool> stopping_{false};
  std::mutex expect_mu_;
  size_t expect_from_ = 0;  // transcript expectations look at lines from here on
};

// Lets a device model add its own commands to every board's control interface.
struct ControlExtension {
  explicit ControlExtension(std::function<void(Control&)> setup);
};

// One step of a scenario: a command line (waits and expectations are commands too).
struct Step {
  int line = 0;
  std::string command;
};
// Parses a scenario: one command a line, '#' starts a comment. Throws std::runtime_error naming
// the line of a bad wait or expect.
std::vector<Step> parse_scenario(const std::string& script);

// An "expect" line: "expect COMMAND... = VALUE [within MS]" (the command's answer, its words
// and lines joined by single spaces), "expect transcript \"TEXT\" [within MS]" (a transcript
// line containing TEXT, after the one the previous such expectation found) or "expect start"
// (later transcript expectations look only at lines from now on).
struct Expectation {
  enum class Kind { Answer, Transcript, Start } kind = Kind::Answer;
  std::string command;  // Answer
  std::string value;    // Answer: the answer; Transcript: the text
  int64_t within_ms = 0;
};
// Parses the words after "expect"; throws std::runtime_error with the usage.
Expectation parse_expectation(const std::string& rest);
// Words and lines of an answer joined by single spaces, without surrounding space.
std::string joined_words(const std::string& text);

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
  void serve(int fd);
  Control& control_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::function<void()> stop_;
  // Each client is served on a thread of its own (waits and follows take their time).
  std::mutex clients_mu_;
  std::map<int, std::thread> clients_;  // by socket
  std::vector<std::thread> finished_;
};

// Sends one command to the board whose control socket is `socket_path`; returns the reply.
// Throws std::runtime_error when the board cannot be reached.
std::string control_request(const std::string& socket_path, const std::string& line);
// As control_request, giving the reply to `chunk` as it arrives.
void control_request(const std::string& socket_path, const std::string& line,
                     const std::function<void(const std::string&)>& chunk);

// Splits a command line into words.
std::vector<std::string> split_words(const std::string& line);
// A number in C notation, within [min, max] (64 bits on every build); throws
// std::runtime_error otherwise.
int64_t parse_long(const std::string& word, int64_t min, int64_t max);

}  // namespace quern::sim
