/*
 * Drives panel LEDs and the backlight through PWM and GPIO, polls buttons, and keeps the registry
 * of long-lived threads. A blink thread loads its BlinkRecord anew on each pass and acts through
 * blink_pass(), so a new request takes effect once the running pass is over. Registered threads
 * are asked to end through their own stop flag and then joined, while DoorButtons::read() watches
 * waits_aborted() instead. A state reset raises both kinds of flag, joins the threads and then
 * clears the shared flags.
 */
#include "faceboard/panel.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/module.h>

#include "module/entry.h"
#include "module/fifo_watch.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

FaceBoardBlink blink = {};

namespace quern::faceboard {

// ---- PWM ---------------------------------------------------------------------------------------

bool pwm_duty(uint32_t period, uint32_t percent, uint32_t* duty) {
  // A refused percent leaves *duty untouched. Multiplying before dividing keeps the precision:
  // period 631 at 25 percent is 15775 / 100 = 157.
  if (percent > 100) return false;
  *duty = period * percent / 100;
  return true;
}

int pwm_open() { return platform::open(kPwmDevice, O_RDWR); }

int pwm_request(int fd, uint32_t channel, uint32_t period, uint32_t duty) {
  PwmRequest req{channel, period, duty};
  return platform::ioctl(fd, kPwmRequest, &req, sizeof req);
}

PwmLevel pwm_set_level(uint32_t channel, uint32_t period, uint32_t percent) {
  uint32_t duty;
  if (!pwm_duty(period, percent, &duty)) return PwmLevel::Refused;
  int fd = pwm_open();
  if (fd < 0) return PwmLevel::NoDevice;
  pwm_request(fd, channel, period, duty);
  platform::close(fd);
  return PwmLevel::Set;
}

int32_t pwm_backlight(uint32_t percent) {
  switch (pwm_set_level(kPwmBacklight, kPwmPeriodBacklight, percent)) {
    case PwmLevel::Refused: QINFO("set bcaklight error\n"); return -1;
    case PwmLevel::NoDevice: QINFO("Open /dev/pwm error\n"); return -1;
    case PwmLevel::Set: break;
  }
  // Reached only after the request was issued, so a refused percent or a missing device leaves the
  // latch as it was.
  backlight_latch(percent);
  return 0;
}

// ---- Buttons -----------------------------------------------------------------------------------

bool button_changed(uint32_t& last, int32_t level, uint32_t* state) {
  uint32_t now = button_state(level);
  if (now == last) return false;
  last = now;
  *state = now;
  return true;
}

bool button_debounced(int line, uint32_t& last, uint32_t* state) {
  uint32_t now = 0;
  for (int i = 0; i < 3; ++i) {
    if (i) platform::sleep_ms(20);
    int32_t level = gpio_read_bit(line);
    if (level < 0) return false;  // a failed read is no reading
    now = button_state(level);
    // With last 0, line levels 0, 0, 0 report a press after about 40 ms, while 0, 1 ends here at
    // the second reading.
    if (now == last) return false;
  }
  last = now;
  *state = now;
  return true;
}

bool take_button_change(std::span<GpioButton> buttons, FaceBoardInput* input) {
  // Stops at the first change. A later button keeps its old `last`, so its change is still found
  // by the next call if the line holds.
  for (GpioButton& b : buttons) {
    int32_t level = gpio_read_bit(b.line);
    uint32_t state;
    if (level >= 0 && button_changed(b.last, level, &state)) {
      input->code = b.code;
      input->state = state;
      return true;
    }
  }
  return false;
}

int32_t DoorButtons::read(FaceBoard* thiz, FaceBoardInput* input) {
  if (verify_para_comm(thiz, 2, "") < 0 || !input) return -1;
  if (!have_gpio()) return -1;
  for (;;) {
    // Buttons come before the light level, so a key change is not held up by a level that is ready
    // in the same pass.
    if (take_button_change(buttons_, input)) {
      QPLAIN("key code: %x, key state: %x\n\n", input->code, input->state);
      return 0;
    }
    uint32_t level;
    if (get_brightness_bx(&level) == 0) {
      input->code = FB_IN_LIGHT_LEVEL;
      input->state = level;
      return 0;
    }
    if (waits_aborted()) return -1;
    platform::sleep_ms(50);
  }
}

void DoorButtons::forget() {
  // 0 means released, so a button held down across the reset is reported as a new press.
  for (GpioButton& b : buttons_) b.last = 0;
}

// ---- Blink record ------------------------------------------------------------------------------

void BlinkRecord::store(const FaceBoardOutput& o) {
  code_.store(o.code, std::memory_order_relaxed);
  state_.store(o.state, std::memory_order_relaxed);
  on_.store(o.onCycle, std::memory_order_relaxed);
  off_.store(o.offCycle, std::memory_order_relaxed);
}

FaceBoardOutput BlinkRecord::load() const {
  FaceBoardOutput o{};
  o.code = code_.load(std::memory_order_relaxed);
  o.state = state_.load(std::memory_order_relaxed);
  o.onCycle = on_.load(std::memory_order_relaxed);
  o.offCycle = off_.load(std::memory_order_relaxed);
  return o;
}

FaceBoardOutput blink_pass(const BlinkRecord& record, uint32_t code,
                           const std::function<void(bool on)>& drive,
                           const std::function<void(uint32_t state)>& steady) {
  // Loaded once, so both halves of a blink use the same cycles even if a new record is stored
  // meanwhile.
  FaceBoardOutput o = record.load();
  // The tests for at least 1 also guard the casts below: a negative cycle such as -1 would become
  // a sleep of 4294967295 ms.
  if (o.code == code && o.onCycle >= 1 && o.offCycle >= 1) {
    drive(true);
    platform::sleep_ms(static_cast<uint32_t>(o.onCycle));
    drive(false);
    platform::sleep_ms(static_cast<uint32_t>(o.offCycle));
  } else {
    steady(o.state);
    platform::sleep_ms(100);
  }
  return o;
}

void pwm_blink_thread(const PwmBlink& b, const std::atomic<bool>& stop) {
  QINFO("%s create success,pid[%d]\n", b.name, static_cast<int>(::getpid()));
  int fd = pwm_open();
  if (fd < 0) {
    QERROR(stdout, "Open /dev/pwm error\n");
    return;
  }
  auto duty_of = [&](uint32_t percent) {
    // Stays 0 when pwm_duty() refuses the percent. That can happen although the state is checked
    // below, because blink_pass() loads the record again and may see a newer state.
    uint32_t duty = 0;
    pwm_duty(b.period, percent, &duty);
    return duty;
  };
  while (!stop) {
    FaceBoardOutput o = b.record->load();
    // A record for another code leaves the channel at its last duty; the sleep keeps the loop from
    // spinning.
    if (o.code != b.code) {
      platform::sleep_ms(100);
      continue;
    }
    if (o.state > 100) {
      QERROR(stdout, "set CallStatusLed error ,val [0,100]\n");
      platform::sleep_ms(100);
      continue;
    }
    blink_pass(
        *b.record, b.code, [&](bool on) { pwm_request(fd, b.channel, b.period, on ? duty_of(o.state) : 0); },
        [&](uint32_t state) { pwm_request(fd, b.channel, b.period, duty_of(state)); });
  }
  platform::close(fd);
}

namespace {
std::mutex g_call_blink_mu;
}  // namespace

void store_call_blink(const FaceBoardOutput& o) {
  std::lock_guard<std::mutex> g(g_call_blink_mu);
  // Copied whole under the lock, so a reader cannot get the code of one request with the cycles of
  // another, which BlinkRecord allows.
  std::memcpy(&blink.output, &o, sizeof o);
}

FaceBoardOutput load_call_blink() {
  std::lock_guard<std::mutex> g(g_call_blink_mu);
  FaceBoardOutput o;
  std::memcpy(&o, &blink.output, sizeof o);
  return o;
}

void gpio_blink_thread(const GpioBlink& b, const std::atomic<bool>& stop) {
  // b.start is the format string itself, so it must hold exactly one conversion, for an int.
  QINFO(b.start, static_cast<int>(::getpid()));
  auto lines_of = [&](uint32_t state) -> uint32_t {
    for (const BlinkLines& s : b.states)
      if (s.state == state) return s.lines;
    // 0 doubles as "not in the table", so a table entry with an empty mask would count as an
    // unknown state.
    return 0;
  };
  auto set = [&](uint32_t mask, int level) {
    for (size_t i = 0; i < b.lines.size(); ++i)
      if (mask & (1u << i)) gpio_write_bit(b.lines[i], level);
  };
  // One bit for each line: two lines give (1 << 2) - 1 = 3. The shift needs fewer than 32 lines.
  const uint32_t all = (1u << b.lines.size()) - 1;
  while (!stop) {
    FaceBoardOutput o = b.record->load();
    // Only blinking requests are checked here. A steady one goes straight to blink_pass(), whose
    // steady callback has to turn away another code by itself.
    if (o.onCycle >= 1 && o.offCycle >= 1) {
      const char* bad = nullptr;
      if (o.code != b.code)
        bad = "blink code is invalid.\n";
      else if (lines_of(o.state) == 0)
        bad = o.state == 0 ? "blink state is invalid.\n" : "";
      if (bad) {
        if (*bad)
          QWARN("%s", bad);
        else
          QWARN("blink state is invalid\xEF\xBC\x8C" "code=%d, state=%d, onCycle=%d, offCycle=%d\n",
                static_cast<int>(o.code), static_cast<int>(o.state), o.onCycle, o.offCycle);
        platform::sleep_ms(50);
        continue;
      }
    }
    blink_pass(
        *b.record, b.code, [&](bool on) { set(lines_of(o.state), on ? 1 : 0); },
        [&](uint32_t state) {
          if (o.code != b.code) return;
          if (state == 0)
            set(all, 0);
          else
            set(lines_of(state), 1);
        });
  }
}

// ---- Backlight latch ---------------------------------------------------------------------------

namespace {
constexpr int kLatchA = 66;
constexpr int kLatchB = 67;
std::atomic<bool> g_latch_on{false};
}  // namespace

void backlight_latch(uint32_t level) {
  if (level != 0 && !g_latch_on.load()) {
    gpio_write_bit(kLatchB, 1);
    gpio_write_bit(kLatchA, 0);
    platform::sleep_ms(100);
    gpio_write_bit(kLatchB, 1);
    gpio_write_bit(kLatchA, 1);
    g_latch_on = true;
  } else if (level == 0 && g_latch_on.load()) {
    gpio_write_bit(kLatchB, 0);
    gpio_write_bit(kLatchA, 1);
    platform::sleep_ms(100);
    gpio_write_bit(kLatchB, 1);
    gpio_write_bit(kLatchA, 1);
    g_latch_on = false;
  }
}

// ---- Process threads ---------------------------------------------------------------------------

namespace {

// The running thread holds a plain pointer to this record and a reference to its `stop`, so the
// record must stay at one address and outlive the thread. Hence the unique_ptr in the registry,
// and a join before it is destroyed.
struct ProcessThread {
  ThreadBody body;
  std::atomic<bool> stop{false};
  pthread_t id{};
  ThreadHandle handle = 0;
};

// mu guards both the list and the counter. Handles start at 1, so 0 matches no thread.
struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<ProcessThread>> threads;
  ThreadHandle next = 1;
};

// Never destroyed: the threads outlive static destruction at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::atomic<int> g_fail_start_in{-1};  // starts until one fails; -1: none fails
std::atomic<bool> g_abort_waits{false};

// A body that runs out of memory ends its thread with a line, as an entry point fails.
void* run_process_thread(void* arg) {
  auto* t = static_cast<ProcessThread*>(arg);
  // An exception that left a thread's start routine would terminate the whole process, so whatever
  // the body throws is stopped here.
  try {
    t->body(t->stop);
  } catch (...) {
    entry_failed(__func__);
  }
  return nullptr;
}

}  // namespace

bool start_process_thread(ThreadBody body, ThreadHandle* handle) {
  auto t = std::make_unique<ProcessThread>();
  t->body = std::move(body);
  Registry& r = registry();
  // Held until the record is in the list, so a teardown cannot slip in after the thread is created
  // and miss it.
  std::lock_guard<std::mutex> g(r.mu);
  // Counts down to the failing start: with 2, two starts pass (2 to 1, 1 to 0), the third fails
  // and leaves -1, and later ones pass again.
  if (int n = g_fail_start_in.load(); n >= 0) {
    g_fail_start_in = n - 1;
    if (n == 0) return false;
  }
  t->handle = r.next++;
  // Room first: once the thread runs, keeping its record cannot fail.
  r.threads.reserve(r.threads.size() + 1);
  if (pthread_create(&t->id, nullptr, run_process_thread, t.get()) != 0) return false;
  // The thread may already be running, so its body must not count on *handle being set.
  if (handle) *handle = t->handle;
  r.threads.push_back(std::move(t));
  return true;
}

void stop_process_thread(ThreadHandle handle) {
  Registry& r = registry();
  std::unique_ptr<ProcessThread> t;
  {
    std::lock_guard<std::mutex> g(r.mu);
    for (auto it = r.threads.begin(); it != r.threads.end(); ++it)
      if ((*it)->handle == handle) {
        // Taking the record out of the list under the lock means that no other teardown joins the
        // same thread.
        t = std::move(*it);
        r.threads.erase(it);
        break;
      }
  }
  if (!t) return;
  t->stop = true;
  // Joined with the lock released, since the body may itself need the registry before it can end.
  // A body must not pass its own handle, as the thread would then wait for itself.
  pthread_join(t->id, nullptr);
}

bool have_gpio() {
  if (pg_gpio) return true;
  QERROR(stdout, "pg_gpio==NULL\n");
  return false;
}

bool waits_aborted() { return g_abort_waits.load(std::memory_order_relaxed); }

void fail_thread_start_for_tests(int skip) { g_fail_start_in = skip; }

size_t process_threads_for_tests() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  // A thread whose body has returned still counts until it is joined, because its record stays in
  // the list.
  return r.threads.size();
}

namespace {

void ask_threads_to_stop() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  // Flagging all the threads before the first join lets them wind down side by side instead of one
  // after another.
  for (auto& t : r.threads) t->stop = true;
}

void join_threads() {
  Registry& r = registry();
  std::vector<std::unique_ptr<ProcessThread>> threads;
  {
    std::lock_guard<std::mutex> g(r.mu);
    // The swap lets the joins run without the lock. A thread started after it goes into the
    // emptied list and is not joined by this call.
    threads.swap(r.threads);
  }
  for (auto& t : threads) {
    // Set again for a thread that was started after ask_threads_to_stop() went through the list.
    t->stop = true;
    pthread_join(t->id, nullptr);
  }
}

// Waiting operations return, process threads end; then no flag stays set.
const state::Registrar kReset{{
    .stop =
        [] {
          // Must be set before the watches ring: a woken wait that still found it false could go
          // back to waiting.
          g_abort_waits = true;
          ring_fifo_watches();  // waits without a time limit look again
          ask_threads_to_stop();
        },
    .join = join_threads,
    .forget =
        [] {
          std::memset(&blink, 0, sizeof blink);
          g_latch_on = false;
          g_abort_waits = false;
          g_fail_start_in = -1;
        },
}};

}  // namespace

void stop_process_threads_for_tests(const std::function<void()>& unblock) {
  // The stop flags go up before `unblock`, so a thread it wakes finds its flag set. g_abort_waits
  // is not raised here, so a caller blocked in DoorButtons::read() stays there.
  ask_threads_to_stop();
  if (unblock) unblock();
  join_threads();
  g_latch_on = false;
}

}  // namespace quern::faceboard
