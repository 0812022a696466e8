#include "host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "frames.h"
#include "platform/platform.h"

namespace quern::sim {

// ---- Device ------------------------------------------------------------------------------------

Device::Device(std::string name) : name_(std::move(name)) {}
Device::~Device() = default;

std::string Device::bytes_text(std::span<const uint8_t> bytes) const { return hex(bytes); }

void Device::inject(const Fault& f) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back(f);
}

void Device::refuse_open(int error) {
  std::lock_guard<std::mutex> g(mu_);
  refuse_open_ = error;
}

void Device::clear_faults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
  refuse_open_ = 0;
}

std::vector<Record> Device::records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

std::vector<Record> Device::records(Op op) const {
  std::vector<Record> out;
  for (auto& r : records())
    if (r.op == op) out.push_back(r);
  return out;
}

void Device::clear_records() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
}

void Device::set_observer(std::function<void(const Device&, const Record&)> obs) {
  std::lock_guard<std::mutex> g(mu_);
  observer_ = std::move(obs);
}

std::optional<Fault> Device::take_fault(Op op, uint64_t request) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (it->request && *it->request != request)) continue;
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Device::add_record(Record r) {
  std::function<void(const Device&, const Record&)> obs;
  {
    std::lock_guard<std::mutex> g(mu_);
    records_.push_back(r);
    obs = observer_;
  }
  if (obs) obs(*this, r);
}

Result Device::on_read(Session&, std::vector<uint8_t>&) { return Result::fail(EINVAL); }
Result Device::on_write(Session&, std::span<const uint8_t>) { return Result::fail(EINVAL); }
Result Device::on_ioctl(Session&, uint64_t, std::vector<uint8_t>&) { return Result::fail(ENOTTY); }
Result Device::on_ioctl_value(Session&, uint64_t, uint64_t) { return Result::fail(ENOTTY); }
Result Device::on_lseek(Session&, int64_t, int) { return Result::fail(ESPIPE); }

Result Device::handle(Session& s, Op op, uint64_t arg0, uint64_t arg1, uint32_t count,
                      std::span<const uint8_t> payload, std::vector<uint8_t>& out, int& pass_fd) {
  Record r;
  r.time_ns = platform::clock().monotonic_ns();
  r.session = s.id;
  r.op = op;
  r.request = arg0;
  r.value = arg1;
  r.in.assign(payload.begin(), payload.end());
  out.clear();
  pass_fd = -1;

  std::optional<Fault> fault;
  if (op != Op::Open) fault = take_fault(op, arg0);
  Result res;
  if (fault && fault->kind == Fault::Kind::Fail) {
    res = Result::fail(fault->error);
  } else {
    uint32_t limit = fault ? fault->length : UINT32_MAX;
    switch (op) {
      case Op::Open: {
        int refuse;
        {
          std::lock_guard<std::mutex> g(mu_);
          refuse = refuse_open_;
        }
        s.flags = static_cast<int>(arg0);
        res = refuse ? Result::fail(refuse) : on_open(s, s.flags);
        break;
      }
      case Op::Read: {
        std::vector<uint8_t> buf(std::min(count, limit), 0);
        std::copy_n(payload.begin(), std::min(payload.size(), buf.size()), buf.begin());
        res = on_read(s, buf);
        if (res.value > 0) out.assign(buf.begin(), buf.begin() + std::min<size_t>(res.value, buf.size()));
        break;
      }
      case Op::Write:
        res = on_write(s, payload.first(std::min<size_t>(payload.size(), limit)));
        break;
      case Op::IoctlPtr: {
        std::vector<uint8_t> arg(payload.begin(), payload.end());
        res = on_ioctl(s, arg0, arg);
        if (res.value >= 0) out = std::move(arg);
        break;
      }
      case Op::IoctlVal:
        res = on_ioctl_value(s, arg0, arg1);
        break;
      case Op::Lseek:
        res = on_lseek(s, static_cast<int64_t>(arg0), static_cast<int>(arg1));
        break;
      case Op::Poll:
        res = Result::ok(on_poll(s, static_cast<short>(arg0)));
        break;
      case Op::Mmap: {
        int fd = on_mmap(s, arg0, arg1);
        res = fd < 0 ? Result::fail(-fd) : Result::ok();
        pass_fd = fd;
        break;
      }
      default:
        res = Result::fail(EINVAL);
    }
  }
  r.out = out;
  r.result = res.value;
  r.error = res.value < 0 ? res.error : 0;
  add_record(std::move(r));
  return res;
}

// ---- Host --------------------------------------------------------------------------------------

struct Host::Node {
  std::shared_ptr<Device> device;
  int listen_fd = -1;
};

struct Host::Connection {
  int fd = -1;
  std::shared_ptr<Device> device;
  Session session;
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

void make_dirs(const std::string& dir) {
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
  dirfd = ::open(path.substr(0, slash).c_str(), O_PATH | O_CLOEXEC);
  if (dirfd < 0) return false;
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

int Host::listen_on(const std::string& path) {
  std::string full = root_ + path;
  make_dirs(full.substr(0, full.rfind('/')));
  ::unlink(full.c_str());
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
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
  if (node && node->listen_fd >= 0) ::close(node->listen_fd);
  node = std::make_unique<Node>();
  node->device = std::move(device);
  node->listen_fd = fd;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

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
  if (running_.exchange(true)) return;
  acceptor_ = std::thread([this] { accept_loop(); });
}

void Host::stop() {
  if (!running_.exchange(false)) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::unique_ptr<Connection>> conns;
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard<std::mutex> g(mu_);
    conns.swap(connections_);
    for (auto& [path, node] : nodes_) devices.push_back(node->device);
  }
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
    std::vector<std::pair<int, std::shared_ptr<Device>>> listening;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [path, node] : nodes_)
        if (node->listen_fd >= 0) {
          fds.push_back({node->listen_fd, POLLIN, 0});
          listening.emplace_back(node->listen_fd, node->device);
        }
      // Reap the sessions that ended.
      for (auto it = connections_.begin(); it != connections_.end();) {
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
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      auto conn = std::make_unique<Connection>();
      conn->fd = c;
      conn->device = listening[i - 1].second;
      std::lock_guard<std::mutex> g(mu_);
      if (!running_) {
        ::close(c);
        continue;
      }
      conn->session.id = next_session_++;
      conn->session.peer = c;
      Connection* raw = conn.get();
      connections_.push_back(std::move(conn));
      raw->thread = std::thread([this, raw] { serve(raw); });
    }
  }
}

void Host::serve(Connection* c) {
  std::vector<uint8_t> in(sizeof(vdev::Request) + vdev::kMaxPayload);
  std::vector<uint8_t> out;
  for (;;) {
    ssize_t n = ::recv(c->fd, in.data(), in.size(), 0);
    if (n <= 0) break;
    vdev::Request req;
    if (static_cast<size_t>(n) < sizeof req) break;
    std::memcpy(&req, in.data(), sizeof req);
    if (req.magic != vdev::kMagic || req.version != vdev::kVersion ||
        req.length != static_cast<size_t>(n) - sizeof req)
      break;
    int pass_fd = -1;
    std::span<const uint8_t> payload(in.data() + sizeof req, req.length);
    Result res = c->device->handle(c->session, static_cast<Op>(req.op), req.arg0, req.arg1,
                                   std::min(req.count, vdev::kMaxPayload), payload, out, pass_fd);
    vdev::Reply rep{vdev::kMagic, vdev::kVersion, req.op, static_cast<uint32_t>(out.size()),
                    res.value < 0 ? res.error : 0, res.value};
    iovec iov[2] = {{&rep, sizeof rep}, {out.data(), out.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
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
    ssize_t sent = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL);
    if (pass_fd >= 0) ::close(pass_fd);
    if (sent < 0) break;
  }
  c->device->on_close(c->session);
  c->done = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace quern::sim
