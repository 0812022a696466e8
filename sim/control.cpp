/*
 * Turns text command lines into calls on a board, and serves them over a Unix stream socket. The
 * constructor fills one map from a command's first word to its handlers, then lets the registered
 * extensions add theirs. execute() looks a line up there, takes the plain, JSON, streaming or
 * expectation route, and turns a thrown std::exception into an "error:" reply. The server accepts
 * on one thread and gives each connection its own, which reads a line, runs it and closes.
 * Stopping has a fixed order: end the accept thread, shut the Control down, then join the clients.
 */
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
// The list is a function-local static, so it is built at first use. A ControlExtension constructed
// during static initialisation of another source file can register whatever the initialisation
// order.
std::vector<std::function<void(Control&)>>& extensions() {
  static std::vector<std::function<void(Control&)>> all;
  return all;
}
}  // namespace

// The setup is stored here and run by each Control constructed afterwards; one that already exists
// does not get it.
ControlExtension::ControlExtension(std::function<void(Control&)> setup) {
  extensions().push_back(std::move(setup));
}

// Runs of whitespace count as one separator, so no word is empty and a blank line gives an empty
// list. Quotes mean nothing here, which is why execute() hands "expect" its raw text.
std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

int64_t parse_long(const std::string& word, int64_t min, int64_t max) {
  // strtoll reports overflow through errno but does not reset it on success, so an old value would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the notation from the prefix: "16", "0x10" and "020" all give 16.
  long long v = std::strtoll(word.c_str(), &end, 0);
  // The empty word needs its own test, because strtoll returns 0 for it with end on the
  // terminator. *end refuses trailing text, as in "12ms".
  if (word.empty() || *end || errno || v < min || v > max)
    throw std::runtime_error("'" + word + "' is not a number from " + std::to_string(min) + " to " +
                             std::to_string(max));
  return v;
}

namespace {

// n counts the command word too, as a[0] is the command: "cut NODE" needs 2.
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
  // The caller has checked that a[2] exists and resolves the node in a[1] itself. Example: "fault
  // NODE short read 4 2" takes read as the operation at index 3, then length 4 and times 2.
  const std::string usage = std::string("usage: ") + kFaultUsage;
  Fault f;
  if (!Fault::parse(a[2], f.kind))
    throw std::runtime_error("unknown fault '" + a[2] + "' (fail, short, silent, slow, damage, ignore)");
  f.op = f.kind == K::Ignore ? Op::Write : Op::Read;
  // Without a count, fail and short hit once; -1 leaves the other kinds on until healed.
  f.times = f.kind == K::Fail || f.kind == K::Short ? 1 : -1;
  size_t i = 3;
  // The operation is optional: a word that parse_op refuses stays at i and is read as the value or
  // the count.
  if (i < a.size() && parse_op(a[i], f.op)) ++i;
  const bool valued = f.kind == K::Fail || f.kind == K::Short || f.kind == K::Slow;
  const bool needs_value = f.kind == K::Short || f.kind == K::Slow;
  // At most value and count may be left, or the count alone for kinds without a value. i is at
  // most a.size(), so the subtraction cannot wrap. Short and slow must have their value, while
  // fail may omit it and keep the error that Fault starts with.
  if (a.size() - i > (valued ? 2u : 1u) || (needs_value && i == a.size())) throw std::runtime_error(usage);
  if (valued && i < a.size()) {
    // The first number after fail is the errno, so a count can be given only after one: "fail 5 3"
    // is error 5, three times.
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
  // An exception from this first call reaches the caller and becomes the command's error. The
  // second call below is an extra: if the model refuses that form with std::invalid_argument, the
  // first fault stays and the command succeeds.
  m.inject(f);
  if (f.op != Op::IoctlPtr) return;
  f.op = Op::IoctlVal;
  try {
    m.inject(f);
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

// Handlers can use the result without a null test, and the shared pointer keeps the model alive
// while they do.
std::shared_ptr<Model> Control::model_on(const std::string& path) const {
  auto m = board_.node(path);
  if (!m) throw std::runtime_error("no device on " + path);
  return m;
}

// The handlers capture this and use both references, so the board and the transcript must outlive
// the Control.
Control::Control(Board& board, Transcript& transcript) : board_(board), transcript_(transcript) {
  add("help", "help", [this](const Args&) {
    std::string s;
    // The map is read when help runs, so commands added by extensions are listed too, sorted by
    // name.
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
            // The whole bank is written back, so the other lines keep their bits.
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
          // Two hex digits keep a byte at a fixed width: 5 prints as 0x05.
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
    // The word count varies with the kind, so only the minimum is tested here; it covers the a[1]
    // and a[2] read below.
    if (a.size() < 3) throw std::runtime_error(std::string("usage: ") + kFaultUsage);
    auto m = model_on(a[1]);
    // Parsing ends before anything is injected, so a bad line leaves the model as it was.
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
  add("transcript",
      "transcript [FROM] [--device NAME[,NAME...]] [--bytes N|all] [--follow [--count N] [--timeout MS]] | "
      "transcript clear",
      [this](const Args& a) {
        // execute() streams the other plain forms itself and sends just "transcript clear" to this
        // handler.
        if (a.size() == 2 && a[1] == "clear") {
          transcript_.clear();
          return std::string();
        }
        std::string s;
        // this-> is needed: inside the constructor the bare name means the Transcript parameter,
        // not the method.
        this->transcript(a, false, [&](const std::string& text) {
          s += text;
          return true;
        });
        return s;
      });
  add("wait", "wait MS (on the board's clock)", [this](const Args& a) {
    need(a, 2, "wait MS");
    if (!wait(parse_long(a[1], 0, 86400000))) throw std::runtime_error("the board stops");
    return std::string();
  });
  // The entry puts expect in help and lets execute() find it, since a name without a handler
  // counts as unknown. execute() then takes the line itself before this handler would run.
  add("expect", "expect COMMAND... = VALUE [within MS] | expect transcript \"TEXT\" [within MS] | expect start",
      [](const Args&) -> std::string { throw std::logic_error("expect runs from its line"); });
  add("model", "model", [this](const Args&) { return board_.profile().model + "\n"; });
  add_json_queries();
  // Extensions come last, so they see the built-in commands and can replace one by adding the same
  // name.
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
  add_json("transcript", [this](const Args& a) {
    std::string s;
    this->transcript(a, true, [&](const std::string& text) {
      s += text;
      return true;
    });
    return s;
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
  // A JSON handler stored earlier is carried over, so add() and add_json() may come in either
  // order for a name.
  commands_[name] = {usage, std::move(handler), commands_[name].json};
}

// For a new name this makes an entry without a text handler, which execute() treats as unknown,
// even with --json, until add() supplies one.
void Control::add_json(const std::string& name, Handler handler) { commands_[name].json = std::move(handler); }

namespace {

// "transcript" options.
struct TranscriptAsk {
  size_t from = 0;
  // Tells an explicit 0 from no FROM at all: a follow without FROM starts at the end of the
  // transcript, one with 0 at its beginning.
  bool from_given = false;
  TranscriptView view;
  bool follow = false;
  int64_t count = -1;       // lines to show while following; -1: no limit
  int64_t timeout_ms = -1;  // board time to follow; -1: until the client goes
};

std::vector<std::string> comma_list(const std::string& word) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t c = word.find(',', at);
    // An empty piece between two commas is skipped: "a,,b" gives a and b. For the last piece c is
    // npos, and substr stops at the end of the word.
    if (c > at) out.push_back(word.substr(at, c - at));
    if (c == std::string::npos) return out;
    at = c + 1;
  }
}

TranscriptAsk parse_transcript(const Control::Args& a) {
  TranscriptAsk t;
  const char* usage =
      "usage: transcript [FROM] [--device NAME[,NAME...]] [--bytes N|all] [--follow [--count N] [--timeout MS]]";
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    bool valued = w == "--device" || w == "--bytes" || w == "--count" || w == "--timeout";
    // An option that needs a value may not be the last word; this keeps each ++i below within the
    // list.
    if (valued && i + 1 == a.size()) throw std::runtime_error(usage);
    if (w == "--device") {
      t.view.devices = comma_list(a[++i]);
    } else if (w == "--bytes") {
      ++i;
      t.view.max_bytes = a[i] == "all" ? SIZE_MAX : static_cast<size_t>(parse_long(a[i], 0, 1 << 24));
    } else if (w == "--count") {
      // The minimum is 1, so a given count cannot be mistaken for the -1 that means no limit.
      t.count = parse_long(a[++i], 1, INT32_MAX);
    } else if (w == "--timeout") {
      t.timeout_ms = parse_long(a[++i], 0, 86400000);
    } else if (w == "--follow") {
      t.follow = true;
    } else if (!t.from_given && !w.empty() && w[0] != '-') {
      t.from = static_cast<size_t>(parse_long(w, 0, INT64_MAX));
      t.from_given = true;
    } else {
      throw std::runtime_error(usage);
    }
  }
  // A count or a timeout makes sense only while following; even "--timeout 0" is refused without
  // --follow.
  if (!t.follow && (t.count >= 0 || t.timeout_ms >= 0)) throw std::runtime_error(usage);
  return t;
}

}  // namespace

void Control::transcript(const Args& a, bool json, const Write& write) {
  TranscriptAsk t = parse_transcript(a);
  t.view.json = json;
  size_t next = t.from;
  if (t.follow && !t.from_given) next = transcript_.size();
  int64_t shown = 0;
  // The limit runs on the board's clock. The longest timeout, 86400000 ms, is 8.64e13 ns and far
  // from overflow.
  const int64_t deadline = t.timeout_ms < 0 ? INT64_MAX : platform::clock().monotonic_ns() + t.timeout_ms * 1'000'000;
  for (;;) {
    size_t first = 0;
    std::vector<std::string> lines = transcript_.lines(next, first);
    for (size_t i = 0; i < lines.size() && (t.count < 0 || shown < t.count); ++i) {
      // Numbers are based on first, which lines() sets, rather than on next. A line for which the
      // view gives no text is passed over and does not count towards --count.
      std::string text = t.view.show(first + i, lines[i]);
      if (text.empty()) continue;
      if (!write(text)) return;
      ++shown;
    }
    next = first + lines.size();
    // Tested after the lines are written, so a plain request and "--timeout 0" both still show
    // what is already there.
    if (!t.follow || (t.count >= 0 && shown >= t.count) || platform::clock().monotonic_ns() >= deadline) return;
    if (stopping_) throw std::runtime_error("the board stops");
    // Waiting in short slices lets the loop look again at the deadline and at stopping_. When
    // nothing new came, the empty write asks whether the client is still there, since a quiet
    // follow would not notice otherwise.
    if (!transcript_.wait_beyond(next, std::chrono::milliseconds(50)) && !write("")) return;
  }
}

// This writer does not report a lost client, so a follow without count or timeout returns only
// when the board stops.
std::string Control::execute(const std::string& line) {
  std::string reply;
  execute(line, [&](const std::string& text) {
    reply += text;
    return true;
  });
  return reply;
}

void Control::execute(const std::string& line, const Write& write) {
  Args words = split_words(line);
  const bool json = !words.empty() && words[0] == "--json";
  // With the flag removed, words[0] is the command and the handlers see the same indexes in both
  // forms.
  if (json) words.erase(words.begin());
  if (words.empty()) {
    write(json ? "error: usage: --json COMMAND...\n" : "ok\n");
    return;
  }
  auto it = commands_.find(words[0]);
  if (it == commands_.end() || !it->second.handler) {
    write("error: unknown command '" + words[0] + "' (try help)\n");
    return;
  }
  try {
    // Plain "transcript clear" goes on to its handler. With --json, "clear" is taken here as FROM
    // and fails as a number.
    if (words[0] == "transcript" && (json || words.size() != 2 || words[1] != "clear")) {
      // Written as it comes: a follow may run long.
      bool gone = false;
      // gone latches the first failed write: after it the client is not written to again, and the
      // closing "ok" is left out.
      transcript(words, json, [&](const std::string& text) { return !gone && !(gone = !write(text)); });
      if (!gone) write("ok\n");
      return;
    }
    if (words[0] == "expect" && !json) {
      // The raw text after the command is passed on, so spaces inside a quoted text survive. The
      // first "expect" in the line is the command itself, as it is the first word.
      write(expect(line.substr(line.find("expect") + 6)) + "ok\n");
      return;
    }
    if (json) {
      if (!it->second.json) {
        write("error: usage: " + words[0] + " has no JSON answer\n");
        return;
      }
      std::string reply = it->second.json(words);
      if (!reply.empty() && reply.back() != '\n') reply += '\n';
      write(reply + "ok\n");
      return;
    }
    // "ok" is appended directly, so a handler's reply must be empty or end with its own newline.
    write(it->second.handler(words) + "ok\n");
  } catch (const std::exception& e) {
    // A streamed command may fail after part of its output, so the error line can follow lines
    // already sent.
    write(std::string("error: ") + e.what() + "\n");
  }
}

void Control::shutdown() {
  // The flag is set before the transcript closes, so a follow that leaves its wait afterwards
  // finds it set and ends.
  stopping_ = true;
  transcript_.close();
}

// ---- Control socket ----------------------------------------------------------------------------

namespace {

bool unix_address(const std::string& path, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  // The terminating zero must fit as well, hence >= and not >.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The control socket sits in the root; roots with long paths reach it from their own folder.
struct InDir {
  explicit InDir(const std::string& path) {
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name. "/a/b/control" splits
    // into "/a/b" and "control".
    name = path.substr(slash + 1);
  }
  std::string dir, name;
};

// Returns a connected or listening socket that the caller must close, or -1 with nothing left
// open.
int connect_or_bind(const std::string& path, bool bind_it) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un a;
  std::string use = path;
  int dirfd = -1;
  // A path too long for sun_path is reached through a descriptor of its folder, which gives a
  // short name such as /proc/self/fd/7/control. If the folder cannot be opened, the name holds -1,
  // does not exist, and the bind or connect fails.
  if (path.size() >= sizeof a.sun_path) {
    InDir d(path);
    dirfd = ::open(d.dir.c_str(), O_PATH | O_CLOEXEC);
    use = "/proc/self/fd/" + std::to_string(dirfd) + "/" + d.name;
  }
  bool ok = unix_address(use, a);
  // bind() refuses a name that exists, so a socket file left by an earlier run is removed first.
  // unlink takes the full path, as the sun_path limit does not apply to it.
  if (ok && bind_it) {
    ::unlink(path.c_str());
    ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 16) == 0;
  } else if (ok) {
    ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The short name leads through this descriptor, so it stays open until bind or connect is done.
  if (dirfd >= 0) ::close(dirfd);
  if (!ok) {
    ::close(s);
    return -1;
  }
  return s;
}

// Repeats after partial sends. MSG_NOSIGNAL makes a closed peer an error return instead of a
// SIGPIPE that would end the process. An empty string succeeds without touching the socket, so it
// cannot serve to test the client.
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

// Destroying a std::thread that is still joinable ends the process, so the threads are joined
// first.
ControlServer::~ControlServer() { stop(); }

bool ControlServer::start() {
  // The socket already listens when start() returns, so a client may connect before the thread
  // reaches its first poll.
  listen_fd_ = connect_or_bind(path_, true);
  if (listen_fd_ < 0) return false;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { loop(); });
  return true;
}

void ControlServer::stop() {
  // Makes a second call, or a call without a successful start, do nothing.
  if (!thread_.joinable()) return;
  // An eventfd takes writes of eight bytes; this one makes the poll in loop() return. Joining that
  // thread first means that no client can be added while the rest are collected.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  // Clients still served are waiting or following: they end now.
  control_.shutdown();
  // The threads are moved to locals so that they are joined without the lock. serve() takes
  // clients_mu_ before it ends, and joining under the lock would deadlock.
  std::map<int, std::thread> clients;
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> g(clients_mu_);
    // Shutting down wakes a blocked recv or send but leaves the descriptor to serve(), which
    // closes it. An entry still in the map means an open socket, as serve() erases and closes
    // under this lock.
    for (auto& [fd, t] : clients_) ::shutdown(fd, SHUT_RDWR);
    clients.swap(clients_);
    finished.swap(finished_);
  }
  for (auto& [fd, t] : clients) t.join();
  for (auto& t : finished) t.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
  listen_fd_ = wake_fd_ = -1;
}

namespace {

// The client is still there: it has not closed its side nor sent more.
bool peer_there(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // A zero timeout only looks. Input, a closed sending side, a hangup or an error makes the result
  // nonzero, so a client must keep its sending side open while it follows.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

void ControlServer::serve(int c) {
  std::string line;
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    // One command per connection: reading ends at the first newline, at the client's end of
    // sending, or past 65536 bytes. Text after the newline is dropped, and a last line without one
    // still runs.
    if (line.find('\n') != std::string::npos || line.size() > 65536) break;
  }
  line = line.substr(0, line.find('\n'));
  bool stop_requested = split_words(line) == std::vector<std::string>{"stop"};
  if (stop_requested) {
    write_all(c, "ok\n");
  } else {
    // An empty text is the question whether the client is still there, anything else is output.
    control_.execute(line, [c](const std::string& text) { return text.empty() ? peer_there(c) : write_all(c, text); });
  }
  {
    std::lock_guard<std::mutex> g(clients_mu_);
    auto it = clients_.find(c);
    if (it != clients_.end()) {
      // A thread cannot join itself, so its handle is left for the next accept or for stop(). If
      // stop() has already taken the map, there is no entry and only the close remains.
      finished_.push_back(std::move(it->second));
      // The entry goes before the socket closes, both under the lock. Once closed, the number can
      // be given to a new connection, whose entry would otherwise meet the old one.
      clients_.erase(it);
    }
    ::close(c);
  }
  // Runs on this client's thread, which stop() joins, so the callback must signal another thread
  // to stop the server and not call stop() itself.
  if (stop_requested && stop_) stop_();
}

void ControlServer::loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wakeup is checked before accepting, so stopping wins over clients still in the queue.
    if (fds[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> g(clients_mu_);
      done.swap(finished_);
      // The thread starts under the lock, so even a very short serve() finds its entry in place
      // when it looks for it.
      clients_[c] = std::thread([this, c] { serve(c); });
    }
    // Threads of clients served before have ended or are about to.
    for (auto& t : done) t.join();
  }
}

std::string control_request(const std::string& socket_path, const std::string& line) {
  std::string reply;
  control_request(socket_path, line, [&](const std::string& chunk) { reply += chunk; });
  return reply;
}

void control_request(const std::string& socket_path, const std::string& line,
                     const std::function<void(const std::string&)>& chunk) {
  int s = connect_or_bind(socket_path, false);
  if (s < 0) throw std::runtime_error("no board answers on " + socket_path + ": " + std::strerror(errno));
  // The newline ends the command for the server, which would otherwise go on reading.
  if (!write_all(s, line + "\n")) {
    ::close(s);
    throw std::runtime_error("cannot send to the board: " + std::string(std::strerror(errno)));
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The server closes after the reply, so the end of the stream is the end of the answer; a
    // receive error ends it the same way.
    if (n <= 0) break;
    // Chunks follow the socket's reads, not lines: one may hold several lines or part of one.
    chunk(std::string(buf, static_cast<size_t>(n)));
  }
  ::close(s);
}

}  // namespace quern::sim
