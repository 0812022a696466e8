/*
 * Plays the far end of a serial line on a pty, and the proc node through which an application
 * takes over the console's line. Bytes from the board's software arrive in on_bytes and go to one
 * of two buffers, depending on whether all watched direction lines are high; GPIO callbacks keep
 * those levels current. far_send carries bytes the other way. mu_ guards the buffers, levels and
 * counter, and on_bytes wakes wait_received after each arrival.
 */
#include "devices/uart.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <termios.h>

#include "board.h"
#include "control.h"
#include "devices/gpio.h"
#include "frames.h"
#include "json.h"

namespace quern::sim {

namespace {

// A speed_t is a code and need not equal the rate, hence the table. A code not listed gives 0, the
// same as B0.
uint32_t baud_of(speed_t s) {
  static const std::pair<speed_t, uint32_t> kRates[] = {
      {B0, 0},         {B50, 50},       {B75, 75},       {B110, 110},     {B134, 134},       {B150, 150},
      {B200, 200},     {B300, 300},     {B600, 600},     {B1200, 1200},   {B1800, 1800},     {B2400, 2400},
      {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400}, {B57600, 57600},   {B115200, 115200},
      {B230400, 230400}};
  for (auto [code, rate] : kRates)
    if (code == s) return rate;
  return 0;
}

}  // namespace

// ---- UART --------------------------------------------------------------------------------------

UartDevice::UartDevice(std::string name) : PtyDevice(std::move(name)) {}

// The pty's threads deliver into on_bytes, which uses this class's members, so they must stop
// before those members are destroyed.
UartDevice::~UartDevice() { stop_threads(); }

void UartDevice::attach(Host& host, const std::string& path) {
  // The base class goes first, because the settings below can be read and changed only on a line
  // that exists.
  PtyDevice::attach(host, path);
  termios t{};
  if (!line_settings(t)) return;
  // Whole assignments drop the flags the host's pty came with. What results is a console's line:
  // echo, line editing, 8 data bits, one stop bit, 115200 baud. settings() reports it as not raw
  // until the software changes it.
  t.c_iflag = ICRNL | IXON | BRKINT;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ECHO | ECHOE | ECHOK | ICANON | ISIG | IEXTEN;
  t.c_cflag = CS8 | CREAD | CLOCAL;
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  set_line_settings(t);
}

bool UartDevice::far_send(std::span<const uint8_t> bytes) {
  note("-> [" + hex(bytes) + "]");
  return send(bytes);
}

void UartDevice::set_loopback(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  loopback_ = on;
}

bool UartDevice::loopback() const {
  std::lock_guard<std::mutex> g(mu_);
  return loopback_;
}

std::vector<uint8_t> UartDevice::received() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

bool UartDevice::wait_received(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Both buffers count together, so 3 bytes received and 2 lost satisfy a count of 5. The count
  // covers what has come since the last clear(), and false means the time ran out first.
  return cv_.wait_for(lk, timeout, [&] { return received_.size() + undriven_.size() >= count; });
}

std::vector<uint8_t> UartDevice::undriven() const {
  std::lock_guard<std::mutex> g(mu_);
  return undriven_;
}

int UartDevice::transmissions() const {
  std::lock_guard<std::mutex> g(mu_);
  return transmissions_;
}

void UartDevice::clear() {
  std::lock_guard<std::mutex> g(mu_);
  received_.clear();
  undriven_.clear();
  transmissions_ = 0;
}

void UartDevice::watch_direction(GpioDevice& gpio, std::vector<int> lines) {
  {
    // The lock ends with this block, before the watches are set, because direction_changed takes
    // mu_ itself.
    std::lock_guard<std::mutex> g(mu_);
    lines_ = lines;
    levels_.assign(lines.size(), 0);
    // Starts from the present levels, so lines that are already high count as driving without
    // waiting for a change. An answer other than 1 counts as low.
    for (size_t i = 0; i < lines.size(); ++i) levels_[i] = gpio.level(lines[i]) == 1;
  }
  // A weak pointer, so the callbacks held by the GPIO device neither keep the UART alive nor reach
  // it after its end. The UART must already be owned by a shared_ptr, or this pointer is empty and
  // each callback does nothing.
  std::weak_ptr<Model> self = weak_from_this();
  for (int line : lines)
    gpio.watch(line, [self](int l, int level) {
      if (auto s = std::static_pointer_cast<UartDevice>(self.lock())) s->direction_changed(l, level);
    });
}

bool UartDevice::has_direction() const {
  std::lock_guard<std::mutex> g(mu_);
  return !lines_.empty();
}

bool UartDevice::driving() const {
  std::lock_guard<std::mutex> g(mu_);
  // all_of is true for an empty range, so a UART without direction lines is driving all the time.
  return std::all_of(levels_.begin(), levels_.end(), [](int v) { return v == 1; });
}

void UartDevice::direction_changed(int line, int level) {
  // What the library wrote before it switched belongs to the state before the switch.
  take_pending();
  std::lock_guard<std::mutex> g(mu_);
  const bool was = std::all_of(levels_.begin(), levels_.end(), [](int v) { return v == 1; });
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i] == line) levels_[i] = level;
  const bool now = std::all_of(levels_.begin(), levels_.end(), [](int v) { return v == 1; });
  if (!was && now) ++transmissions_;
}

UartDevice::Settings UartDevice::settings() const {
  termios t{};
  Settings s;
  if (!line_settings(t)) return s;
  s.attached = true;
  s.baud = baud_of(::cfgetospeed(&t));
  // Raw means here that echo, line editing and output processing are all off; the remaining flags
  // are not looked at.
  s.raw = !(t.c_lflag & (ECHO | ICANON)) && !(t.c_oflag & OPOST);
  s.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
  return s;
}

void UartDevice::on_bytes(std::span<const uint8_t> bytes) {
  bool echo;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The level test and the append share one lock, so a direction change cannot fall between them
    // and put the bytes in the wrong buffer.
    const bool on = std::all_of(levels_.begin(), levels_.end(), [](int v) { return v == 1; });
    auto& to = on ? received_ : undriven_;
    to.insert(to.end(), bytes.begin(), bytes.end());
    // Loopback returns only bytes that were driven onto the line. The decision is kept in a local,
    // so that the answer goes out after mu_ is released.
    echo = loopback_ && on;
    note("<- [" + hex(bytes) + "]" + (on ? "" : "  # driver off: lost"));
  }
  cv_.notify_all();
  if (echo) answer(std::vector<uint8_t>(bytes.begin(), bytes.end()), "-> [" + hex(bytes) + "]  # loopback");
}

// ---- Boot parameters ---------------------------------------------------------------------------

BootParaDevice::BootParaDevice(std::string text) : Device("bootpara"), text_(std::move(text)) {}

int BootParaDevice::console_taken_by() const {
  std::lock_guard<std::mutex> g(mu_);
  return taken_by_;
}

std::vector<std::string> BootParaDevice::handovers() const {
  std::lock_guard<std::mutex> g(mu_);
  return handovers_;
}

Result BootParaDevice::on_read(Session& s, std::vector<uint8_t>& buf) {
  std::lock_guard<std::mutex> g(mu_);
  // At or past the end the read gives 0, the usual end of file; on_lseek may have put the position
  // beyond the text.
  if (s.position >= static_cast<int64_t>(text_.size())) return Result::ok(0);
  // "ID:RMU210-000001\n" has 17 bytes, so from position 10 a buffer of 64 gets 7.
  size_t n = std::min(buf.size(), text_.size() - static_cast<size_t>(s.position));
  std::copy_n(text_.begin() + s.position, n, buf.begin());
  s.position += static_cast<int64_t>(n);
  return Result::ok(static_cast<int64_t>(n));
}

Result BootParaDevice::on_write(Session&, std::span<const uint8_t> data) {
  std::string text(data.begin(), data.end());
  int fd = 0;
  char extra = 0;
  // The extra %c catches trailing characters: "fd 5" converts one item and passes, "fd 5\n"
  // converts two and is refused, "fd x" converts none.
  if (std::sscanf(text.c_str(), "fd %d%c", &fd, &extra) != 1) return Result::fail(EINVAL);
  std::lock_guard<std::mutex> g(mu_);
  // All negative numbers become -1, the value for a line that is with the console.
  taken_by_ = fd < 0 ? -1 : fd;
  handovers_.push_back(text);
  return Result::ok(static_cast<int64_t>(data.size()));
}

Result BootParaDevice::on_lseek(Session& s, int64_t offset, int whence) {
  std::lock_guard<std::mutex> g(mu_);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.position : static_cast<int64_t>(text_.size());
  // Only a position before the start is refused, and the old one then stays. One past the end is
  // accepted.
  if (base + offset < 0) return Result::fail(EINVAL);
  s.position = base + offset;
  return Result::ok(s.position);
}

std::string BootParaDevice::explain(const Record& r) const {
  if (r.op != Op::Write || r.result < 0) return {};
  std::string text(r.in.begin(), r.in.end());
  return text == "fd -1" ? "the console has its line back" : "the console's line goes to " + text;
}

// ---- The board's -------------------------------------------------------------------------------

std::vector<int> rs485_direction_lines(const std::string& model, unsigned hd_ver) {
  if (model == "GSU470B") return {65, 50};
  // Only the low four bits of the version count: 0x12 gives 2 and matches, 0x13 gives 3 and does
  // not.
  if (model == "GSU460C" && (hd_ver & 15) == 2) return {65};
  if (model == "RMU210") return {57};
  // With no lines nothing is watched, and all bytes written count as received.
  return {};
}

void add_uart_devices(Board& board) {
  // A UART already on the node is kept, and its direction lines are not watched a second time.
  if (!board.device<UartDevice>("/dev/ttyS0")) {
    auto uart = std::make_shared<UartDevice>();
    board.add_device("/dev/ttyS0", uart);
    auto lines = rs485_direction_lines(board.profile().model, static_cast<unsigned>(board.profile().hw_version));
    if (!lines.empty()) uart->watch_direction(board.gpio(), lines);
  }
  if (!board.device<BootParaDevice>("/proc/merrow/bootpara"))
    board.add_device("/proc/merrow/bootpara", std::make_shared<BootParaDevice>("ID:" + board.profile().model + "-000001\n"));
}

// ---- Board control commands ("uart ..." and "console") -----------------------------------------

namespace {

const char* const kUartUsage = "uart send BYTE... | text TEXT | received | lost | settings | loopback on|off | clear";

std::shared_ptr<UartDevice> uart_of(Control& c) {
  auto u = c.board().device<UartDevice>("/dev/ttyS0");
  if (!u) throw std::runtime_error("no UART on /dev/ttyS0 on this board");
  return u;
}

std::string settings_text(const UartDevice::Settings& s) {
  if (!s.attached) return "detached\n";
  return "baud " + std::to_string(s.baud) + (s.raw ? " raw" : " cooked") + (s.two_stop_bits ? " 2 stop bits" : " 1 stop bit") +
         "\n";
}

ControlExtension uart_commands([](Control& c) {
  c.add("uart", std::string(kUartUsage) + " (the far end of /dev/ttyS0)", [&c](const Control::Args& a) -> std::string {
    auto u = uart_of(c);
    // Stays empty when the command stands alone, which matches no branch and ends in the usage
    // error.
    const std::string what = a.size() > 1 ? a[1] : "";
    if (what == "send" && a.size() > 2) {
      std::vector<uint8_t> b;
      for (size_t i = 2; i < a.size(); ++i) b.push_back(static_cast<uint8_t>(parse_long(a[i], 0, 255)));
      if (!u->far_send(b)) throw std::runtime_error("nobody reads the UART line");
      return "";
    }
    if (what == "text" && a.size() > 2) {
      std::string t;
      // Words are joined with one blank and no line end is added: "text ab cd" sends the five
      // bytes "ab cd".
      for (size_t i = 2; i < a.size(); ++i) t += (i > 2 ? " " : "") + a[i];
      if (!u->far_send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size())))
        throw std::runtime_error("nobody reads the UART line");
      return "";
    }
    // This and "lost" return copies; the buffers keep growing until "clear", which also resets the
    // transmission count.
    if (what == "received" && a.size() == 2) return hex(u->received()) + "\n";
    if (what == "lost" && a.size() == 2) return hex(u->undriven()) + "\n";
    if (what == "settings" && a.size() == 2) return settings_text(u->settings());
    if (what == "loopback" && a.size() == 3 && (a[2] == "on" || a[2] == "off")) {
      u->set_loopback(a[2] == "on");
      return "";
    }
    if (what == "clear" && a.size() == 2) {
      u->clear();
      return "";
    }
    throw std::runtime_error(std::string("usage: ") + kUartUsage);
  });
  c.add_json("uart", [&c](const Control::Args& a) {
    auto u = uart_of(c);
    tools::Json j;
    j.object();
    // Opens and closes its own array, so the object opened above is still open for the final
    // end().
    auto bytes = [&j](const char* key, const std::vector<uint8_t>& b) {
      j.key(key).array();
      for (uint8_t v : b) j.value(static_cast<unsigned>(v));
      j.end();
    };
    if (a.size() == 2 && a[1] == "received") {
      bytes("received", u->received());
    } else if (a.size() == 2 && a[1] == "lost") {
      bytes("lost", u->undriven());
    } else if (a.size() == 2 && a[1] == "settings") {
      auto s = u->settings();
      j.field("attached", s.attached).field("baud", s.baud).field("raw", s.raw).field("stop_bits", s.two_stop_bits ? 2 : 1);
    } else {
      throw std::runtime_error("usage: --json uart received | lost | settings");
    }
    return j.end().str();
  });
  c.add("console", "console (who has the console's line)", [&c](const Control::Args& a) -> std::string {
    auto b = c.board().device<BootParaDevice>("/proc/merrow/bootpara");
    if (!b || a.size() != 1) throw std::runtime_error("usage: console");
    int fd = b->console_taken_by();
    // A negative descriptor means that no application holds the line.
    return fd < 0 ? "console\n" : "application fd " + std::to_string(fd) + "\n";
  });
});

}  // namespace

}  // namespace quern::sim
