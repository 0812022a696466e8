// Network interfaces: listing and classification, up and down, shell commands, the shared
// control sockets. Results: 1 success, 0 failure.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <mutex>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/net.h>

#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "net/net_internal.h"
#include "platform/net.h"
#include "platform/platform.h"

// Walks the kernel's interface table line by line, with getNetIfName deciding for each listing
// which lines count, and sends interface requests over one IPv4 and one IPv6 datagram socket that
// stay open between calls. IsSwitch feeds GetAllInterfaceInfo, whose list CheckEthExist searches,
// and GetSwitchInterface, which reports the switch's name. What is learnt about the wireless and
// switch interfaces is cached under a mutex until a state reset. upDownLock covers IsSwitch's step
// of raising an interface and querying it; InterfaceUp and InterfaceDown do not take it, so a
// holder can call them.
pthread_mutex_t upDownLock = PTHREAD_MUTEX_INITIALIZER;

namespace quern::net {

// Refuses a name longer than kIfNameMax instead of cutting it, since a cut name could address
// another interface. The scan stops one byte past the limit, enough to tell too long from just
// fitting. The other fields of ifr are left as they are.
bool set_ifr_name(ifreq& ifr, const char* name) {
  if (!name) return false;
  size_t n = ::strnlen(name, kIfNameMax + 1);
  if (n > kIfNameMax) return false;
  std::memset(ifr.ifr_name, 0, sizeof ifr.ifr_name);
  std::memcpy(ifr.ifr_name, name, n);
  return true;
}

// Keeps errno across the output calls, which may change it, so the caller can still act on the
// original error.
void sys_error(const char* label) {
  int err = errno;
  std::fputs("[libquern] [libquern] ", stdout);
  std::fprintf(stderr, "%s: %s\n", label, std::strerror(err));
  errno = err;
}

// A null net_order only validates the text. On failure *net_order is not written.
bool parse_dotted(const char* text, uint32_t* net_order) {
  if (!text) return false;
  in_addr a{};
  // Four decimal numbers only: no short forms, no hexadecimal, nothing after the last number.
  if (::inet_pton(AF_INET, text, &a) != 1) return false;
  if (net_order) *net_order = a.s_addr;
  return true;
}

// Checks the characters of the value only; the key is just required to be non-empty. With a
// 4-character key the value may have up to 71 characters: 4 + 3 + 71 + 1 = 79.
bool config_word_ok(const char* key, const char* value) {
  if (!key || !value || !*key || !*value) return false;
  for (const char* p = value; *p; ++p) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and so taken for
    // control characters by the test below.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == '=' || c == 0x7f) return false;
  }
  // "KEY = VALUE\n" within the 79 characters a reader takes of a line.
  return std::strlen(key) + 3 + std::strlen(value) + 1 <= 79;
}

namespace {

// A new file beside path, made by this call alone: never an existing file or a link someone
// placed there.
int create_temporary(const char* path, std::string& tmp) {
  // Counts across threads, so two calls in the same millisecond still get different suffixes.
  static std::atomic<uint32_t> serial{0};
  uint32_t salt = static_cast<uint32_t>(platform::monotonic_ms()) ^ static_cast<uint32_t>(::getpid() << 16);
  try {
    // random_device may throw where no source of randomness exists; the clock and process id then
    // make up the salt alone.
    salt ^= std::random_device{}();
  } catch (...) {
  }
  for (int tries = 0; tries < 100; ++tries) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x%04x", static_cast<unsigned>(salt * 2654435761u + tries),
                  static_cast<unsigned>(serial.fetch_add(1) & 0xFFFF));
    tmp = std::string(path) + suffix;
    int fd = platform::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a name collision is worth another try. Any other error, such as a missing directory,
    // would repeat, so it goes back at once with errno set.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

// Writes the whole content to a temporary file beside path, then renames it over path, so a reader
// sees either the old content or the new, not a half-written file. Returns 0, or -1 with errno
// set; each failure after the temporary is made removes it, and path keeps its old content. With
// no mode given and no regular file at path, the mode is that of create_temporary.
int replace_file(const char* path, const std::string& content, const mode_t* mode) {
  std::string tmp;
  int fd = create_temporary(path, tmp);
  if (fd < 0) return -1;
  // The new file keeps the old one's mode and, where this process may give it, its owner; a
  // given mode is set before any byte is written.
  struct stat old{};
  bool had = platform::stat(path, &old) == 0 && S_ISREG(old.st_mode);
  if (mode || had) {
    // Failing to apply a mode the caller asked for is an error; failing to copy the old file's
    // mode is tolerated.
    if (platform::fchmod(fd, mode ? *mode : old.st_mode & 07777) < 0 && mode) {
      // close and unlink may overwrite errno, so the cause is saved first and put back last, here
      // and in the failure paths below.
      int err = errno;
      platform::close(fd);
      platform::unlink(tmp.c_str());
      errno = err;
      return -1;
    }
  }
  // Tried only when the owner or group differs from this process's own. The result is ignored,
  // because an unprivileged process may not give files away.
  if (had && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) platform::fchown(fd, old.st_uid, old.st_gid);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = platform::write(fd, content.data() + done, content.size() - done);
    // Interrupted before anything was written: the same bytes are tried again. A short write
    // instead advances done, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      int err = n < 0 ? errno : EIO;
      platform::close(fd);
      platform::unlink(tmp.c_str());
      errno = err;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the new
  // name on an empty or partial file.
  if (platform::fsync(fd) < 0) {
    int err = errno;
    platform::close(fd);
    platform::unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  platform::close(fd);
  if (platform::rename(tmp.c_str(), path) < 0) {
    int err = errno;
    platform::unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

// Returns the slot's descriptor, opening it if the slot holds -1. The slot owns the descriptor, so
// callers must not close it.
int lazy_socket(std::atomic<int>& slot, int family) {
  int s = slot.load(std::memory_order_acquire);
  if (s >= 0) return s;
  s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int expected = -1;
  // Two threads may both find the slot empty. If one stores 5 while the other has opened 6, the
  // second exchange fails and writes 5 into expected; that thread closes 6 and returns 5, so both
  // share one socket and none leaks.
  if (!slot.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
    ::close(s);
    return expected;
  }
  return s;
}

namespace {

// The process-wide control sockets, opened on first use.
std::atomic<int> g_sock4{-1};
std::atomic<int> g_sock6{-1};

// Name caches: filled once, cleared only by a state reset.
std::mutex g_cache_mu;
// In these caches an empty string means not known yet. Each holds at most 15 characters and the
// zero.
char g_wifi_name[16];
char g_switch_name[16];
// The name as GetSwitchInterface reports it, which may carry the ":poe" suffix; g_switch_name
// holds the bare name.
char g_switch_iface[16];

// Copies at most 15 characters over a zeroed buffer, so the text always ends in a zero. Storing ""
// empties the cache.
void cache_store(char (&cache)[16], const char* name) {
  std::lock_guard<std::mutex> g(g_cache_mu);
  std::memset(cache, 0, sizeof cache);
  std::strncpy(cache, name, sizeof cache - 1);
}

// Returns a copy, so the caller holds nothing that a later store could change.
std::string cache_load(const char (&cache)[16]) {
  std::lock_guard<std::mutex> g(g_cache_mu);
  return std::string(cache, ::strnlen(cache, sizeof cache));
}

const state::Registrar kReset{{.forget = [] {
  for (std::atomic<int>* s : {&g_sock4, &g_sock6}) {
    // The slot is emptied before the close, so the next request opens a new socket instead of
    // picking up the closed number.
    int fd = s->exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  cache_store(g_wifi_name, "");
  cache_store(g_switch_name, "");
  cache_store(g_switch_iface, "");
}}};

// Matched anywhere in the name: "br0" and "virbr0" both pass by "br", while the loopback "lo"
// contains none of these and is left out of the listings.
const char* const kUsable[] = {"eth", "wlan", "bond", "br", "ppp", "lte", "apra", "usb"};

bool usable_name(const char* name) {
  for (const char* s : kUsable)
    if (std::strstr(name, s)) return true;
  return false;
}

// Counters of /proc/net/dev beyond 32 bits wrap as the record's fields do.
uint32_t low32(unsigned long long v) { return static_cast<uint32_t>(v); }

}  // namespace

}  // namespace quern::net

using namespace quern;
using namespace quern::net;

extern "C" {

// Finds word as a whole field of line. For "eth0" in "eth01,eth0," with ',' the hit at 0 is
// followed by '1' and refused; the search goes on one character later and accepts the hit at 6.
// The result points into line, not to a copy.
char* FindWordInLine(const char* line, const char* word, char sep) noexcept try {
  // An empty word would match at every position, so it is refused.
  if (!word || !*word || !line) return nullptr;
  size_t n = std::strlen(word);
  for (const char* p = std::strstr(line, word); p; p = std::strstr(p + 1, word)) {
    bool starts = p == line || p[-1] == sep;
    char after = p[n];
    bool ends = after == sep || after == '\0' || after == '\n';
    if (starts && ends) return const_cast<char*>(p);
  }
  QINFO("can not find %s in %s", word, line);
  return nullptr;
} QUERN_CATCH(nullptr)

int32_t getNetIfName(const char* line, char* buf, int32_t len) noexcept try {
  if (!line || !buf || len <= 0) return 0;
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  int32_t copied = 0;
  while (copied < len && *p && *p != ' ' && *p != ':' && *p != '\t') buf[copied++] = *p++;
  // The name filled the buffer and left no room for the zero: 16 bytes take 15 characters. buf is
  // not terminated in this case.
  if (copied == len) {
    QERROR(stdout, "eth name too long. %s", line);
    return 0;
  }
  buf[copied] = '\0';
  // The table's two heading lines have no colon right after their first word and are dropped here.
  // buf has already been written by then, so callers must go by the result, not by buf.
  if (*p != ':') return 0;
  return usable_name(buf) ? 1 : 0;
} QUERN_CATCH(0)

int32_t NetCardIsWifi(const char* name, int32_t* linkUp) noexcept try {
  if (!name) return 0;
  // The cache can answer only whether the name is wireless. The link state changes, so a caller
  // that wants it has the file read each time.
  if (!linkUp) {
    std::string cached = cache_load(g_wifi_name);
    if (!cached.empty() && cached == name) return 1;
  }
  size_t n = std::strlen(name);
  // An empty name would be found in any line, so the file is not searched for it.
  FILE* f = n ? platform::fopen(kProcNetWireless, "r") : nullptr;
  if (f) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      bool match = false;
      // A digit after the hit means a longer name: "wlan1" must not match "wlan10:". Later hits in
      // the same line are still tried.
      for (const char* p = std::strstr(line, name); p && !match; p = std::strstr(p + 1, name))
        match = !(p[n] >= '0' && p[n] <= '9');
      if (!match) continue;
      cache_store(g_wifi_name, name);
      if (linkUp) {
        const char* colon = std::strchr(line, ':');
        int status = 0;
        if (!colon) {
          QERROR(stdout, "can not find ':' in %s", line);
          *linkUp = 0;
        } else {
          *linkUp = std::sscanf(colon + 1, "%d", &status) == 1 && status == 1 ? 1 : 0;
        }
      }
      std::fclose(f);
      return 1;
    }
    std::fclose(f);
  }
  // Not listed, or the file could not be opened: a "wlan" name still counts as wireless, with its
  // link reported down. This answer is not cached.
  if (std::strncmp(name, "wlan", 4) == 0) {
    if (linkUp) *linkUp = 0;
    return 1;
  }
  return 0;
} QUERN_CATCH(0)

int32_t SysNetRunCmd(const char* cmd) noexcept try {
  if (!cmd) {
    QERROR(stdout, "command buffer is NULL.\n");
    return 0;
  }
  // Taken outside the lambda, where __func__ would name the lambda's own call operator.
  const char* const where = __func__;
  auto report = [where](platform::RunStep step, bool in_child, int err) {
    using S = platform::RunStep;
    // In the child only the two failed signal restores are logged; its other steps are passed
    // over.
    if (in_child) {
      if (step == S::RestoreInt)
        log_line(stdout, LogForm::Warn, QUERN_UNIT, where, __LINE__, "sigaction(SIGINT, &saveintr, NULL) failed");
      if (step == S::RestoreQuit)
        log_line(stdout, LogForm::Warn, QUERN_UNIT, where, __LINE__, "sigaction(SIGQUIT, &savequit, NULL) failed");
      return;
    }
    if (step == S::Spawn) {
      log_line(stdout, LogForm::Error, QUERN_UNIT, where, __LINE__, "vfork failed, ret = %d.\n", -1);
    } else if (step == S::Wait) {
      log_line(stdout, LogForm::Error, QUERN_UNIT, where, __LINE__, "waitpid failed, errno: %d, %s\n", err,
               std::strerror(err));
    } else {
      // The text for a signal step that none of the tests below picks out.
      const char* text = "sigprocmask  failed.\n";
      if (step == S::IgnoreInt || step == S::RestoreInt) text = "sigaction(SIGINT, &ignore, &saveintr) failed.\n";
      if (step == S::IgnoreQuit || step == S::RestoreQuit) text = "sigaction(SIGQUIT, &ignore, &saveintr) failed.\n";
      if (step == S::BlockChld) text = "sigprocmask(SIG_BLOCK, &ignore, &saveintr) failed.\n";
      log_line(stdout, LogForm::Error, QUERN_UNIT, where, __LINE__, "%s", text);
    }
  };
  std::string sh = platform::find_program("sh");
  char arg0[] = "sh", arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(cmd), nullptr};
  platform::RunResult r = platform::run(sh.c_str(), argv, report);
  // Tells whether the command was run and waited for with the signal handling in order. Its exit
  // status is not looked at here, so a command that itself fails can still give 1.
  return r.signals_ok && r.waited ? 1 : 0;
} QUERN_CATCH(0)

int32_t GetNormalInterfaceInfo(NetIfStatInfo* records, int32_t* count) noexcept try {
  // *count is the capacity of records on entry and the number filled on return.
  if (!records || !count || *count <= 0) {
    QERROR(stdout, "params error!");
    return 0;
  }
  FILE* f = platform::fopen(kProcNetDev, "r");
  if (!f) {
    QERROR(stdout, "Open file %s failed!\n", kProcNetDev);
    return 0;
  }
  int32_t filled = 0;
  char line[256];
  // Capacity is tested first, so records[filled] below stays within the array.
  while (filled < *count && std::fgets(line, sizeof line, f)) {
    const char* colon = std::strchr(line, ':');
    if (!colon) continue;
    NetIfStatInfo& r = records[filled];
    // The name goes straight into the next free record. A refused line does not advance filled, so
    // the next line overwrites what it left.
    if (!getNetIfName(line, r.name, sizeof r.name)) continue;
    // The numbers follow the colon; a wide first counter runs straight on from it.
    unsigned long long v[16] = {};
    std::sscanf(colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11],
                &v[12], &v[13], &v[14], &v[15]);
    r.rxBytes = v[0];
    r.rxPackets = v[1];
    // Keeps the lower 32 bits: 4294967301 is stored as 5.
    r.rxErrors = low32(v[2]);
    r.rxDropped = low32(v[3]);
    r.rxFifo = low32(v[4]);
    r.rxFrame = low32(v[5]);
    // Columns 6 and 7, the compressed and multicast receive counts, are skipped; the transmit half
    // starts at column 8.
    r.txBytes = v[8];
    r.txPackets = v[9];
    r.txErrors = low32(v[10]);
    r.txDropped = low32(v[11]);
    r.txFifo = low32(v[12]);
    r.txCollisions = low32(v[13]);
    r.txCarrier = low32(v[14]);
    r.reserved1 = 0;
    r.reserved2 = 0;
    ++filled;
  }
  *count = filled;
  std::fclose(f);
  return 1;
} QUERN_CATCH(0)

int32_t GetBridgeInterfaceInfo(char names[][16], int32_t* count) noexcept try {
  if (!names || !count || *count <= 0) {
    QERROR(stdout, "params error!");
    return 0;
  }
  FILE* f = platform::fopen(kProcNetDev, "r");
  if (!f) {
    QERROR(stdout, "Open file %s failed!\n", kProcNetDev);
    return 0;
  }
  int32_t pos = 0;
  char line[256];
  while (pos < *count && std::fgets(line, sizeof line, f)) {
    if (!getNetIfName(line, names[pos], 16)) continue;
    // Only a name containing "br" keeps its slot; any other is overwritten by the next line.
    if (std::strstr(names[pos], "br")) ++pos;
  }
  *count = pos;
  std::fclose(f);
  return 1;
} QUERN_CATCH(0)

int32_t GetAllInterfaceInfo(char names[][16], int32_t* count) noexcept try {
  if (!names || !count || *count <= 0) {
    QERROR(stdout, "params error!");
    return 0;
  }
  FILE* f = platform::fopen(kProcNetDev, "r");
  if (!f) {
    QERROR(stdout, "Open file %s failed!\n", kProcNetDev);
    return 0;
  }
  int32_t pos = 0;
  char line[256];
  while (pos < *count && std::fgets(line, sizeof line, f)) {
    if (!getNetIfName(line, names[pos], 16)) continue;
    // IsSwitch can bring the interface up and query its driver, so it is asked about eth0 alone.
    bool poe = std::strcmp(names[pos], "eth0") == 0 && IsSwitch(names[pos]);
    ++pos;
    if (!poe) continue;
    // An eth0 on the switch takes two slots. With a capacity of 1 the second does not fit, and the
    // call fails with *count unchanged.
    if (pos >= *count) {
      QERROR(stdout, "netdevice's count is more than gived buf");
      std::fclose(f);
      return 0;
    }
    std::memset(names[pos], 0, 16);
    std::memcpy(names[pos], "eth0:poe", 8);
    ++pos;
  }
  *count = pos;
  std::fclose(f);
  return 1;
} QUERN_CATCH(0)

int32_t NetIOCtrl(unsigned long request, void* arg) noexcept try {
  if (!arg) return 0;
  int s = lazy_socket(g_sock4, AF_INET);
  if (s < 0) {
    QERROR(stdout, "open commonSocketfd error.[%s]", std::strerror(errno));
    return 0;
  }
  if (platform::socket_ioctl(s, request, arg, sizeof(ifreq)) < 0) {
    QERROR(stdout, "cmd %d error.[%s]", static_cast<int>(request), std::strerror(errno));
    return 0;
  }
  return 1;
} QUERN_CATCH(0)

int32_t NetIOCtrlv6(unsigned long request, void* arg) noexcept try {
  if (!arg) return 0;
  // IPv6 address requests need a socket of that family, hence a slot apart from the IPv4 one.
  int s = lazy_socket(g_sock6, AF_INET6);
  if (s < 0) {
    QERROR(stdout, "open commonSocketfd error.[%s]", std::strerror(errno));
    return 0;
  }
  if (platform::socket_ioctl(s, request, arg, sizeof(ifreq)) < 0) {
    QERROR(stdout, "cmd %d error.[%s]", static_cast<int>(request), std::strerror(errno));
    return 0;
  }
  return 1;
} QUERN_CATCH(0)

int32_t InterfaceUp(const char* name) noexcept try {
  if (!name) return 0;
  ifreq ifr{};
  // SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and only IFF_UP
  // is changed: 0x1002 becomes 0x1003.
  if (!set_ifr_name(ifr, name) || !NetIOCtrl(SIOCGIFFLAGS, &ifr)) {
    QERROR(stdout, "up %s failed,getflags error.", name);
    return 0;
  }
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (!NetIOCtrl(SIOCSIFFLAGS, &ifr)) {
    QERROR(stdout, "up %s failed,setflags error.", name);
    return 0;
  }
  return 1;
} QUERN_CATCH(0)

int32_t InterfaceDown(const char* name) noexcept try {
  if (!name) return 0;
  ifreq ifr{};
  if (!set_ifr_name(ifr, name) || !NetIOCtrl(SIOCGIFFLAGS, &ifr)) {
    QERROR(stdout, "down %s failed,getflags error.", name);
    return 0;
  }
  // Clears IFF_UP and keeps the other flags: 0x1003 becomes 0x1002.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  if (!NetIOCtrl(SIOCSIFFLAGS, &ifr)) {
    QERROR(stdout, "down %s failed,setflags error.", name);
    return 0;
  }
  return 1;
} QUERN_CATCH(0)

int32_t IsSwitch(const char* name) noexcept try {
  if (!name) return 0;
  for (const char* s : {"ppp", "lte", "bond", "wlan"})
    if (std::strstr(name, s)) return 0;
  std::string cached = cache_load(g_switch_name);
  // Only one switch interface is remembered. Once it is known, any other name gets 0 without a
  // request.
  if (!cached.empty()) return std::strncmp(name, cached.c_str(), 16) == 0 ? 1 : 0;

  ifreq ifr{};
  if (!set_ifr_name(ifr, name)) return 0;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  // A default mutex does not nest: a thread that already holds upDownLock would block here. That
  // also applies to GetAllInterfaceInfo, CheckEthExist and GetSwitchInterface, which come through
  // this function.
  pthread_mutex_lock(&upDownLock);
  // The interface is left up afterwards. A failure is only logged, and the driver is queried all
  // the same. InterfaceUp works on its own ifreq, so the data pointer set above stays intact.
  if (!InterfaceUp(name)) QWARN("InterfaceUp %s failed.", name);
  int32_t ok = NetIOCtrl(SIOCETHTOOL, &ifr);
  pthread_mutex_unlock(&upDownLock);
  if (!ok) return 0;
  info.driver[sizeof info.driver - 1] = '\0';
  // A negative answer is not cached, so such a name is queried again on the next call.
  if (!std::strstr(info.driver, "Switch")) return 0;
  cache_store(g_switch_name, name);
  return 1;
} QUERN_CATCH(0)

int32_t CheckEthExist(char** names, int32_t n) noexcept try {
  if (!names) return 0;
  char slots[32][16] = {};
  int32_t count = 32;
  if (!GetAllInterfaceInfo(slots, &count)) return 0;
  std::string joined;
  for (int32_t i = 0; i < count; ++i) {
    size_t len = ::strnlen(slots[i], 16);
    // Stops before a name that would take the list past 254 characters, so the list never ends in
    // a cut name.
    if (joined.size() + len + 1 > 254) break;
    joined.append(slots[i], len);
    joined += ',';
  }
  for (int32_t i = 0; i < n; ++i) {
    const char* name = names[i];
    if (!name) return 0;
    const char* colon = std::strchr(name, ':');
    // Only the part before a colon is looked up, so "eth0:poe" is checked as "eth0".
    size_t base = colon ? static_cast<size_t>(colon - name) : std::strlen(name);
    // A longer name would be cut to another interface's name by a request.
    if (base > kIfNameMax) {
      QERROR(stdout, "eth %s name error, strlen larger than %lu!", name, 16UL);
      return 0;
    }
    std::string word(name, base);
    if (!FindWordInLine(joined.c_str(), word.c_str(), ',')) {
      QERROR(stdout, "can not find %s in %s.", name, joined.c_str());
      return 0;
    }
  }
  return 1;
} QUERN_CATCH(0)

char* Strcat(char* dst, uint32_t size, const char* src, uint32_t* appended) noexcept try {
  if (appended) *appended = 0;
  if (!dst || size == 0) return dst;
  size_t len = ::strnlen(dst, size);
  // dst is already full or has no zero within size: nothing is appended, but dst is terminated.
  if (len >= size - 1) {
    dst[size - 1] = '\0';
    return dst;
  }
  // One byte is kept for the zero. With size 8, "eth0" and ":poe" there is room for 3, giving
  // "eth0:po" and *appended 3.
  size_t n = src ? ::strnlen(src, size - len - 1) : 0;
  if (n) std::memcpy(dst + len, src, n);
  dst[len + n] = '\0';
  if (appended) *appended = static_cast<uint32_t>(n);
  return dst;
} QUERN_CATCH(nullptr)

int32_t GetSwitchInterface(char* buf, int32_t len) noexcept try {
  if (!buf || len <= 0) {
    QERROR(stdout, "params error!");
    return 0;
  }
  std::string cached = cache_load(g_switch_iface);
  if (!cached.empty()) {
    // A cached name is cut to fit: with len 5, "eth0:poe" comes back as "eth0".
    size_t n = std::min(cached.size(), static_cast<size_t>(len - 1));
    std::memcpy(buf, cached.data(), n);
    buf[n] = '\0';
    return 1;
  }
  FILE* f = platform::fopen(kProcNetDev, "r");
  if (!f) {
    QERROR(stdout, "Open file %s failed!\n", kProcNetDev);
    return 0;
  }
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    // buf serves as scratch space for each candidate, so it may hold another interface's name when
    // the call returns 0.
    if (!getNetIfName(line, buf, len) || !IsSwitch(buf)) continue;
    if (std::strcmp(buf, "eth0") == 0) {
      // ":poe" and the zero need 5 bytes beyond the name, so "eth0" needs a buffer of at least 9.
      if (static_cast<size_t>(len) < std::strlen(buf) + 5) {
        QERROR(stdout, "name buffer length is too short, bufferLen:%d\n", len);
        std::fclose(f);
        return 0;
      }
      Strcat(buf, static_cast<uint32_t>(len), ":poe", nullptr);
    }
    cache_store(g_switch_iface, buf);
    std::fclose(f);
    return 1;
  }
  QWARN("can no find switch.");
  std::fclose(f);
  return 0;
} QUERN_CATCH(0)

}  // extern "C"
