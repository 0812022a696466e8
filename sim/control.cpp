#include "control.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "json.h"
#include "platform/board_exec.h"
#include "platform/platform.h"

namespace quern::sim {

namespace {
constexpr size_t kTranscriptLines = 100000;

std::vector<std::function<void(Control&)>>& extensions() {
  static std::vector<std::function<void(Control&)>> all;
  return all;
}
}  // namespace

ControlExtension::ControlExtension(std::function<void(Control&)> setup) {
  extensions().push_back(std::move(setup));
}

void Transcript::add(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  lines_.push_back(line);
  if (lines_.size() > kTranscriptLines) {
    lines_.pop_front();
    ++dropped_;
  }
}

std::vector<std::string> Transcript::lines(size_t from) const {
  std::lock_guard<std::mutex> g(mu_);
  size_t first = from > dropped_ ? from - dropped_ : 0;
  if (first >= lines_.size()) return {};
  return {lines_.begin() + static_cast<long>(first), lines_.end()};
}

size_t Transcript::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return dropped_ + lines_.size();
}

void Transcript::clear() {
  std::lock_guard<std::mutex> g(mu_);
  dropped_ += lines_.size();
  lines_.clear();
}

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

int64_t parse_long(const std::string& word, int64_t min, int64_t max) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(word.c_str(), &end, 0);
  if (word.empty() || *end || errno || v < min || v > max)
    throw std::runtime_error("'" + word + "' is not a number from " + std::to_string(min) + " to " +
                             std::to_string(max));
  return v;
}

namespace {

void need(const Control::Args& a, size_t n, const char* usage) {
  if (a.size() != n) throw std::runtime_error(std::string("usage: ") + usage);
}

std::string on_off(bool b) { return b ? "1" : "0"; }

const char* const kFaultUsage =
    "fault NODE fail [OP] [ERRNO] [TIMES] | short [OP] BYTES [TIMES] | silent [OP] [TIMES] | slow [OP] MS [TIMES] | "
    "damage [OP] [TIMES] | ignore [OP] [TIMES] (OP: open read write ioctl lseek poll mmap)";

// "fault NODE KIND [OP] [VALUE] [TIMES]": the value is the errno of fail, the bytes of short and
// the milliseconds of slow. A fault hits one request (fail, short) or every one until healed.
Fault parse_fault(const Control::Args& a) {
  using K = Fault::Kind;
  const std::string usage = std::string("usage: ") + kFaultUsage;
  Fault f;
  if (!Fault::parse(a[2], f.kind))
    throw std::runtime_error("unknown fault '" + a[2] + "' (fail, short, silent, slow, damage, ignore)");
  f.op = f.kind == K::Ignore ? Op::Write : Op::Read;
  f.times = f.kind == K::Fail || f.kind == K::Short ? 1 : -1;
  size_t i = 3;
  if (i < a.size() && parse_op(a[i], f.op)) ++i;
  const bool valued = f.kind == K::Fail || f.kind == K::Short || f.kind == K::Slow;
  const bool needs_value = f.kind == K::Short || f.kind == K::Slow;
  if (a.size() - i > (valued ? 2u : 1u) || (needs_value && i == a.size())) throw std::runtime_error(usage);
  if (valued && i < a.size()) {
    if (f.kind == K::Fail) f.error = static_cast<int>(parse_long(a[i], 1, 4095));
    if (f.kind == K::Short) f.length = static_cast<uint32_t>(parse_long(a[i], 0, 1 << 20));
    if (f.kind == K::Slow) f.delay_ms = parse_long(a[i], 0, 3600000);
    ++i;
  }
  if (i < a.size()) f.times = static_cast<int>(parse_long(a[i], -1, 1000000));
  return f;
}

// "ioctl" stands for both kinds of ioctl request where the node takes both.
void inject(Model& m, Fault f) {
  m.inject(f);
  if (f.op != Op::IoctlPtr) return;
  f.op = Op::IoctlVal;
  try {
    m.inject(f);
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

std::shared_ptr<Model> Control::model_on(const std::string& path) const {
  auto m = board_.node(path);
  if (!m) throw std::runtime_error("no device on " + path);
  return m;
}

Control::Control(Board& board, Transcript& transcript) : board_(board), transcript_(transcript) {
  add("help", "help", [this](const Args&) {
    std::string s;
    for (auto& [name, c] : commands_) s += c.usage + "\n";
    return s;
  });
  add("gpio", "gpio get LINE | gpio set LINE LEVEL (drive an input line) | gpio mode LINE",
      [this](const Args& a) -> std::string {
        if (a.size() < 3) throw std::runtime_error("usage: gpio get LINE | gpio set LINE LEVEL");
        GpioDevice& g = board_.gpio();
        long line = parse_long(a[2], 0, 111);
        if (a[1] == "get") {
          need(a, 3, "gpio get LINE");
          if (line >= GpioDevice::kLines) return std::to_string((g.bank2() >> (line - 104)) & 1) + "\n";
          return std::to_string(g.level(static_cast<int>(line))) + "\n";
        }
        if (a[1] == "set") {
          need(a, 4, "gpio set LINE LEVEL");
          int level = static_cast<int>(parse_long(a[3], 0, 1));
          if (line >= GpioDevice::kLines) {
            uint32_t bit = 1u << (line - 104);
            g.set_bank2(level ? g.bank2() | bit : g.bank2() & ~bit);
          } else {
            g.set_level(static_cast<int>(line), level);
          }
          return "";
        }
        if (a[1] == "mode") {
          need(a, 3, "gpio mode LINE");
          return std::to_string(g.mode(static_cast<int>(line))) + "\n";
        }
        throw std::runtime_error("usage: gpio get LINE | gpio set LINE LEVEL | gpio mode LINE");
      });
  add("expander", "expander inputs BYTE (set the eight inputs) | expander outputs",
      [this](const Args& a) -> std::string {
        if (a.size() == 3 && a[1] == "inputs") {
          board_.expander_inputs().set_levels(static_cast<uint8_t>(parse_long(a[2], 0, 255)));
          return "";
        }
        if (a.size() == 2 && a[1] == "outputs") {
          char b[8];
          std::snprintf(b, sizeof b, "0x%02x\n", board_.expander_outputs().levels());
          return b;
        }
        throw std::runtime_error("usage: expander inputs BYTE | expander outputs");
      });
  add("watchdog", "watchdog (running, timeout, feeds, bites)", [this](const Args& a) {
    need(a, 1, "watchdog");
    WatchdogDevice& w = board_.watchdog();
    return "running " + on_off(w.running()) + "\ntimeout " + std::to_string(w.timeout()) + "\nfeeds " +
           std::to_string(w.feeds()) + "\nbites " + std::to_string(w.bites()) + "\n";
  });
  add("nodes", "nodes (every device node: path, model, socket or pty)", [this](const Args& a) {
    need(a, 1, "nodes");
    std::string s;
    for (const auto& path : board_.nodes()) {
      auto m = board_.node(path);
      s += path + " " + m->name() + " " + m->transport() + "\n";
    }
    return s;
  });
  add("cut", "cut NODE (the device looks missing, e.g. cut /dev/misc/gpio)", [this](const Args& a) {
    need(a, 2, "cut NODE");
    // Without it the library would run its programs on the host.
    if (a[1] == board_exec::kNode) throw std::runtime_error("the process node cannot be cut");
    if (!board_.cut(a[1])) throw std::runtime_error("no device on " + a[1]);
    return std::string();
  });
  add("restore", "restore NODE", [this](const Args& a) {
    need(a, 2, "restore NODE");
    if (!board_.restore(a[1])) throw std::runtime_error("no device on " + a[1]);
    return std::string();
  });
  add("fault", kFaultUsage, [this](const Args& a) {
    if (a.size() < 3) throw std::runtime_error(std::string("usage: ") + kFaultUsage);
    auto m = model_on(a[1]);
    inject(*m, parse_fault(a));
    return std::string();
  });
  add("faults", "faults NODE (the faults it still applies)", [this](const Args& a) {
    need(a, 2, "faults NODE");
    std::string s;
    for (const Fault& f : model_on(a[1])->faults()) s += f.text() + "\n";
    return s;
  });
  add("heal", "heal NODE (clear its faults; held answers go out)", [this](const Args& a) {
    need(a, 2, "heal NODE");
    model_on(a[1])->clear_faults();
    return std::string();
  });
  add("transcript", "transcript [FROM] | transcript clear", [this](const Args& a) {
    if (a.size() == 2 && a[1] == "clear") {
      transcript_.clear();
      return std::string();
    }
    size_t from = a.size() > 1 ? static_cast<size_t>(parse_long(a[1], 0, INT64_MAX)) : 0;
    std::string s;
    for (auto& l : transcript_.lines(from)) s += l + "\n";
    return s;
  });
  add("model", "model", [this](const Args&) { return board_.profile().model + "\n"; });
  add_json_queries();
  for (auto& ext : extensions()) ext(*this);
}

void Control::add_json_queries() {
  using tools::Json;
  add_json("model", [this](const Args& a) {
    need(a, 1, "model");
    return Json().object().field("model", board_.profile().model).end().str();
  });
  add_json("gpio", [this](const Args& a) {
    if (a.size() != 3 || (a[1] != "get" && a[1] != "mode")) throw std::runtime_error("usage: --json gpio get|mode LINE");
    GpioDevice& g = board_.gpio();
    long line = parse_long(a[2], 0, a[1] == "get" ? 111 : GpioDevice::kLines - 1);
    int v = a[1] == "mode"              ? g.mode(static_cast<int>(line))
            : line >= GpioDevice::kLines ? static_cast<int>((g.bank2() >> (line - 104)) & 1)
                                         : g.level(static_cast<int>(line));
    return Json().object().field("line", line).field(a[1] == "get" ? "level" : "mode", v).end().str();
  });
  add_json("expander", [this](const Args& a) {
    need(a, 2, "--json expander outputs");
    if (a[1] != "outputs") throw std::runtime_error("usage: --json expander outputs");
    return Json().object().field("outputs", static_cast<unsigned>(board_.expander_outputs().levels())).end().str();
  });
  add_json("watchdog", [this](const Args& a) {
    need(a, 1, "--json watchdog");
    WatchdogDevice& w = board_.watchdog();
    return Json()
        .object()
        .field("running", w.running())
        .field("timeout", w.timeout())
        .field("feeds", w.feeds())
        .field("bites", w.bites())
        .end()
        .str();
  });
}

void Control::add(const std::string& name, const std::string& usage, Handler handler) {
  commands_[name] = {usage, std::move(handler), commands_[name].json};
}

void Control::add_json(const std::string& name, Handler handler) { commands_[name].json = std::move(handler); }

std::string Control::execute(const std::string& line) {
  Args words = split_words(line);
  const bool json = !words.empty() && words[0] == "--json";
  if (json) words.erase(words.begin());
  if (words.empty()) return json ? "error: usage: --json COMMAND...\n" : "ok\n";
  auto it = commands_.find(words[0]);
  if (it == commands_.end() || !it->second.handler) return "error: unknown command '" + words[0] + "' (try help)\n";
  try {
    if (json) {
      if (!it->second.json) return "error: usage: " + words[0] + " has no JSON answer\n";
      return it->second.json(words) + "\nok\n";
    }
    return it->second.handler(words) + "ok\n";
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what() + "\n";
  }
}

std::vector<Step> parse_scenario(const std::string& script) {
  std::vector<Step> steps;
  std::istringstream in(script);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    Control::Args words = split_words(line);
    if (words.empty()) continue;
    Step s;
    s.line = n;
    if (words[0] == "wait") {
      try {
        if (words.size() != 2) throw std::runtime_error("usage: wait MS");
        s.wait_ms = parse_long(words[1], 0, 3600000);
      } catch (const std::exception& e) {
        throw std::runtime_error("line " + std::to_string(n) + ": " + e.what());
      }
    } else {
      s.command = line;
    }
    steps.push_back(s);
  }
  return steps;
}

std::string Control::play(const std::string& script, const std::function<void(const std::string&)>& out) {
  std::vector<Step> steps;
  try {
    steps = parse_scenario(script);
  } catch (const std::exception& e) {
    return e.what();
  }
  for (const Step& s : steps) {
    if (s.command.empty()) {
      platform::sleep_ms(static_cast<uint32_t>(s.wait_ms));
      continue;
    }
    std::string reply = execute(s.command);
    if (out) out(reply);
    if (reply.rfind("error: ", 0) == 0)
      return "line " + std::to_string(s.line) + ": " + reply.substr(7, reply.size() - 8);
  }
  return "";
}

// ---- Control socket ----------------------------------------------------------------------------

namespace {

bool unix_address(const std::string& path, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The control socket sits in the root; roots with long paths reach it from their own folder.
struct InDir {
  explicit InDir(const std::string& path) {
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  std::string dir, name;
};

int connect_or_bind(const std::string& path, bool bind_it) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un a;
  std::string use = path;
  int dirfd = -1;
  if (path.size() >= sizeof a.sun_path) {
    InDir d(path);
    dirfd = ::open(d.dir.c_str(), O_PATH | O_CLOEXEC);
    use = "/proc/self/fd/" + std::to_string(dirfd) + "/" + d.name;
  }
  bool ok = unix_address(use, a);
  if (ok && bind_it) {
    ::unlink(path.c_str());
    ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 16) == 0;
  } else if (ok) {
    ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (dirfd >= 0) ::close(dirfd);
  if (!ok) {
    ::close(s);
    return -1;
  }
  return s;
}

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ControlServer::ControlServer(Control& control, std::string socket_path)
    : control_(control), path_(std::move(socket_path)) {}

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start() {
  listen_fd_ = connect_or_bind(path_, true);
  if (listen_fd_ < 0) return false;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { loop(); });
  return true;
}

void ControlServer::stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
  listen_fd_ = wake_fd_ = -1;
}

void ControlServer::loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string line;
    char buf[512];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
      if (line.find('\n') != std::string::npos || line.size() > 65536) break;
    }
    line = line.substr(0, line.find('\n'));
    bool stop_requested = split_words(line) == std::vector<std::string>{"stop"};
    write_all(c, stop_requested ? "ok\n" : control_.execute(line));
    ::close(c);
    if (stop_requested && stop_) stop_();
  }
}

std::string control_request(const std::string& socket_path, const std::string& line) {
  int s = connect_or_bind(socket_path, false);
  if (s < 0) throw std::runtime_error("no board answers on " + socket_path + ": " + std::strerror(errno));
  if (!write_all(s, line + "\n")) {
    ::close(s);
    throw std::runtime_error("cannot send to the board: " + std::string(std::strerror(errno)));
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return reply;
}

}  // namespace quern::sim
