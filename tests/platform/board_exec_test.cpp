// The board's process node: under a root that has it, the programs the library runs are recorded
// by the board and answered with the status set for them; nothing runs on the host.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/net.h>
#include <quern/sys.h>

#include "control.h"
#include "devices/exec.h"
#include "fixtures.h"
#include "platform/board_exec.h"
#include "platform/platform.h"

namespace quern::test {
namespace {

// Puts the process node on the board before each test, so that programs started through the
// library end up in the records of exec_.
class BoardExec : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    sim::add_process_node(*board_);
    // A borrowed pointer: it takes no ownership and is good only while the board keeps the device.
    exec_ = board_->device<sim::ExecDevice>(board_exec::kNode).get();
  }
  sim::ExecDevice* exec_ = nullptr;
};

TEST_F(BoardExec, ShellCommandsAreRecordedNotRun) {
  // The marker file would appear under the test's root if a real shell ran the command, so its
  // absence proves that the host was not used.
  std::string marker = root_ + "/ran-on-host";
  std::string cmd = "touch " + marker;
  EXPECT_EQ(run_sys(cmd.c_str()), 0);
  // A program that ended with status 0 gives 1 here, while run_sys hands back the 0 itself.
  EXPECT_EQ(SysNetRunCmd(cmd.c_str()), 1);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the command reached the host";
  auto runs = exec_->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].path, "/bin/sh");
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"sh", "-c", cmd}));
  EXPECT_TRUE(runs[0].waited);
  EXPECT_EQ(runs[1].argv.back(), cmd);
}

TEST_F(BoardExec, ProgramsGetTheStatusSetForThem) {
  exec_->set_status("sh", 3);
  // run_sys returns a raw wait status with the exit code in its second byte, so 3 comes back as
  // 768.
  EXPECT_EQ(run_sys("exit 0"), 3 << 8) << "the board's status, not the shell's";
  // From here the answer follows the full path, not the 3 set under the bare name.
  exec_->set_status("/bin/sh", 0);
  EXPECT_EQ(run_sys("exit 5"), 0);
}

TEST_F(BoardExec, HostNameOfTheBoardOnly) {
  char before[256] = {}, after[256] = {};
  // The last byte stays out of reach and zero, because gethostname need not terminate a name it
  // cuts short.
  ASSERT_EQ(::gethostname(before, sizeof before - 1), 0);
  EXPECT_EQ(NetSetDNSHostName("door-7"), 0);
  ASSERT_EQ(::gethostname(after, sizeof after - 1), 0);
  EXPECT_STREQ(before, after);
  auto runs = exec_->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"hostname", "door-7"}));
  exec_->set_status("hostname", 1);
  // The exit code comes back plain, not shifted as from run_sys.
  EXPECT_EQ(NetSetDNSHostName("door-8"), 1);
}

TEST_F(BoardExec, WaitAndKillAreTheBoards) {
  char a0[] = "sshd";
  char* argv[] = {a0, nullptr};
  pid_t a = platform::processes().spawn("/var/usr/sshd", argv, nullptr);
  pid_t b = platform::processes().spawn("/var/usr/sshd", argv, nullptr);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);
  int status = -1;
  // The child started second is waited for first, so an answer that ignored the pid would be
  // caught.
  EXPECT_EQ(platform::processes().waitpid(b, &status, 0), b) << "its own child, not the first";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The first wait has already collected this child, so there is nothing left to wait for.
  EXPECT_EQ(platform::processes().waitpid(b, &status, 0), -1);
  EXPECT_EQ(errno, ECHILD);
  // Nobody has waited for a, so it can still be signalled.
  EXPECT_EQ(platform::processes().kill(a, SIGTERM), 0);
  EXPECT_EQ(platform::processes().kill(99999, SIGTERM), -1);
  EXPECT_EQ(errno, ESRCH);
  // The signal to the unknown pid 99999 is recorded too, although kill refused it.
  ASSERT_EQ(exec_->signals().size(), 2u);
  EXPECT_EQ(exec_->signals()[0].pid, a);
  EXPECT_EQ(exec_->signals()[0].signal, SIGTERM);
}

TEST_F(BoardExec, ARefusedSpawnRunsNothing) {
  // The fault hits the request that starts a program, so run_sys reports -1 and no run is
  // recorded.
  exec_->inject(sim::Fault::fail_ioctl(board_exec::kSpawn, EAGAIN));
  EXPECT_EQ(run_sys("true"), -1);
  EXPECT_TRUE(exec_->runs().empty());
}

TEST_F(BoardExec, ControlListsAndSetsAndKeepsTheNode) {
  sim::Transcript t;
  std::vector<std::string> lines;
  // The board's lines go to this vector and not to t, which is there because Control takes a
  // transcript.
  board_->set_transcript([&](const std::string& l) { lines.push_back(l); });
  sim::Control c(*board_, t);
  EXPECT_EQ(c.execute("exec 7 sh"), "ok\n");
  // The command sets an exit code just as set_status does: 7 comes back as 7 << 8.
  EXPECT_EQ(run_sys("echo hi"), 7 << 8);
  std::string list = c.execute("exec list");
  EXPECT_TRUE(contains(list, " /bin/sh sh -c echo hi = 7\n")) << list;
  EXPECT_TRUE(contains(c.execute("cut /dev/.board/exec"), "error: the process node cannot be cut"));
  bool seen = false;
  for (auto& l : lines) seen = seen || contains(l, "# run /bin/sh sh -c echo hi (pid ");
  EXPECT_TRUE(seen) << "the transcript shows the program";
  EXPECT_EQ(c.execute("exec clear"), "ok\n");
  EXPECT_EQ(c.execute("exec list"), "ok\n");
}

// The board's daemons are its process list; a signal ends one unless it is stubborn.
TEST_F(BoardExec, ProcessListAndKillAreTheBoards) {
  int daemon = exec_->start_process("RavovUdovez");
  int stubborn = exec_->start_process("watchdogd", true);
  std::vector<platform::Processes::Process> list;
  ASSERT_EQ(platform::processes().list(list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].pid, daemon);
  EXPECT_EQ(list[0].name, "RavovUdovez");
  EXPECT_EQ(list[1].name, "watchdogd");
  EXPECT_EQ(platform::processes().kill(daemon, 0), 0);  // only asks whether it runs
  EXPECT_EQ(platform::processes().kill(daemon, SIGKILL), 0);
  // Success means only that the signal was delivered: the stubborn process is still listed
  // afterwards.
  EXPECT_EQ(platform::processes().kill(stubborn, SIGKILL), 0);
  ASSERT_EQ(platform::processes().list(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].pid, stubborn);
  EXPECT_EQ(platform::processes().kill(daemon, SIGKILL), -1);
  EXPECT_EQ(errno, ESRCH);

  sim::Transcript t;
  sim::Control c(*board_, t);
  std::string started = c.execute("exec start a b");  // not a word it knows
  EXPECT_TRUE(contains(started, "error: usage:")) << started;
  started = c.execute("exec start camd");
  EXPECT_TRUE(contains(c.execute("exec ps"), " camd\n"));
  // The first line of the reply to "exec start" is what "exec stop" takes, so the text is cut at
  // the newline.
  EXPECT_EQ(c.execute("exec stop " + started.substr(0, started.find('\n'))), "ok\n");
  EXPECT_FALSE(contains(c.execute("exec ps"), "camd"));
  exec_->inject(sim::Fault::fail_ioctl(board_exec::kList, EIO));
  EXPECT_EQ(platform::processes().list(list), -1);
  // The vector still held the stubborn process from the call before, so a failed listing has to
  // empty it.
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace quern::test
