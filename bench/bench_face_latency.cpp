// Key-to-application latency on a virtual door station (GSU310A, the machine's own clock): an
// application with read, readAlarm and readCard each blocked on a thread of its own; 1000 MCU
// events (a key, an alarm byte, a card, in turn) sent by the board's MCU model at random moments;
// each latency runs from the send to the reader's return. Then five seconds with nothing sent:
// the wake-ups of the three readers against the GPIO polls the board served.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/ver.h>

#include "board.h"
#include "devices/door_mcu.h"
#include "families/family.h"
#include "goal.h"
#include "platform/platform.h"
#include "profiles.h"

namespace {

using steady = std::chrono::steady_clock;
namespace platform = quern::platform;

thread_local bool t_reader = false;

// The machine's clock, counting the sleeps of the reader threads that end.
class CountingClock final : public platform::Clock {
 public:
  int64_t monotonic_ns() override { return sys().monotonic_ns(); }
  int64_t realtime_ns() override { return sys().realtime_ns(); }
  void sleep_ns(int64_t ns) override {
    sys().sleep_ns(ns);
    count();
  }
  int64_t sleep_ns(int64_t ns, platform::Wakeup& w) override {
    int64_t left = sys().sleep_ns(ns, w);
    count();
    return left;
  }
  void ring(platform::Wakeup& w) override { sys().ring(w); }
  std::atomic<int64_t> wakeups{0};

 private:
  static platform::Clock& sys() { return platform::system_clock(); }
  void count() {
    if (t_reader) ++wakeups;
  }
};

enum Kind { kKey, kAlarm, kCard };
const char* const kNames[] = {"key", "alarm", "card"};

// What the readers saw: the time of each return, by kind.
struct Returns {
  std::mutex mu;
  std::condition_variable cv;
  steady::time_point at[3];
  int64_t count[3] = {};
  void add(Kind k) {
    auto now = steady::now();
    {
      std::lock_guard<std::mutex> g(mu);
      at[k] = now;
      ++count[k];
    }
    cv.notify_all();
  }
  bool wait(Kind k, int64_t n, steady::time_point* when) {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(2), [&] { return count[k] >= n; })) return false;
    *when = at[k];
    return true;
  }
};

int64_t voluntary_switches(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtoll(line.c_str() + 24, nullptr, 10);
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int fail(const char* what) {
  std::fprintf(stderr, "bench_face_latency: %s\n", what);
  return 1;
}

int main() {
  // The library's lines go to /dev/null, the results to the standard output this program was given.
  int results = ::dup(STDOUT_FILENO);
  if (results < 0 || !std::freopen("/dev/null", "w", stdout)) return 1;
  FILE* out = ::fdopen(results, "w");
  if (!out) return 1;

  char dir[] = "/tmp/quern-bench-face-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string root = dir;
  const quern::sim::Profile* profile = quern::sim::find_profile("GSU310A");
  if (!profile) return fail("no GSU310A profile");
  quern::sim::Board board(*profile, root);
  board.start();
  quern::sim::serve_panel(board);
  auto mcu = board.device<quern::sim::DoorMcuDevice>("/dev/mcu_spi");
  const quern::sim::PanelBoard* panel = quern::sim::panel_of(board);
  if (!mcu || !panel) return fail("the board has no door-station MCU");
  std::atomic<int64_t> gpio_requests{0};
  board.gpio().set_observer([&](const quern::sim::Device&, const quern::sim::Record&) { ++gpio_requests; });

  CountingClock clock;
  platform::set_clock(&clock);
  platform::set_root(root);
  std::memset(&dev_hwinfo, 0, sizeof dev_hwinfo);
  std::strcpy(dev_hwinfo.product_model, "GSU310A");
  dev_hwinfo.hd_ver = static_cast<uint16_t>(panel->version);
  GPIO* gpio = nullptr;
  FaceBoard* fb = nullptr;
  int desc = 0;
  if (createGPIO(&gpio) != 0) return fail("createGPIO failed");
  pg_gpio = gpio;
  if (createFaceBoard(&desc, &fb) != 0) return fail("createFaceBoard failed");
  if (!mcu->wait_idle()) return fail("the MCU link did not start");

  Returns returns;
  std::atomic<pid_t> tids[3] = {};
  auto reader = [&](Kind k) {
    t_reader = true;
    tids[k] = static_cast<pid_t>(::gettid());
    for (;;) {
      FaceBoardInput in{};
      uint32_t bitmap = 0;
      FaceBoardCard card{};
      int32_t r = k == kKey ? fb->read(fb, &in) : k == kAlarm ? fb->readAlarm(fb, &bitmap) : fb->readCard(fb, &card);
      if (r < 0) return;
      if (k == kKey && in.code == FB_IN_LIGHT_LEVEL) continue;  // the light sensor's averages
      returns.add(k);
    }
  };
  std::vector<std::thread> readers;
  for (Kind k : {kKey, kAlarm, kCard}) readers.emplace_back(reader, k);

  // 1000 events at random moments of the readers' polling periods.
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> gap_us(1000, 9000);
  std::vector<double> all, by_kind[3];
  int64_t sent[3] = {};
  int lost = 0;
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
    Kind k = static_cast<Kind>(i % 3);
    auto t0 = steady::now();
    if (k == kKey) mcu->press_key(0x31, (sent[k] & 1) == 0);
    if (k == kAlarm) mcu->set_alarm((sent[k] & 1) == 0 ? 0x04 : 0x00);
    if (k == kCard) mcu->show_card({0xde, 0xad, 0xbe, static_cast<uint8_t>(sent[k])});
    ++sent[k];
    steady::time_point t1;
    if (!returns.wait(k, sent[k], &t1)) {
      ++lost;
      continue;
    }
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    all.push_back(ms);
    by_kind[k].push_back(ms);
  }

  // Nothing happens for five seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int64_t w0 = clock.wakeups, g0 = gpio_requests, s0 = 0, s1 = 0;
  for (auto& t : tids) s0 += voluntary_switches(t);
  auto i0 = steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double secs = std::chrono::duration<double>(steady::now() - i0).count();
  int64_t w1 = clock.wakeups, g1 = gpio_requests;
  for (auto& t : tids) s1 += voluntary_switches(t);
  double wakeups = static_cast<double>(w1 - w0) / secs, polls = static_cast<double>(g1 - g0) / secs;

  for (int k = 0; k < 3; ++k)
    std::fprintf(out, "%-5s to its reader (%zu events): p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                 kNames[k], by_kind[k].size(), percentile(by_kind[k], 50), percentile(by_kind[k], 90),
                 percentile(by_kind[k], 99), percentile(by_kind[k], 100));
  if (lost) std::fprintf(out, "events that reached no reader within 2 s: %d\n", lost);
  char value[128];
  std::snprintf(value, sizeof value, "p50 %.3f ms, p99 %.3f ms (%zu of 1000 events)", percentile(all, 50),
                percentile(all, 99), all.size());
  quern::bench::goal(out, "MCU key, alarm or card to read/readAlarm/readCard", value, "p99 <= 2 ms",
                     lost == 0 && percentile(all, 99) <= 2.0);
  std::snprintf(value, sizeof value, "%.1f per second (GPIO polls %.1f, context switches %.1f per second)", wakeups,
                polls, static_cast<double>(s1 - s0) / secs);
  quern::bench::goal(out, "Idle wake-ups of read, readAlarm and readCard", value, "<= the GPIO polls",
                     wakeups <= polls);
  std::fflush(out);
  std::filesystem::remove_all(root);
  // The readers stay blocked in the library: end here.
  std::_Exit(0);
}
