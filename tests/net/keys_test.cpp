// Key files shared between processes: the key-file lock holds across processes and while the
// holder reads the file, and two processes writing one file lose no update.
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <quern/net.h>

#include "fork.h"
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
    pid_t pid = fork_when_threads_sleep();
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
  pid_t a = fork_when_threads_sleep();
  if (a == 0) ::_exit(writer('a')());
  pid_t b = fork_when_threads_sleep();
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

// The process dies at every byte of a settings write (the file-size limit kills it there, as a
// power cut would stop it): the file is then the old one or the new one, never a mix.
TEST_F(NetKeys, AWriterThatDiesAtAnyByteLeavesTheOldOrTheNewFile) {
  struct Writer {
    const char* name;
    const char* path;
    int32_t (*write)(const char* path, const char* key, const char* value);
  } writers[] = {{"IPv6 key file", kFile, NetWorkSetConfig6},
                 {"IPv4 settings file", "/mnt/mtd/Config/network1", save_Attr_file}};
  const std::string old_text = "HOSTIP = 2001:db8::1\nPRIO = 1\nGATEWAYIP = 2001:db8::fe\n";
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    write_file(w.path, old_text);
    ASSERT_EQ(w.write(w.path, "PRIO", "0"), 0);
    const std::string new_text = read_file(w.path);
    ASSERT_NE(new_text, old_text);
    for (size_t cut = 0; cut <= new_text.size(); ++cut) {
      SCOPED_TRACE(cut);
      write_file(w.path, old_text);
      std::fflush(nullptr);
      pid_t pid = fork_when_threads_sleep();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = cut;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(w.write(w.path, "PRIO", "0") == 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      std::string now = read_file(w.path);
      EXPECT_TRUE(now == old_text || now == new_text) << now;
      if (cut < new_text.size()) {
        EXPECT_EQ(now, old_text) << "died before its last byte";
      }
    }
  }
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
