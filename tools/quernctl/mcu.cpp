// quernctl mcu version|alarms|send|watch: the front-panel MCU through the library's MCU link
// (with --second, the alarm panel's second MCU). The link's own log lines (frame dumps, start-up)
// go to standard error; standard output carries the answer alone.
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

struct Args {
  bool second = false;
  std::string type;
  std::vector<std::string> bytes;
  long count = 0;
  double timeout = 0;
};

std::atomic<bool> g_interrupted{false};

// The command's standard output; the library's lines go to standard error from here on.
FILE* answer_stream() { return quernctl::Answer::get().stream(); }

bool start_link(bool second) {
  errno = 0;
  if ((second ? SPI2_createRxThread() : SPI_createRxThread()) == 0) return true;
  quernctl::fail(second ? "mcu: cannot start the second MCU link (/dev/spi_mcu2)"
                        : "mcu: cannot start the MCU link (/dev/spi_mcu)");
  return false;
}

std::string hex(const uint8_t* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// One decoded line per message taken from the link's FIFOs; the number of lines printed.
int drain_first(FILE* out) {
  struct Kind {
    int type;
    const char* name;
  } static const kinds[] = {{0, "resound"}, {1, "alarm"},        {6, "ic-card"},   {7, "lock"},
                            {8, "upgrade"}, {9, "upgrade-data"}, {10, "upgrade-state"},
                            {11, "led"},    {12, "version"},     {14, "card"},     {17, "alarm-inputs"},
                            {25, "card-key"}, {34, "mcu-settings"}, {86, "upgrade-433"}};
  int lines = 0;
  uint8_t buf[256];
  for (int32_t n; (n = SPI_getKeyData(buf, sizeof buf)) > 0; ++lines)
    std::fprintf(out, "key 0x%02x state %d\n", buf[0], n > 1 ? buf[1] : 0);
  for (const Kind& k : kinds) {
    for (int32_t n; (n = SPI_getData(k.type, buf, sizeof buf)) > 0; ++lines) {
      // The card key stays off the screen.
      if (k.type == 25)
        std::fprintf(out, "%s %d bytes\n", k.name, n);
      else
        std::fprintf(out, "%s %s\n", k.name, hex(buf, n).c_str());
    }
  }
  for (int32_t n; (n = SPI_getUartData(buf, sizeof buf)) > 0; ++lines) std::fprintf(out, "uart %s\n", hex(buf, n).c_str());
  for (int32_t n; (n = SPI_getCanData(buf, sizeof buf)) > 0; ++lines) std::fprintf(out, "can %s\n", hex(buf, n).c_str());
  for (int port : {3, 4})
    for (int32_t n; (n = SPI_extendUartGet(port, buf, sizeof buf)) > 0; ++lines)
      std::fprintf(out, "port%d %s\n", port, hex(buf, n).c_str());
  static uint32_t last_adc[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  for (int ch : {0, 1}) {
    uint32_t v;
    if (SPI_getAdc(ch, &v) == 0 && v != last_adc[ch]) {
      last_adc[ch] = v;
      std::fprintf(out, "adc%d %u\n", ch, v);
      ++lines;
    }
  }
  return lines;
}

int drain_second(FILE* out) {
  int lines = 0;
  uint8_t buf[256];
  for (int32_t n; (n = SPI2_getData(12, buf, sizeof buf)) > 0; ++lines) std::fprintf(out, "version %s\n", hex(buf, n).c_str());
  for (int32_t n; (n = SPI2_getData(86, buf, sizeof buf)) > 0; ++lines)
    std::fprintf(out, "upgrade-433 %s\n", hex(buf, n).c_str());
  for (int32_t n; (n = SPI2_extendUartGet(3, buf, sizeof buf)) > 0; ++lines) std::fprintf(out, "port3 %s\n", hex(buf, n).c_str());
  return lines;
}

double now_s() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

quernctl::Registrar mcu(40, [](CLI::App& app) {
  static Args a;
  auto* mcu = app.add_subcommand("mcu", "the front-panel MCU (and the alarm panel's second MCU)");
  mcu->require_subcommand(1);
  mcu->add_flag("--second", a.second, "the second MCU (/dev/spi_mcu2, alarm panel)");

  mcu->add_subcommand("version", "ask the MCU for its firmware version")->callback([] {
    FILE* out = answer_stream();
    if (!start_link(a.second)) return quernctl::set_status(1);
    uint32_t v = 0;
    errno = 0;
    if ((a.second ? SPI2_getMcuVersion(&v, 1) : SPI_getMcuVersion(&v, 1)) != 0)
      return quernctl::set_status(quernctl::fail("mcu version: the MCU does not answer"));
    std::fprintf(out, "%u.%u.%u.%u\n", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    std::fflush(out);
  });

  mcu->add_subcommand("alarms", "ask the MCU how many alarm inputs it serves")->callback([] {
    FILE* out = answer_stream();
    if (a.second) throw CLI::ValidationError("--second", "the second MCU serves no alarm inputs");
    if (!start_link(false)) return quernctl::set_status(1);
    int n = SPI_GetMcuAlarmNum();
    errno = 0;
    if (n < 0) return quernctl::set_status(quernctl::fail("mcu alarms: the MCU does not answer"));
    std::fprintf(out, "%d\n", n);
    std::fflush(out);
  });

  auto* send = mcu->add_subcommand("send", "send one frame of TYPE with the payload BYTES");
  send->add_option("TYPE", a.type, "message type 0-255 (C notation)")->required();
  send->add_option("BYTES", a.bytes, "payload bytes 0-255 (C notation), at most 255");
  send->callback([] {
    answer_stream();
    long type = quernctl::parse_number(a.type, 0, 255);
    if (a.bytes.size() > 255) throw CLI::ValidationError("BYTES", "a frame carries at most 255 bytes");
    std::vector<uint8_t> data;
    for (const auto& t : a.bytes) data.push_back(static_cast<uint8_t>(quernctl::parse_number(t, 0, 255)));
    if (!start_link(a.second)) return quernctl::set_status(1);
    auto n = static_cast<int32_t>(data.size());
    int32_t r = a.second ? SPI2_send(static_cast<uint8_t>(type), data.data(), n)
                         : SPI_send(static_cast<uint8_t>(type), data.data(), n);
    errno = 0;
    if (r != n) quernctl::set_status(quernctl::fail("mcu send: the frame was refused"));
  });

  auto* watch = mcu->add_subcommand("watch", "print the MCU's messages as they arrive (Ctrl-C ends)");
  watch->add_option("--count", a.count, "end after this many messages")->check(CLI::NonNegativeNumber);
  watch->add_option("--timeout", a.timeout, "end after this many seconds")->check(CLI::NonNegativeNumber);
  watch->callback([] {
    FILE* out = answer_stream();
    if (!start_link(a.second)) return quernctl::set_status(1);
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });
    const double end = a.timeout > 0 ? now_s() + a.timeout : 0;
    long seen = 0;
    while (!g_interrupted && (a.count == 0 || seen < a.count) && (end == 0 || now_s() < end)) {
      int n = a.second ? drain_second(out) : drain_first(out);
      seen += n;
      std::fflush(out);
      if (n == 0) ::usleep(20'000);
    }
  });
});

}  // namespace
