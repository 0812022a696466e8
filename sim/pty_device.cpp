#include "pty_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"

namespace quern::sim {

PtyDevice::PtyDevice(std::string name) : name_(std::move(name)) {}

PtyDevice::~PtyDevice() { detach(); }

void PtyDevice::attach(const std::string& root, const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (master_ >= 0) return;
  int m = -1, s = -1;
  char slave_name[64] = {};
  if (::openpty(&m, &s, slave_name, nullptr, nullptr) != 0)
    throw std::runtime_error(name_ + ": openpty: " + std::strerror(errno));
  termios t{};
  ::tcgetattr(s, &t);
  ::cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(s, TCSANOW, &t);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);

  std::filesystem::path node = root + path;
  std::error_code ec;
  std::filesystem::create_directories(node.parent_path(), ec);
  std::filesystem::remove(node, ec);
  std::filesystem::create_symlink(slave_name, node, ec);
  if (ec) {
    ::close(m);
    ::close(s);
    throw std::runtime_error(name_ + ": cannot make " + node.string() + ": " + ec.message());
  }
  master_ = m;
  slave_ = s;
  node_ = node.string();
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { reader_loop(); });
}

void PtyDevice::stop_reader() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!reader_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    t = std::move(reader_);
  }
  t.join();
}

void PtyDevice::detach() {
  stop_reader();
  std::lock_guard<std::mutex> g(mu_);
  if (master_ < 0) return;
  ::close(master_);
  ::close(slave_);
  ::close(wake_);
  master_ = slave_ = wake_ = -1;
  std::error_code ec;
  std::filesystem::remove(node_, ec);
}

bool PtyDevice::send(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> s(send_mu_);
  int fd;
  {
    std::lock_guard<std::mutex> g(mu_);
    fd = master_;
  }
  if (fd < 0) return false;
  size_t done = 0;
  int waited_ms = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // The line is full: wait for the library to read.
    if (waited_ms >= 5000) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
    waited_ms += 10;
  }
  return true;
}

void PtyDevice::set_transcript(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(note_mu_);
  transcript_ = std::move(sink);
}

void PtyDevice::note(const std::string& what) const {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> g(note_mu_);
    sink = transcript_;
  }
  if (!sink) return;
  char head[64];
  std::snprintf(head, sizeof head, "%10.3f %-12s ", platform::clock().monotonic_ns() / 1e9, name_.c_str());
  sink(head + what);
}

void PtyDevice::reader_loop() {
  int master, wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    master = master_;
    wake = wake_;
  }
  uint8_t buf[4096];
  for (;;) {
    pollfd p[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) {
      // POLLHUP without data: nobody holds the slave; look again shortly.
      if (p[0].revents) ::poll(nullptr, 0, 5);
      continue;
    }
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) on_bytes(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  }
}

}  // namespace quern::sim
