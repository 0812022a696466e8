// Network tests against the kernel's own stack: each body runs in a forked child inside a network
// namespace of its own (the library's process-wide sockets and table files belong to that
// namespace and die with the child), the root's proc/net points at the namespace's /proc/net,
// and iproute2's `ip` is the ground truth. The child's test results are reported by the parent.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <map>
#include <optional>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <quern/net.h>
#include <quern/ver.h>

#include "fork.h"
#include "devices/rtc.h"
#include "fixtures.h"
#include "platform/net.h"

namespace quern::test {

// Runs a shell command of the test (in the current namespace); its standard output.
inline std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

// Runs a command that must succeed.
inline std::string must(const std::string& cmd) {
  int st = 0;
  std::string out = sh(cmd, &st);
  EXPECT_EQ(st, 0) << cmd << ": " << out;
  return out;
}


// The two header lines of /proc/net/dev, for fixture files.
inline constexpr const char* kDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

// A /proc/net/dev line for a fixture, all counters zero.
inline std::string dev_line(const std::string& name) {
  return std::string(6 > name.size() ? 6 - name.size() : 0, ' ') + name + ": 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

// True when out holds an ERROR line of src/net/<file> from func with message (any line number).
inline bool has_error_in(const std::string& out, const std::string& file, const std::string& func,
                         const std::string& message) {
  std::string head = "\033[0;32;31m[libquern] ERROR  (../src/net/" + file + "|" + func + "|";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    size_t colon = out.find("): ", at);
    if (colon != std::string::npos && out.compare(colon + 3, message.size() + 3, message + "\033[m") == 0) return true;
  }
  return false;
}

// An INFO line.
inline bool has_info(const std::string& out, const std::string& message) {
  return contains(out, "\033[0;32;32m[libquern] " + message + "\033[m");
}

namespace netns_detail {

inline void write_all(int fd, const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  (void)!::write(fd, &n, sizeof n);
  (void)!::write(fd, s.data(), s.size());
}

inline bool read_one(int fd, std::string& s) {
  uint32_t n = 0;
  if (::read(fd, &n, sizeof n) != sizeof n) return false;
  s.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, s.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Enters a new network namespace: as root directly, otherwise inside a user namespace.
inline std::string enter_netns() {
  if (::unshare(CLONE_NEWNET) == 0) return "";
  int first = errno;
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return std::string("no network namespace can be made here (") + std::strerror(first) + ")";
  auto put = [](const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  };
  put("/proc/self/setgroups", "deny");
  put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  return "";
}

}  // namespace netns_detail

// Runs body in a child process (inside a fresh network namespace unless `netns` is false), so
// that the library's process-wide state starts empty. The child's failures and skips become the
// calling test's; a namespace that cannot be made is a failure.
inline void in_child(const std::function<void()>& body, bool netns = true) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork_when_threads_sleep();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string why = netns ? netns_detail::enter_netns() : std::string();
    ::testing::TestPartResultArray results;
    if (why.empty()) {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      body();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (!why.empty()) {
      netns_detail::write_all(fds[1], "F");
      netns_detail::write_all(fds[1], __FILE__);
      netns_detail::write_all(fds[1], std::to_string(__LINE__));
      netns_detail::write_all(fds[1], why);
    }
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& r = results.GetTestPartResult(i);
      if (r.type() == ::testing::TestPartResult::kSuccess) continue;
      netns_detail::write_all(fds[1], r.skipped() ? "S" : "F");
      netns_detail::write_all(fds[1], r.file_name() ? r.file_name() : "");
      netns_detail::write_all(fds[1], std::to_string(r.line_number()));
      netns_detail::write_all(fds[1], r.message());
    }
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string kind, file, line, message;
  std::string skip;
  while (netns_detail::read_one(fds[0], kind) && netns_detail::read_one(fds[0], file) &&
         netns_detail::read_one(fds[0], line) && netns_detail::read_one(fds[0], message)) {
    if (kind == "S") {
      skip = message;
      continue;
    }
    ADD_FAILURE_AT(file.empty() ? "?" : file.c_str(), std::atoi(line.c_str())) << message;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ADD_FAILURE() << "the namespace's child ended with status " << status;
  if (!skip.empty()) GTEST_SKIP() << skip;
}

inline void in_netns(const std::function<void()>& body) { in_child(body, true); }

// The reason qemu-user cannot carry a request of this test to the kernel, or "" when it can (and
// always "" for the host's own build, which runs without emulation).
inline std::string untranslated([[maybe_unused]] int family, [[maybe_unused]] unsigned long request,
                                [[maybe_unused]] void* arg) {
#if !defined(__arm__)
  return "";
#else
  int s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int r = ::ioctl(s, request, arg);
  int err = errno;
  ::close(s);
  if (r == 0) return "";
  if (err == ENOSYS) return "qemu-user does not pass this request to the kernel";
  if (err == EFAULT) return "qemu-user does not translate this request's record";
  return "";
#endif
}

// Turns IPv6 off for interfaces made from now on (and those named), inside the namespace: no
// router solicitations or address checks on the links, only the test's own frames.
inline void no_ipv6(const std::vector<std::string>& ifaces = {}) {
  std::vector<std::string> names = {"all", "default"};
  names.insert(names.end(), ifaces.begin(), ifaces.end());
  for (const std::string& n : names) {
    std::string path = "/proc/sys/net/ipv6/conf/" + n + "/disable_ipv6";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, "1", 1), 1) << path;
    ::close(fd);
  }
}

// A veth pair: `name` for the library, `peer` the other end (a name the library does not list).
inline void add_veth(const std::string& name, const std::string& peer, const std::string& mac = "") {
  must("ip link add " + name + " type veth peer name " + peer);
  if (!mac.empty()) must("ip link set " + name + " address " + mac);
  must("ip link set " + peer + " up");
}

// Waits (bounded) until the kernel's link watch has brought an interface's carrier and queue up:
// until then frames sent out of it are dropped without an error.
inline void wait_link_ready(const std::string& name) {
  for (int tries = 0; tries < 1000; ++tries) {
    std::string link = must("ip -o link show " + name);
    if (link.find("state UP") != std::string::npos && link.find("qdisc noop") == std::string::npos) return;
    ::usleep(2000);
  }
  ADD_FAILURE() << name << " never came up: " << must("ip -o link show " + name);
}

// Receives frames of one EtherType on an interface (the peer end of a veth).
class Capture {
 public:
  Capture(const std::string& ifname, uint16_t ethertype) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ethertype));
    if (fd_ < 0) return;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ethertype);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next frame, waiting at most timeout_ms for it to arrive (the kernel delivers it at once;
  // the wait only bounds a test that would otherwise hang).
  std::vector<uint8_t> next(int timeout_ms = 2000) {
    std::vector<uint8_t> frame;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return frame;
    frame.resize(2048);
    ssize_t n = ::recv(fd_, frame.data(), frame.size(), 0);
    frame.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return frame;
  }
  // Frames already there, without waiting.
  std::vector<std::vector<uint8_t>> pending() {
    std::vector<std::vector<uint8_t>> all;
    for (;;) {
      auto f = next(0);
      if (f.empty()) return all;
      all.push_back(std::move(f));
    }
  }

 private:
  int fd_ = -1;
};

// Answers ethtool requests the test machine's kernel cannot: the driver name of chosen
// interfaces (a switch) and their link state; everything else goes to the kernel. Records every
// request it sees.
class FakeEthtool {
 public:
  FakeEthtool() {
    platform::set_socket_ioctl_hook([this](int, unsigned long req, void* arg) -> std::optional<int> {
      auto* ifr = static_cast<ifreq*>(arg);
      requests.push_back({req, ifr ? std::string(ifr->ifr_name, ::strnlen(ifr->ifr_name, IFNAMSIZ)) : std::string()});
      if (req == SIOCETHTOOL && ifr) {
        int busy = pthread_mutex_trylock(&upDownLock);
        if (busy == 0) pthread_mutex_unlock(&upDownLock);
        ethtool_under_lock.push_back(busy == EBUSY);
        uint32_t cmd;
        std::memcpy(&cmd, ifr->ifr_data, sizeof cmd);
        std::string name = ifr->ifr_name;
        if (cmd == ETHTOOL_GDRVINFO && drivers.count(name)) {
          auto* info = reinterpret_cast<ethtool_drvinfo*>(ifr->ifr_data);
          std::snprintf(info->driver, sizeof info->driver, "%s", drivers[name].c_str());
          return 0;
        }
        if (cmd == ETHTOOL_GLINK && links.count(name)) {
          reinterpret_cast<ethtool_value*>(ifr->ifr_data)->data = links[name];
          return 0;
        }
      }
      if (req == SIOCADDRT && arg) routes_added.push_back(*static_cast<rtentry*>(arg));
      if (answer_flags && (req == SIOCGIFFLAGS || req == SIOCSIFFLAGS)) return 0;
      return std::nullopt;
    });
  }
  ~FakeEthtool() { platform::set_socket_ioctl_hook(nullptr); }
  std::map<std::string, std::string> drivers;
  std::map<std::string, uint32_t> links;
  bool answer_flags = false;  // interface flags answered without a kernel (fixture files only)
  std::vector<std::pair<unsigned long, std::string>> requests;
  std::vector<rtentry> routes_added;  // IPv4 route requests, as the kernel got them
  std::vector<bool> ethtool_under_lock;  // upDownLock held during each ethtool request
};

// A test whose root's proc/net is the namespace's own /proc/net (seen from the child). The
// virtual board (CMOS, boot flash) is made inside the child: a process with threads is never
// forked.
class NetTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (HasFatalFailure()) return;
    // The board's configuration folders.
    std::filesystem::create_directories(host_path("/mnt/mtd/Config"));
    std::filesystem::create_directories(host_path("/mnt/backup/Config"));
    if (!kernel_proc_) return;
    std::filesystem::create_directories(host_path("/proc"));
    std::filesystem::create_symlink("/proc/self/net", host_path("/proc/net"));
  }
  // Runs body in a child (in a network namespace unless netns is false) with a virtual board of
  // `model` served, and dev_hwinfo naming that model.
  void on_board(const std::function<void()>& body, bool netns = true) {
    in_child(
        [&] {
          const sim::Profile* p = sim::find_profile(model_);
          ASSERT_NE(p, nullptr) << model_;
          sim::Board b(*p, root_);
          b.start();
          board_ = &b;
          std::memset(&dev_hwinfo, 0, sizeof dev_hwinfo);
          std::snprintf(dev_hwinfo.product_model, sizeof dev_hwinfo.product_model, "%s", model_.c_str());
          body();
          board_ = nullptr;
        },
        netns);
  }
  sim::RtcDevice& rtc() { return *board_->device<sim::RtcDevice>("/dev/misc/rtc"); }

  // The namespace's /proc/net; false: fixture files under the root's /proc/net.
  bool kernel_proc_ = true;
  std::string model_ = "GSU310A";
  sim::Board* board_ = nullptr;
};

}  // namespace quern::test
