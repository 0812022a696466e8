// The board's transcript: one line per request its devices served, in order, with the ways the
// control shows them (payloads capped, one device's lines, JSON lines) and a wait for new lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quern::sim {

class Transcript {
 public:
  void add(const std::string& line);
  std::vector<std::string> lines(size_t from = 0) const;
  // The lines from `from` on, with the number of the first one given back (lines before it are
  // gone: the oldest go when the board has run long).
  std::vector<std::string> lines(size_t from, size_t& first) const;
  size_t size() const;
  void clear();
  // Waits (in real time, at most `timeout`) until there are more than `count` lines, or close().
  bool wait_beyond(size_t count, std::chrono::milliseconds timeout) const;
  // Wakes every waiter for good (the board stops).
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::deque<std::string> lines_;
  size_t dropped_ = 0;
  bool closed_ = false;
};

// How the control shows transcript lines.
struct TranscriptView {
  static constexpr size_t kDefaultBytes = 64;
  size_t max_bytes = kDefaultBytes;  // bytes shown of each payload; SIZE_MAX: all
  std::vector<std::string> devices;  // only these devices' lines; empty: every one
  bool json = false;

  bool shows(const std::string& line) const;
  // The line as shown: each payload "[..]" longer than max_bytes is cut to "[b0 .. bN ... (M bytes)]".
  std::string text(const std::string& line) const;
  // One JSON object: {"n":N,"time":S,"device":D,"request":R[,"note":W]}.
  std::string json_line(size_t n, const std::string& line) const;
  // The line as the view shows it, with its newline; empty when the view hides it.
  std::string show(size_t n, const std::string& line) const;
};

// The device column of a transcript line ("gpio" of "  0.050 gpio   write ...").
std::string transcript_device(const std::string& line);

}  // namespace quern::sim
