/*
 * Serves device models on Unix socket nodes. One acceptor thread polls the listening sockets
 * together with an eventfd, which the other methods write to when the node table or the running
 * state changes, and starts a thread per connection. That thread reads a request, passes it
 * through Device::handle and sends the reply. handle lays the injected faults around the model's
 * own answer, then records the request and writes it to the transcript. The host's mutex guards
 * its nodes and connections; a separate one in the device guards its records and observer.
 */
#include "host.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platform.h"

namespace quern::sim {

// ---- Device ------------------------------------------------------------------------------------

bool Session::hung_up() const {
  // A session without a socket has no client that could leave.
  if (peer < 0) return false;
  pollfd p{peer, POLLRDHUP, 0};
  // The zero timeout makes this a glance that does not wait. The shutdown of the socket in
  // Host::stop() shows up here too, which lets held requests end.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

Device::Device(std::string name) : Model(std::move(name)) {}
Device::~Device() = default;

void Device::attach(Host& host, const std::string& path) {
  // shared_from_this() needs the device to be owned by a shared_ptr already.
  host.add(path, std::static_pointer_cast<Device>(shared_from_this()));
}

void Device::detach(Host& host, const std::string& path) { host.remove_node(path); }

// Gives the reason a fault cannot apply to an operation, or an empty string when it can. The pairs
// follow handle() and serve(): a Short limit, for instance, is used there by reads and writes
// alone.
std::string Device::refuses(const Fault& f) const {
  using K = Fault::Kind;
  const std::string what = std::string(Fault::name(f.kind)) + " " + op_name(f.op);
  switch (f.kind) {
    case K::Short:
      if (f.op != Op::Read && f.op != Op::Write) return what + ": only reads and writes transfer bytes";
      break;
    case K::Damage:
      if (f.op != Op::Read && f.op != Op::IoctlPtr) return what + ": only reads and ioctls give bytes back";
      break;
    case K::Ignore:
      if (f.op != Op::Write && f.op != Op::IoctlPtr && f.op != Op::IoctlVal)
        return what + ": only writes and ioctls can be dropped";
      break;
    case K::Slow:
      if (f.delay_ms < 0) return what + ": a delay is not negative";
      break;
    case K::Fail:
    case K::Silent:
      break;
  }
  return {};
}

std::vector<Record> Device::records() const {
  std::lock_guard<std::mutex> g(mu_);
  return {records_.begin(), records_.end()};
}

std::vector<Record> Device::records(Op op) const {
  std::vector<Record> out;
  // records() copies under the lock and releases it, so the filter runs on a private copy.
  for (auto& r : records())
    if (r.op == op) out.push_back(r);
  return out;
}

void Device::clear_records() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
  record_bytes_ = 0;
}

void Device::trim_records() {
  // The newest record stays even when it alone is larger than kRecordBytes, hence the size check
  // beside the byte limit.
  while (records_.size() > capacity_ || (records_.size() > 1 && record_bytes_ > kRecordBytes)) {
    record_bytes_ -= records_.front().in.size() + records_.front().out.size();
    records_.pop_front();
  }
}

void Device::set_record_capacity(size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  // At least one record is kept, so a capacity of 0 becomes 1.
  capacity_ = n ? n : 1;
  trim_records();
}

size_t Device::record_capacity() const {
  std::lock_guard<std::mutex> g(mu_);
  return capacity_;
}

void Device::set_observer(std::function<void(const Device&, const Record&)> obs) {
  std::lock_guard<std::mutex> g(mu_);
  observer_ = std::move(obs);
}

void Device::add_record(Record r) {
  std::function<void(const Device&, const Record&)> obs;
  {
    std::lock_guard<std::mutex> g(mu_);
    records_.push_back(r);
    record_bytes_ += r.in.size() + r.out.size();
    trim_records();
    // The observer is copied here and called after the lock is released. It can then call
    // records() on the device, which would deadlock on mu_ otherwise.
    obs = observer_;
  }
  if (obs) obs(*this, r);
  if (has_transcript()) transcript_line(describe(*this, r));
}

Result Device::on_read(Session&, std::vector<uint8_t>&) { return Result::fail(EINVAL); }
Result Device::on_write(Session&, std::span<const uint8_t>) { return Result::fail(EINVAL); }
Result Device::on_ioctl(Session&, uint64_t, std::vector<uint8_t>&) { return Result::fail(ENOTTY); }
Result Device::on_ioctl_value(Session&, uint64_t, uint64_t) { return Result::fail(ENOTTY); }
Result Device::on_lseek(Session&, int64_t, int) { return Result::fail(ESPIPE); }

// Hands the request to the model's hook for the operation. limit is the length of a Short fault,
// or UINT32_MAX without one.
Result Device::serve(Session& s, Op op, uint64_t arg0, uint64_t arg1, uint32_t count,
                     std::span<const uint8_t> payload, std::vector<uint8_t>& out, int& pass_fd, uint32_t limit) {
  switch (op) {
    case Op::Open:
      s.flags = static_cast<int>(arg0);
      return on_open(s, s.flags);
    case Op::Read: {
      // A short read reaches the model as a smaller buffer: count 64 with limit 10 gives it 10
      // bytes to fill.
      std::vector<uint8_t> buf(std::min(count, limit), 0);
      std::copy_n(payload.begin(), std::min(payload.size(), buf.size()), buf.begin());
      Result res = on_read(s, buf);
      // The size is capped in case the model reports more bytes than the buffer holds.
      if (res.value > 0) out.assign(buf.begin(), buf.begin() + std::min<size_t>(res.value, buf.size()));
      return res;
    }
    case Op::Write:
      return on_write(s, payload.first(std::min<size_t>(payload.size(), limit)));
    case Op::IoctlPtr: {
      // The model works on a copy, which goes back to the caller when the ioctl succeeds; after a
      // failure out stays empty.
      std::vector<uint8_t> arg(payload.begin(), payload.end());
      Result res = on_ioctl(s, arg0, arg);
      if (res.value >= 0) out = std::move(arg);
      return res;
    }
    case Op::IoctlVal:
      return on_ioctl_value(s, arg0, arg1);
    case Op::Lseek:
      return on_lseek(s, static_cast<int64_t>(arg0), static_cast<int>(arg1));
    case Op::Poll:
      return Result::ok(on_poll(s, static_cast<short>(arg0)));
    case Op::Mmap: {
      uint64_t at = arg0;
      // A negative return is a negated errno. Otherwise the descriptor passes to the caller
      // through pass_fd, and the result is the offset the model left in at.
      int fd = on_mmap(s, arg0, arg1, at);
      pass_fd = fd;
      return fd < 0 ? Result::fail(-fd) : Result::ok(static_cast<int64_t>(at));
    }
  }
  // Host::serve casts the operation from the wire number, so one outside the enum ends up here.
  return Result::fail(EINVAL);
}

// Silent, Fail and Ignore are tried in that order before the model is asked; Short and Damage
// shape the model's answer, and Slow comes last, so it can delay a failed or ignored request as
// well.
Result Device::handle(Session& s, Op op, uint64_t arg0, uint64_t arg1, uint32_t count,
                      std::span<const uint8_t> payload, std::vector<uint8_t>& out, int& pass_fd) {
  using K = Fault::Kind;
  Record r;
  // Taken before any waiting, because a Slow fault counts its delay from this moment.
  r.time_ns = platform::clock().monotonic_ns();
  r.session = s.id;
  r.op = op;
  r.request = arg0;
  r.value = arg1;
  r.in.assign(payload.begin(), payload.end());
  out.clear();
  pass_fd = -1;
  auto hit = [&r](const std::string& what) { r.fault += (r.fault.empty() ? "" : ", ") + what; };
  auto gone = [&s] { return s.hung_up(); };

  Result res;
  bool held_out = false;
  if (op == Op::Poll) {
    if (take_fault(K::Silent, op, arg0)) {
      hit("silent");
      res = Result::ok(0);  // nothing ever becomes ready
      held_out = true;
    }
  } else if (take_fault(K::Silent, op, arg0)) {
    hit("silent");
    // When the hold ends normally, the request goes on to the other faults and the model. When it
    // is broken off, for example because the client left, the answer is EIO.
    if (!hold(-1, gone)) {
      res = Result::fail(EIO);
      held_out = true;
    }
  }
  if (held_out) {
  } else if (auto f = take_fault(K::Fail, op, arg0)) {
    hit("fail");
    res = Result::fail(f->error);
  } else if (take_fault(K::Ignore, op, arg0)) {
    hit("ignore");
    // The caller is told that its whole write was taken, though the model saw none of it.
    res = Result::ok(op == Op::Write ? static_cast<int64_t>(payload.size()) : 0);
    if (op == Op::IoctlPtr) out.assign(payload.begin(), payload.end());
  } else {
    uint32_t limit = UINT32_MAX;
    if (auto f = take_fault(K::Short, op, arg0)) {
      hit("short " + std::to_string(f->length));
      limit = f->length;
    }
    res = serve(s, op, arg0, arg1, count, payload, out, pass_fd, limit);
    // take_fault stands last in the condition, so a failed or empty answer does not use up a
    // Damage fault.
    if (res.value >= 0 && !out.empty() && take_fault(K::Damage, op, arg0)) {
      hit("damage");
      damage(out);
    }
  }
  if (auto f = take_fault(K::Slow, op, arg0)) {
    hit("slow " + std::to_string(f->delay_ms) + " ms");
    // The model's own time counts towards the delay: a request that came at 2 s with 50 ms of
    // delay is held until 2.05 s, however long the model took before that.
    if (!hold(r.time_ns + f->delay_ms * 1'000'000, gone)) {
      // The reply will not carry this descriptor any more, and the caller closes only what it
      // finds in pass_fd, so it would leak if left open.
      if (pass_fd >= 0) ::close(pass_fd);
      pass_fd = -1;
      out.clear();
      res = Result::fail(EIO);
    }
  }
  r.out = out;
  r.result = res.value;
  r.error = res.value < 0 ? res.error : 0;
  // The record is made before the reply is sent, so a client that has its answer can count on the
  // request being recorded.
  add_record(std::move(r));
  return res;
}

// The line holds the time in seconds, device, operation, bytes or arguments and result. Words
// after "#" come from the model for a clean success, or name the faults that hit; faults take
// precedence.
std::string describe(const Device& device, const Record& r) {
  char head[96];
  std::snprintf(head, sizeof head, "%10.3f %-12s %-5s", r.time_ns / 1e9, device.name().c_str(), op_name(r.op));
  std::string s = head;
  char buf[64];
  switch (r.op) {
    case Op::Open: std::snprintf(buf, sizeof buf, " flags=0x%llx", (unsigned long long)r.request); s += buf; break;
    case Op::Read: s += " [" + device.bytes_text(r.in) + "] -> [" + device.bytes_text(r.out) + "]"; break;
    case Op::Write: s += " [" + device.bytes_text(r.in) + "]"; break;
    case Op::IoctlPtr:
      std::snprintf(buf, sizeof buf, " 0x%llx", (unsigned long long)r.request);
      s += buf;
      s += " [" + device.bytes_text(r.in) + "] -> [" + device.bytes_text(r.out) + "]";
      break;
    case Op::IoctlVal:
      std::snprintf(buf, sizeof buf, " 0x%llx value=%llu", (unsigned long long)r.request,
                    (unsigned long long)r.value);
      s += buf;
      break;
    default: break;
  }
  std::snprintf(buf, sizeof buf, " = %lld", (long long)r.result);
  s += buf;
  if (r.result < 0) {
    std::snprintf(buf, sizeof buf, " (errno %d)", r.error);
    s += buf;
  }
  std::string words = r.result >= 0 && r.fault.empty() ? device.explain(r) : "";
  if (!r.fault.empty()) words = "fault: " + r.fault;
  if (!words.empty()) s += "  # " + words;
  return s;
}

// ---- Host --------------------------------------------------------------------------------------

struct Host::Node {
  std::shared_ptr<Device> device;
  // -1 while the node is removed or could not be made; the device stays, so that restore_node()
  // can serve it again.
  int listen_fd = -1;
};

// Lives on the heap behind a unique_ptr, so the pointer its thread holds stays valid when the
// connection table grows.
struct Host::Connection {
  int fd = -1;
  std::shared_ptr<Device> device;
  Session session;
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

void make_dirs(const std::string& dir) {
  // Makes the parents first: "/a/b" gives "/a", then "/a/b". A mkdir that fails because the
  // directory exists is ignored.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

// sockaddr_un for a path of any length (through a descriptor of its directory when long).
bool socket_address(const std::string& path, sockaddr_un& addr, int& dirfd) {
  addr = {};
  addr.sun_family = AF_UNIX;
  dirfd = -1;
  if (path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
  }
  size_t slash = path.rfind('/');
  // The caller must keep dirfd open until bind() is done, since the alias resolves through it, and
  // close it afterwards, also when this function returns false.
  dirfd = ::open(path.substr(0, slash).c_str(), O_PATH | O_CLOEXEC);
  if (dirfd < 0) return false;
  // With descriptor 7, a long path ending in "/gpio" becomes "/proc/self/fd/7/gpio".
  std::string alias = "/proc/self/fd/" + std::to_string(dirfd) + path.substr(slash);
  if (alias.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, alias.c_str(), alias.size() + 1);
  return true;
}

}  // namespace

Host::Host(std::string root) : root_(std::move(root)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Host::~Host() {
  // Joins the threads first, because they use the sockets and the eventfd that are closed below.
  stop();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [path, node] : nodes_) {
    if (node->listen_fd >= 0) {
      ::close(node->listen_fd);
      ::unlink((root_ + path).c_str());
    }
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Replaces whatever file is at the path with a listening socket, which the caller owns, or returns
// -1.
int Host::listen_on(const std::string& path) {
  std::string full = root_ + path;
  make_dirs(full.substr(0, full.rfind('/')));
  ::unlink(full.c_str());
  // Non-blocking: the acceptor takes connections while it holds the node table.
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr;
  int dirfd = -1;
  bool ok = s >= 0 && socket_address(full, addr, dirfd);
  ok = ok && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 64) == 0;
  if (dirfd >= 0) ::close(dirfd);
  if (!ok) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

void Host::add(const std::string& path, std::shared_ptr<Device> device) {
  int fd = listen_on(path);
  std::lock_guard<std::mutex> g(mu_);
  auto& node = nodes_[path];
  // The old socket is closed but its path is not unlinked, for listen_on() has already given that
  // path to the new one.
  if (node && node->listen_fd >= 0) ::close(node->listen_fd);
  node = std::make_unique<Node>();
  node->device = std::move(device);
  node->listen_fd = fd;
  // Wakes the acceptor, which otherwise would go on polling its old list without the new socket.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// Stops new connections to the path; sessions that are already open go on being served.
void Host::remove_node(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end() || it->second->listen_fd < 0) return;
  ::close(it->second->listen_fd);
  it->second->listen_fd = -1;
  ::unlink((root_ + path).c_str());
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Host::restore_node(const std::string& path) {
  std::shared_ptr<Device> dev = device(path);
  if (dev) add(path, dev);
}

std::shared_ptr<Device> Host::device(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second->device;
}

void Host::start() {
  // A second start while running does nothing, so there is one acceptor at a time.
  if (running_.exchange(true)) return;
  acceptor_ = std::thread([this] { accept_loop(); });
}

void Host::stop() {
  if (!running_.exchange(false)) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // With the acceptor gone, no connection can be added after the table is taken below.
  acceptor_.join();
  std::vector<std::unique_ptr<Connection>> conns;
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard<std::mutex> g(mu_);
    conns.swap(connections_);
    for (auto& [path, node] : nodes_) devices.push_back(node->device);
  }
  // Ends a recv() that waits for a request, while the shutdown of the devices wakes requests
  // waiting inside a model. Both must come before the joins, which could otherwise wait forever.
  for (auto& c : conns) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& d : devices) d->shutdown();
  for (auto& c : conns) {
    c->thread.join();
    ::close(c->fd);
  }
}

void Host::accept_loop() {
  while (running_) {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [path, node] : nodes_)
        if (node->listen_fd >= 0) fds.push_back({node->listen_fd, POLLIN, 0});
      // Reap the sessions that ended.
      for (auto it = connections_.begin(); it != connections_.end();) {
        // done is set near the end of the session's thread, so the join here is short and the
        // acceptor is not held up.
        if ((*it)->done) {
          (*it)->thread.join();
          ::close((*it)->fd);
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      // Reading resets the eventfd's counter; left unread, it would make the next polls return at
      // once.
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // The node that listens on this descriptor now: a node cut and made again while the
      // poll ran may have got the number of the one it replaced.
      std::lock_guard<std::mutex> g(mu_);
      std::shared_ptr<Device> device;
      for (auto& [path, node] : nodes_)
        if (node->listen_fd == fds[i].fd) device = node->device;
      // The node was removed after the poll list was built.
      if (!device) continue;
      int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);  // never blocks: see listen_on
      if (c < 0) continue;
      auto conn = std::make_unique<Connection>();
      conn->fd = c;
      conn->device = std::move(device);
      if (!running_) {
        ::close(c);
        continue;
      }
      conn->session.id = next_session_++;
      conn->session.peer = c;
      Connection* raw = conn.get();
      connections_.push_back(std::move(conn));
      // The connection is in the table before its thread starts, and leaves it after done is set,
      // so raw outlives the thread's use of it.
      raw->thread = std::thread([this, raw] { serve(raw); });
    }
  }
}

// Runs one session on its own thread until the client leaves, sends a malformed request or cannot
// be answered.
void Host::serve(Connection* c) {
  std::vector<uint8_t> in(sizeof(vdev::Request) + vdev::kMaxPayload);
  std::vector<uint8_t> out;
  for (;;) {
    ssize_t n = ::recv(c->fd, in.data(), in.size(), 0);
    if (n <= 0) break;
    vdev::Request req;
    // The socket type keeps message boundaries, so one recv() gives one request; a size that does
    // not fit ends the session without a reply.
    if (static_cast<size_t>(n) < sizeof req) break;
    std::memcpy(&req, in.data(), sizeof req);
    if (req.magic != vdev::kMagic || req.version != vdev::kVersion ||
        req.length != static_cast<size_t>(n) - sizeof req)
      break;
    int pass_fd = -1;
    std::span<const uint8_t> payload(in.data() + sizeof req, req.length);
    // The requested count is capped at kMaxPayload, because a read allocates a buffer of that
    // size.
    Result res = c->device->handle(c->session, static_cast<Op>(req.op), req.arg0, req.arg1,
                                   std::min(req.count, vdev::kMaxPayload), payload, out, pass_fd);
    vdev::Reply rep{vdev::kMagic, vdev::kVersion, req.op, static_cast<uint32_t>(out.size()),
                    res.value < 0 ? res.error : 0, res.value};
    iovec iov[2] = {{&rep, sizeof rep}, {out.data(), out.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    // Header and bytes leave as a single message; the second part is left out when there are no
    // bytes.
    msg.msg_iovlen = out.empty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (pass_fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &pass_fd, sizeof(int));
    }
    // Without MSG_NOSIGNAL, a client that has gone would raise SIGPIPE in the whole process.
    ssize_t sent = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL);
    // The receiver gets its own duplicate of the descriptor, so this one is closed whether or not
    // the send worked.
    if (pass_fd >= 0) ::close(pass_fd);
    if (sent < 0) break;
  }
  c->device->on_close(c->session);
  // Set after on_close(), since it allows the acceptor to reap the connection; the socket is left
  // for the thread that joins this one to close.
  c->done = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace quern::sim
