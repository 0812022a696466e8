// Fixtures: a root of its own for each test, a virtual board on it, a manual clock, and the
// library's output captured byte for byte.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "board.h"
#include "clock.h"

namespace quern::test {

struct Output {
  std::string out;
  std::string err;
};

// Runs fn and returns what it wrote on standard output and standard error.
Output capture(const std::function<void()>& fn);

// A test with its own QUERN_ROOT under the build tree, and the library's process state as at load
// at its start and after its end.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Puts the library's process state back as at load (module/state.h); TearDown does it at the
  // latest, once.
  void reset_library();
  // Called during the reset once the library's threads were asked to end: makes what they
  // block on return.
  virtual void unblock() {}
  // The host path of a board path.
  std::string host_path(const std::string& board_path) const { return root_ + board_path; }
  void write_file(const std::string& board_path, const std::string& content);
  std::string read_file(const std::string& board_path) const;

  std::string root_;

 private:
  bool reset_ = false;
};

// A virtual board of the given model served from this process, with a manual clock.
class BoardTest : public RootTest {
 protected:
  explicit BoardTest(std::string model = "GSU310A") : model_(std::move(model)) {}
  void SetUp() override;
  void TearDown() override;
  // Lets every sleeper on the manual clock go on and stops the board: every read the library
  // blocks in on it returns.
  void unblock() override;

  std::string model_;
  std::unique_ptr<sim::Board> board_;
  sim::ManualClock clock_;
};

inline bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
// How many times `part` stands in `s` (overlaps counted).
inline size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// Bytes from a list, for comparing with device records.
inline std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

}  // namespace quern::test
