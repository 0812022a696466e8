// The virtual board's device host: serves virtual device models on socket nodes of a root over
// the virtual-device protocol, from a thread of a test or from the quern-board process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/vdev_protocol.h"

namespace quern::sim {

using vdev::Op;

struct Result {
  int64_t value = 0;
  int error = 0;  // errno when value is negative
  static Result ok(int64_t v = 0) { return {v, 0}; }
  static Result fail(int err) { return {-1, err}; }
};

// One open descriptor of a device.
struct Session {
  uint64_t id = 0;
  int flags = 0;
  int64_t position = 0;
  int peer = -1;  // the connection's socket: a model that blocks can see its client go away
};

// One request as the device saw it, byte for byte.
struct Record {
  int64_t time_ns = 0;  // the board's clock
  uint64_t session = 0;
  Op op = Op::Open;
  uint64_t request = 0;  // ioctl request, open flags, lseek offset, poll events
  uint64_t value = 0;    // plain ioctl argument, lseek whence
  std::vector<uint8_t> in;   // bytes written, ioctl argument in, read input
  std::vector<uint8_t> out;  // bytes read, ioctl argument out
  int64_t result = 0;
  int error = 0;
};

// A fault the device applies to its next matching requests.
struct Fault {
  enum class Kind { Fail, Short };
  Op op;
  Kind kind = Kind::Fail;
  int error = 5;        // Fail: errno (EIO by default)
  uint32_t length = 0;  // Short: bytes to transfer at most
  int times = 1;        // how many requests it hits; -1 for all
  std::optional<uint64_t> request;  // ioctl: only this request number

  static Fault fail(Op op, int error, int times = 1) { return {op, Kind::Fail, error, 0, times, std::nullopt}; }
  static Fault fail_ioctl(uint64_t request, int error, int times = 1) {
    return {Op::IoctlPtr, Kind::Fail, error, 0, times, request};
  }
  static Fault short_io(Op op, uint32_t length, int times = 1) {
    return {op, Kind::Short, 0, length, times, std::nullopt};
  }
};

class Device {
 public:
  explicit Device(std::string name);
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }

  // Faults.
  void inject(const Fault& f);
  void refuse_open(int error);  // 0 accepts opens again
  void clear_faults();

  // What the device was asked.
  std::vector<Record> records() const;
  std::vector<Record> records(Op op) const;
  void clear_records();
  // Called with every record as it is made (the board's transcript).
  void set_observer(std::function<void(const Device&, const Record&)> obs);

  // Runs one request; the host calls it from the session's thread.
  Result handle(Session& s, Op op, uint64_t arg0, uint64_t arg1, uint32_t count,
                std::span<const uint8_t> payload, std::vector<uint8_t>& out, int& pass_fd);
  // Wakes requests that wait inside the device; the host calls it when it stops.
  virtual void shutdown() {}
  virtual void on_close(Session&) {}
  // What a served request meant, in words, for the transcript; empty where the bytes say it all.
  virtual std::string explain(const Record&) const { return {}; }
  // Request bytes as the transcript shows them: hex, with any secret masked.
  virtual std::string bytes_text(std::span<const uint8_t> bytes) const;

 protected:
  // Answers of the model. The defaults refuse the request.
  virtual Result on_open(Session&, int flags) { return Result::ok(); }
  // buf holds the caller's buffer as it was (read with input); the model fills it.
  virtual Result on_read(Session&, std::vector<uint8_t>& buf);
  virtual Result on_write(Session&, std::span<const uint8_t> data);
  virtual Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg);
  virtual Result on_ioctl_value(Session&, uint64_t request, uint64_t value);
  virtual Result on_lseek(Session&, int64_t offset, int whence);
  virtual short on_poll(Session&, short events) { return events & (POLLIN | POLLOUT); }
  // Returns a memory descriptor to pass (the host closes it after sending) or a negative errno.
  virtual int on_mmap(Session&, uint64_t offset, uint64_t length) { return -19; }

 private:
  std::optional<Fault> take_fault(Op op, uint64_t request);
  void add_record(Record r);

  std::string name_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  int refuse_open_ = 0;
  std::vector<Record> records_;
  std::function<void(const Device&, const Record&)> observer_;
};

class Host {
 public:
  // Device nodes are made under `root` (paths of the board, such as "/dev/misc/gpio").
  explicit Host(std::string root);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Makes the node and serves the device on it. The host shares ownership of the device.
  void add(const std::string& path, std::shared_ptr<Device> device);
  // Removes the node (the device looks missing); restore() makes it again.
  void remove_node(const std::string& path);
  void restore_node(const std::string& path);
  std::shared_ptr<Device> device(const std::string& path) const;
  const std::string& root() const { return root_; }

  // Serving runs on a thread of the host until stop() or destruction.
  void start();
  void stop();

 private:
  struct Node;
  struct Connection;
  void accept_loop();
  void serve(Connection* c);
  int listen_on(const std::string& path);

  std::string root_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
  int wake_fd_ = -1;
  std::atomic<bool> running_{false};
  uint64_t next_session_ = 1;
};

}  // namespace quern::sim
