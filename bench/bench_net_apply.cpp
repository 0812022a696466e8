// Applying an address against `ip addr replace` run as a process on the same veth, in a network
// namespace of this program's own: the live part (the interface requests and the gratuitous
// ARP), and the whole NetSetHostIP (with both settings files and the CMOS copy).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/net.h>

#include "board.h"
#include "platform/platform.h"
#include "profiles.h"
#include "goal.h"
#include "ratio.h"

extern char** environ;

namespace {

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ip_addr_replace() { return run({"ip", "addr", "replace", "10.1.0.7/24", "dev", "eth0"}); }

// The live part: the interface requests of the address and the netmask, and the announcement.
void BM_LivePart(benchmark::State& state) {
  quern::bench::compare(
      state, [] { benchmark::DoNotOptimize(ip_addr_replace()); },
      [] {
        benchmark::DoNotOptimize(SetEthAttr("eth0", 0, "10.1.0.7"));
        benchmark::DoNotOptimize(SetEthAttr("eth0", 1, "255.255.255.0"));
        benchmark::DoNotOptimize(NetSendarp("eth0"));
      },
      4);
  const double ratio = state.counters["ratio"];
  const double speedup = ratio > 0 ? 1 / ratio : 0;
  quern::bench::set_goal("NetSetHostIP live part (interface requests and the ARP), ip addr replace / library",
                         quern::bench::format("%.1fx", speedup), ">= 5x", speedup >= 5);
}

// The whole call: checks, the live part, both settings files and the CMOS copy.
void BM_SetHostIP(benchmark::State& state) {
  quern::bench::compare(
      state, [] { benchmark::DoNotOptimize(ip_addr_replace()); },
      [] { benchmark::DoNotOptimize(NetSetHostIP("10.1.0.7", "255.255.255.0")); }, 4);
  quern::bench::set_ratio_goal("NetSetHostIP whole call, library / ip addr replace", state.counters["ratio"], 1.0);
}

// The same with the settings directories on tmpfs, where a flush costs nothing: what of the whole
// call is the library's and what is the storage's. No goal; shown beside the others.
std::string g_root, g_tmpfs;

void BM_SetHostIPFilesOnTmpfs(benchmark::State& state) {
  namespace fs = std::filesystem;
  const char* const dirs[] = {"/mnt/mtd", "/mnt/backup"};
  for (const char* d : dirs) {
    fs::rename(g_root + d, g_root + d + ".disk");
    fs::create_directories(g_tmpfs + d + "/Config");
    fs::create_symlink(g_tmpfs + d, g_root + d);
  }
  quern::bench::compare(
      state, [] { benchmark::DoNotOptimize(ip_addr_replace()); },
      [] { benchmark::DoNotOptimize(NetSetHostIP("10.1.0.7", "255.255.255.0")); }, 4);
  for (const char* d : dirs) {
    fs::remove(g_root + d);
    fs::rename(g_root + d + ".disk", g_root + d);
  }
  quern::bench::set_goal("NetSetHostIP whole call with the settings on tmpfs, library / ip addr replace",
                         quern::bench::format("%.3f", state.counters["ratio"]), "", true);
}

BENCHMARK(BM_LivePart)->MinTime(2.0);
BENCHMARK(BM_SetHostIP)->MinTime(2.0);
BENCHMARK(BM_SetHostIPFilesOnTmpfs)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWNET) != 0) {
    std::printf("bench_net_apply: skipped, no network namespace can be made here (%s)\n", std::strerror(errno));
    return 0;
  }
  char dir[] = "/tmp/quern-bench-net-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string root = dir;
  namespace fs = std::filesystem;
  fs::create_directories(root + "/proc");
  fs::create_symlink("/proc/self/net", root + "/proc/net");
  fs::create_directories(root + "/mnt/mtd/Config");
  fs::create_directories(root + "/mnt/backup/Config");
  char shm[] = "/dev/shm/quern-bench-net-XXXXXX";
  if (!mkdtemp(shm)) return 1;
  g_root = root;
  g_tmpfs = shm;
  int rc = 1;
  {
    quern::sim::Board board(*quern::sim::find_profile("GSU310A"), root);
    board.start();
    quern::platform::set_root(root);
    if (run({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}) == 0 &&
        run({"ip", "link", "set", "eth0", "up"}) == 0 && run({"ip", "link", "set", "peer0", "up"}) == 0 &&
        NetSetHostIP("10.1.0.7", "255.255.255.0") == 0) {
      rc = quern::bench::run_benchmarks(argc, argv, std::cout);
    } else {
      std::printf("bench_net_apply: the namespace's veth could not be set up\n");
    }
    quern::platform::set_root("");
  }
  fs::remove_all(root);
  fs::remove_all(g_tmpfs);
  return rc;
}
