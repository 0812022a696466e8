// Key files shared between processes: the key-file lock holds across processes and while the
// holder reads the file, and two processes writing one file lose no update.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <quern/net.h>

#include "fixtures.h"

namespace quern::test {
namespace {

class NetKeys : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::filesystem::create_directories(host_path("/mnt/mtd/Config"));
  }
  // Runs body in a child process; its exit status.
  static int in_process(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
  static constexpr const char* kFile = "/mnt/mtd/Config/networkip6";
};

TEST_F(NetKeys, TwoProcessesLoseNoUpdate) {
  write_file(kFile, "HOSTIP = 2001:db8::1\n");
  auto writer = [](char who) {
    return [who] {
      for (int round = 0; round < 25; ++round)
        for (int k = 0; k < 6; ++k) {
          std::string key = std::string("K") + who + std::to_string(k);
          std::string value = std::to_string(round);
          if (NetWorkSetConfig6(kFile, key.c_str(), value.c_str()) != 0) return 1;
        }
      return 0;
    };
  };
  std::fflush(nullptr);
  pid_t a = ::fork();
  if (a == 0) ::_exit(writer('a')());
  pid_t b = ::fork();
  if (b == 0) ::_exit(writer('b')());
  for (pid_t p : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string text = read_file(kFile);
  EXPECT_TRUE(contains(text, "HOSTIP = 2001:db8::1\n")) << text;
  for (char who : {'a', 'b'})
    for (int k = 0; k < 6; ++k)
      EXPECT_TRUE(contains(text, std::string("K") + who + std::to_string(k) + " = 24\n")) << text;
  EXPECT_EQ(count(text, "\n"), 13u) << text;
}

TEST_F(NetKeys, LockHoldsAcrossProcessesAndWhileTheFileIsRead) {
  write_file(kFile, "PRIO = 0\n");
  ASSERT_EQ(FileLock(1, kFile), 1);
  // The holder reads the file (opening and closing it): the lock stays.
  char v[8];
  ASSERT_EQ(NetWorkGetConfig(kFile, "PRIO", v, sizeof v), 0);
  std::string lock = host_path(std::string(kFile) + ".lock");
  auto try_lock = [lock] {
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 2;
    int r = ::flock(fd, LOCK_EX | LOCK_NB);
    ::close(fd);
    return r == 0 ? 0 : errno == EWOULDBLOCK ? 1 : 3;
  };
  EXPECT_EQ(in_process(try_lock), 1) << "another process must wait";
  EXPECT_EQ(FileLock(0, kFile), 1);
  EXPECT_EQ(in_process(try_lock), 0);
  // An unlock without a lock, or from a thread that does not hold it, gives nothing back.
  EXPECT_EQ(FileLock(0, kFile), 1);
  EXPECT_EQ(FileLock(1, kFile), 1);
  std::thread([] { EXPECT_EQ(FileLock(0, kFile), 1); }).join();
  EXPECT_EQ(in_process(try_lock), 1);
  EXPECT_EQ(FileLock(0, kFile), 1);
}

}  // namespace
}  // namespace quern::test
