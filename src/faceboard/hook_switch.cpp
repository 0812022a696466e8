#include "faceboard/hook_switch.h"

#include <atomic>
#include <mutex>
#include <pthread.h>

#include <quern/gpio.h>

#include "faceboard/panel.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

FaceBoardHookEvent audio_input_queue[4] = {};

namespace quern::faceboard {
namespace {

constexpr int kRing = 4;
constexpr int kStablePolls = 4;  // a new level counts once it read the same four polls in a row
constexpr uint32_t kIdleMs = 20;
constexpr uint32_t kBounceMs = 10;

// Made once, before any thread: a second create never initialises a lock in use.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
int g_write = 0;  // under g_lock
int g_read = 0;
std::atomic<bool> g_started{false};

void queue_level(int32_t level) {
  pthread_mutex_lock(&g_lock);
  audio_input_queue[g_write] = level ? FaceBoardHookEvent{static_cast<uint32_t>(level), FB_IN_HOOK_HIGH}
                                     : FaceBoardHookEvent{0, FB_IN_HOOK_LOW};
  g_write = (g_write + 1) % kRing;
  if (g_write == g_read) g_read = (g_read + 1) % kRing;  // the oldest goes
  pthread_mutex_unlock(&g_lock);
}

void watch_line(int line, const std::atomic<bool>& stop) {
  int32_t accepted = -1;  // none yet: the first steady level is queued too
  int32_t candidate = -1;
  int polls = 0;
  while (!stop) {
    int32_t level = gpio_read_bit(line);
    if (level < 0 || level == accepted) {  // a failed read is no reading
      polls = 0;
      platform::sleep_ms(kIdleMs);
      continue;
    }
    if (level != candidate) {
      candidate = level;
      polls = 0;
    }
    if (++polls >= kStablePolls) {
      accepted = level;
      polls = 0;
      queue_level(level);
    }
    platform::sleep_ms(kBounceMs);
  }
}

const state::Registrar kReset{{.forget = [] {
  pthread_mutex_lock(&g_lock);
  g_write = g_read = 0;
  pthread_mutex_unlock(&g_lock);
  g_started = false;
}}};

}  // namespace

bool start_hook_switch(int line) {
  if (g_started.load()) return true;
  if (!start_process_thread([line](const std::atomic<bool>& stop) { watch_line(line, stop); })) return false;
  g_started = true;
  return true;
}

bool take_hook_event(FaceBoardInput* input) {
  pthread_mutex_lock(&g_lock);
  bool any = g_read != g_write;
  if (any) {
    input->code = audio_input_queue[g_read].code;
    input->state = audio_input_queue[g_read].state;
    g_read = (g_read + 1) % kRing;
  }
  pthread_mutex_unlock(&g_lock);
  return any;
}

}  // namespace quern::faceboard
