// The platform seam. Everything above src/platform reaches device nodes, system files, the clock
// and processes through these functions only. On the board they are the plain system calls; under
// QUERN_ROOT they reach the virtual board.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace quern::platform {

// ---- Paths -------------------------------------------------------------------------------------

// The root that absolute paths resolve under ("" for none). Read from QUERN_ROOT at load time.
const std::string& root();
// Replaces the root (tests; each test has its own). An empty string means no root.
void set_root(const std::string& dir);
// Resolves an absolute path of the board's file system to the path to use on this machine.
std::string resolve(const char* path);

// A path ready for a system call: the caller's own text when there is nothing to resolve (no
// root, as on the board), so the call costs no copy. Lives no longer than the caller's text.
class ResolvedPath {
 public:
  explicit ResolvedPath(const char* path);
  ResolvedPath(const ResolvedPath&) = delete;
  ResolvedPath& operator=(const ResolvedPath&) = delete;
  const char* c_str() const { return text_; }

 private:
  std::string owned_;
  const char* text_;
};

// Called with every path that would reach outside the root; tests install one that fails the test.
using PathGuard = std::function<void(const char* path, const std::string& resolved)>;
void set_path_guard(PathGuard guard);

// ---- Device I/O and files ----------------------------------------------------------------------

int open(const char* path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void* buf, size_t len);
ssize_t write(int fd, const void* buf, size_t len);
off_t lseek(int fd, off_t offset, int whence);
// ioctl with a pointer to an argument record of `size` bytes (many drivers here do not encode the
// size in the request number).
int ioctl(int fd, unsigned long request, void* arg, size_t size);
// ioctl whose argument is a plain value.
int ioctl_value(int fd, unsigned long request, unsigned long value);
int poll(struct pollfd* fds, nfds_t count, int timeout_ms);
// The offset is unsigned and 64-bit: physical addresses of the board's memory lie above 2 GB,
// past a 32-bit off_t. A virtual device answers with a memory descriptor and the offset in it.
void* mmap(void* addr, size_t len, int prot, int flags, int fd, uint64_t offset);
int munmap(void* addr, size_t len);
int fsync(int fd);
int fchmod(int fd, mode_t mode);
int fchown(int fd, uid_t owner, gid_t group);
int fstat(int fd, struct stat* st);
int ftruncate(int fd, off_t len);
// fcntl(F_DUPFD): a copy of fd numbered `lowest` or above; a virtual device stays virtual.
int dup_above(int fd, int lowest);
// True when fd was opened on a virtual device of the virtual board.
bool is_virtual(int fd);

FILE* fopen(const char* path, const char* mode);
int stat(const char* path, struct stat* st);
// The status of the path itself: a link is not followed.
int lstat(const char* path, struct stat* st);
int access(const char* path, int mode);
int unlink(const char* path);
int rename(const char* from, const char* to);
int mkdir(const char* path, mode_t mode);
// Removes a file, or a folder with everything in it, without ever following a symbolic link:
// links, devices and other special files are left where they are (with the folders holding
// them). Every step works relative to its folder's descriptor (openat/unlinkat), so no path is
// built or cut. `failed` is told of each file (is_dir false) or folder that could not go.
void remove_tree(const char* path, const std::function<void(bool is_dir, int err)>& failed);
DIR* opendir(const char* path);
// Opens a folder that is not a symbolic link (O_NOFOLLOW): null with ELOOP or ENOTDIR otherwise.
DIR* opendir_nofollow(const char* path);
ssize_t readlink(const char* path, char* buf, size_t len);
int truncate(const char* path, off_t len);
int flock(int fd, int operation);
key_t ftok(const char* path, int id);

// ---- Clock -------------------------------------------------------------------------------------

class Clock;

// Ends one thread's sleep early (Clock::sleep_ns with a Wakeup). Any thread may ring it.
class Wakeup {
 public:
  explicit Wakeup(Clock& clock) : clock_(clock) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  Clock& clock() const { return clock_; }
  // Ends the sleep in progress on this wakeup, or the next one at once.
  void ring();
  // Forgets a ring that has not ended a sleep yet (the sleeper is about to look for itself).
  void arm() { rung.store(false); }
  // Sleeps at most ns on its clock; see Clock::sleep_ns.
  int64_t sleep_ns(int64_t ns);

  // The sleeper's state, for the clocks: `rung` is set under the clock's own lock, or under
  // `mu` for a clock that sleeps on `cv`.
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> rung{false};

 private:
  Clock& clock_;
};

class Clock {
 public:
  // A sleep without a time limit: it ends only when rung.
  static constexpr int64_t kForever = INT64_MAX;

  virtual ~Clock() = default;
  virtual int64_t monotonic_ns() = 0;
  virtual int64_t realtime_ns() = 0;
  virtual void sleep_ns(int64_t ns) = 0;
  // Sleeps at most ns (kForever: no limit), less when `w` is rung meanwhile; a ring that came
  // since the last sleep on `w` ended ends it at once. Returns the time that was left when a
  // ring ended it (above 0), or 0 when the time ran out. This base sleeps in slices of 10 ms.
  virtual int64_t sleep_ns(int64_t ns, Wakeup& w);
  // Rings `w` (which sleeps, or will sleep, on this clock).
  virtual void ring(Wakeup& w);
};

Clock& clock();
// The machine's own clock: clock() when none is installed.
Clock& system_clock();
// Installs a clock (null: the system clock). The caller keeps it alive while installed.
void set_clock(Clock* c);

void sleep_ms(uint32_t ms);
void sleep_us(uint64_t us);
int64_t monotonic_ms();
int64_t realtime_s();

// ---- Processes ---------------------------------------------------------------------------------

// Under a root that has the board's process node ("/dev/.board/exec", platform/board_exec.h),
// spawn, waitpid and kill are requests to the board: it records the program and answers its exit
// status; nothing runs on the host. Without the node they are the real calls.
class Processes {
 public:
  virtual ~Processes() = default;
  // Runs path with argv in a child made by vfork; in the child, `child_setup` runs first.
  // Returns the child's pid or -1; the caller waits for it.
  virtual pid_t spawn(const char* path, char* const argv[], const std::function<void()>& child_setup);
  virtual pid_t waitpid(pid_t pid, int* status, int options);
  virtual int kill(pid_t pid, int sig);
  // The processes running now: each one's pid and name (/proc/PID/comm on the board; the
  // board's process list under a root that has the process node). 0, or -1 with errno.
  struct Process {
    pid_t pid;
    std::string name;
  };
  virtual int list(std::vector<Process>& out);
  // Ends the calling process at once with `status`, no exit handlers (_exit).
  [[noreturn]] virtual void exit_now(int status);
  // The board's final reset; does not return when it works. Under a root it never reaches the
  // host: it writes "reset" to the virtual board's node "/dev/.board/power" and ends the process.
  virtual int reboot(int how);
};

Processes& processes();
// Installs a process runner (null: the real one). The caller keeps it alive while installed.
void set_processes(Processes* p);

// ---- Running a program -------------------------------------------------------------------------

// The steps of run() that can fail.
enum class RunStep { IgnoreInt, IgnoreQuit, BlockChld, Spawn, Wait, RestoreInt, RestoreQuit, RestoreMask };

// Told of each failed step with its errno. The child's restores (in_child) are told from the child,
// before the program starts.
using RunReport = std::function<void(RunStep step, bool in_child, int err)>;

struct RunResult {
  bool signals_ok = true;  // every signal set-up and restore of the caller worked
  bool waited = false;     // status holds the child's raw wait status
  int status = -1;
};

// Runs path with argv through processes() and waits for it, as system(3) runs the shell: while any
// child of run() is alive, SIGINT and SIGQUIT are ignored in the process (a count under a lock: the
// first run saves the dispositions, the last one puts them back), and SIGCHLD is blocked in the
// calling thread so that no handler reaps the child. The child starts with the saved dispositions
// and the caller's mask. A failed set-up starts no child; an interrupted wait is repeated.
RunResult run(const char* path, char* const argv[], const RunReport& report = {});

}  // namespace quern::platform
