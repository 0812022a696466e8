// Byte-stream devices of the virtual board: a pty whose slave the library opens through a node of
// the root (a symbolic link to the slave). termios is the kernel's own. The model reads what the
// library writes on a thread of its own, answers with answer() and reports with send().
//
// The base applies the faults: to the answers (op read) silent (dropped), slow (sent later on the
// board's clock), damage and short; to what the library writes (op write) ignore (dropped before
// the model sees it), damage and short. The kernel answers the library's system calls on a pty,
// so a pty cannot fail one with an errno: cut the node instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct termios;

#include "model.h"

namespace quern::sim {

class Device;

class PtyDevice : public Model {
 public:
  explicit PtyDevice(std::string name);
  ~PtyDevice() override;

  const char* transport() const override { return "pty"; }
  void attach(Host& host, const std::string& path) override;
  void detach(Host& host, const std::string& path) override;

  // Makes the pty (raw mode) and the node `path` under `root`; throws std::runtime_error.
  void attach(const std::string& root, const std::string& path);
  // Removes the node and closes the pty; the library's reads then fail.
  void detach();

  // Bytes for the library to read, as they are (reports, and a test's deliberately bad bytes).
  // False when the device is detached or the bytes could not all be written within five seconds
  // (nobody reads the node).
  bool send(std::span<const uint8_t> bytes);
  // The model that answers the other ioctls made on this node (a pty answers only the terminal
  // requests): served at the pty's answers node (vdev::pty_ioctl_node) while the pty is attached
  // to a host. Set it before attaching.
  void set_ioctl_answers(std::shared_ptr<Device> answers);
  const std::shared_ptr<Device>& ioctl_answers() const { return answers_; }

  // An answer to what the library wrote, through the faults; `what` is its transcript line
  // (after the head). False when it could not be sent now. With a delay it goes that much later
  // on the board's clock (a device that paces what it sends), noted when it goes.
  bool answer(std::vector<uint8_t> bytes, const std::string& what, int64_t delay_ms = 0);
  // Answers held for later whose time on the board's clock has come but that have not gone yet.
  size_t due_answers();

 protected:
  // What the library wrote, in the order written, on the reader thread.
  virtual void on_bytes(std::span<const uint8_t> bytes) = 0;
  // An answer went out (now or late); `intact` when no fault touched it.
  virtual void answered(std::span<const uint8_t> bytes, bool intact) {}
  // Models call this first in their destructor: the base's threads must not outlive them.
  void stop_threads();
  // Hands what the library has written so far to on_bytes now, on the caller's thread (a model
  // that must see the bytes before some other event of the board is answered).
  void take_pending();
  // The terminal settings of the line as the library set them (the kernel's own); false when
  // the device is detached.
  bool line_settings(struct termios& t) const;
  bool set_line_settings(const struct termios& t);

  std::string refuses(const Fault& f) const override;
  void healed() override;

 private:
  void reader_loop();
  // Reads what is there and hands it on; false when the line has nothing (or is closed).
  bool take_one(int master);
  void timer_loop();
  void deliver_due();

  std::string node_;
  std::string pts_;  // the slave's number
  std::shared_ptr<Device> answers_;
  std::string answers_node_;
  int master_ = -1;
  int slave_ = -1;  // held open so the line never hangs up between the library's opens
  int wake_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;  // the descriptors and the node
  std::mutex send_mu_;     // one sender at a time: frames never interleave
  std::mutex take_mu_;     // one reader of the master at a time: bytes reach on_bytes in order

  // Answers held by a slow fault, due on the board's clock.
  struct Late {
    int64_t due_ns;
    std::vector<uint8_t> bytes;
    bool intact;
    std::string what;  // the transcript line of a paced answer (empty: a late one)
  };
  std::mutex late_mu_;
  std::condition_variable late_cv_;
  std::deque<Late> late_;
  size_t sending_ = 0;  // taken from late_, not yet written
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace quern::sim
