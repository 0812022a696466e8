// The board's process node "/dev/.board/exec": the library's process runner asks it to run a
// program, wait for it or signal it, and it records the request instead of running anything on
// the host. Each program gets the exit status set for it (0 unless told otherwise).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"

namespace quern::sim {

class Board;

class ExecDevice final : public Device {
 public:
  // One program the library ran, or one signal it sent.
  struct Run {
    int pid = 0;
    std::string path;
    std::vector<std::string> argv;
    int status = 0;       // the exit status it was given
    bool waited = false;  // the library has waited for it
  };
  struct Signal {
    int pid = 0;
    int signal = 0;
  };

  // A process the board runs by itself (a daemon), as its process list shows it.
  struct Process {
    int pid = 0;
    std::string name;
    bool stubborn = false;  // survives signals
  };

  ExecDevice();
  // Starts a daemon named `name` on the board; its pid. A signal other than 0 ends it unless it
  // is stubborn.
  int start_process(const std::string& name, bool stubborn = false);
  bool stop_process(int pid);
  std::vector<Process> processes() const;
  // The exit status a program gets from now on; the program is named by its path or its last
  // path component ("sshd" matches "/var/usr/sshd").
  void set_status(const std::string& program, int status);
  std::vector<Run> runs() const;
  std::vector<Signal> signals() const;
  void clear();

  std::string explain(const Record& r) const override;

 protected:
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;

 private:
  int status_for(const std::string& path) const;

  mutable std::mutex mu_;
  std::map<std::string, int> statuses_;
  std::vector<Run> runs_;
  std::vector<Signal> signals_;
  std::vector<Process> processes_;
  int next_pid_ = 1000;
};

// Serves the process node on a board (quern-board does it for every model). Tests whose programs
// must not run on the host do it too; without the node the library runs the real programs.
void add_process_node(Board& board);

// "PID NAME" lines of the board's daemons, as the process list answers them (`exec ps`).
std::string processes_text(const ExecDevice& dev);

// "PID PATH ARG..." then " = STATUS" (or "killed" lines), one a line, for `exec list`.
std::string runs_text(const ExecDevice& dev);

}  // namespace quern::sim
