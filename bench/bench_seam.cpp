// On a real device node the seam is the plain system call: read, write and ioctl through the seam
// against the raw calls on the same descriptors.
#include <fcntl.h>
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

BENCHMARK(BM_Read)->MinTime(1.0);
BENCHMARK(BM_Write)->MinTime(1.0);
BENCHMARK(BM_Ioctl)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
