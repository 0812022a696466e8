// quernctl mcu version|alarms|send|watch: the front-panel MCU through the library's MCU link
// (with --second, the alarm panel's second MCU).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Filled by the parser before a callback runs. type and bytes stay text until send parses them; a
// count or timeout of 0 means no limit.
struct Args {
  bool second = false;
  std::string type;
  std::vector<std::string> bytes;
  long count = 0, timeout = 0;
};

// Written by the signal handlers and read by the watch loop, hence atomic.
std::atomic<bool> g_interrupted{false};

bool start_link(bool second) { return quernctl::start_mcu_link(second, "mcu"); }

// The bytes 0x0a and 0xff give "0a ff". The space goes before each byte but the first, so b needs
// four places: space, two digits and the terminating zero. With n of 0 the result is empty.
std::string hex(const uint8_t* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// The messages taken from the link's FIFOs in one pass, printed with the pass's time: the FIFOs
// keep each kind in order, the kinds in the order below.
struct Pass {
  // watch replaces this default with the time since the watch began.
  long long ms = quernctl::elapsed_ms();
  long left;  // events still to print; negative: no limit
  long printed = 0;

  // The drain functions test this before they take a message, because one already taken from its
  // FIFO and then not printed would be lost.
  bool full() const { return left >= 0 && printed >= left; }
  // The caller hands over j with its object still open: the JSON branch adds time_ms and closes
  // it. The text goes unused in JSON mode, and j in text mode.
  void event(const std::string& text, quern::tools::Json& j) {
    if (full()) return;
    ++printed;
    if (quernctl::json()) {
      quernctl::answer(j.field("time_ms", ms).end());
      return;
    }
    char stamp[32];
    // Milliseconds as seconds with three decimals: 12045 gives "12.045 ".
    std::snprintf(stamp, sizeof stamp, "%lld.%03lld ", ms / 1000, ms % 1000);
    quernctl::answer(stamp + text);
  }
  // A message of `kind` whose payload is shown as its bytes.
  void bytes(const std::string& kind, const uint8_t* p, int n) {
    // The inner end() closes the array only; event() closes the object.
    quern::tools::Json j;
    j.object().field("event", kind).key("bytes").array();
    for (int i = 0; i < n; ++i) j.value(static_cast<unsigned>(p[i]));
    j.end();
    event(kind + " " + hex(p, n), j);
  }
};

// One pass over the first MCU's queues. Each queue is emptied before the next is looked at, so
// lines that share a time stamp are ordered by kind and not by arrival.
void drain_first(Pass& pass) {
  struct Kind {
    int type;
    const char* name;
  } static const kinds[] = {{0, "resound"}, {1, "alarm"},        {6, "ic-card"},   {7, "lock"},
                            {8, "upgrade"}, {9, "upgrade-data"}, {10, "upgrade-state"},
                            {11, "led"},    {12, "version"},     {14, "card"},     {17, "alarm-inputs"},
                            {25, "card-key"}, {34, "mcu-settings"}, {86, "upgrade-433"}};
  uint8_t buf[256];
  using quern::tools::Json;
  // full() must stay to the left of the read: the short circuit is what keeps a message in the
  // queue once the limit is reached.
  for (int32_t n; !pass.full() && (n = SPI_getKeyData(buf, sizeof buf)) > 0;) {
    // A message of one byte carries no state, and buf[1] would then be left over from an earlier
    // one; 0 is shown instead.
    int state = n > 1 ? buf[1] : 0;
    char text[48];
    std::snprintf(text, sizeof text, "key 0x%02x state %d", buf[0], state);
    Json j;
    j.object().field("event", "key").field("code", static_cast<unsigned>(buf[0])).field("state", state);
    pass.event(text, j);
  }
  for (const Kind& k : kinds) {
    for (int32_t n; !pass.full() && (n = SPI_getData(k.type, buf, sizeof buf)) > 0;) {
      // Text and JSON both give only the length here, so this kind must not fall through to
      // bytes().
      if (k.type == 25) {  // the card key stays off the screen
        Json j;
        j.object().field("event", k.name).field("length", n);
        pass.event(std::string(k.name) + " " + std::to_string(n) + " bytes", j);
      } else {
        pass.bytes(k.name, buf, n);
      }
    }
  }
  for (int32_t n; !pass.full() && (n = SPI_getUartData(buf, sizeof buf)) > 0;) pass.bytes("uart", buf, n);
  for (int32_t n; !pass.full() && (n = SPI_getCanData(buf, sizeof buf)) > 0;) pass.bytes("can", buf, n);
  for (int port : {3, 4})
    for (int32_t n; !pass.full() && (n = SPI_extendUartGet(port, buf, sizeof buf)) > 0;)
      pass.bytes("port" + std::to_string(port), buf, n);
  // Static, so the last value shown outlives the pass and a steady input prints once rather than
  // on each pass. The start value makes the first reading count as a change, unless it is
  // 0xFFFFFFFF itself.
  static uint32_t last_adc[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  for (int ch : {0, 1}) {
    uint32_t v;
    // A reading is remembered only when it is also printed, since full() is tested first.
    if (!pass.full() && SPI_getAdc(ch, &v) == 0 && v != last_adc[ch]) {
      last_adc[ch] = v;
      Json j;
      j.object().field("event", "adc").field("channel", ch).field("value", v);
      pass.event("adc" + std::to_string(ch) + " " + std::to_string(v), j);
    }
  }
}

// The second MCU's counterpart of drain_first, through the SPI2 calls: two message kinds and one
// port, with the same test of the limit before each read.
void drain_second(Pass& pass) {
  uint8_t buf[256];
  for (int32_t n; !pass.full() && (n = SPI2_getData(12, buf, sizeof buf)) > 0;) pass.bytes("version", buf, n);
  for (int32_t n; !pass.full() && (n = SPI2_getData(86, buf, sizeof buf)) > 0;) pass.bytes("upgrade-433", buf, n);
  for (int32_t n; !pass.full() && (n = SPI2_extendUartGet(3, buf, sizeof buf)) > 0;) pass.bytes("port3", buf, n);
}

quernctl::Registrar mcu(40, [](CLI::App& app) {
  // Static because the callbacks run during parsing, after this setup function has returned.
  static Args a;
  auto* mcu = app.add_subcommand("mcu", "the front-panel MCU (and the alarm panel's second MCU)");
  mcu->require_subcommand(1);
  mcu->add_flag("--second", a.second, "the second MCU (/dev/spi_mcu2, alarm panel)");

  mcu->add_subcommand("version", "ask the MCU for its firmware version")->callback([] {
    // start_mcu_link() has already printed the reason, so only the status is set.
    if (!start_link(a.second)) return quernctl::set_status(1);
    uint32_t v = 0;
    errno = 0;
    if ((a.second ? SPI2_getMcuVersion(&v, 1) : SPI_getMcuVersion(&v, 1)) != 0)
      return quernctl::set_status(quernctl::fail("mcu version: the MCU does not answer"));
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    if (quernctl::json())
      quernctl::answer(quern::tools::Json().object().field("version", text).field("value", v).end());
    else
      quernctl::answer(text);
  });

  mcu->add_subcommand("alarms", "ask the MCU how many alarm inputs it serves")->callback([] {
    // main catches this as a parse error and exits with 2; thrown here, it comes before the link
    // is started.
    if (a.second) throw CLI::ValidationError("--second", "the second MCU serves no alarm inputs");
    if (!start_link(false)) return quernctl::set_status(1);
    int n = SPI_GetMcuAlarmNum();
    // Cleared after the call, so that fail() does not add an error text the call left behind.
    errno = 0;
    if (n < 0) return quernctl::set_status(quernctl::fail("mcu alarms: the MCU does not answer"));
    if (quernctl::json())
      quernctl::answer(quern::tools::Json().object().field("alarm_inputs", n).end());
    else
      quernctl::answer(std::to_string(n));
  });

  auto* send = mcu->add_subcommand("send", "send one frame of TYPE with the payload BYTES");
  send->add_option("TYPE", a.type, "message type 0-255 (C notation)")->required();
  send->add_option("BYTES", a.bytes, "payload bytes 0-255 (C notation), at most 255");
  send->callback([] {
    // All the arguments are parsed before the link starts, so one bad byte ends the command with
    // nothing sent. C notation means that 31, 0x1f and 037 are the same number.
    long type = quernctl::parse_number(a.type, 0, 255);
    if (a.bytes.size() > 255) throw CLI::ValidationError("BYTES", "a frame carries at most 255 bytes");
    std::vector<uint8_t> data;
    for (const auto& t : a.bytes) data.push_back(static_cast<uint8_t>(quernctl::parse_number(t, 0, 255)));
    if (!start_link(a.second)) return quernctl::set_status(1);
    auto n = static_cast<int32_t>(data.size());
    int32_t r = a.second ? SPI2_send(static_cast<uint8_t>(type), data.data(), n)
                         : SPI_send(static_cast<uint8_t>(type), data.data(), n);
    errno = 0;
    // Success is the payload's length coming back, which is 0 for a frame without payload; any
    // other result counts as refused.
    if (r != n) quernctl::set_status(quernctl::fail("mcu send: the frame was refused"));
  });

  auto* watch = mcu->add_subcommand("watch", "print the MCU's messages as they arrive, with the seconds since the "
                                             "watch began (Ctrl-C ends)");
  watch->add_option("--count", a.count, "end after this many messages")->check(CLI::NonNegativeNumber);
  watch->add_option("--timeout", a.timeout, "end after this many milliseconds")->check(CLI::NonNegativeNumber);
  watch->callback([] {
    if (!start_link(a.second)) return quernctl::set_status(1);
    // The handlers only set the flag, so the pass under way finishes its lines and the command
    // returns through main with its normal status.
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });
    const long long start = quernctl::elapsed_ms();
    long seen = 0;
    // Tested between passes only: a pass that has begun is not cut short by the timeout or a
    // signal, while the count is also kept inside it through left.
    auto open = [&] {
      return !g_interrupted && (a.count == 0 || seen < a.count) &&
             (a.timeout == 0 || quernctl::elapsed_ms() - start < a.timeout);
    };
    while (open()) {
      // With --count 10 and 7 already printed, left is 3; without a count it is -1, which full()
      // takes as no limit.
      Pass pass{quernctl::elapsed_ms() - start, a.count ? a.count - seen : -1};
      if (a.second)
        drain_second(pass);
      else
        drain_first(pass);
      seen += pass.printed;
      // The reads are polled, so a pass that printed nothing waits 5 ms to spare the processor.
      // After a pass with output the next follows at once, to keep up with a burst.
      if (pass.printed == 0) ::usleep(5'000);
    }
  });
});

}  // namespace
