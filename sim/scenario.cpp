// Scenarios: control commands one a line, with waits on the board's clock and expectations that
// check the board's answers and its transcript.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "control.h"
#include "platform/platform.h"

namespace quern::sim {

namespace {

const char* const kExpectUsage =
    "usage: expect COMMAND... = VALUE [within MS] | expect transcript \"TEXT\" [within MS] | expect start";

int64_t board_ns() { return platform::clock().monotonic_ns(); }

// "within MS" at the end of `words` (taken off), or 0.
int64_t take_within(std::vector<std::string>& words) {
  // Without the word "within" nothing is removed and the check gets no extra time. The upper bound
  // is one day in milliseconds.
  if (words.size() < 2 || words[words.size() - 2] != "within") return 0;
  int64_t ms = parse_long(words.back(), 0, 86400000);
  words.resize(words.size() - 2);
  return ms;
}

std::string join(std::vector<std::string>::const_iterator a, std::vector<std::string>::const_iterator b) {
  std::string s;
  for (; a != b; ++a) s += (s.empty() ? "" : " ") + *a;
  return s;
}

// A double-quoted text at `at` of `s` (\" and \\ escaped); `at` moves past it.
std::string quoted(const std::string& s, size_t& at) {
  std::string out;
  // Starts past the opening quote; on return `at` is just after the closing one, where the caller
  // looks for "within".
  for (++at; at < s.size(); ++at) {
    if (s[at] == '"') {
      ++at;
      return out;
    }
    // Steps over the backslash so that the next character is taken literally, even a quote.
    if (s[at] == '\\' && at + 1 < s.size()) ++at;
    out += s[at];
  }
  throw std::runtime_error("expect transcript: the text has no closing quote");
}

}  // namespace

// Evens out all white space, so that "a  b\n" becomes "a b" and can be compared with a value
// joined from words.
std::string joined_words(const std::string& text) {
  std::istringstream in(text);
  std::string s;
  for (std::string w; in >> w;) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Tries the forms in order: "start" alone, a quoted transcript text, a single transcript word, and
// last a command with its value. It throws on anything else, so parse_scenario can also use it as
// a syntax check.
Expectation parse_expectation(const std::string& rest) {
  Expectation e;
  std::vector<std::string> words = split_words(rest);
  if (words.size() == 1 && words[0] == "start") {
    e.kind = Expectation::Kind::Start;
    return e;
  }
  size_t first = rest.find_first_not_of(" \t");
  if (!words.empty() && words[0] == "transcript" && words.size() > 1 && words[1][0] == '"') {
    e.kind = Expectation::Kind::Transcript;
    // The text is taken from the raw line rather than from the words, which keeps its inner
    // spacing.
    size_t at = rest.find('"', first);
    e.value = quoted(rest, at);
    std::vector<std::string> tail = split_words(rest.substr(at));
    e.within_ms = take_within(tail);
    if (!tail.empty() || e.value.empty()) throw std::runtime_error(kExpectUsage);
    return e;
  }
  // An "=" among the words means a command that happens to begin with "transcript", which is left
  // to the last form.
  if (words.size() > 1 && words[0] == "transcript" && std::find(words.begin(), words.end(), "=") == words.end()) {
    // One word needs no quotes.
    e.kind = Expectation::Kind::Transcript;
    e.within_ms = take_within(words);
    if (words.size() != 2) throw std::runtime_error(kExpectUsage);
    e.value = words[1];
    return e;
  }
  // The first "=" divides: "a b = c = d" runs "a b" and expects "c = d". Nothing after it means an
  // empty answer is expected.
  auto eq = std::find(words.begin(), words.end(), "=");
  if (eq == words.begin() || eq == words.end()) throw std::runtime_error(kExpectUsage);
  std::vector<std::string> value(eq + 1, words.end());
  e.within_ms = take_within(value);
  e.command = join(words.begin(), eq);
  e.value = join(value.begin(), value.end());
  if (e.value.size() >= 2 && e.value.front() == '"' && e.value.back() == '"') e.value = e.value.substr(1, e.value.size() - 2);
  // A leading "--json" is an option, so the verb to test is the word after it.
  const std::string& verb = words[0] == "--json" && words.size() > 1 ? words[1] : words[0];
  if (verb == "expect" || verb == "wait" || verb == "stop") throw std::runtime_error("expect: '" + verb + "' has no answer to check");
  return e;
}

// Checks the wait and expect lines of the whole script before play runs anything, so a typing
// error near the end does not leave the board half way. Other commands are checked only when they
// run.
std::vector<Step> parse_scenario(const std::string& script) {
  std::vector<Step> steps;
  std::istringstream in(script);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    // A '#' starts a comment, except inside an expected transcript text.
    bool quote = false;
    for (size_t i = 0; i < line.size(); ++i) {
      // An escaped quote does not end the text, so a '#' after it is still part of the text.
      if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) quote = !quote;
      if (line[i] == '#' && !quote) {
        line.erase(i);
        break;
      }
    }
    Control::Args words = split_words(line);
    if (words.empty()) continue;
    try {
      if (words[0] == "wait") {
        if (words.size() != 2) throw std::runtime_error("usage: wait MS");
        // The result is dropped; the call is there to check the number against the bounds, up to
        // one hour.
        parse_long(words[1], 0, 3600000);
      } else if (words[0] == "expect") {
        parse_expectation(line.substr(line.find("expect") + 6));
      }
    } catch (const std::exception& e) {
      throw std::runtime_error("line " + std::to_string(n) + ": " + e.what());
    }
    // Also trims the carriage return of a script with CRLF line ends.
    size_t a = line.find_first_not_of(" \t"), b = line.find_last_not_of(" \t\r");
    steps.push_back({n, line.substr(a, b + 1 - a)});
  }
  return steps;
}

bool Control::wait(int64_t ms) {
  const int64_t deadline = board_ns() + ms * 1'000'000;
  // In slices, so that a board that stops does not wait for the end.
  for (int64_t now = board_ns(); now < deadline; now = board_ns()) {
    if (stopping_) return false;
    // Sleeps at most 100 ms of board time at once: a wait of 250 ms takes about 100, 100 and 50.
    platform::clock().sleep_ns(std::min<int64_t>(deadline - now, 100'000'000));
  }
  return !stopping_;
}

std::string Control::expect(const std::string& rest) {
  const Expectation e = parse_expectation(rest);
  // Without "within" the deadline is already now, but each loop checks once before it looks at the
  // deadline, so the expectation still gets one try.
  const int64_t deadline = board_ns() + e.within_ms * 1'000'000;
  if (e.kind == Expectation::Kind::Start) {
    std::lock_guard<std::mutex> g(expect_mu_);
    // Lines already in the transcript can no longer satisfy a later expectation.
    expect_from_ = transcript_.size();
    return {};
  }
  if (e.kind == Expectation::Kind::Transcript) {
    size_t from;
    {
      std::lock_guard<std::mutex> g(expect_mu_);
      from = expect_from_;
    }
    for (;;) {
      size_t first = 0;
      std::vector<std::string> lines = transcript_.lines(from, first);
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(e.value) == std::string::npos) continue;
        std::lock_guard<std::mutex> g(expect_mu_);
        expect_from_ = first + i + 1;
        return lines[i] + "\n";
      }
      // Only the local position moves past lines without a match; after a timeout the shared one
      // is unchanged, and a later expectation sees those lines again.
      from = first + lines.size();
      if (board_ns() >= deadline) {
        std::string why = "no transcript line with \"";
        why.append(e.value).append("\" within ").append(std::to_string(e.within_ms)).append(" ms");
        throw std::runtime_error(why);
      }
      if (stopping_) throw std::runtime_error("the board stops");
      // A short wait in real time, because the board's clock can pass the deadline without a new
      // line arriving.
      transcript_.wait_beyond(from, std::chrono::milliseconds(10));
    }
  }
  // Runs the command again on each turn until its answer matches, so any effect the command has is
  // repeated as well.
  for (;;) {
    std::string reply = execute(e.command);
    // Cuts the seven characters of "error: " and the final newline: "error: bad\n" gives "bad".
    if (reply.rfind("error: ", 0) == 0) throw std::runtime_error(reply.substr(7, reply.size() - 8));
    // The reply's last three characters are left out of the comparison, and an answer of several
    // lines is matched as one.
    std::string got = joined_words(reply.substr(0, reply.size() - 3));
    if (got == e.value) return {};
    if (board_ns() >= deadline) {
      std::string why = "expected \"";
      why.append(e.value).append("\", got \"").append(got).append("\"");
      if (e.within_ms) why.append(" after ").append(std::to_string(e.within_ms)).append(" ms");
      throw std::runtime_error(why);
    }
    if (stopping_) throw std::runtime_error("the board stops");
    // The answer is the board's state: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns an empty string when every step succeeded, otherwise the message of the first failure,
// after which no further step runs.
std::string Control::play(const std::string& script, const std::function<void(const std::string&)>& out) {
  std::vector<Step> steps;
  try {
    steps = parse_scenario(script);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Keeps lines from before the script from meeting its first transcript expectation.
  execute("expect start");
  for (const Step& s : steps) {
    std::string reply = execute(s.command);
    bool waited = split_words(s.command)[0] == "wait";
    // The reply is passed on before the error test, so `out` also receives the failing one, unless
    // it came from a wait.
    if (out && !waited) out(reply);
    if (reply.rfind("error: ", 0) == 0)
      return "line " + std::to_string(s.line) + ": " + s.command + ": " + reply.substr(7, reply.size() - 8);
  }
  return "";
}

}  // namespace quern::sim
