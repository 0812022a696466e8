// On a real device node the seam is the plain system call: read, write and ioctl through the seam
// against the raw calls on the same descriptors, and the path calls against the raw ones on the same
// path.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "ratio.h"

namespace {

struct Nodes {
  int zero = ::open("/dev/zero", O_RDONLY);
  int null = ::open("/dev/null", O_WRONLY);
  ~Nodes() {
    ::close(zero);
    ::close(null);
  }
};

void BM_Read(benchmark::State& state) {
  Nodes n;
  unsigned char b[2];
  quern::bench::compare(
      state, [&] { benchmark::DoNotOptimize(::read(n.zero, b, 1)); },
      [&] { benchmark::DoNotOptimize(quern::platform::read(n.zero, b, 1)); });
}

void BM_Write(benchmark::State& state) {
  Nodes n;
  unsigned char b[2] = {1, 2};
  quern::bench::compare(
      state, [&] { benchmark::DoNotOptimize(::write(n.null, b, 2)); },
      [&] { benchmark::DoNotOptimize(quern::platform::write(n.null, b, 2)); });
}

void BM_Ioctl(benchmark::State& state) {
  Nodes n;
  int on = 0;
  quern::bench::compare(
      state, [&] { benchmark::DoNotOptimize(::ioctl(n.null, FIONBIO, &on)); },
      [&] { benchmark::DoNotOptimize(quern::platform::ioctl(n.null, FIONBIO, &on, sizeof on)); });
}

// Path calls with no root, as on the board: the seam hands the caller's text to the system call.
constexpr const char* kPath = "/dev/null";

void BM_OpenClose(benchmark::State& state) {
  quern::platform::set_root("");
  quern::bench::compare(
      state, [&] { ::close(::open(kPath, O_RDONLY)); },
      [&] { quern::platform::close(quern::platform::open(kPath, O_RDONLY)); });
}

void BM_Stat(benchmark::State& state) {
  quern::platform::set_root("");
  struct stat st;
  quern::bench::compare(
      state, [&] { benchmark::DoNotOptimize(::stat(kPath, &st)); },
      [&] { benchmark::DoNotOptimize(quern::platform::stat(kPath, &st)); });
}

void BM_Access(benchmark::State& state) {
  quern::platform::set_root("");
  quern::bench::compare(
      state, [&] { benchmark::DoNotOptimize(::access(kPath, R_OK)); },
      [&] { benchmark::DoNotOptimize(quern::platform::access(kPath, R_OK)); });
}

void BM_Fopen(benchmark::State& state) {
  quern::platform::set_root("");
  quern::bench::compare(
      state, [&] { std::fclose(std::fopen(kPath, "r")); },
      [&] { std::fclose(quern::platform::fopen(kPath, "r")); });
}

BENCHMARK(BM_Read)->MinTime(1.0);
BENCHMARK(BM_OpenClose)->MinTime(1.0);
BENCHMARK(BM_Stat)->MinTime(1.0);
BENCHMARK(BM_Access)->MinTime(1.0);
BENCHMARK(BM_Fopen)->MinTime(1.0);
BENCHMARK(BM_Write)->MinTime(1.0);
BENCHMARK(BM_Ioctl)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
