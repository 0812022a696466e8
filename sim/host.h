// The virtual board's device host: serves virtual device models on socket nodes of a root over
// the virtual-device protocol, from a thread of a test or from the quern-board process.
#pragma once

#include <atomic>
#include <deque>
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

#include "model.h"

namespace quern::sim {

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
  // The client has gone (its process ended, or the host stops).
  bool hung_up() const;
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
  std::string fault;  // the faults that hit it, in words
};

// A model served on a socket node of the host over the virtual-device protocol. The base
// applies the faults: fail and short as asked; silent holds the reply until the model is healed
// (a poll reports nothing ready); slow holds it on the board's clock; damage corrupts the bytes
// a read or an ioctl gives back; ignore takes a write (or an ioctl record) without the model.
class Device : public Model {
 public:
  // Requests kept per device unless set otherwise: the oldest go first, also once the kept
  // requests' bytes pass kRecordBytes (a flash sector write carries its whole sector).
  static constexpr size_t kRecords = 4096;
  static constexpr size_t kRecordBytes = 16u << 20;

  explicit Device(std::string name);
  ~Device() override;

  const char* transport() const override { return "socket"; }
  void attach(Host& host, const std::string& path) override;
  void detach(Host& host, const std::string& path) override;

  // What the device was asked: the last record_capacity() requests.
  std::vector<Record> records() const;
  std::vector<Record> records(Op op) const;
  void clear_records();
  void set_record_capacity(size_t n);
  size_t record_capacity() const;
  // Called with every record as it is made.
  void set_observer(std::function<void(const Device&, const Record&)> obs);

  // Runs one request; the host calls it from the session's thread.
  Result handle(Session& s, Op op, uint64_t arg0, uint64_t arg1, uint32_t count,
                std::span<const uint8_t> payload, std::vector<uint8_t>& out, int& pass_fd);
  // Wakes requests that wait inside the device; the host calls it when it stops.
  virtual void shutdown() {}
  virtual void on_close(Session&) {}
  // What a served request meant, in words, for the transcript; empty where the bytes say it all.
  virtual std::string explain(const Record&) const { return {}; }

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
  // Returns a memory descriptor to pass (the host closes it after sending) or a negative errno;
  // `at` (preset to `offset`) is where the window begins in that memory.
  virtual int on_mmap(Session&, uint64_t offset, uint64_t length, uint64_t& at) { return -19; }

  std::string refuses(const Fault& f) const override;

 private:
  Result serve(Session& s, Op op, uint64_t arg0, uint64_t arg1, uint32_t count, std::span<const uint8_t> payload,
               std::vector<uint8_t>& out, int& pass_fd, uint32_t limit);
  void add_record(Record r);
  void trim_records();  // under mu_

  mutable std::mutex mu_;
  std::deque<Record> records_;
  size_t capacity_ = kRecords;
  size_t record_bytes_ = 0;  // in and out bytes of records_
  std::function<void(const Device&, const Record&)> observer_;
};

// One line of the board's transcript for a request a device served.
std::string describe(const Device& device, const Record& r);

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
