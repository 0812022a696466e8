#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fork.h"
#include "fixtures.h"
#include "board.h"
#include "ipc_keys.h"
#include "platform/platform.h"

namespace quern::test {
namespace {

class KeyClaimsTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    node_ = host_path("/dev/node");
    write_file("/dev/node", "");
  }
  // Makes the node again under a new inode, keeping the old one linked as a board does.
  std::function<void()> remake() {
    return [this] {
      ++remakes_;
      ASSERT_EQ(::link(node_.c_str(), (node_ + ".old" + std::to_string(remakes_)).c_str()), 0);
      ::unlink(node_.c_str());
      std::ofstream(node_) << "";
    };
  }
  static std::function<void()> never() {
    return [] { ADD_FAILURE() << "the node was made again"; };
  }
  std::string node_;
  int remakes_ = 0;
};

TEST_F(KeyClaimsTest, AKeyAnotherBoardHoldsIsNotShared) {
  sim::KeyClaims first, second;
  // A board of another test may hold the node's first key: then the first claim moves on too.
  key_t a = first.claim(node_, 3, remake());
  ASSERT_NE(a, -1);
  key_t b = second.claim(node_, 3, remake());
  ASSERT_NE(b, -1);
  EXPECT_NE(a, b);
  EXPECT_GE(remakes_, 1);
  EXPECT_EQ(b, ::ftok(node_.c_str(), 3));
}

TEST_F(KeyClaimsTest, ARestartKeepsItsKeyAndGivenBackKeysAreFreeAgain) {
  sim::KeyClaims first, second;
  key_t a = first.claim(node_, 3, remake());  // moved on only if another test's board holds it
  EXPECT_EQ(first.claim(node_, 3, never()), a);
  first.release();
  EXPECT_EQ(second.claim(node_, 3, never()), a);
}

TEST_F(KeyClaimsTest, TheKeyOfABoardThatDiedIsTakenOverWithoutItsSegment) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = fork_when_threads_sleep();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A board that claims the key (the node made again if another test's board holds it, as a
    // board does), leaves the library's segment on it, and dies.
    auto* dead = new sim::KeyClaims;
    key_t key = dead->claim(node_, 3, remake());
    bool ok = key != -1 && ::shmget(key, 64, IPC_CREAT | 0600) >= 0;
    ok = ok && ::write(fds[1], &key, sizeof key) == static_cast<ssize_t>(sizeof key);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  key_t key = -1;
  ASSERT_EQ(::read(fds[0], &key, sizeof key), static_cast<ssize_t>(sizeof key));
  ::close(fds[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ASSERT_EQ(key, ::ftok(node_.c_str(), 3));
  ASSERT_GE(::shmget(key, 0, 0), 0);

  sim::KeyClaims next;
  EXPECT_EQ(next.claim(node_, 3, never()), key);
  EXPECT_LT(::shmget(key, 0, 0), 0);
}

// A board whose node's key is held elsewhere serves the node again under a new inode.
class BoardKeys : public BoardTest {};

TEST_F(BoardKeys, ANodeWhoseKeyIsHeldIsMadeAgainAndStillServed) {
  const std::string node = host_path("/dev/mtd/1");
  sim::KeyClaims other;
  key_t held = other.claim(node, 9, [] { ADD_FAILURE() << "the other claim moved"; });
  ASSERT_NE(held, -1);
  key_t mine = board_->claim_key("/dev/mtd/1", 9);
  ASSERT_NE(mine, -1);
  EXPECT_NE(mine, held);
  EXPECT_EQ(mine, ::ftok(node.c_str(), 9));
  // The partition still answers on its node.
  int fd = platform::open("/dev/mtd/1", O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t b[4];
  EXPECT_EQ(platform::read(fd, b, sizeof b), 4);
  platform::close(fd);
}

}  // namespace
}  // namespace quern::test
