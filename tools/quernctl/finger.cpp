// quernctl finger info|enroll|identify|detect|delete|export|import|image: the fingerprint module
// through the library's FingerPrint object. Templates and images are personal data: they go to
// files of mode 0600 and never to the terminal.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <string.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// The library's waits for a finger may not return by themselves: end the process rather than
// unwind under them.
[[noreturn]] void finish(int status) {
  // _exit neither flushes stdio nor runs exit handlers, so output still buffered would be lost
  // without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// The module behind the front-panel MCU rides on the MCU link.
bool behind_mcu() { return IsModel("GSU900A") == 1; }

// Hands back a usable object or ends the process, so callers need no null check. For the module
// behind the MCU, the link is started before the module object is created.
FingerPrint* open_module() {
  errno = 0;
  if (behind_mcu() && SPI_createRxThread() != 0) finish(quernctl::fail("finger: the MCU link does not start"));
  FingerPrint* fp = nullptr;
  int desc = 0;
  errno = 0;
  if (createFingerPrint(&desc, &fp) != 0 || !fp) {
    errno = 0;
    finish(quernctl::fail("finger: this product has no fingerprint module the library can reach"));
  }
  return fp;
}

// A buffer of personal data, wiped when it goes.
struct Secret {
  explicit Secret(size_t n) : bytes(n) {}
  // explicit_bzero rather than memset, which the optimiser may drop for memory about to be freed.
  ~Secret() { ::explicit_bzero(bytes.data(), bytes.size()); }
  std::vector<uint8_t> bytes;
};

// Writes the bytes to a file only its owner may read (an existing file is cut and made so).
bool write_private(const std::string& path, const uint8_t* data, size_t n) {
  errno = 0;
  // O_NOFOLLOW refuses a symbolic link as the last part of the path. The mode argument counts for
  // a file created here; one that exists keeps its mode, hence the fchmod.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return quernctl::fail(std::string("finger: cannot write ") + path), false;
  // Comes before the first byte: if the mode cannot be set, the loop is skipped and nothing is
  // written.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take part of the data, so the loop goes on from `at`. An interrupted call is
  // repeated, and a result of 0 counts as a failure, which avoids an endless loop.
  for (size_t at = 0; ok && at < n;) {
    ssize_t w = ::write(fd, data + at, n - at);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) at += static_cast<size_t>(w);
  }
  // close comes first in the expression so that it runs even after a failure; its own error
  // counts, since it can report a late write error.
  ok = ::close(fd) == 0 && ok;
  if (!ok) quernctl::fail(std::string("finger: cannot write ") + path);
  return ok;
}

// Reads at most `max` bytes of a file into the buffer; its size, or -1 (with the reason).
long read_private(const std::string& path, Secret& into, size_t max) {
  errno = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return quernctl::fail(std::string("finger: cannot read ") + path), -1;
  // One byte more than allowed: against a limit of 810, a file of 811 bytes or more shows itself
  // by filling the buffer, with no need to ask for its size.
  into.bytes.assign(max + 1, 0);
  size_t at = 0;
  for (;;) {
    ssize_t r = ::read(fd, into.bytes.data() + at, into.bytes.size() - at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r < 0) {
        ::close(fd);
        return quernctl::fail(std::string("finger: cannot read ") + path), -1;
      }
      break;
    }
    at += static_cast<size_t>(r);
    if (at == into.bytes.size()) break;
  }
  ::close(fd);
  errno = 0;
  if (at == 0 || at > max)
    return quernctl::fail(std::string("finger: ") + path + " holds " + (at ? std::string("more than ") + std::to_string(max) : std::string("no")) +
                          std::string(" bytes; a template has 1 to ") + std::to_string(max)),
           -1;
  // The buffer keeps its max + 1 bytes, zero beyond the data, so the caller must use this length
  // and not the buffer's size.
  return static_cast<long>(at);
}

void answer_index(const std::string& text, int index) {
  quernctl::answer(quern::tools::Json().object().field("index", index).end(), text + std::to_string(index));
}

// Runs a wait for a finger on a thread of its own; ends the process with a failure when it
// has not returned after `timeout_s` seconds (0: no limit).
int32_t within(long timeout_s, const std::function<int32_t()>& wait) {
  // Static, so the detached thread writes to storage that does not depend on this call's frame.
  // That makes this a helper for one wait at a time.
  static sem_t done;
  static int32_t result;
  sem_init(&done, 0, 0);
  std::thread([wait] {
    result = wait();
    sem_post(&done);
  }).detach();
  if (timeout_s <= 0) {
    while (sem_wait(&done) != 0) {
    }
    return result;
  }
  timespec until;
  ::clock_gettime(CLOCK_REALTIME, &until);
  // sem_timedwait takes an absolute time on the realtime clock, so a retry after a signal keeps
  // the same deadline.
  until.tv_sec += timeout_s;
  while (sem_timedwait(&done, &until) != 0)
    if (errno != EINTR) {
      // On a timeout the thread is still inside the library's wait, so the process ends here
      // instead of returning.
      errno = 0;
      finish(quernctl::fail(std::string("finger: no finger was recognised within ") + std::to_string(timeout_s) + " s"));
    }
  return result;
}

// Runs a wait for a finger that the module's stop slot ends: stopped after `ms` when it has not
// returned by then. The wait's result.
int32_t stopped_after(FingerPrint* fp, long ms, const std::function<int32_t()>& wait) {
  // Unlike in within(), these are plain locals captured by reference: the join below makes sure
  // the thread is done with them before this returns.
  sem_t done;
  sem_init(&done, 0, 0);
  int32_t result = -1;
  std::thread t([&] {
    result = wait();
    sem_post(&done);
  });
  timespec until;
  ::clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1'000'000;
  // tv_nsec must stay below one second: 300 ms added to 0.8 s gives 1.1 s, carried as one second
  // and 0.1 s.
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1'000'000'000;
  }
  while (sem_timedwait(&done, &until) != 0) {
    if (errno == EINTR) continue;
    // The module may be between two polls or inside one: ask until the wait sees it.
    while (fp->stopOperation(fp) != 0 && sem_trywait(&done) != 0) ::usleep(10'000);
    // Either the stop was accepted, or the wait had ended by itself and its post was taken; in
    // both cases the join follows.
    break;
  }
  // Must come before the semaphore is destroyed and the result is read, since the thread uses
  // both. It lasts until the wait has really returned.
  t.join();
  sem_destroy(&done);
  return result;
}

// Whether a finger is on the sensor now: the module behind the MCU is asked for up to
// `timeout_ms`; another module answers its own slot.
bool finger_present(FingerPrint* fp, long timeout_ms) {
  // The slot's address tells the modules apart. The one behind the MCU is asked directly with a
  // timeout, and 0 means a finger is there.
  if (fp->isFingerPresent == FINGERPRINT_isFingerPresent) return FINGERPRINT_detectFinger(static_cast<int32_t>(timeout_ms)) == 0;
  // The USB module waits for a finger until stopped, and takes its image.
  if (!fp->isFingerPresent || !fp->stopOperation) return false;
  // Here the time limit comes from the stop; a result other than 0 counts as no finger.
  return stopped_after(fp, timeout_ms, [fp] { return fp->isFingerPresent(fp); }) == 0;
}

struct Args {
  int samples = 3;
  long timeout = 0;
  long detect_ms = 300;
  long image_ms = 10000;
  // -1 means no index was given: delete then wants --all, and import asks for the first free one.
  int index = -1;
  bool all = false;
  std::string file;
};

quernctl::Registrar finger(48, [](CLI::App& app) {
  static Args a;
  auto* f = app.add_subcommand("finger", "the fingerprint module: enrol, identify, templates to and from files");
  f->require_subcommand(1);

  f->add_subcommand("info", "print the module's capacity and what it says of itself")->callback([] {
    FingerPrint* fp = open_module();
    int32_t capacity = 0, size = 0;
    if (fp->getCapacity(fp, &capacity) != 0) finish(quernctl::fail("finger: the module gave no capacity"));
    if (fp->getSize(fp, &size) != 0) finish(quernctl::fail("finger: the module gave no template count"));
    quern::tools::Json j;
    j.object().field("capacity", capacity).field("size", size);
    std::string text = std::string("capacity ") + std::to_string(capacity) + "\nsize " + std::to_string(size);
    FingerPrintDevInfo dev{};
    // Module details are optional: a missing slot or a failed call leaves these fields out of the
    // answer without failing the command. The image size below works the same way.
    if (fp->getDevinfo && fp->getDevinfo(fp, &dev) == 0) {
      // Bounded, so an array filled to its end with no terminating zero is not read past.
      const std::string name(dev.name, ::strnlen(dev.name, sizeof dev.name));
      const std::string version(dev.version, ::strnlen(dev.version, sizeof dev.version));
      char sn[16];
      // Four bytes, two digits each: 01 02 0a ff becomes 01020aff.
      std::snprintf(sn, sizeof sn, "%02x%02x%02x%02x", dev.sn[0], dev.sn[1], dev.sn[2], dev.sn[3]);
      j.field("module", name).field("version", version).field("serial", std::string(sn));
      text += std::string("\nmodule ") + name + "\nversion " + version + "\nserial " + sn;
    }
    FingerPrintImageInfo image{};
    if (fp->getImageInfo && fp->getImageInfo(fp, &image) == 0 && image.present) {
      j.field("image_width", image.width).field("image_height", image.height);
      text += std::string("\nimage ") + std::to_string(image.width) + "x" + std::to_string(image.height);
    }
    quernctl::answer(j.end(), text);
    finish(0);
  });

  auto* enroll = f->add_subcommand("enroll", "take the finger SAMPLES times, merge and store it under the first free index");
  enroll->add_option("--samples", a.samples, "finger samples to merge (2 or 3, default 3)")->check(CLI::Range(2, 3));
  enroll->callback([] {
    FingerPrint* fp = open_module();
    // Samples are numbered from 1. The order matters: collect each one, compose them into a
    // template, then insert it.
    for (int n = 1; n <= a.samples; ++n) {
      std::fputs((std::string("quernctl: place the finger on the sensor (sample ") + std::to_string(n) + " of " +
                  std::to_string(a.samples) + ")\n").c_str(), stderr);
      errno = 0;
      if (fp->collect(fp, n) != 0) finish(quernctl::fail(std::string("finger: sample ") + std::to_string(n) + " was not taken"));
    }
    errno = 0;
    if (fp->compose(fp) != 0) finish(quernctl::fail("finger: the samples did not merge into a template"));
    FingerPrintData d{};
    // Starting from -1 lets the code below see whether insert filled in an index.
    d.id = -1;
    const int32_t r = fp->insert(fp, &d);
    // The special results are sorted out first: -2 is a refused store, -1 with an index can be a
    // duplicate, and what is left over and not 0 gets the general message.
    if (r == -2) finish(quernctl::fail(std::string("finger: the module refused the store (index ") + std::to_string(d.id) + ")"));
    // The USB module tells which index holds a finger stored already.
    if (r == -1 && d.id >= 0 && !behind_mcu())
      finish(quernctl::fail(std::string("finger: this finger is stored already (index ") + std::to_string(d.id) + ")"));
    if (r != 0) finish(quernctl::fail("finger: the template was not stored"));
    answer_index("enrolled as index ", d.id);
    finish(0);
  });

  auto* identify = f->add_subcommand("identify", "wait until the module recognises a finger, print its index");
  identify->add_option("--timeout", a.timeout, "give up after this many seconds (0: wait for ever)")
      ->check(CLI::NonNegativeNumber);
  identify->callback([] {
    FingerPrint* fp = open_module();
    FingerPrintData d{};
    errno = 0;
    // Capturing d by reference holds because this function does not go on until the wait has
    // returned; on a timeout the process ends inside within().
    if (within(a.timeout, [fp, &d] { return fp->read(fp, &d); }) != 0)
      finish(quernctl::fail("finger: the module recognised no finger"));
    answer_index("recognised index ", d.id);
    finish(0);
  });

  auto* detect = f->add_subcommand("detect", "tell whether a finger is on the sensor");
  detect->add_option("--wait", a.detect_ms, "ask the module for up to this many ms (default 300)")
      ->check(CLI::Range(1L, 600000L));
  detect->callback([] {
    FingerPrint* fp = open_module();
    const bool present = finger_present(fp, a.detect_ms);
    quernctl::answer(quern::tools::Json().object().field("finger", present).end(),
                     present ? "finger on the sensor" : "no finger on the sensor");
    // Both answers end with status 0, so a script has to read the answer, not the status.
    finish(0);
  });

  auto* del = f->add_subcommand("delete", "delete the template of an index, or every template");
  del->add_option("INDEX", a.index, "the template's index")->check(CLI::Range(0, 65535));
  del->add_flag("--all", a.all, "delete every template");
  del->callback([] {
    // True when both or neither were given: --all with INDEX compares true to true, no argument
    // false to false. It is thrown before the module is opened.
    if (a.all == (a.index >= 0)) throw CLI::ValidationError("give INDEX or --all");
    FingerPrint* fp = open_module();
    errno = 0;
    if ((a.all ? fp->removeAll(fp) : fp->remove(fp, a.index)) != 0) finish(quernctl::fail("finger: the module deleted nothing"));
    quern::tools::Json j;
    if (a.all)
      j.object().field("all", true);
    else
      j.object().field("index", a.index);
    quernctl::answer(j.field("deleted", true).end(),
                     a.all ? std::string("every template deleted") : std::string("template ") + std::to_string(a.index) + " deleted");
    finish(0);
  });

  auto* exp = f->add_subcommand("export", "read the template of an index into FILE (mode 0600)");
  exp->add_option("INDEX", a.index, "the template's index")->required()->check(CLI::Range(0, 65535));
  exp->add_option("FILE", a.file, "where the template goes")->required();
  exp->callback([] {
    FingerPrint* fp = open_module();
    Secret t(FINGERPRINT_TEMPLATE_SIZE);
    errno = 0;
    // The result is the template's length; 0 or less means there is none. The file gets these n
    // bytes, not the whole buffer.
    const int32_t n = fp->find(fp, a.index, static_cast<int32_t>(t.bytes.size()), t.bytes.data());
    if (n <= 0) finish(quernctl::fail(std::string("finger: the module gave no template for index ") + std::to_string(a.index)));
    if (!write_private(a.file, t.bytes.data(), static_cast<size_t>(n))) finish(1);
    quernctl::answer(quern::tools::Json().object().field("index", a.index).field("length", n).field("file", a.file).end(),
                     std::string("template ") + std::to_string(a.index) + ": " + std::to_string(n) + " bytes to " + a.file);
    finish(0);
  });

  auto* imp = f->add_subcommand("import", "write the template in FILE to the module");
  imp->add_option("FILE", a.file, "the template (1 to 810 bytes)")->required();
  imp->add_option("--index", a.index, "the index to store it under (default: the first free one)")
      ->check(CLI::Range(0, 65535));
  imp->callback([] {
    // Starts empty; read_private gives it its size. The file is read and its length checked before
    // the module is opened.
    Secret t(0);
    const long n = read_private(a.file, t, FINGERPRINT_TEMPLATE_SIZE);
    if (n < 0) finish(1);
    FingerPrint* fp = open_module();
    FingerPrintData d{};
    // A borrowed pointer: t must keep its storage until insertData has returned.
    d.data = t.bytes.data();
    d.length = static_cast<int32_t>(n);
    // Goes in as the wanted index, -1 for the first free one; after the call, d.id is what gets
    // reported.
    d.id = a.index;
    errno = 0;
    const int32_t r = fp->insertData(fp, &d);
    if (r == -3) finish(quernctl::fail("finger: lift the finger off the sensor first"));
    if (r != 0) finish(quernctl::fail("finger: the module did not store the template"));
    answer_index("template stored as index ", d.id);
    finish(0);
  });

  auto* image = f->add_subcommand("image", "take a finger image and write it into FILE (mode 0600)");
  image->add_option("FILE", a.file, "where the image goes")->required();
  image->add_option("--wait", a.image_ms, "wait this many ms for a finger (default 10000)")
      ->check(CLI::Range(1L, 600000L));
  image->callback([] {
    FingerPrint* fp = open_module();
    errno = 0;
    if (!fp->getFingerImage) finish(quernctl::fail("finger: this module gives no finger images"));
    // Has to precede getFingerImage: with the USB module it is this wait that takes the image.
    if (!finger_present(fp, a.image_ms)) finish(quernctl::fail("finger: no finger on the sensor"));
    Secret img(FINGERPRINT_IMAGE_SIZE);
    if (fp->getFingerImage(fp, img.bytes.data(), static_cast<int32_t>(img.bytes.size())) != 0)
      finish(quernctl::fail("finger: the module has no finger image ready"));
    if (!write_private(a.file, img.bytes.data(), img.bytes.size())) finish(1);
    quernctl::answer(quern::tools::Json().object().field("width", FINGERPRINT_IMAGE_WIDTH)
                         .field("height", FINGERPRINT_IMAGE_HEIGHT).field("file", a.file).end(),
                     std::string("image ") + std::to_string(FINGERPRINT_IMAGE_WIDTH) + "x" +
                         std::to_string(FINGERPRINT_IMAGE_HEIGHT) + std::string(" to ") + a.file);
    finish(0);
  });
});

}  // namespace
