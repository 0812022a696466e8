/*
 * Stores the board's transcript lines under numbers that keep rising, and formats them for
 * display. A line's number is dropped_ plus its place in the deque, so a reader can keep a
 * position while old lines go. Such a reader calls lines, continues from the returned first plus
 * the count it got, and uses wait_beyond to sleep until more arrive. The view functions work on a
 * single line's text and touch no shared state.
 */
#include "transcript.h"

#include <climits>
#include <cstdlib>

#include "json.h"

namespace quern::sim {

namespace {
constexpr size_t kTranscriptLines = 100000;
}

void Transcript::add(const std::string& line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(line);
    // Beyond the limit each new line pushes out the oldest, and counting it in dropped_ leaves the
    // numbers of the others unchanged.
    if (lines_.size() > kTranscriptLines) {
      lines_.pop_front();
      ++dropped_;
    }
  }
  added_.notify_all();
}

std::vector<std::string> Transcript::lines(size_t from) const {
  size_t first = 0;
  return lines(from, first);
}

std::vector<std::string> Transcript::lines(size_t from, size_t& first) const {
  std::lock_guard<std::mutex> g(mu_);
  // With 8 lines dropped, a request from 5 starts at 8, and `first` tells the caller about the
  // gap.
  first = from > dropped_ ? from : dropped_;
  size_t at = first - dropped_;
  if (at >= lines_.size()) {
    // A position past the end is pulled back to it: with 8 dropped and 2 stored, asking from 50
    // gives first 10 and no lines.
    first = dropped_ + lines_.size();
    return {};
  }
  return {lines_.begin() + static_cast<long>(at), lines_.end()};
}

size_t Transcript::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_ + lines_.size();
}

void Transcript::clear() {
  std::lock_guard<std::mutex> g(mu_);
  // Cleared lines count as dropped, so size() does not go back and positions held by readers stay
  // valid.
  dropped_ += lines_.size();
  lines_.clear();
}

bool Transcript::wait_beyond(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(mu_);
  added_.wait_for(g, timeout, [&] { return closed_ || dropped_ + lines_.size() > count; });
  // A close gives false even if new lines are there, so a caller cannot tell it from a timeout
  // without closed().
  return !closed_ && dropped_ + lines_.size() > count;
}

void Transcript::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  added_.notify_all();
}

bool Transcript::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

std::string transcript_device(const std::string& line) {
  // Skips the padding, the time column and the blanks after it. A line that ends too early carries
  // npos through the searches and gives an empty name.
  size_t a = line.find_first_not_of(' ');
  a = line.find(' ', a);
  a = line.find_first_not_of(' ', a);
  if (a == std::string::npos) return {};
  size_t b = line.find(' ', a);
  return line.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

bool TranscriptView::shows(const std::string& line) const {
  if (devices.empty()) return true;
  std::string d = transcript_device(line);
  for (const auto& want : devices)
    if (d == want) return true;
  return false;
}

std::string TranscriptView::text(const std::string& line) const {
  if (max_bytes == SIZE_MAX) return line;
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t open = line.find('[', at);
    size_t close = open == std::string::npos ? open : line.find(']', open);
    if (close == std::string::npos) break;
    // The payload's bytes are words between the brackets.
    size_t words = 0, cut = std::string::npos;
    for (size_t i = open + 1; i < close; ++i) {
      // Counts only the first character of each word: one right after the bracket or after a
      // space.
      if (line[i] == ' ' || (i > open + 1 && line[i - 1] != ' ')) continue;
      // Marks the start of the first byte too many. With max_bytes 2, "[01 02 03 04]" becomes "[01
      // 02 ... (4 bytes)]", while "[01 02]" stays whole.
      if (words++ == max_bytes) cut = i;
    }
    if (cut == std::string::npos) {
      out.append(line, at, close + 1 - at);
    } else {
      out.append(line, at, cut - at);
      out.append("... (").append(std::to_string(words)).append(" bytes)]");
    }
    at = close + 1;
  }
  out.append(line, at, std::string::npos);
  return out;
}

std::string TranscriptView::json_line(size_t n, const std::string& line) const {
  std::string shown = text(line);
  char* end = nullptr;
  double time = std::strtod(shown.c_str(), &end);
  std::string device = transcript_device(shown);
  // Searches from where the number ended, so that digits in the time cannot be taken for the
  // device name.
  size_t rest = shown.find(device, static_cast<size_t>(end - shown.c_str())) + device.size();
  rest = shown.find_first_not_of(' ', rest);
  std::string request = rest == std::string::npos ? "" : shown.substr(rest);
  std::string note;
  // The request ends at the first "  # "; what follows those four characters, such as a fault's
  // mark, becomes the note.
  if (size_t hash = request.find("  # "); hash != std::string::npos) {
    note = request.substr(hash + 4);
    request.erase(hash);
  }
  tools::Json j;
  j.object().field("n", static_cast<unsigned long long>(n)).field("time", time).field("device", device);
  j.field("request", request);
  if (!note.empty()) j.field("note", note);
  return j.end().str();
}

std::string TranscriptView::show(size_t n, const std::string& line) const {
  if (!shows(line)) return {};
  return (json ? json_line(n, line) : text(line)) + "\n";
}

}  // namespace quern::sim
