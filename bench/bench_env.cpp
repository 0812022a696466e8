// A lookup of the boot environment: the check of the sector's CRC before the shared copy answers
// (shared lock, a 4-byte read), against the search of the copy alone; and against the other way
// to notice a change, reading the whole sector and comparing it. The partition is a plain file,
// so that every read is one system call as on the board's MTD node.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <quern/env.h>

#include "boot_flash.h"
#include "misc/env.h"
#include "platform/platform.h"
#include "ratio.h"

namespace {

using namespace quern;

const std::vector<std::pair<std::string, std::string>> kList = {
    {"bootdelay", "1"}, {"baudrate", "115200"}, {"ethaddr", "00:1a:2b:3c:00:01"},
    {"bootargs", "console=ttyS0,115200 mem=64M root=/dev/mtdblock3"}, {"HWID", "GSU310A:1:4:1:2:5:0:1:2:1:1:0:129"},
};

void BM_LookupWithSectorCheck(benchmark::State& state) {
  std::vector<uint8_t> img = env::make_image(kList);
  std::span<const uint8_t> area(img.data() + 4, env::kAreaSize);
  char v[64];
  bench::compare(
      state, [&] { benchmark::DoNotOptimize(env::find(area, "HWID")); },
      [&] { benchmark::DoNotOptimize(get_armboot_para("HWID", v, sizeof v)); });
}

void BM_WholeSectorCompareAgainstCrcCheck(benchmark::State& state) {
  int fd = platform::open("/dev/mtd/1", O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> img = env::make_image(kList), back(env::kSectorSize);
  char v[64];
  bench::compare(
      state, [&] { benchmark::DoNotOptimize(get_armboot_para("HWID", v, sizeof v)); },
      [&] {
        platform::lseek(fd, 0, SEEK_SET);
        benchmark::DoNotOptimize(platform::read(fd, back.data(), back.size()));
        benchmark::DoNotOptimize(std::memcmp(back.data(), img.data(), back.size()));
      },
      16);
  platform::close(fd);
}

BENCHMARK(BM_LookupWithSectorCheck)->MinTime(1.0);
BENCHMARK(BM_WholeSectorCompareAgainstCrcCheck)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/quern-bench-env-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string root = dir;
  namespace fs = std::filesystem;
  fs::create_directories(root + "/dev/mtd");
  fs::create_directories(root + "/var/lock");
  std::vector<uint8_t> img = env::make_image(kList);
  std::ofstream(root + "/dev/mtd/1", std::ios::binary)
      .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
  platform::set_root(root);
  int rc = 1;
  char v[64];
  if (get_armboot_para("HWID", v, sizeof v) == 0) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rc = 0;
  }
  env::detach_process_state();
  sim::remove_env_segment(root);
  platform::set_root("");
  fs::remove_all(root);
  return rc;
}
