#define QUERN_UNIT "../src/net/net_api.cpp"
// Key files shared by the processes of the device: the key-file lock (within the process and
// across processes) and the whole-key reader and writer.
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <quern/net.h>

#include "module/entry.h"
#include "module/log.h"
#include "net/net_internal.h"
#include "platform/platform.h"

using namespace quern;
using namespace quern::net;

namespace {

// The key-file lock of the process: held from FileLock(1) to FileLock(0) by one thread.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_busy = false;
std::thread::id g_gate_owner;
int g_locked_fd = -1;

// The lock is placed on a file of its own beside the key file: the key file itself is replaced
// by a rename at every write, so a lock on it would stay with the old file.
std::string lock_path(const char* path) { return std::string(path) + ".lock"; }

// The line sets key: "KEY =" (blanks allowed before the '=') at its start.
bool sets_key(const std::string& line, const char* key) {
  size_t n = std::strlen(key);
  if (line.compare(0, n, key) != 0) return false;
  size_t at = n;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  return at > n && at < line.size() && line[at] == '=';
}

}  // namespace

namespace quern::net {

constexpr size_t kMaxFile = 64 * 1024;

bool read_lines(const char* path, std::vector<std::string>& lines) {
  FILE* f = platform::fopen(path, "r");
  if (!f) return false;
  std::string text;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kMaxFile) text.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || text.size() > kMaxFile) {
    errno = failed ? EIO : EFBIG;
    return false;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return true;
}

bool prefix_ok(const char* text) {
  if (!text || !*text || std::strlen(text) > 3) return false;
  int v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  return v <= 128;
}

int get_key_value(const char* path, const char* key, std::string& value) {
  std::vector<std::string> lines;
  if (!read_lines(path, lines)) return errno == ENOENT ? -2 : -1;
  for (std::string& line : lines) {
    if (line.size() > 127) line.resize(127);
    if (!sets_key(line, key)) continue;
    size_t at = line.find('=') + 1;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    if (end == at) return 0;
    value = line.substr(at, end - at);
    return 1;
  }
  return 0;
}

KeyWrite set_key_value(const char* path, const char* key, const char* value, size_t max_lines) {
  FileLock(1, path);
  struct Unlock {
    const char* p;
    ~Unlock() { FileLock(0, p); }
  } unlock{path};
  try {
    std::vector<std::string> lines;
    // A missing file is a new one; a file that cannot be read is never replaced by a new one.
    if (!read_lines(path, lines) && errno != ENOENT) return KeyWrite::ReadFailed;
    std::string setting = std::string(key) + " = " + value;
    bool replaced = false;
    for (std::string& line : lines) {
      if (replaced || !sets_key(line, key)) continue;
      line = setting;
      replaced = true;
    }
    if (!replaced) {
      if (lines.size() >= max_lines) return KeyWrite::TooManyLines;
      lines.push_back(setting);
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return replace_file(path, text) < 0 ? KeyWrite::WriteFailed : KeyWrite::Ok;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return KeyWrite::WriteFailed;
  }
}

}  // namespace quern::net

extern "C" {

int32_t FileLock(int32_t lock, const char* path) noexcept try {
  if (lock) {
    {
      std::unique_lock<std::mutex> g(g_gate_mu);
      g_gate_cv.wait(g, [] { return !g_gate_busy; });
      g_gate_busy = true;
      g_gate_owner = std::this_thread::get_id();
    }
    if (!path) return 1;
    std::string lp = lock_path(path);
    int fd = platform::open(lp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      QWARN("open %s failed.flock failed.[%s]", lp.c_str(), std::strerror(errno));
      return 1;
    }
    // A lock of the open file description: closing another descriptor of the file keeps it.
    int r;
    do r = platform::flock(fd, LOCK_EX);
    while (r < 0 && errno == EINTR);
    if (r < 0) QERROR(stdout, "fcntl (F_SETLKW F_WRLCK) failed, pid:%d, [%s]", static_cast<int>(::getpid()),
                      std::strerror(errno));
    std::lock_guard<std::mutex> g(g_gate_mu);
    g_locked_fd = fd;
    return 1;
  }
  std::lock_guard<std::mutex> g(g_gate_mu);
  // Only the thread that holds the lock gives it back.
  if (!g_gate_busy || g_gate_owner != std::this_thread::get_id()) return 1;
  if (g_locked_fd >= 0) {
    if (platform::flock(g_locked_fd, LOCK_UN) < 0)
      QERROR(stdout, "fcntl (F_SETLKW F_UNLCK) failed, pid:%d, [%s]", static_cast<int>(::getpid()),
             std::strerror(errno));
    platform::close(g_locked_fd);
    g_locked_fd = -1;
  }
  g_gate_busy = false;
  g_gate_cv.notify_one();
  return 1;
} QUERN_CATCH(0)

int32_t SetValueByKey(const char* path, const char* key, const char* value) noexcept try {
  if (!path || !key || !value) return 0;
  if (!config_word_ok(key, key) || !config_word_ok(key, value)) {
    QERROR(stdout, "invalid setting for %s\n", key);
    return 0;
  }
  constexpr size_t kMaxLines = 16;
  switch (set_key_value(path, key, value, kMaxLines)) {
    case KeyWrite::Ok: return 1;
    case KeyWrite::TooManyLines:
      QERROR(stdout, "can not set %s = %s, too many lines [%d] max line num is %d", key, value,
             static_cast<int>(kMaxLines), static_cast<int>(kMaxLines));
      return 0;
    case KeyWrite::ReadFailed:
      QERROR(stdout, "cannot fopen %s for read.[%s]", path, std::strerror(errno));
      return 0;
    case KeyWrite::WriteFailed:
      QERROR(stdout, "cannot fopen %s.[%s]", path, std::strerror(errno));
      return 0;
  }
  return 0;
} QUERN_CATCH(0)

}  // extern "C"
