/*
 * Passes bytes between a device model and whatever opens the pty's slave through the node, a
 * symbolic link. On the way in, the reader thread polls the master, and take_one applies the write
 * faults and calls on_bytes. On the way out, answer applies the read faults and then either sends
 * at once or queues the bytes in late_, which the timer thread empties by the board's clock. mu_
 * guards the descriptors, send_mu_ the writing and late_mu_ the queue. Nothing can be sent before
 * attach, and detach joins the reader before it closes the descriptors that thread polls.
 */
#include "pty_device.h"

#include <cerrno>
#include <climits>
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

#include "host.h"
#include "platform/platform.h"

namespace quern::sim {

PtyDevice::PtyDevice(std::string name) : Model(std::move(name)) {
  // The timer lives as long as the object, across every attach and detach, while the reader runs
  // only while a pty is open.
  timer_ = std::thread([this] { timer_loop(); });
}

PtyDevice::~PtyDevice() {
  // Harmless when a derived destructor has already called it, since both threads are tested for
  // joinable first.
  stop_threads();
  detach();
}

void PtyDevice::attach(Host& host, const std::string& path) {
  attach(host.root(), path);
  // A second attach finds answers_node_ set and does not register the answers model again.
  if (!answers_ || !answers_node_.empty()) return;
  std::string pts;
  {
    std::lock_guard<std::mutex> g(mu_);
    pts = pts_;
  }
  answers_node_ = vdev::pty_ioctl_node(pts);
  answers_->attach(host, answers_node_);
}

void PtyDevice::detach(Host& host, const std::string&) {
  // The answers node goes first, while the slave's number still belongs to this pty; once the pty
  // is closed the kernel may give that number to another.
  if (answers_ && !answers_node_.empty()) {
    answers_->detach(host, answers_node_);
    answers_node_.clear();
  }
  detach();
}

void PtyDevice::set_ioctl_answers(std::shared_ptr<Device> answers) { answers_ = std::move(answers); }

// Returns the reason for refusing the fault, or an empty string when the pty can apply it. Slow
// and silent pass only for reads, ignore only for writes, damage and short for both.
std::string PtyDevice::refuses(const Fault& f) const {
  using K = Fault::Kind;
  const std::string what = std::string(Fault::name(f.kind)) + " " + op_name(f.op);
  if (f.kind == K::Fail) return what + ": the kernel answers a pty's system calls (cut the node instead)";
  if (f.op != Op::Read && f.op != Op::Write) return what + ": a pty only reads and writes";
  if (f.op == Op::Read && f.kind == K::Ignore) return what + ": ignore drops what the library writes";
  if (f.op == Op::Write && (f.kind == K::Silent || f.kind == K::Slow))
    return what + ": " + Fault::name(f.kind) + " holds the answers (read)";
  if (f.kind == K::Slow && f.delay_ms < 0) return what + ": a delay is not negative";
  return {};
}

void PtyDevice::attach(const std::string& root, const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (master_ >= 0) return;
  int m = -1, s = -1;
  char slave_name[64] = {};
  if (::openpty(&m, &s, slave_name, nullptr, nullptr) != 0)
    throw std::runtime_error(name() + ": openpty: " + std::strerror(errno));
  termios t{};
  ::tcgetattr(s, &t);
  ::cfmakeraw(&t);
  // A blocking read on the slave returns as soon as one byte is there, with no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(s, TCSANOW, &t);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);

  // Joined as strings: the path operator "/" would drop the root when `path` is absolute.
  std::filesystem::path node = root + path;
  std::error_code ec;
  std::filesystem::create_directories(node.parent_path(), ec);
  // A link left from an earlier run would make create_symlink fail. Each call resets ec, so the
  // test below sees only the result of the symlink, which also fails if the directory could not be
  // made.
  std::filesystem::remove(node, ec);
  std::filesystem::create_symlink(slave_name, node, ec);
  // The members are not set yet, so detach would not close these two descriptors.
  if (ec) {
    ::close(m);
    ::close(s);
    throw std::runtime_error(name() + ": cannot make " + node.string() + ": " + ec.message());
  }
  master_ = m;
  slave_ = s;
  node_ = node.string();
  // The last part of the slave's path: "/dev/pts/7" gives "7".
  pts_ = std::filesystem::path(slave_name).filename().string();
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { reader_loop(); });
}

void PtyDevice::stop_threads() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (reader_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      // Moved out and joined after mu_ is released: the reader takes mu_ when it starts, and a
      // model may take it from on_bytes through line_settings, so joining under the lock could
      // deadlock.
      t = std::move(reader_);
    }
  }
  if (t.joinable()) t.join();
  {
    // Set under the lock so that the timer cannot test the flag, miss the notify and then sleep
    // on.
    std::lock_guard<std::mutex> g(late_mu_);
    stopping_ = true;
  }
  late_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void PtyDevice::detach() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (reader_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      t = std::move(reader_);
    }
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> s(send_mu_);  // no send is writing to the master while it closes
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
    // The budget is for the whole call, 500 waits of up to 10 ms, and a partial write does not
    // renew it.
    waited_ms += 10;
  }
  return true;
}

bool PtyDevice::answer(std::vector<uint8_t> bytes, const std::string& what, int64_t delay_ms) {
  using K = Fault::Kind;
  // A dropped answer still returns true: the fault has dealt with it, and the caller has nothing
  // to retry.
  if (take_fault(K::Silent, Op::Read)) {
    note(what + "  # fault: silent");
    return true;
  }
  std::string hit;
  // Cut before damaging, so that the damage falls on bytes that really go out.
  if (auto f = take_fault(K::Short, Op::Read)) {
    if (bytes.size() > f->length) bytes.resize(f->length);
    hit = "short " + std::to_string(f->length);
  }
  if (take_fault(K::Damage, Op::Read)) {
    damage(bytes);
    hit += hit.empty() ? "damage" : ", damage";
  }
  auto slow = take_fault(K::Slow, Op::Read);
  if (slow || delay_ms > 0) {
    // The delays add up: an answer paced at 20 ms under a slow fault of 100 ms is due after 120
    // ms.
    const int64_t delay = delay_ms + (slow ? slow->delay_ms : 0);
    {
      std::lock_guard<std::mutex> g(late_mu_);
      late_.push_back({platform::clock().monotonic_ns() + delay * 1'000'000, std::move(bytes), hit.empty(),
                       slow ? std::string() : (hit.empty() ? what : what + "  # fault: " + hit)});
      // Raised under late_mu_, before the timer can take the entry, so the decrement in
      // deliver_due comes after it.
      ++held_;
    }
    late_cv_.notify_all();
    return true;
  }
  note(hit.empty() ? what : what + "  # fault: " + hit);
  if (!send(bytes)) return false;
  answered(bytes, hit.empty());
  return true;
}

size_t PtyDevice::due_answers() {
  std::lock_guard<std::mutex> g(late_mu_);
  const int64_t now = platform::clock().monotonic_ns();
  // Answers already taken off the queue but still being written count too; otherwise they would
  // vanish from the count before they are out.
  size_t n = sending_;
  for (const Late& l : late_) n += l.due_ns <= now;
  return n;
}

// Healed: the late answers are due now.
void PtyDevice::healed() {
  {
    std::lock_guard<std::mutex> g(late_mu_);
    // Earlier than any clock reading, so the whole queue goes out in its existing order.
    for (auto& late : late_) late.due_ns = INT64_MIN;
  }
  late_cv_.notify_all();
}

void PtyDevice::deliver_due() {
  std::vector<Late> due;
  {
    std::lock_guard<std::mutex> g(late_mu_);
    int64_t now = platform::clock().monotonic_ns();
    // Only the front is tested, which keeps the answers in order: one due at 20 ms behind one due
    // at 100 ms waits until 100 ms.
    while (!late_.empty() && late_.front().due_ns <= now) {
      due.push_back(std::move(late_.front()));
      late_.pop_front();
      ++sending_;
    }
  }
  // Held until it is out: a caller that sees none held sees every answer sent.
  for (auto& late : due) {
    note(late.what.empty() ? "-> late answer [" + bytes_text(late.bytes) + "]" : late.what);
    if (send(late.bytes)) answered(late.bytes, late.intact);
    --held_;
    std::lock_guard<std::mutex> g(late_mu_);
    --sending_;
  }
}

// Late answers follow the board's clock, which tests step by hand: look at it every millisecond
// while some are waiting.
void PtyDevice::timer_loop() {
  std::unique_lock<std::mutex> lk(late_mu_);
  while (!stopping_) {
    if (late_.empty()) {
      late_cv_.wait(lk, [this] { return stopping_ || !late_.empty(); });
      continue;
    }
    // deliver_due takes late_mu_ itself, and a send may wait for seconds, so the lock is not held
    // across it.
    lk.unlock();
    deliver_due();
    lk.lock();
    late_cv_.wait_for(lk, std::chrono::milliseconds(1));
  }
}

bool PtyDevice::take_one(int master) {
  // Held through on_bytes so that the reader and take_pending cannot swap chunks. on_bytes must
  // therefore not call take_pending, which would lock this mutex again.
  std::lock_guard<std::mutex> g(take_mu_);
  uint8_t buf[4096];
  ssize_t n = ::read(master, buf, sizeof buf);
  // The master is non-blocking, so an empty line ends here instead of stalling take_pending.
  if (n <= 0) return false;
  std::vector<uint8_t> got(buf, buf + n);
  if (take_fault(Fault::Kind::Ignore, Op::Write)) {
    note("<- [" + bytes_text(got) + "]  # fault: ignore");
    return true;
  }
  // Faults act on one chunk of at most 4096 bytes as read, which need not be one whole message.
  if (auto f = take_fault(Fault::Kind::Short, Op::Write); f && got.size() > f->length) got.resize(f->length);
  if (take_fault(Fault::Kind::Damage, Op::Write)) damage(got);
  on_bytes(got);
  return true;
}

void PtyDevice::take_pending() {
  int master;
  {
    std::lock_guard<std::mutex> g(mu_);
    master = master_;
  }
  if (master < 0) return;
  while (take_one(master)) {
  }
}

bool PtyDevice::line_settings(struct termios& t) const {
  std::lock_guard<std::mutex> g(mu_);
  return slave_ >= 0 && ::tcgetattr(slave_, &t) == 0;
}

bool PtyDevice::set_line_settings(const struct termios& t) {
  std::lock_guard<std::mutex> g(mu_);
  return slave_ >= 0 && ::tcsetattr(slave_, TCSANOW, &t) == 0;
}

void PtyDevice::reader_loop() {
  int master, wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    master = master_;
    wake = wake_;
  }
  for (;;) {
    pollfd p[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the data, so a stop is not put off by a busy line. The event is never read and
    // stays signalled.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) {
      // POLLHUP without data: nobody holds the slave; look again shortly.
      if (p[0].revents) ::poll(nullptr, 0, 5);
      continue;
    }
    take_one(master);
  }
}

}  // namespace quern::sim
