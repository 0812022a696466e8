// quernctl faceboard caps|watch|write and quernctl door open|close: the front panel through the
// library's FaceBoard object. The library's own log lines go to standard error, so that standard
// output carries the command's answer alone.
#include <atomic>
#include <cerrno>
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

using quernctl::Answer;

FaceBoard* open_board() {
  FaceBoard* fb = nullptr;
  int desc = 0;
  errno = 0;
  if (createFaceBoard(&desc, &fb) != 0 || !fb) {
    errno = 0;
    quernctl::fail("this product has no face board the library can drive");
    return nullptr;
  }
  return fb;
}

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
  if (text.empty() || text[0] == '-' || *end || errno || v > 0xFFFFFFFFull)
    throw CLI::ValidationError(text + " is not a number from 0 to 0xffffffff");
  return static_cast<uint32_t>(v);
}

sem_t g_interrupted;
void on_interrupt(int) { sem_post(&g_interrupted); }

// Blocks the calling reader forever once the command ends (the library's waits do not return).
void watch(Answer& answer, FaceBoard* fb) {
  sem_init(&g_interrupted, 0, 0);
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  std::atomic<bool> failed{false};
  auto reader = [&](auto body) {
    std::thread([&, body] {
      while (body()) {
      }
      failed = true;
      sem_post(&g_interrupted);
    }).detach();
  };
  if (fb->read)
    reader([&answer, fb] {
      FaceBoardInput in{};
      if (fb->read(fb, &in) != 0) return false;
      if (in.code == FB_IN_LIGHT_LEVEL)
        answer.line("light " + std::to_string(in.state));
      else
        answer.line((in.code == FB_IN_CALL_BUTTON ? "button " : "key ") + hex(in.code) +
                    (in.state ? " pressed" : " released"));
      return true;
    });
  if (fb->readAlarm)
    reader([&answer, fb] {
      uint32_t bitmap = 0;
      if (fb->readAlarm(fb, &bitmap) <= 0) return false;
      answer.line("alarm " + hex(bitmap, 8));
      return true;
    });
  if (fb->readCard)
    reader([&answer, fb] {
      FaceBoardCard card{};
      if (fb->readCard(fb, &card) != 0) return false;
      answer.line(std::string("card ") + card.number);
      return true;
    });
  std::fprintf(stderr, "quernctl: watching keys, alarms and cards; Ctrl-C ends\n");
  while (sem_wait(&g_interrupted) != 0 && errno == EINTR) {
  }
  if (failed) {
    errno = 0;
    quernctl::set_status(quernctl::fail("a face-board reader failed"));
  }
}

// The readers never return: end the process here rather than unwinding under them.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

struct Args {
  std::string code, state, on = "0", off = "0", index;
};

quernctl::Registrar faceboard(40, [](CLI::App& app) {
  static Args a;
  auto* fbc = app.add_subcommand("faceboard", "the front panel: keys, alarms, cards, LEDs, backlight");
  fbc->require_subcommand(1);

  auto* caps = fbc->add_subcommand("caps", "print the panel's alarm inputs and outputs");
  caps->callback([] {
    int status = 0;
    {
      Answer& answer = Answer::get();
      FaceBoard* fb = open_board();
      FaceBoardCaps c{};
      if (!fb) {
        status = 1;
      } else if (!fb->getCaps || fb->getCaps(fb, &c) != 0) {
        errno = 0;
        status = quernctl::fail("cannot read the face board's capabilities");
      } else {
        answer.line("alarm inputs " + std::to_string(c.alarmInNum));
        answer.line("alarm outputs " + std::to_string(c.alarmOutNum));
      }
      if (fb) fb->release(fb);
    }
    finish(status);
  });

  auto* watchc = fbc->add_subcommand("watch", "print keys, alarms and cards as they happen, one a line");
  watchc->callback([] {
    Answer& answer = Answer::get();
    FaceBoard* fb = open_board();
    if (!fb) finish(1);
    watch(answer, fb);
    finish(0);
  });

  auto* write = fbc->add_subcommand("write", "set an output (CODE e.g. 0x200 backlight, 0x24 key light)");
  write->add_option("CODE", a.code, "output code (C notation)")->required();
  write->add_option("STATE", a.state, "on/off, percent or colour, by code")->required();
  write->add_option("ONCYCLE", a.on, "blink on time, ms");
  write->add_option("OFFCYCLE", a.off, "blink off time, ms");
  write->callback([] {
    FaceBoardOutput out{};
    out.code = parse_u32(a.code);
    out.state = parse_u32(a.state);
    out.onCycle = static_cast<int16_t>(quernctl::parse_number(a.on, 0, 32767));
    out.offCycle = static_cast<int16_t>(quernctl::parse_number(a.off, 0, 32767));
    int status = 0;
    {
      Answer::get();  // the library's lines go to standard error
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

  auto* door = app.add_subcommand("door", "the door lock");
  door->require_subcommand(1);
  for (const char* what : {"open", "close"}) {
    auto* sub = door->add_subcommand(what, std::string(what) + " door INDEX");
    sub->add_option("INDEX", a.index, "door number")->required();
    bool open = std::strcmp(what, "open") == 0;
    sub->callback([open] {
      auto index = static_cast<uint32_t>(quernctl::parse_number(a.index, 0, 255));
      int status = 0;
      {
        Answer::get();  // the library's lines go to standard error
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
