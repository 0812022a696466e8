// On a real device node the seam is the plain system call: read, write and ioctl through the seam
// against the raw calls on the same descriptors, and the path calls against the raw ones on the same
// path.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/platform.h"
#include <iostream>

#include "goal.h"
#include "ratio.h"

namespace {

// Seam time / plain call time for one call; the seam must cost nothing measurable.
void seam_goal(benchmark::State& state, const char* call) {
  quern::bench::set_ratio_goal(std::string("Seam ") + call + " (no root), seam / plain call", state.counters["ratio"],
                               1.02);
}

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
  seam_goal(state, "read");
}

void BM_Write(benchmark::State& state) {
  Nodes n;
  unsigned char b[2] = {1, 2};
  quern::bench::compare(
      state, [&] { benchmark::DoNotOptimize(::write(n.null, b, 2)); },
      [&] { benchmark::DoNotOptimize(quern::platform::write(n.null, b, 2)); });
  seam_goal(state, "write");
}

void BM_Ioctl(benchmark::State& state) {
  Nodes n;
  int on = 0;
  quern::bench::compare(
      state, [&] { benchmark::DoNotOptimize(::ioctl(n.null, FIONBIO, &on)); },
      [&] { benchmark::DoNotOptimize(quern::platform::ioctl(n.null, FIONBIO, &on, sizeof on)); });
  seam_goal(state, "ioctl");
}

// Path calls with no root, as on the board: the seam hands the caller's text to the system call.
constexpr const char* kPath = "/dev/null";

void BM_OpenClose(benchmark::State& state) {
  quern::platform::set_root("");
  quern::bench::compare(
      state, [&] { ::close(::open(kPath, O_RDONLY)); },
      [&] { quern::platform::close(quern::platform::open(kPath, O_RDONLY)); });
  seam_goal(state, "open and close");
}

void BM_Stat(benchmark::State& state) {
  quern::platform::set_root("");
  struct stat st;
  quern::bench::compare(
      state, [&] { benchmark::DoNotOptimize(::stat(kPath, &st)); },
      [&] { benchmark::DoNotOptimize(quern::platform::stat(kPath, &st)); });
  seam_goal(state, "stat");
}

void BM_Access(benchmark::State& state) {
  quern::platform::set_root("");
  quern::bench::compare(
      state, [&] { benchmark::DoNotOptimize(::access(kPath, R_OK)); },
      [&] { benchmark::DoNotOptimize(quern::platform::access(kPath, R_OK)); });
  seam_goal(state, "access");
}

void BM_Fopen(benchmark::State& state) {
  quern::platform::set_root("");
  quern::bench::compare(
      state, [&] { std::fclose(std::fopen(kPath, "r")); },
      [&] { std::fclose(quern::platform::fopen(kPath, "r")); });
  seam_goal(state, "fopen");
}

BENCHMARK(BM_Read)->MinTime(1.0);
BENCHMARK(BM_OpenClose)->MinTime(1.0);
BENCHMARK(BM_Stat)->MinTime(1.0);
BENCHMARK(BM_Access)->MinTime(1.0);
BENCHMARK(BM_Fopen)->MinTime(1.0);
BENCHMARK(BM_Write)->MinTime(1.0);
BENCHMARK(BM_Ioctl)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return quern::bench::run_benchmarks(argc, argv, std::cout); }
