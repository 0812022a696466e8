// quernctl touch info|read|keys and quernctl input list|read: the touch panel and the input devices
// through the library (the panel read through tslib).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// The input devices the library looks for: the touch panels' chips and the key device.
constexpr const char* kChips[] = {"tsc2007", "ft5x0x", "ilitek"};
// Kept apart from the chips because "touch info" looks for panels only, while "input list" looks
// for both.
constexpr const char* kKeyDevice = "i2ckey";

// At least two digits: 5 gives "0x05", and larger values simply grow.
std::string hex(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%02x", v);
  return b;
}

// Whether a device is there, and what it reports.
struct Found {
  // The ranges mean something only while absolute is true; find_device may leave old ones from an
  // earlier device in them.
  std::string name;
  bool absolute = false;
  int32_t xmax = 0, ymax = 0;
};

// Opens the device by name, asks what it is and closes it again. On a miss the record is left
// untouched.
bool find_device(const char* name, Found& f) {
  int fd = poll_input_by_name(name);
  if (fd < 0) return false;
  f.name = name;
  f.absolute = __is_abs_dev(fd) == 1;
  // A device whose ranges cannot be read is treated as not absolute, so show never prints ranges
  // that were not obtained.
  if (f.absolute && get_input_max(fd, &f.xmax, &f.ymax) != 1) f.absolute = false;
  ::close(fd);
  return true;
}

// In text, a panel with maxima 800 and 480 reads "ft5x0x absolute 800 480"; a device that is not
// absolute gets "keys" after its name.
void show(const Found& f) {
  if (quernctl::json()) {
    quern::tools::Json j;
    j.object().field("name", f.name).field("absolute", f.absolute);
    if (f.absolute) j.field("x_max", f.xmax).field("y_max", f.ymax);
    quernctl::answer(j.end());
  } else {
    quernctl::answer(f.name + (f.absolute ? " absolute " + std::to_string(f.xmax) + " " + std::to_string(f.ymax)
                                          : " keys"));
  }
}

// The library's reads never return by themselves: end the process rather than unwind under them.
[[noreturn]] void finish(int status) {
  // _exit skips the usual flushing of stdio, so lines still buffered for a pipe or a file would be
  // lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// Bit 0 of the type tells the direction: 3 is a down, 2 an up. The whole value is printed as well,
// so the other bits are not lost.
void event_line(const TouchEvent& e) {
  const char* what = (e.type & 1) ? "down" : "up";
  if (quernctl::json())
    quernctl::answer(quern::tools::Json()
                         .object()
                         .field("event", what)
                         .field("x", e.x)
                         .field("y", e.y)
                         .field("type", static_cast<unsigned>(e.type))
                         .end());
  else
    quernctl::answer(std::string(what) + " " + std::to_string(e.x) + " " + std::to_string(e.y) + " " + hex(e.type));
}

// The key code is shown as a character, so 0x31 appears as "1"; without the casts it would come
// out as a number or not compile into the text.
void key_line(uint8_t key, bool pressed) {
  if (quernctl::json())
    quernctl::answer(quern::tools::Json()
                         .object()
                         .field("event", "key")
                         .field("key", std::string(1, static_cast<char>(key)))
                         .field("pressed", pressed)
                         .end());
  else
    quernctl::answer(std::string("key ") + static_cast<char>(key) + (pressed ? " pressed" : " released"));
}

struct Args {
  long count = 0;
  std::string name;
};

quernctl::Registrar touch(60, [](CLI::App& app) {
  // Static, because the options and callbacks outlive this function. The two touch commands and
  // "input read" share count.
  static Args a;
  auto* t = app.add_subcommand("touch", "the touch panel (through tslib) and its touch keys");
  t->require_subcommand(1);

  auto* info = t->add_subcommand("info", "print the panel's chip and axis ranges");
  info->callback([] {
    Found f;
    // The first chip found wins, in the order of the table.
    for (const char* chip : kChips)
      if (find_device(chip, f)) {
        show(f);
        return;
      }
    errno = 0;
    quernctl::set_status(quernctl::fail("no touch panel (tsc2007, ft5x0x or ilitek) on /dev/event0-3"));
  });

  auto* read = t->add_subcommand("read", "print touch-downs and touch-ups as they happen, one a line");
  read->add_option("--count", a.count, "end after this many events (0: never)")->check(CLI::NonNegativeNumber);
  read->callback([] {
    MouseDevice* m = quernctl::open_touch_panel();
    // The opener has already printed the reason, so just the status is passed on.
    if (!m) finish(1);
    // A count of 0 makes the first test true for good, so the loop runs until the process is
    // stopped; a count of 3 prints events 0, 1 and 2.
    for (long n = 0; !a.count || n < a.count; ++n) {
      TouchEvent e{};
      if (m->getData(m, &e) != 0) finish(quernctl::fail("the panel's read failed"));
      event_line(e);
    }
    finish(0);
  });

  auto* keys = t->add_subcommand("keys", "print the touch keys as they come, one a line");
  keys->add_option("--count", a.count, "end after this many keys (0: never)")->check(CLI::NonNegativeNumber);
  keys->callback([] {
    // "RMU215" queues its touch keys with the MCU's keys, on the MCU link.
    const bool mcu = IsModel("RMU215");
    // The link must run before the first poll, as the keys arrive through it.
    if (mcu && SPI_createRxThread() != 0) finish(quernctl::fail("the MCU link does not start"));
    MouseDevice* m = quernctl::open_touch_panel();
    if (!m) finish(1);
    // The panel's reads queue the keys; they run on a thread of their own.
    std::thread([m] {
      // The touch events themselves are dropped; reading them is what fills the key queue. A
      // failed read ends the whole process from this thread, since the polling loop below could
      // not notice it.
      for (;;) {
        TouchEvent e{};
        if (m->getData(m, &e) != 0) finish(quernctl::fail("the panel's read failed"));
      }
    }).detach();
    // No increment here: empty polls must not use up the count.
    for (long n = 0; !a.count || n < a.count;) {
      uint8_t k[8] = {};
      int r = mcu ? SPI_getKeyData(k, sizeof k) : TP_getTouchKey(k);
      // A key takes two bytes, its code and its state, so anything shorter, errors included, means
      // wait 20 ms and ask again.
      if (r < 2) {
        ::usleep(20 * 1000);
        continue;
      }
      // Bit 0 of the second byte is the pressed state.
      key_line(k[0], (k[1] & 1) != 0);
      ++n;
    }
    finish(0);
  });

  auto* input = app.add_subcommand("input", "the input devices the library looks for on /dev/event0-3");
  input->require_subcommand(1);
  input->add_subcommand("list", "print each device found: its name, and its axis ranges or keys")->callback([] {
    Found f;
    bool any = false;
    // The chips are listed by index, so one added to kChips must be added here too.
    for (const char* name : {kChips[0], kChips[1], kChips[2], kKeyDevice})
      if (find_device(name, f)) {
        show(f);
        any = true;
      }
    if (!any && !quernctl::json()) {
      errno = 0;
      quernctl::set_status(quernctl::fail("no input device the library knows on /dev/event0-3"));
    }
  });

  auto* iread = input->add_subcommand("read", "print the events of the device of that name, one a line");
  iread->add_option("NAME", a.name, "the device's name (\"i2ckey\")")->required();
  iread->add_option("--count", a.count, "end after this many events (0: never)")->check(CLI::NonNegativeNumber);
  iread->callback([] {
    // The descriptor stays open for the whole loop and is closed by the end of the process.
    int fd = poll_input_by_name(a.name.c_str());
    if (fd < 0) {
      errno = 0;
      finish(quernctl::fail("no input device named " + a.name));
    }
    for (long n = 0; !a.count || n < a.count;) {
      uint32_t ev[3];
      if (input_read(ev, fd) < 0) {  // none yet: the device is read without waiting
        ::usleep(20 * 1000);
        continue;
      }
      // The three words are type, code and value. The text form turns the value back into a signed
      // number, so 0xFFFFFFFF reads as -1, as a relative device may report.
      if (quernctl::json())
        quernctl::answer(
            quern::tools::Json().object().field("type", ev[0]).field("code", ev[1]).field("value", ev[2]).end());
      else
        quernctl::answer("type " + std::to_string(ev[0]) + " code " + std::to_string(ev[1]) + " value " +
                         std::to_string(static_cast<int32_t>(ev[2])));
      ++n;
    }
    finish(0);
  });
});

}  // namespace

namespace quernctl {

// Gives null when no panel can be used, with the reason already printed. Callers pass the pointer
// to the panel's reads and end through finish without releasing it.
MouseDevice* open_touch_panel() {
  MouseDevice* m = nullptr;
  int desc = 0;
  // The library's own messages are caught while it opens the panel and then sent to standard
  // error, which keeps them out of the answers on standard output.
  std::string out = capture_library_output([&] { createMouseDevice(&desc, &m); });
  std::fputs(out.c_str(), stderr);
  errno = 0;
  // A pointer alone does not prove a working panel: the library may hand one back whose read is a
  // stub, and its printed message is the sign of that.
  if (!m || out.find("TP_getDataNull!") != std::string::npos) {
    fail("the library can open no touch panel here");
    return nullptr;
  }
  return m;
}

}  // namespace quernctl
