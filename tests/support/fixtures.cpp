/*
 * Builds and removes the surroundings of a test: a fresh directory as root, reset library state
 * and, for board tests, a started virtual board with a manual clock. Both TearDown levels go
 * through reset_library, which calls back into the virtual unblock, so it has to run while the
 * board and the clock are still in place.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "boot_flash.h"
#include "module/state.h"
#include "platform/platform.h"

namespace quern::test {

Output capture(const std::function<void()>& fn) {
  // Text buffered before the capture must leave now, or it would be counted as output of fn.
  std::fflush(stdout);
  std::fflush(stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  Output o;
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

void RootTest::SetUp() {
  state::reset_all();
  const char* base = std::getenv("QUERN_TEST_TMPDIR");
  // mkdtemp below overwrites the six X in place, so dir must be a writable string.
  std::string dir = std::string(base && *base ? base : QUERN_TEST_TMPDIR_DEFAULT) + "/rootXXXXXX";
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
  ASSERT_NE(::mkdtemp(dir.data()), nullptr) << dir;
  root_ = std::filesystem::canonical(dir).string();
  platform::set_root(root_);
}

void RootTest::reset_library() {
  // BoardTest::TearDown resets first and then calls the base TearDown, whose own call ends here.
  if (reset_) return;
  reset_ = true;
  state::reset_all([this] { unblock(); });
}

void RootTest::TearDown() {
  reset_library();
  // A root with no board still gets the library's shared copy of the environment.
  sim::remove_env_segment(root_);
  platform::set_root("");
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void RootTest::write_file(const std::string& board_path, const std::string& content) {
  std::filesystem::path p = host_path(board_path);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string RootTest::read_file(const std::string& board_path) const {
  std::ifstream f(host_path(board_path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void BoardTest::SetUp() {
  RootTest::SetUp();
  platform::set_clock(&clock_);
  const sim::Profile* p = sim::find_profile(model_);
  ASSERT_NE(p, nullptr) << model_;
  board_ = std::make_unique<sim::Board>(*p, root_);
  board_->start();
}

void BoardTest::unblock() {
  clock_.set_auto_advance(true);
  if (board_) board_->stop();
}

void BoardTest::TearDown() {
  // Comes before the board is destroyed, because unblock advances the clock and stops the board.
  reset_library();
  board_.reset();
  platform::set_clock(nullptr);
  RootTest::TearDown();
}

}  // namespace quern::test
