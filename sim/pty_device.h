// Byte-stream devices of the virtual board: a pty whose slave the library opens through a node of
// the root (a symbolic link to the slave). termios is the kernel's own. The model reads what the
// library writes on a thread of its own and sends bytes back with send().
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace quern::sim {

class PtyDevice {
 public:
  explicit PtyDevice(std::string name);
  virtual ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  const std::string& name() const { return name_; }

  // Makes the pty (raw mode) and the node `path` under `root`; throws std::runtime_error.
  void attach(const std::string& root, const std::string& path);
  // Removes the node and closes the pty; the library's reads then fail.
  void detach();

  // Bytes for the library to read. False when the device is detached or the bytes could not all
  // be written within five seconds (nobody reads the node).
  bool send(std::span<const uint8_t> bytes);

  // Receives a line for every exchange the model reports.
  void set_transcript(std::function<void(const std::string&)> sink);

 protected:
  // What the library wrote, in the order written, on the reader thread.
  virtual void on_bytes(std::span<const uint8_t> bytes) = 0;
  // One line of the board's transcript, headed by the board's time and the device name.
  void note(const std::string& what) const;
  // Models call this first in their destructor: the reader thread must not outlive them.
  void stop_reader();

 private:
  void reader_loop();

  std::string name_;
  std::string node_;
  int master_ = -1;
  int slave_ = -1;  // held open so the line never hangs up between the library's opens
  int wake_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;       // the descriptors and the node
  std::mutex send_mu_;          // one sender at a time: frames never interleave
  mutable std::mutex note_mu_;  // the transcript sink
  std::function<void(const std::string&)> transcript_;
};

}  // namespace quern::sim
