/*
 * Imitates running programs without starting any: a spawn request is recorded, gets a pid and an
 * exit status set beforehand, and counts as finished at once. Wait requests then collect these
 * runs, while kill and list requests also work on a separate table of named daemons that commands
 * start and stop. Runs and daemons draw their pids from one counter, so a pid means one or the
 * other. One mutex guards all of it, and the text functions work on copies taken under it.
 */
#include "devices/exec.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>

#include "board.h"
#include "control.h"
#include "platform/board_exec.h"

namespace quern::sim {

namespace {

// path NUL arg NUL ... from a spawn record.
std::vector<std::string> split_record(const std::vector<uint8_t>& rec) {
  // The bytes "/bin/a", NUL, "-x", NUL give two words. Two NULs in a row give an empty word, which
  // is kept as an empty argument.
  std::vector<std::string> words;
  size_t at = 0;
  while (at < rec.size()) {
    size_t end = at;
    while (end < rec.size() && rec[end] != 0) ++end;
    if (end == rec.size()) break;  // the last word is not terminated: not a word
    words.emplace_back(reinterpret_cast<const char*>(rec.data() + at), end - at);
    at = end + 1;
  }
  return words;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const ExecDevice::Run& r) {
  std::string s = r.path;
  for (const std::string& a : r.argv) s += " " + a;
  return s;
}

}  // namespace

ExecDevice::ExecDevice() : Device("exec") {}

// The program may be given as a full path or as a bare file name; status_for() tries both.
void ExecDevice::set_status(const std::string& program, int status) {
  std::lock_guard<std::mutex> g(mu_);
  statuses_[program] = status;
}

std::vector<ExecDevice::Run> ExecDevice::runs() const {
  std::lock_guard<std::mutex> g(mu_);
  return runs_;
}

std::vector<ExecDevice::Signal> ExecDevice::signals() const {
  std::lock_guard<std::mutex> g(mu_);
  return signals_;
}

int ExecDevice::start_process(const std::string& name, bool stubborn) {
  std::lock_guard<std::mutex> g(mu_);
  processes_.push_back({++next_pid_, name, stubborn});
  return processes_.back().pid;
}

// Removes the daemon even if it is stubborn, which matters only to signals.
bool ExecDevice::stop_process(int pid) {
  std::lock_guard<std::mutex> g(mu_);
  return std::erase_if(processes_, [pid](const Process& p) { return p.pid == pid; }) > 0;
}

std::vector<ExecDevice::Process> ExecDevice::processes() const {
  std::lock_guard<std::mutex> g(mu_);
  return processes_;
}

// Afterwards a wait for one of the dropped pids fails with ECHILD and a kill with ESRCH. Daemons,
// exit statuses and the pid counter stay, so pids are not used again.
void ExecDevice::clear() {
  std::lock_guard<std::mutex> g(mu_);
  runs_.clear();
  signals_.clear();
}

// Needs mu_ held. The full path wins over the file name: with "sh" set to 3 and "/bin/sh" to 0,
// /bin/sh exits with 0 and /usr/bin/sh with 3. A program without an entry exits with 0.
int ExecDevice::status_for(const std::string& path) const {
  if (auto it = statuses_.find(path); it != statuses_.end()) return it->second;
  if (auto it = statuses_.find(base_name(path)); it != statuses_.end()) return it->second;
  return 0;
}

Result ExecDevice::on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) {
  std::lock_guard<std::mutex> g(mu_);
  if (request == board_exec::kSpawn) {
    std::vector<std::string> words = split_record(arg);
    if (words.empty() || words[0].empty()) return Result::fail(EFAULT);
    Run r;
    r.pid = ++next_pid_;
    r.path = words[0];
    // The path is not repeated here, so argv holds just the arguments after it.
    r.argv.assign(words.begin() + 1, words.end());
    // Fixed at the spawn: a status set later affects later runs, not this one.
    r.status = status_for(r.path);
    runs_.push_back(std::move(r));
    return Result::ok(runs_.back().pid);
  }
  if (request == board_exec::kWait) {
    board_exec::Wait w;
    if (arg.size() != sizeof w) return Result::fail(EINVAL);
    std::memcpy(&w, arg.data(), sizeof w);
    for (Run& r : runs_) {
      // A pid of -1 takes the oldest run not yet waited for. A run is handed out once, so waiting
      // for the same pid again ends in ECHILD.
      if (r.waited || (w.pid != -1 && w.pid != r.pid)) continue;
      r.waited = true;
      // Packs the exit code the way waitpid reports a normal exit, in the second byte: 3 becomes
      // 0x0300, and WEXITSTATUS gives 3 again.
      w.status = static_cast<int32_t>(W_EXITCODE(r.status & 0xFF, 0));
      std::memcpy(arg.data(), &w, sizeof w);
      return Result::ok(r.pid);
    }
    return Result::fail(ECHILD);
  }
  if (request == board_exec::kKill) {
    board_exec::Kill k;
    if (arg.size() != sizeof k) return Result::fail(EINVAL);
    std::memcpy(&k, arg.data(), sizeof k);
    // Recorded before the pid is looked up, so signals to unknown pids show in the list too.
    signals_.push_back({k.pid, k.signal});
    // A recorded run accepts a signal whether or not it was waited for, and its exit status does
    // not change.
    for (const Run& r : runs_)
      if (r.pid == k.pid) return Result::ok();
    for (auto it = processes_.begin(); it != processes_.end(); ++it) {
      if (it->pid != k.pid) continue;
      // Signal 0 just tests that the process exists, as with kill(). Erasing invalidates the
      // iterator, so the loop must be left right after it.
      if (k.signal != 0 && !it->stubborn) processes_.erase(it);
      return Result::ok();
    }
    return Result::fail(ESRCH);
  }
  if (request == board_exec::kList) {
    std::string text;
    for (const Process& p : processes_) text += std::to_string(p.pid) + " " + p.name + "\n";
    // A list that does not fit fails as a whole instead of being cut. One that fills the buffer
    // exactly has no NUL behind it, so the reader has to go by the returned length.
    if (text.size() > arg.size()) return Result::fail(ERANGE);
    std::fill(arg.begin(), arg.end(), 0);
    std::copy(text.begin(), text.end(), arg.begin());
    return Result::ok(static_cast<int64_t>(text.size()));
  }
  return Result::fail(ENOTTY);
}

std::string ExecDevice::explain(const Record& rec) const {
  if (rec.op != Op::IoctlPtr) return {};
  if (rec.request == board_exec::kSpawn) {
    std::vector<std::string> words = split_record(rec.in);
    std::string s = "run";
    for (const std::string& w : words) s += " " + w;
    // The result of a spawn is the new pid.
    return s + " (pid " + std::to_string(rec.result) + ")";
  }
  if (rec.request == board_exec::kWait && rec.out.size() == sizeof(board_exec::Wait)) {
    board_exec::Wait w;
    std::memcpy(&w, rec.out.data(), sizeof w);
    return "wait pid " + std::to_string(rec.result) + ": exit " + std::to_string(WEXITSTATUS(w.status));
  }
  if (rec.request == board_exec::kList) return "process list (" + std::to_string(rec.result) + " bytes)";
  if (rec.request == board_exec::kKill && rec.in.size() == sizeof(board_exec::Kill)) {
    board_exec::Kill k;
    std::memcpy(&k, rec.in.data(), sizeof k);
    return "kill pid " + std::to_string(k.pid) + " signal " + std::to_string(k.signal);
  }
  return {};
}

std::string processes_text(const ExecDevice& dev) {
  std::string s;
  // The mark for stubborn daemons appears here but not in the list a client gets by ioctl.
  for (const ExecDevice::Process& p : dev.processes())
    s += std::to_string(p.pid) + " " + p.name + (p.stubborn ? " (stubborn)" : "") + "\n";
  return s;
}

std::string runs_text(const ExecDevice& dev) {
  std::string s;
  // Runs come first and signals after them, each in their own order, so the text does not show
  // which signal fell between which runs.
  for (const ExecDevice::Run& r : dev.runs()) s += std::to_string(r.pid) + " " + joined(r) + " = " + std::to_string(r.status) + "\n";
  for (const ExecDevice::Signal& k : dev.signals())
    s += "kill " + std::to_string(k.pid) + " " + std::to_string(k.signal) + "\n";
  return s;
}

void add_process_node(Board& board) {
  // A process node already present is kept, along with its runs and daemons.
  if (!board.device<ExecDevice>(board_exec::kNode)) board.add_device(board_exec::kNode, std::make_shared<ExecDevice>());
}

namespace {

ControlExtension exec_commands([](Control& c) {
  c.add("exec",
        "exec list | exec STATUS PROGRAM (exit status the program gets) | exec clear (programs the library ran) | "
        "exec ps | exec start NAME [stubborn] | exec stop PID (the board's daemons)",
        [&c](const Control::Args& a) -> std::string {
          auto dev = c.board().device<ExecDevice>(board_exec::kNode);
          if (!dev) throw std::runtime_error("no process node on this board");
          if (a.size() == 2 && a[1] == "list") return runs_text(*dev);
          if (a.size() == 2 && a[1] == "clear") {
            dev->clear();
            return "";
          }
          if (a.size() == 2 && a[1] == "ps") return processes_text(*dev);
          // The reply is the new pid, which "exec stop" takes.
          if ((a.size() == 3 || (a.size() == 4 && a[3] == "stubborn")) && a[1] == "start")
            return std::to_string(dev->start_process(a[2], a.size() == 4)) + "\n";
          if (a.size() == 3 && a[1] == "stop") {
            if (!dev->stop_process(static_cast<int>(parse_long(a[2], 1, INT32_MAX))))
              throw std::runtime_error("no daemon with pid " + a[2]);
            return "";
          }
          // Has to come after start and stop, which can also have three words: "exec start NAME"
          // would otherwise have "start" parsed as an exit status. "exec 3 reboot" makes later
          // runs of reboot exit with 3.
          if (a.size() == 3) {
            dev->set_status(a[2], static_cast<int>(parse_long(a[1], 0, 255)));
            return "";
          }
          throw std::runtime_error(
              "usage: exec list | exec STATUS PROGRAM | exec clear | exec ps | exec start NAME [stubborn] | exec stop PID");
        });
});

}  // namespace

}  // namespace quern::sim
