// The extra memory: the capture-stop handshake, the daemon that used the memory ended through
// the board's process list (exact name, numeric pid, no shell), the checks of /tmp/ExtMemsize
// and of the size, and the mapping of the board's window.
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <quern/sysinfo.h>
#include <quern/system.h>

#include "fork.h"
#include "devices/exec.h"
#include "devices/memory.h"
#include "platform/board_exec.h"
#include "sys_fixture.h"

namespace quern::test {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string read_host_file(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Adds the process node to the board and sets a model for which extra memory is available; tests
// change dev_hwinfo where they need another. exec_ is a plain pointer to the board's device and is
// valid only as long as board_ lives.
class ExtMem : public SysTest {
 protected:
  void SetUp() override {
    SysTest::SetUp();
    sim::add_process_node(*board_);
    exec_ = board_->device<sim::ExecDevice>(board_exec::kNode).get();
    std::strcpy(dev_hwinfo.product_model, "RMU210");
  }
  sim::MemoryDevice& mem() { return *board_->device<sim::MemoryDevice>("/dev/mem"); }
  sim::ExecDevice* exec_ = nullptr;
};

TEST_F(ExtMem, MapsTheZeroedRegionOnceTheDaemonHasGone) {
  clock_.set_auto_advance(true);
  // Fills the first 64 bytes, 16 words, with a value other than zero, so that the zeros read at
  // p[0] and p[15] prove that the call cleared them.
  for (uint64_t a = sim::kExtMemStart; a < sim::kExtMemStart + 64; a += 4) mem().poke(a, 0xdeadbeef);
  // The extra letter at the end tells an exact comparison from a prefix match: this process must
  // get no signal.
  exec_->start_process("RavovUdovezX");  // not its name
  exec_->start_process("sh");
  Output o = capture([&] {
    auto* p = static_cast<uint32_t*>(System_exMalloc(nullptr, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0u);
    EXPECT_EQ(p[15], 0u);
    p[1] = 0x5a5a;
    munmap(p, 4096);
  });
  uint32_t v = 0;
  // p[1] lies 4 bytes into the window, so finding the value at that address shows the mapping
  // reaches the board's memory and is not a private copy.
  EXPECT_TRUE(mem().peek(sim::kExtMemStart + 4, v));
  EXPECT_EQ(v, 0x5a5au);
  EXPECT_TRUE(exec_->signals().empty());
  EXPECT_TRUE(exec_->runs().empty()) << "no ps, no kill command";
  EXPECT_TRUE(contains(o.out, "System_exMalloc,size:4096\n"));
  EXPECT_TRUE(contains(o.out, "mem_start:0x87800000\n"));
  EXPECT_TRUE(contains(o.out, "Can't find pid RavovUdovez\n"));
  EXPECT_TRUE(contains(o.out, "not find RavovUdovez!\n"));
  // With no daemon to end there is nothing to wait for.
  EXPECT_TRUE(clock_.sleeps_ms().empty());
}

TEST_F(ExtMem, TheDaemonIsKilledByPidAndListedAgain) {
  clock_.set_auto_advance(true);
  // Two processes share the name, and both must be killed, in the order in which they were
  // started.
  int a = exec_->start_process("RavovUdovez");
  int b = exec_->start_process("RavovUdovez");
  Output o = capture([&] {
    // 0x800000 is the whole region of 8388608 bytes, the largest size accepted.
    void* p = System_exMalloc(nullptr, 0x800000);
    ASSERT_NE(p, nullptr);
    munmap(p, 0x800000);
  });
  auto sig = exec_->signals();
  ASSERT_EQ(sig.size(), 2u);
  EXPECT_EQ(sig[0].pid, a);
  EXPECT_EQ(sig[0].signal, SIGKILL);
  EXPECT_EQ(sig[1].pid, b);
  // The waits add up to 4050 ms on the manual clock, which moves itself on, so the test does not
  // spend that time.
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{2000, 2000, 50}));
  EXPECT_TRUE(contains(o.out, "Kill " + std::to_string(a) + " successful\n")) << o.out;
}

// Models with a front video chip that is not analog only count the daemon: the application
// must stop it; after 201 passes the board reboots.
TEST_F(ExtMem, ADaemonThatStaysRebootsTheBoard) {
  exec_->start_process("RavovUdovez", true);
  // Set before the fork, because the child works on its own copy of the clock and the parent could
  // not move it on afterwards.
  clock_.set_auto_advance(true);
  // The reboot ends the calling process, so the call runs in a child. The board is served from the
  // parent, which can therefore still count resets and signals once the child has ended.
  pid_t child = fork_when_threads_sleep();
  if (child == 0) {
    System_exMalloc(nullptr, 4096);
    ::_exit(3);  // not reached: the reboot ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 tells the reboot from a call that returned, which would end in 3.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(power().resets(), 1);
  EXPECT_EQ(exec_->signals().size(), 201u);
}

// The system object's slot 29: the window mapped for reading and writing, never for running code.
TEST_F(ExtMem, ThroughTheSystemObjectReadWriteNotExecutable) {
  clock_.set_auto_advance(true);
  SystemWrapper* w = nullptr;
  int desc = 0;
  ASSERT_EQ(createSystemWrapper(&desc, &w), 0);
  auto* p = static_cast<uint32_t*>(w->System_exMalloc(w, 8192));
  ASSERT_NE(p, nullptr);
  p[2] = 0x1234;
  uint32_t v = 0;
  EXPECT_TRUE(mem().peek(sim::kExtMemStart + 8, v));
  EXPECT_EQ(v, 0x1234u);
  char start[32];
  // A line of the maps file begins with the address range in hex, so the mapping is found by its
  // start address and the dash.
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(p));
  std::string perms;
  std::istringstream maps(read_host_file("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);)
    if (line.rfind(start, 0) == 0) perms = line.substr(line.find(' ') + 1, 4);
  // The fourth letter, shared or private, is left out. If no line matched, perms is empty and the
  // comparison fails.
  EXPECT_EQ(perms.substr(0, 3), "rw-") << perms;
  munmap(p, 8192);
  EXPECT_EQ(w->release(w), 0);
}

// A process list that cannot be read: said, then the board reboots.
TEST_F(ExtMem, AFailedProcessListReboots) {
  clock_.set_auto_advance(true);
  const std::string out = host_path("/child.out");
  // Text still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  pid_t child = fork_when_threads_sleep();
  if (child == 0) {
    struct NoList final : platform::Processes {
      int list(std::vector<Process>&) override {
        errno = EIO;
        return -1;
      }
    };
    // Static, so that the object outlives this block while the library holds a pointer to it. It
    // is installed in the child alone; the parent's process list stays as it was.
    static NoList processes;
    platform::set_processes(&processes);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    // _exit does not flush stdio, so the message has to reach the file as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    System_exMalloc(nullptr, 4096);
    ::_exit(3);  // not reached: the reboot ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(power().resets(), 1);
  EXPECT_TRUE(contains(read_file("/child.out"), "Call cmd 'ps' Failed!\n")) << read_file("/child.out");
  EXPECT_TRUE(exec_->signals().empty());
}

TEST_F(ExtMem, CaptureStopsFirst) {
  // With a front video chip the call first asks capture to stop; the two interface values below
  // pick between going on at once and waiting for the flag to clear.
  dev_hwinfo.fvideo_chip = 1;
  dev_hwinfo.video_interface = 4;  // analog: no wait
  clock_.set_auto_advance(true);
  void* p = System_exMalloc(nullptr, 4096);
  ASSERT_NE(p, nullptr);
  munmap(p, 4096);
  EXPECT_EQ(Get_capstopflg(), 0);

  dev_hwinfo.video_interface = 0;
  clock_.clear_sleeps();
  Output o = capture([&] { EXPECT_EQ(System_exMalloc(nullptr, 4096), nullptr); });
  // Nobody clears the flag, so the call gives up after 11 waits of one second and leaves the flag
  // at 1.
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(11, 1000));
  EXPECT_TRUE(contains(o.out, "stop capture failed\xA3\xACwait timeout\n")) << o.out;
  EXPECT_EQ(Get_capstopflg(), 1);

  // The capture thread clears it during the second wait.
  clock_.set_auto_advance(false);
  clock_.clear_sleeps();
  void* got = nullptr;
  // The call blocks on the manual clock, so it needs a thread of its own while the test moves time
  // on.
  std::thread t([&] { got = System_exMalloc(nullptr, 4096); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance_ms(1000);
  // The flag must not be cleared before the thread is in its second wait, or the number of sleeps
  // checked at the end would not be certain.
  ASSERT_TRUE(clock_.wait_for_sleepers_ahead([] { return size_t{1}; }));
  EXPECT_EQ(Set_capstopflg(0), 0);
  clock_.advance_ms(1000);
  t.join();
  ASSERT_NE(got, nullptr);
  munmap(got, 4096);
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{1000, 1000}));
}

// What is refused maps nothing and ends nothing.
TEST_F(ExtMem, RefusedSizesAndFiles) {
  clock_.set_auto_advance(true);
  // A daemon is running in every case, so a call that ended it before checking size and file would
  // leave a signal behind.
  exec_->start_process("RavovUdovez");
  const std::string file = host_path(QUERN_EXT_MEM_FILE);
  // The cases run in order on one root: the two bad sizes come first, while the file is still
  // good, and each later case replaces what the one before left. 0x800001 is one byte more than
  // the region holds.
  struct Case {
    const char* what;
    uint32_t size;
    std::function<void()> prepare;
  } cases[] = {
      {"past the region", 0x800001, [] {}},
      {"nothing", 0, [] {}},
      {"no file", 4096, [&] { std::filesystem::remove(file); }},
      {"a link", 4096,
       [&] {
         std::filesystem::remove(file);
         write_file("/tmp/real", "mem_start 2273312768\nmem_size 8388608\n");
         // The target has valid contents, start 0x87800000 and size 0x800000, so it is the link
         // itself that is refused.
         std::filesystem::create_symlink(host_path("/tmp/real"), file);
       }},
      {"writable by others", 4096,
       [&] {
         // Removes the link and not its target; otherwise the write below would go through it to
         // /tmp/real.
         std::filesystem::remove(file);
         write_file(QUERN_EXT_MEM_FILE, "mem_start 2273312768\nmem_size 8388608\n");
         ::chmod(file.c_str(), 0666);
       }},
      {"a folder", 4096,
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    Output o = capture([&] { EXPECT_EQ(System_exMalloc(nullptr, c.size), nullptr); });
    EXPECT_TRUE(exec_->signals().empty());
    // Size 4096 marks the cases with a bad file, for which the maximum is 0 as well; in the size
    // cases the file still gives the full 0x800000.
    EXPECT_EQ(System_getMaxExtMem(), c.size == 4096 ? 0u : 0x800000u);
  }
  // The last case left a folder under this name, and a file cannot be written until it is gone.
  std::filesystem::remove_all(file);
  // A start outside the board's memory: the map is refused.
  write_file(QUERN_EXT_MEM_FILE, "mem_start 2147483648\nmem_size 8388608\n");
  ::chmod(file.c_str(), 0644);
  // The file itself is acceptable now, but its start, 0x80000000, lies below the window at
  // 0x87800000, so the call gets as far as the mapping and fails there.
  Output o = capture([&] { EXPECT_EQ(System_exMalloc(nullptr, 4096), nullptr); });
  EXPECT_TRUE(has_error(o.out, "System_exMalloc", "mmap error!\n")) << o.out;
}

TEST_F(ExtMem, MaxSizeByModel) {
  Output o = capture([] { EXPECT_EQ(System_getMaxExtMem(), 0x800000u); });
  EXPECT_TRUE(contains(o.out, "memsize:8388608\n"));
  // The file stays in place during this loop, so the zero comes from the model name alone.
  for (const char* m : {"RMU660D", "RMU670D", "GSU725", "RMU275", "RMU660E"}) {
    std::strcpy(dev_hwinfo.product_model, m);
    EXPECT_EQ(System_getMaxExtMem(), 0u) << m;
  }
  // Back to a model that has the memory, so that the next zero is due to the missing file.
  std::strcpy(dev_hwinfo.product_model, "RMU210");
  std::filesystem::remove(host_path(QUERN_EXT_MEM_FILE));
  o = capture([] { EXPECT_EQ(System_getMaxExtMem(), 0u); });
  EXPECT_TRUE(has_error(o.out, "System_getMaxExtMem", "System_getMaxExtMem error:-2 \n")) << o.out;
}

}  // namespace
}  // namespace quern::test
