/*
 * Adds the door station's devices to boards whose model has a wiring row, and registers the
 * control commands that drive them. serve_door_station adds the MCU, PWM and shared memory devices
 * and leaves the idle input levels to the MCU's first open, while settle_door_station applies
 * those levels at once. The commands look their device up by node path at each call, so on a board
 * without it they end in an error.
 */
#include "door_station.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "board.h"
#include "control.h"
#include "devices/door_mcu.h"
#include "devices/pwm.h"
#include "devices/video_shm.h"
#include "json.h"

namespace quern::sim {

namespace {

// Variant 0: alarm inputs on expander bits 0 (active high) and 1 (active low), the light sensor
// on bit 2. Variant 1: five active-low inputs on bits 0 to 4, a PWM backlight, an alarm output.
constexpr uint32_t kIdleVariant0 = 0x02;
// Idle means no alarm input is active: 0x02 keeps active-high bit 0 low and active-low bit 1 high,
// and 0x1F holds the five active-low bits 0 to 4 high.
constexpr uint32_t kIdleVariant1 = 0x1F;

// door_station_wiring hands out pointers into this table, and the MCU's first-open callback keeps
// one, so the rows must stay in place for the whole run.
const DoorStationWiring kWiring[] = {
    {"GSU310A", 0, 52, 57, 61, 70, kIdleVariant0}, {"GSU320A", 0, 52, 57, 61, 70, kIdleVariant0},
    {"GSU310B", 1, 52, 57, 61, 70, kIdleVariant1}, {"GSU320B", 1, 52, 57, 61, 70, kIdleVariant1},
    {"GSU310C", 1, 52, 57, 61, 70, kIdleVariant1}, {"QWU500B", 0, 52, 57, 61, 70, kIdleVariant0},
};

// Throws instead of returning null, so callers use the result without a test.
std::shared_ptr<DoorMcuDevice> door_mcu(Control& c) {
  auto mcu = c.board().device<DoorMcuDevice>("/dev/mcu_spi");
  if (!mcu) throw std::runtime_error("no door-station MCU on this board");
  return mcu;
}

uint8_t byte_of(const std::string& w) { return static_cast<uint8_t>(parse_long(w, 0, 255)); }

uint32_t u32_of(const std::string& w) { return static_cast<uint32_t>(parse_long(w, 0, 0xFFFFFFFF)); }

// "12ab34cd": the card number's bytes.
std::vector<uint8_t> hex_bytes(const std::string& text) {
  if (text.empty() || text.size() % 2) throw std::runtime_error("a card number is an even number of hex digits");
  std::vector<uint8_t> out;
  // Takes two digits a byte, in the order written: "12ab34cd" becomes 0x12, 0xab, 0x34, 0xcd.
  for (size_t i = 0; i < text.size(); i += 2) {
    size_t used = 0;
    unsigned long v = 0;
    try {
      v = std::stoul(text.substr(i, 2), &used, 16);
    } catch (const std::exception&) {
      // stoul throws when the pair does not start with a number, as in "zz"; a count of 0 leads it
      // to the same error as a half-read pair.
      used = 0;
    }
    // `used` is how many characters stoul took: "4g" parses as 4 with a count of 1 and is refused
    // here.
    if (used != 2) throw std::runtime_error("'" + text + "' is not hex digits");
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// The commands keep a reference to this Control, which must therefore outlive them.
ControlExtension door_commands([](Control& c) {
  c.add("door-mcu",
        "door-mcu key CODE 0|1 | alarm BYTE | card HEX | send TYPE BYTE... | version HEX | leds | "
        "silent TYPE | answer TYPE | status BYTE (the door station's MCU)",
        [&c](const Control::Args& a) -> std::string {
          // Looked up before the words are examined, so a board without the MCU reports that
          // rather than a usage error.
          auto mcu = door_mcu(c);
          const std::string what = a.size() > 1 ? a[1] : "";
          if (what == "key" && a.size() == 4) {
            mcu->press_key(byte_of(a[2]), parse_long(a[3], 0, 1) != 0);
          } else if (what == "alarm" && a.size() == 3) {
            mcu->set_alarm(byte_of(a[2]));
          } else if (what == "card" && a.size() == 3) {
            mcu->show_card(hex_bytes(a[2]));
          } else if (what == "send" && a.size() >= 3) {
            std::vector<uint8_t> payload;
            // a[2] is the type, so the payload starts at a[3] and may be empty: "send 5 1 2" sends
            // type 5 with the bytes 1 and 2.
            for (size_t i = 3; i < a.size(); ++i) payload.push_back(byte_of(a[i]));
            mcu->send(byte_of(a[2]), payload);
          } else if (what == "version" && a.size() == 3) {
            mcu->set_version(u32_of(a[2]));
          } else if (what == "leds" && a.size() == 2) {
            std::string s;
            char b[32];
            for (auto [code, state] : mcu->leds()) {
              std::snprintf(b, sizeof b, "0x%02x %d\n", code, state);
              s += b;
            }
            return s;
          } else if (what == "silent" && a.size() == 3) {
            mcu->ignore(byte_of(a[2]), 0);
          } else if (what == "answer" && a.size() == 3) {
            // Differs from "silent" only in the explicit third argument, which "silent" leaves at
            // its default.
            mcu->ignore(byte_of(a[2]), 0, 0);
          } else if (what == "status" && a.size() == 3) {
            mcu->set_upgrade_status(byte_of(a[2]));
          } else {
            throw std::runtime_error("usage: door-mcu key CODE 0|1 | alarm BYTE | card HEX | send TYPE BYTE... | "
                                     "version HEX | leds | silent TYPE | answer TYPE | status BYTE");
          }
          return "";
        });
  c.add("video", "video level N | video backlight (the video process's shared memory)",
        [&c](const Control::Args& a) -> std::string {
          auto video = c.board().device<VideoShmDevice>(VideoShmDevice::kPath);
          // The device can be present without a segment, because serve_door_station goes on when
          // create fails; ok() tells the two apart.
          if (!video || !video->ok()) throw std::runtime_error("no video shared memory on this board");
          if (a.size() == 3 && a[1] == "level") {
            video->set_level(u32_of(a[2]));
            return "";
          }
          if (a.size() == 2 && a[1] == "backlight") return std::to_string(video->backlight()) + "\n";
          throw std::runtime_error("usage: video level N | video backlight");
        });
  c.add("pwm", "pwm CHANNEL (period and duty)", [&c](const Control::Args& a) -> std::string {
    auto pwm = c.board().device<PwmDevice>("/dev/pwm_gpio");
    if (!pwm || a.size() != 2) throw std::runtime_error("usage: pwm CHANNEL");
    auto s = pwm->channel(static_cast<uint32_t>(parse_long(a[1], 0, 255)));
    if (!s) return "unset\n";
    return "period " + std::to_string(s->period) + " duty " + std::to_string(s->duty) + "\n";
  });
  c.add_json("pwm", [&c](const Control::Args& a) {
    auto pwm = c.board().device<PwmDevice>("/dev/pwm_gpio");
    if (!pwm || a.size() != 2) throw std::runtime_error("usage: --json pwm CHANNEL");
    auto ch = static_cast<uint32_t>(parse_long(a[1], 0, 255));
    tools::Json j;
    j.object().field("channel", ch);
    // Both keys are written in either case, with null for an unset channel, so a reader always
    // finds them.
    if (auto s = pwm->channel(ch))
      j.field("period", s->period).field("duty", s->duty);
    else
      j.key("period").null().key("duty").null();
    return j.end().str();
  });
  c.add_json("door-mcu", [&c](const Control::Args& a) {
    if (a.size() != 2 || a[1] != "leds") throw std::runtime_error("usage: --json door-mcu leds");
    tools::Json j;
    j.object().key("leds").array();
    for (auto [code, state] : door_mcu(c)->leds()) j.object().field("code", static_cast<unsigned>(code)).field("state", state).end();
    // The first end closes the array and the second the outer object; each LED's object was closed
    // in the loop.
    return j.end().end().str();
  });
  c.add_json("video", [&c](const Control::Args& a) {
    auto video = c.board().device<VideoShmDevice>(VideoShmDevice::kPath);
    if (!video || !video->ok()) throw std::runtime_error("no video shared memory on this board");
    if (a.size() != 2 || a[1] != "backlight") throw std::runtime_error("usage: --json video backlight");
    return tools::Json().object().field("backlight", video->backlight()).end().str();
  });
});

}  // namespace

// Needs an exact model name; null means the model has no row, and both callers below then leave
// the board as it is.
const DoorStationWiring* door_station_wiring(std::string_view model) {
  for (const auto& w : kWiring)
    if (model == w.model) return &w;
  return nullptr;
}

void set_idle_inputs(GpioDevice& gpio, const DoorStationWiring& w) {
  gpio.set_level(w.call_button, 1);
  gpio.set_bank2(w.expander_idle);
}

void settle_door_station(Board& board) {
  if (const DoorStationWiring* w = door_station_wiring(board.profile().model)) set_idle_inputs(board.gpio(), *w);
}

void serve_door_station(Board& board) {
  const DoorStationWiring* w = door_station_wiring(board.profile().model);
  if (!w) return;
  // The panel's inputs take their idle levels when the application first starts the MCU link
  // (until then the GPIO lines are as the GPIO model starts them).
  auto mcu = std::make_shared<DoorMcuDevice>();
  // The callback holds a plain pointer, so the board's GPIO device must still exist when the MCU
  // is first opened.
  GpioDevice* gpio = &board.gpio();
  mcu->on_first_open([gpio, w] { set_idle_inputs(*gpio, *w); });
  board.add_device("/dev/mcu_spi", mcu);
  board.add_device("/dev/pwm_gpio", std::make_shared<PwmDevice>());
  auto video = std::make_shared<VideoShmDevice>();
  // These three steps depend on their order. Serving the path makes the file that ftok needs, and
  // claiming the key clears a leftover segment that would make the exclusive create fail.
  board.add_device(VideoShmDevice::kPath, video);
  board.claim_key(VideoShmDevice::kPath, VideoShmDevice::kId);
  // The result is not tested: on failure the device stays without a segment and the "video"
  // commands report it.
  video->create(board.root() + VideoShmDevice::kPath);
}

}  // namespace quern::sim
