// quernctl serial list|config|send|recv|purge: the product's serial ports through createCommPort
// (port 0 the UART; the others the door stations' MCU link or the front-panel MCU's channels).
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Turns one serial subcommand into calls on a CommPort. CLI11 fills the static argument record,
// then the chosen callback runs. The callbacks that touch a port go through open_port, which
// starts the MCU links first when the number is not 0, and the Port object releases the handle
// when the callback returns. Listing opens nothing and reads the product's port table instead. A
// read that outlasts its timeout takes the handle out of Port, so code after receive must not use
// it.
struct Args {
  int port = 0;
  long baud = 9600;
  int data = 8;
  std::string parity = "none";
  int stop = 1;
  std::vector<std::string> bytes;
  bool hex = false;
  long count = 0, timeout = 1000;
  std::string what = "input";
};

// A number outside the table stays readable instead of failing: 5 gives "kind 5".
std::string kind_name(int32_t kind) {
  switch (kind) {
    case 0: return "rs485";
    case 1: return "rs232";
    case 2: return "can";
    case 16: return "extension";
    default: return "kind " + std::to_string(kind);
  }
}

// The MCU channels need the MCU links the face board would have started.
bool start_links(int port) { return port == 0 || quernctl::start_mcu_links("serial"); }

// An open port, released at the end of the command.
struct Port {
  // Null means nothing to release, either because creation failed or because receive gave the
  // handle up. Pass Port by reference: a copy would release the same handle a second time.
  CommPort* p = nullptr;
  ~Port() {
    if (p) p->release(p);
  }
};

bool open_port(Port& port, int number) {
  // The links come before createCommPort, and port 0 skips them. No message is added here when
  // they fail.
  if (!start_links(number)) return false;
  CommPortDesc d{number};
  errno = 0;
  if (createCommPort(&d, &port.p) != 0 || !port.p) {
    quernctl::fail("serial: there is no port " + std::to_string(number) + " on this product");
    return false;
  }
  errno = 0;
  // On failure the handle stays in port, so the caller's Port still releases it.
  if (port.p->open(port.p) != 0) {
    quernctl::fail("serial: cannot open port " + std::to_string(number));
    return false;
  }
  return true;
}

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  // Room for a space, two digits and the ending zero. The first byte goes without the space, so
  // 0x41 0x65 gives "41 65".
  char x[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(x, sizeof x, i ? " %02x" : "%02x", b[i]);
    s += x;
  }
  return s;
}

std::string text(const std::vector<uint8_t>& b) {
  std::string s;
  // Bytes outside printable ASCII become dots, which keeps control codes off the terminal: 0x41
  // 0x0A 0x42 gives "A.B".
  for (uint8_t c : b) s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  return s;
}

// Reads up to `count` bytes within `timeout_ms`: an MCU channel times out by itself; a local port
// may wait longer (the door stations' link waits for its first byte), so the read runs aside and
// whatever it has not given by then is left to the process's end.
std::vector<uint8_t> receive(Port& port, long count, long timeout_ms) {
  CommPort* p = port.p;
  // The function pointer may be null, and that decides which of the two ways of reading is used.
  if (p->readWithTimeOut) {
    std::vector<uint8_t> buf(static_cast<size_t>(count));
    int32_t n = p->readWithTimeOut(p, buf.data(), count, static_cast<int32_t>(timeout_ms));
    // A negative result must become 0 before the cast, or it would turn into an enormous size.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  // What the reading thread and the waiting one share; mu guards done and buf.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<uint8_t> buf;
  };
  auto s = std::make_shared<Shared>();
  s->buf.resize(static_cast<size_t>(count));
  // The thread holds its own shared_ptr, so the state outlives this function if the wait gives up
  // first.
  std::thread([s, p, count] {
    // The read fills a private buffer without holding the lock; otherwise the waiting side could
    // not wake at its timeout while the read blocks.
    std::vector<uint8_t> local(static_cast<size_t>(count));
    int32_t n = p->read(p, local.data(), static_cast<uint32_t>(count));
    std::lock_guard<std::mutex> g(s->mu);
    local.resize(n > 0 ? static_cast<size_t>(n) : 0);
    s->buf = std::move(local);
    s->done = true;
    s->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lk(s->mu);
  // The predicate covers both a read that ended before the wait began and a spurious wake-up.
  if (!s->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return s->done; })) {
    port.p = nullptr;  // the read still runs on it: released with the process, never under it
    return {};
  }
  // The lock is still held while the buffer is copied out.
  return s->buf;
}

quernctl::Registrar serial(40, [](CLI::App& app) {
  // Static because the options keep references to these fields and the callbacks run after this
  // function has returned.
  static Args a;
  auto* serial = app.add_subcommand("serial", "serial ports (port 0 the UART, the others through the MCUs)");
  serial->require_subcommand(1);

  auto* list = serial->add_subcommand("list", "the product's ports and their kinds");
  list->callback([] {
    const int32_t n = getCommPortCount();
    // Checked before the cast below, where a negative count would ask for a huge vector.
    if (n < 0) return quernctl::set_status(quernctl::fail("serial: this product has no serial port table"));
    std::vector<CommMapInfo> map(static_cast<size_t>(n));
    if (getCommMapInfoList(map.data()) != 0) return quernctl::set_status(quernctl::fail("serial: no port map"));
    quern::tools::Json j;
    j.object().key("ports").array();
    for (const CommMapInfo& m : map) {
      // JSON gathers the ports into one document answered after the loop, while text answers line
      // by line.
      if (quernctl::json())
        j.object().field("port", m.port).field("kind", m.type).field("line", kind_name(m.type)).end();
      else
        quernctl::answer("port " + std::to_string(m.port) + ": " + kind_name(m.type));
    }
    // The first end closes the array, the second the object.
    if (quernctl::json()) quernctl::answer(j.end().end());
  });

  auto* config = serial->add_subcommand("config", "set a port's baud rate, data bits, parity and stop bits");
  config->add_option("PORT", a.port, "port number")->required();
  config->add_option("BAUD", a.baud, "1200 to 115200")->required();
  config->add_option("--data", a.data, "data bits, 5 to 8 (default 8)");
  config->add_option("--parity", a.parity, "none, odd or even (default none)")
      ->check(CLI::IsMember({"none", "odd", "even"}));
  config->add_option("--stop", a.stop, "stop bits, 1 or 2 (default 1)")->check(CLI::IsMember({1, 2}));
  config->callback([] {
    Port port;
    if (!open_port(port, a.port)) return quernctl::set_status(1);
    CommAttribute attr{};
    attr.baudrate = static_cast<int32_t>(a.baud);
    attr.databits = static_cast<uint8_t>(a.data);
    // The check on --parity leaves "even" as the one remaining case, so 2 is never a fallback for
    // a mistyped word.
    attr.parity = a.parity == "none" ? 0 : a.parity == "odd" ? 1 : 2;
    // The attribute's code is not the number of bits: one stop bit is passed as 0, two as 2.
    attr.stopbits = a.stop == 2 ? 2 : 0;
    errno = 0;
    if (port.p->setAttribute(port.p, &attr) != 0)
      return quernctl::set_status(quernctl::fail("serial: port " + std::to_string(a.port) + " does not take " +
                                                 std::to_string(a.baud) + " baud, " + std::to_string(a.data) +
                                                 " data bits, parity " + a.parity));
    // For the usual short form: 9600 baud, 8 data bits, no parity and 1 stop bit read "9600 8N1".
    const char p = a.parity == "none" ? 'N' : a.parity == "odd" ? 'O' : 'E';
    if (quernctl::json())
      quernctl::answer(quern::tools::Json()
                           .object()
                           .field("port", a.port)
                           .field("baud", a.baud)
                           .field("data_bits", a.data)
                           .field("parity", a.parity)
                           .field("stop_bits", a.stop)
                           .end());
    else
      quernctl::answer("port " + std::to_string(a.port) + ": " + std::to_string(a.baud) + " " + std::to_string(a.data) +
                       p + std::to_string(a.stop));
  });

  auto* send = serial->add_subcommand("send", "write bytes to a port");
  send->add_option("PORT", a.port, "port number")->required();
  send->add_option("DATA", a.bytes, "text, or bytes with --hex")->required();
  send->add_flag("--hex", a.hex, "DATA are byte values (0x41 65 ...)");
  send->callback([] {
    std::vector<uint8_t> data;
    if (a.hex) {
      // The words are converted before the port is opened, and no separator goes between them.
      for (const std::string& w : a.bytes) data.push_back(static_cast<uint8_t>(quernctl::parse_number(w, 0, 255)));
    } else {
      // Words the shell split are joined again with one space: hello world becomes 11 bytes.
      for (size_t i = 0; i < a.bytes.size(); ++i) {
        if (i) data.push_back(' ');
        data.insert(data.end(), a.bytes[i].begin(), a.bytes[i].end());
      }
    }
    Port port;
    if (!open_port(port, a.port)) return quernctl::set_status(1);
    errno = 0;
    int32_t n = port.p->write(port.p, data.data(), static_cast<uint32_t>(data.size()));
    // A short write counts as success, and the answer gives the number the port took, not the
    // number asked for.
    if (n <= 0) return quernctl::set_status(quernctl::fail("serial: cannot write to port " + std::to_string(a.port)));
    if (quernctl::json())
      quernctl::answer(quern::tools::Json().object().field("port", a.port).field("sent", n).end());
    else
      quernctl::answer("port " + std::to_string(a.port) + ": sent " + std::to_string(n) + " bytes");
  });

  auto* recv = serial->add_subcommand("recv", "read up to COUNT bytes from a port");
  recv->add_option("PORT", a.port, "port number")->required();
  // The lower bound keeps the later cast to size_t valid, and the upper one limits the buffer to
  // 64 KiB.
  recv->add_option("COUNT", a.count, "bytes to wait for")->required()->check(CLI::Range(1L, 65536L));
  // The upper bound is one hour, which fits the int32_t that readWithTimeOut takes.
  recv->add_option("--timeout", a.timeout, "milliseconds to wait in all (default 1000)")->check(CLI::Range(1L, 3600000L));
  recv->callback([] {
    Port port;
    if (!open_port(port, a.port)) return quernctl::set_status(1);
    // Nothing received is not an error: the answer then says 0 of COUNT, and the exit status is
    // left alone.
    std::vector<uint8_t> got = receive(port, a.count, a.timeout);
    if (quernctl::json()) {
      quern::tools::Json j;
      j.object().field("port", a.port).field("received", static_cast<long>(got.size())).key("bytes").array();
      for (uint8_t b : got) j.value(static_cast<unsigned>(b));
      // This end closes the byte array, so "text" lands in the outer object beside it.
      j.end().field("text", text(got));
      quernctl::answer(j.end());
    } else {
      quernctl::answer("port " + std::to_string(a.port) + ": received " + std::to_string(got.size()) + " of " +
                       std::to_string(a.count) + " bytes");
      if (!got.empty()) {
        quernctl::answer("hex: " + hex(got));
        quernctl::answer("text: " + text(got));
      }
    }
  });

  auto* purge = serial->add_subcommand("purge", "discard a port's pending input or output");
  purge->add_option("PORT", a.port, "port number")->required();
  purge->add_option("WHAT", a.what, "input (default), output, stop-output or send-stop")
      ->check(CLI::IsMember({"input", "output", "stop-output", "send-stop"}));
  purge->callback([] {
    Port port;
    if (!open_port(port, a.port)) return quernctl::set_status(1);
    // The option's check admits four words, so the last branch stands for "send-stop" alone.
    const uint32_t flags = a.what == "input"         ? COMM_PURGE_RXCLEAR
                           : a.what == "output"      ? COMM_PURGE_TXCLEAR
                           : a.what == "stop-output" ? COMM_PURGE_TXABORT
                                                     : COMM_PURGE_RXABORT;
    errno = 0;
    if (port.p->purge(port.p, flags) != 0)
      return quernctl::set_status(quernctl::fail("serial: cannot purge port " + std::to_string(a.port)));
    if (quernctl::json())
      quernctl::answer(quern::tools::Json().object().field("port", a.port).field("purged", a.what).end());
    else
      quernctl::answer("port " + std::to_string(a.port) + ": " + a.what + " purged");
  });
});

}  // namespace
