// Applying an address: NetSetHostIP (live requests, both files, the CMOS copy, the gratuitous ARP)
// against `ip addr replace` run as a process on the same veth, in a network namespace of this
// program's own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/net.h>

#include "board.h"
#include "platform/platform.h"
#include "profiles.h"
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

void BM_SetHostIP(benchmark::State& state) {
  quern::bench::compare(
      state,
      [] { benchmark::DoNotOptimize(run({"ip", "addr", "replace", "10.1.0.7/24", "dev", "eth0"})); },
      [] { benchmark::DoNotOptimize(NetSetHostIP("10.1.0.7", "255.255.255.0")); }, 4);
}

BENCHMARK(BM_SetHostIP)->MinTime(2.0);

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
  int rc = 1;
  {
    quern::sim::Board board(*quern::sim::find_profile("GSU310A"), root);
    board.start();
    quern::platform::set_root(root);
    if (run({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}) == 0 &&
        run({"ip", "link", "set", "eth0", "up"}) == 0 && run({"ip", "link", "set", "peer0", "up"}) == 0 &&
        NetSetHostIP("10.1.0.7", "255.255.255.0") == 0) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rc = 0;
    } else {
      std::printf("bench_net_apply: the namespace's veth could not be set up\n");
    }
    quern::platform::set_root("");
  }
  fs::remove_all(root);
  return rc;
}
