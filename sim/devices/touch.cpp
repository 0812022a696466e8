/*
 * Plays a serial touch controller on a pty, sets up a key input device, and gives both control
 * commands. Callers' coordinates become five-byte reports in a queue under mu_; one sender thread
 * takes them out in order, but only once the line settings show 9600 baud. The constructor starts
 * that thread last, and the destructor joins it before it stops the base class's threads.
 * add_touch_devices picks the devices by the board's model and puts the tslib files under the
 * root.
 */
#include "devices/touch.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <termios.h>

#include "board.h"
#include "control.h"
#include "frames.h"
#include "json.h"

namespace quern::sim {

namespace {

constexpr int kEvSyn = 0, kEvKey = 1, kEvAbs = 3;

struct PanelModel {
  const char* model;
  const char* chip;
  int32_t xmax, ymax;
};
constexpr PanelModel kPanels[] = {
    {"RMU215", "ft5x0x", 1023, 599},  {"RMU275", "ft5x0x", 1023, 599},   {"RMU660D", "tsc2007", 2047, 2047},
    {"RMU660E", "tsc2007", 2047, 2047}, {"RMU670D", "ilitek", 1023, 599},
};
constexpr const char* kKeyModels[] = {"RMU270W", "RMU330A", "RMU330C", "GSU470B"};

}  // namespace

TouchPanel::TouchPanel(std::string chip, int32_t xmax, int32_t ymax)
    : PtyDevice("touch"),
      input_(std::make_shared<InputDevice>("touch-input", std::move(chip), std::vector<int>{kEvSyn, kEvKey, kEvAbs})) {
  InputDevice::Axis x, y;
  x.maximum = xmax;
  y.maximum = ymax;
  input_->set_axes(x, y);
  set_ioctl_answers(input_);
  // Started last, so that the input device and its axes are in place before the loop can run.
  sender_ = std::thread([this] { sender_loop(); });
}

TouchPanel::~TouchPanel() {
  {
    // Set under mu_: otherwise the sender could test its condition just before the change, miss
    // the notification and sleep on, and the join would not return.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The sender uses the base class's line and send calls, so it must be finished before
  // stop_threads().
  sender_.join();
  stop_threads();
}

std::vector<uint8_t> TouchPanel::report(bool touching, int x, int y) {
  if (x < 0 || x > kMaxCoordinate || y < 0 || y > kMaxCoordinate)
    throw std::invalid_argument("touch coordinates are 0 to 2047");
  // Only the first byte has bit 7 set, which marks where a report begins. A touch at 1023, 599
  // gives 81 07 7F 04 57 in hex: 1023 is 7 x 128 + 127, and 599 is 4 x 128 + 87.
  return {static_cast<uint8_t>(0x80 | touching), static_cast<uint8_t>((x >> 7) & 0x0F), static_cast<uint8_t>(x & 0x7F),
          static_cast<uint8_t>((y >> 7) & 0x0F), static_cast<uint8_t>(y & 0x7F)};
}

void TouchPanel::touch(int x, int y) { queue(report(true, x, y)); }
void TouchPanel::release(int x, int y) { queue(report(false, x, y)); }

void TouchPanel::queue(std::vector<uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> g(mu_);
    reports_.push_back(std::move(bytes));
  }
  cv_.notify_all();
}

size_t TouchPanel::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return reports_.size();
}

bool TouchPanel::line_ready() const {
  termios t{};
  // A line whose settings cannot be read counts as not ready. Only the input speed is compared.
  return line_settings(t) && ::cfgetispeed(&t) == B9600;
}

// Looks at the line every millisecond while reports wait for it.
void TouchPanel::sender_loop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || !reports_.empty(); });
    // Checked before the queue, so reports still waiting at destruction are dropped.
    if (stop_) return;
    // The line is examined without the lock, so callers can queue meanwhile. The front report
    // cannot vanish in between, as only this thread removes reports.
    lk.unlock();
    bool ready = line_ready();
    lk.lock();
    if (!ready) {
      // Waits on the condition variable instead of sleeping, so a stop ends the pause early; a new
      // report does not, since the predicate looks at stop_ alone.
      cv_.wait_for(lk, std::chrono::milliseconds(1), [this] { return stop_; });
      continue;
    }
    std::vector<uint8_t> r = std::move(reports_.front());
    // The report leaves the queue before it is sent, so waiting() can already be 0 while the send
    // is under way.
    reports_.pop_front();
    lk.unlock();
    note("-> [" + bytes_text(r) + "]");
    send(r);
    lk.lock();
  }
}

void add_touch_devices(Board& board) {
  const std::string& model = board.profile().model;
  for (const PanelModel& p : kPanels) {
    // A board that already has the node keeps it, and its ts.conf and plug-in link are left alone
    // too.
    if (model != p.model || board.node("/dev/event0")) continue;
    // tslib's configuration and plug-ins where the library points it under the root.
    std::filesystem::path etc = board.root() + "/usr/etc", lib = board.root() + "/usr/lib";
    std::error_code ec;
    std::filesystem::create_directories(etc, ec);
    std::filesystem::create_directories(lib, ec);
    std::ofstream(etc / "ts.conf") << "module_raw touchkit\n";
    // An old link has to go first, because creating a symlink fails when the name exists. The
    // removal takes the link, not the directory it points to.
    std::filesystem::remove(lib / "ts", ec);
    std::filesystem::create_directory_symlink(QUERN_TSLIB_PLUGINDIR, lib / "ts", ec);
    board.add_device("/dev/event0", std::make_shared<TouchPanel>(p.chip, p.xmax, p.ymax));
  }
  for (const char* m : kKeyModels) {
    if (model != m || board.node("/dev/event1")) continue;
    board.add_device("/dev/event1", std::make_shared<InputDevice>("i2ckey", "i2ckey", std::vector<int>{kEvSyn, kEvKey}));
  }
}

// ---- Board control commands ("touch ..." and "input ...") ---------------------------------------

namespace {

const char* const kTouchUsage =
    "touch down X Y | touch up X Y | touch key CODE down|up | touch — the panel's reports (coordinates "
    "0-2047; a touch-down is two reports at X Y; keys are reports at x 2000 with the code in y)";
const char* const kInputUsage = "input key CODE VALUE | input — an event of the key device \"i2ckey\"";

TouchPanel& panel_of(Control& c) {
  auto p = c.board().device<TouchPanel>("/dev/event0");
  if (!p) throw std::runtime_error("no touch panel on this board");
  // The local pointer ends here, so the reference is good only as long as the board holds the
  // device.
  return *p;
}

InputDevice& keys_of(Control& c) {
  auto k = c.board().device<InputDevice>("/dev/event1");
  if (!k) throw std::runtime_error("no key device on this board");
  return *k;
}

int coordinate(const std::string& w) { return static_cast<int>(parse_long(w, 0, TouchPanel::kMaxCoordinate)); }

ControlExtension touch_commands([](Control& c) {
  c.add("touch", kTouchUsage, [&c](const Control::Args& a) -> std::string {
    TouchPanel& p = panel_of(c);
    if (a.size() == 1) {
      std::string s = "chip " + p.input().device_name() + "\n";
      s += std::string("line ") + (p.line_ready() ? "ready" : "not set up") + "\n";
      return s + "waiting " + std::to_string(p.waiting()) + "\n";
    }
    if (a.size() == 4 && a[1] == "down") {
      int x = coordinate(a[2]), y = coordinate(a[3]);
      // Two identical reports are queued, so "waiting" grows by two while the line is not set up.
      p.touch(x, y);
      p.touch(x, y);
      return "";
    }
    if (a.size() == 4 && a[1] == "up") {
      p.release(coordinate(a[2]), coordinate(a[3]));
      return "";
    }
    if (a.size() == 4 && a[1] == "key" && (a[3] == "down" || a[3] == "up")) {
      // The code travels as y and shares its range. Key 5 down is x 2000 (15 x 128 + 80), y 5: 81
      // 0F 50 00 05 in hex.
      p.key(coordinate(a[2]), a[3] == "down");
      return "";
    }
    throw std::runtime_error(std::string("usage: ") + kTouchUsage);
  });
  c.add_json("touch", [&c](const Control::Args& a) {
    if (a.size() != 1) throw std::runtime_error("usage: --json touch");
    TouchPanel& p = panel_of(c);
    tools::Json j;
    j.object().field("chip", p.input().device_name()).field("line_ready", p.line_ready());
    return j.field("waiting", static_cast<unsigned>(p.waiting())).end().str();
  });
  c.add("input", kInputUsage, [&c](const Control::Args& a) -> std::string {
    InputDevice& k = keys_of(c);
    if (a.size() == 1) return "name " + k.device_name() + "\nwaiting " + std::to_string(k.pending()) + "\n";
    if (a.size() == 4 && a[1] == "key") {
      // Values follow Linux key events: 0 is a release, 1 a press, 2 a repeat.
      k.key(static_cast<uint16_t>(parse_long(a[2], 0, 0x2ff)), static_cast<int32_t>(parse_long(a[3], 0, 2)));
      return "";
    }
    throw std::runtime_error(std::string("usage: ") + kInputUsage);
  });
});

}  // namespace

}  // namespace quern::sim
