// quernctl faceboard caps|watch|write and quernctl door open|close: the front panel through the
// library's FaceBoard object.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Opens the panel object and calls it through function slots, testing an optional slot for null
// before its call. Apart from the watch, each subcommand opens the panel, makes its call, releases
// the object and ends the process with a status; the watch keeps the object, since its readers
// still use it. Those detached readers share one Watch: its mutex orders the lines and guards the
// count, and the semaphore g_done wakes the main thread on a signal, a full count or a failed
// reader. Numeric arguments are converted before the panel is opened.
FaceBoard* open_board() {
  FaceBoard* fb = nullptr;
  int desc = 0;
  errno = 0;
  if (createFaceBoard(&desc, &fb) != 0 || !fb) {
    // Reported here, so a caller that gets null just ends with status 1.
    errno = 0;
    quernctl::fail("this product has no face board the library can drive");
    return nullptr;
  }
  return fb;
}

// The width pads with zeros: hex(0x24) is 0x24, hex(5, 8) is 0x00000005.
std::string hex(uint32_t v, int width = 0) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*x", width, v);
  return b;
}

// A 32-bit value in C notation (long is 32 bits on the board).
uint32_t parse_u32(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull takes a minus sign and wraps the value, so a leading '-' is refused by hand. Base 0
  // reads 0x200 as 512 and 010 as 8; trailing text leaves *end non-zero.
  if (text.empty() || text[0] == '-' || *end || errno || v > 0xFFFFFFFFull)
    throw CLI::ValidationError(text + " is not a number from 0 to 0xffffffff");
  return static_cast<uint32_t>(v);
}

// An alarm read of nothing is no failure: the analog inputs are read non-blocking, and a read
// that finds nothing ready ends readAlarm at once with -1 for the caller to call again. The next
// call comes after one pass of the families' own alarm loop.
constexpr auto kAlarmRetry = std::chrono::milliseconds(100);

sem_t g_done;
// sem_post may be called from a signal handler; locking a mutex or printing may not.
void on_interrupt(int) { sem_post(&g_done); }

// One event a line, in the order the library handed them over, each with its time on the
// monotonic clock since the watch began; the watch ends after `count` events (0: no end) or
// `timeout` ms (0: none).
struct Watch {
  long count = 0, timeout = 0;
  bool touch = false;
  std::mutex mu;
  // Counts events under mu, and just when a limit is set; without one it stays 0.
  long seen = 0;
  long long start = 0;
  std::atomic<bool> failed{false};

  // Prints one event unless the watch has its count; false once it has.
  bool event(const std::string& text, quern::tools::Json& j) {
    // Held through the printing, so lines from different readers keep the order of their stamps
    // and watch() can stop the output by taking the lock.
    std::lock_guard<std::mutex> g(mu);
    if (count && seen >= count) return false;
    long long ms = quernctl::elapsed_ms() - start;
    if (quernctl::json()) {
      quernctl::answer(j.field("time_ms", ms).end());
    } else {
      char stamp[32];
      // 12345 ms prints as 12.345, 7 ms as 0.007.
      std::snprintf(stamp, sizeof stamp, "%lld.%03lld ", ms / 1000, ms % 1000);
      quernctl::answer(stamp + text);
    }
    // The event that reaches the limit still returns true; its post wakes watch(), and the next
    // call here returns false. With a count of 2, the third event is dropped.
    if (count && ++seen >= count) sem_post(&g_done);
    return true;
  }
};

// Blocks the calling reader forever once the command ends (the library's waits do not return).
int watch(Watch& w, FaceBoard* fb) {
  // Comes before the handlers and the readers, since both post it.
  sem_init(&g_done, 0, 0);
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  auto reader = [&w](auto body) {
    std::thread([&w, body] {
      while (body()) {
      }
      {
        std::lock_guard<std::mutex> g(w.mu);
        // A reader stops for two reasons: the count is full, which is a normal end, or its read
        // failed. The count tells them apart; with no limit, a stop is a failure.
        if (!w.count || w.seen < w.count) w.failed = true;
      }
      sem_post(&g_done);
    }).detach();
  };
  using quern::tools::Json;
  // The touch panel's reads queue its touch keys, which the face board reads.
  if (w.touch) {
    MouseDevice* m = quernctl::open_touch_panel();
    if (!m) return 1;
    std::thread([m] {
      // The events themselves are dropped. A failed read ends this thread without ending the
      // watch.
      for (;;) {
        TouchEvent e{};
        if (m->getData(m, &e) != 0) return;
      }
    }).detach();
  }
  // Set before a face-board reader starts, since event() subtracts it.
  w.start = quernctl::elapsed_ms();
  if (fb->read)
    reader([&w, fb] {
      FaceBoardInput in{};
      if (fb->read(fb, &in) != 0) return false;
      Json j;
      j.object();
      if (in.code == FB_IN_LIGHT_LEVEL) {
        j.field("event", "light").field("level", in.state);
        return w.event("light " + std::to_string(in.state), j);
      }
      // Light and hook codes carry a level, printed as it is; for keys and the call button a
      // non-zero state is a press.
      if (in.code == FB_IN_HOOK_HIGH || in.code == FB_IN_HOOK_LOW) {
        j.field("event", "hook").field("code", in.code).field("level", in.state);
        return w.event("hook " + hex(in.code) + " level " + std::to_string(in.state), j);
      }
      const char* kind = in.code == FB_IN_CALL_BUTTON ? "button" : "key";
      j.field("event", kind).field("code", in.code).field("pressed", in.state != 0);
      // The inner parentheses build a std::string first; kind and the space are both plain char
      // pointers and cannot be added.
      return w.event(kind + (" " + hex(in.code)) + (in.state ? " pressed" : " released"), j);
    });
  if (fb->readAlarm)
    reader([&w, fb] {
      uint32_t bitmap = 0;
      // Returning true keeps this reader going, so an alarm read that gives nothing does not set
      // `failed`.
      if (fb->readAlarm(fb, &bitmap) <= 0) {
        std::this_thread::sleep_for(kAlarmRetry);
        return true;
      }
      Json j;
      j.object().field("event", "alarm").field("inputs", bitmap);
      return w.event("alarm " + hex(bitmap, 8), j);
    });
  // A panel without a card reader answers -1 (after a while): that reader ends, the others go on.
  if (fb->readCard)
    std::thread([&w, fb] {
      for (;;) {
        FaceBoardCard card{};
        // A plain return skips the post below, so a panel without a card reader does not end the
        // watch; the break after a full count does reach it.
        if (fb->readCard(fb, &card) != 0) return;
        std::string number(card.number, strnlen(card.number, sizeof card.number));
        quern::tools::Json j;
        j.object().field("event", "card").field("number", number);
        if (!w.event("card " + number, j)) break;
      }
      sem_post(&g_done);
    }).detach();
  std::fprintf(stderr, "quernctl: watching keys, alarms and cards; Ctrl-C ends\n");
  if (w.timeout > 0) {
    timespec until;
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    // An absolute time on the monotonic clock, so neither a clock change nor a retry after a
    // signal moves it. tv_nsec must stay below one second: 1500 ms added to a time ending in 0.7 s
    // gives 0.7 + 0.5 = 1.2 s there, so one second is carried and 0.2 s stays.
    until.tv_sec += w.timeout / 1000;
    until.tv_nsec += (w.timeout % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
      ++until.tv_sec;
      until.tv_nsec -= 1000000000;
    }
    // Repeats on EINTR alone; running out of time is a normal end, not a failure.
    while (sem_clockwait(&g_done, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
  } else {
    while (sem_wait(&g_done) != 0 && errno == EINTR) {
    }
  }
  // Kept locked on purpose: a reader in the middle of a line finishes it first, and later ones
  // block in event() until the process ends.
  w.mu.lock();  // no event is printed after this
  errno = 0;
  return w.failed ? quernctl::fail("a face-board reader failed") : 0;
}

// The readers never return: end the process here rather than unwinding under them.
[[noreturn]] void finish(int status) {
  // _exit does not flush stdio, so it is done by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

struct Args {
  std::string code, state, on = "0", off = "0", index, value, channel;
  long analog_timeout = 0;
  // Part of the static Args, so it outlives watch(), whose detached readers keep a reference to
  // it.
  Watch watch;
};

// Runs one call on the face board, which the board must have: the status to end with.
template <class Slot, class Call>
int with_slot(Slot FaceBoard::*slot, const std::string& missing, Call call) {
  FaceBoard* fb = open_board();
  if (!fb) return 1;
  int status;
  // The slot comes as a pointer to member: it is tested here and called by `call` on the same
  // object. The release below runs on both paths, before the status goes back.
  if (!(fb->*slot)) {
    errno = 0;
    status = quernctl::fail(missing);
  } else {
    status = call(fb);
  }
  fb->release(fb);
  return status;
}

quernctl::Registrar faceboard(40, [](CLI::App& app) {
  static Args a;
  auto* fbc = app.add_subcommand("faceboard", "the front panel: keys, alarms, cards, LEDs, backlight");
  fbc->require_subcommand(1);

  auto* caps = fbc->add_subcommand("caps", "print the panel's alarm inputs and outputs");
  caps->callback([] {
    int status = 0;
    {
      FaceBoard* fb = open_board();
      FaceBoardCaps c{};
      if (!fb) {
        status = 1;
      } else if (!fb->getCaps || fb->getCaps(fb, &c) != 0) {
        errno = 0;
        status = quernctl::fail("cannot read the face board's capabilities");
      } else if (quernctl::json()) {
        quernctl::answer(quern::tools::Json()
                             .object()
                             .field("alarm_inputs", c.alarmInNum)
                             .field("alarm_outputs", c.alarmOutNum)
                             .end());
      } else {
        quernctl::answer("alarm inputs " + std::to_string(c.alarmInNum));
        quernctl::answer("alarm outputs " + std::to_string(c.alarmOutNum));
      }
      if (fb) fb->release(fb);
    }
    finish(status);
  });

  auto* watchc = fbc->add_subcommand("watch", "print keys, alarms and cards as they happen, one a line, with "
                                               "the seconds since the watch began");
  watchc->add_option("--count", a.watch.count, "end after this many events")->check(CLI::NonNegativeNumber);
  watchc->add_option("--timeout", a.watch.timeout, "end after this many milliseconds")->check(CLI::NonNegativeNumber);
  watchc->add_flag("--touch", a.watch.touch, "also run the touch panel, whose touch keys the panel reads (RMU660D, "
                                             "RMU670D, RMU275)");
  watchc->callback([] {
    FaceBoard* fb = open_board();
    if (!fb) finish(1);
    finish(watch(a.watch, fb));
  });

  auto* write = fbc->add_subcommand("write", "set an output (CODE e.g. 0x200 backlight, 0x24 key light)");
  write->add_option("CODE", a.code, "output code (C notation)")->required();
  write->add_option("STATE", a.state, "on/off, percent or colour, by code")->required();
  write->add_option("ONCYCLE", a.on, "blink on time, ms");
  write->add_option("OFFCYCLE", a.off, "blink off time, ms");
  write->callback([] {
    FaceBoardOutput out{};
    // The four numbers are converted before the panel opens; the cycles stop at 32767 to fit
    // int16_t.
    out.code = parse_u32(a.code);
    out.state = parse_u32(a.state);
    out.onCycle = static_cast<int16_t>(quernctl::parse_number(a.on, 0, 32767));
    out.offCycle = static_cast<int16_t>(quernctl::parse_number(a.off, 0, 32767));
    int status = 0;
    {
      FaceBoard* fb = open_board();
      if (!fb) {
        status = 1;
      } else {
        if (!fb->write || fb->write(fb, &out) != 0) {
          errno = 0;
          status = quernctl::fail("the face board refused output " + hex(out.code) + " state " +
                                  std::to_string(out.state));
        }
        fb->release(fb);
      }
    }
    finish(status);
  });

  auto* alarm = fbc->add_subcommand("alarm-out", "set the alarm output (VALUE 0 or 1 on most panels)");
  alarm->add_option("VALUE", a.value, "output value (C notation)")->required();
  alarm->callback([] {
    uint32_t v = parse_u32(a.value);
    // mutable gives writeAlarm the address of a writable copy of v.
    finish(with_slot(&FaceBoard::writeAlarm, "this face board has no alarm output", [v](FaceBoard* fb) mutable {
      int32_t r = fb->writeAlarm(fb, &v);
      // Above 0 is success here, unlike write and openDoor, where 0 is. 0 means the value was not
      // taken, below 0 that setting it failed.
      if (r > 0) return 0;
      errno = 0;
      return quernctl::fail(r == 0 ? "the face board does not take alarm output " + hex(v)
                                   : "the alarm output could not be set");
    }));
  });

  auto* power = fbc->add_subcommand("power-module", "have the MCU power the extension module (alarm panel)");
  power->callback([] {
    finish(with_slot(&FaceBoard::powerMiscDevice, "this face board powers no module", [](FaceBoard* fb) {
      if (fb->powerMiscDevice(fb) == 0) return 0;
      errno = 0;
      return quernctl::fail("the MCU did not take the module power request");
    }));
  });

  auto* analog = fbc->add_subcommand("analog", "print the MCU's reading of an analog input (alarm panel)");
  analog->add_option("CHANNEL", a.channel, "0 or 1")->required();
  analog->add_option("--timeout", a.analog_timeout, "wait this many milliseconds for the MCU's first reading")
      ->check(CLI::NonNegativeNumber);
  analog->callback([] {
    auto channel = static_cast<int32_t>(quernctl::parse_number(a.channel, 0, 255));
    finish(with_slot(&FaceBoard::readAnalogCaptureByPercent, "this face board has no analog inputs",
                     [channel](FaceBoard* fb) {
                       uint32_t value = 0;
                       long long until = quernctl::elapsed_ms() + a.analog_timeout;
                       int32_t r;
                       // Reads before looking at the clock, so a timeout of 0 still makes one
                       // call. With 120 ms and calls that take no time, reads come at 0, 50, 100
                       // and 150 ms, the last one past the limit.
                       while ((r = fb->readAnalogCaptureByPercent(fb, channel, &value)) != 0 &&
                              quernctl::elapsed_ms() < until)
                         ::usleep(50 * 1000);
                       if (r != 0) {
                         errno = 0;
                         return quernctl::fail("no reading of analog input " + std::to_string(channel) +
                                               " (not one of the MCU's, or none reported yet)");
                       }
                       if (quernctl::json())
                         quernctl::answer(
                             quern::tools::Json().object().field("channel", channel).field("value", value).end());
                       else
                         quernctl::answer("analog " + std::to_string(channel) + " " + std::to_string(value));
                       return 0;
                     }));
  });

  auto* door = app.add_subcommand("door", "the door lock");
  door->require_subcommand(1);
  for (const char* what : {"open", "close"}) {
    auto* sub = door->add_subcommand(what, std::string(what) + " door INDEX");
    sub->add_option("INDEX", a.index, "door number")->required();
    // Captured by value below, since the callback runs after this loop has ended.
    bool open = std::strcmp(what, "open") == 0;
    sub->callback([open] {
      auto index = static_cast<uint32_t>(quernctl::parse_number(a.index, 0, 255));
      int status = 0;
      {
          FaceBoard* fb = open_board();
        if (!fb) {
          status = 1;
        } else {
          if (!fb->openDoor || fb->openDoor(fb, index, open ? 1 : 0) != 0) {
            errno = 0;
            status = quernctl::fail(std::string("cannot ") + (open ? "open" : "close") + " door " +
                                    std::to_string(index));
          }
          fb->release(fb);
        }
      }
      finish(status);
    });
  }
});

}  // namespace
