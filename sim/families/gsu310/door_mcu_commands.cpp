// Control words of the door stations' MCU message device: "door-mcu key|alarm|card|send|...".
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "control.h"
#include "devices/door_mcu.h"
#include "json.h"

namespace quern::sim {

namespace {

// Throws instead of returning null, so the handlers below use the result unchecked.
std::shared_ptr<DoorMcuDevice> door_mcu(Control& c) {
  auto mcu = c.board().device<DoorMcuDevice>("/dev/mcu_spi");
  if (!mcu) throw std::runtime_error("no door-station MCU on this board");
  return mcu;
}

// The bounds given to parse_long match the target type, so the cast drops no bits.
uint8_t byte_of(const std::string& w) { return static_cast<uint8_t>(parse_long(w, 0, 255)); }

uint32_t u32_of(const std::string& w) { return static_cast<uint32_t>(parse_long(w, 0, 0xFFFFFFFF)); }

// "12ab34cd": the card number's bytes.
std::vector<uint8_t> hex_bytes(const std::string& text) {
  // Each byte takes two digits, so "12ab34cd" gives 0x12, 0xab, 0x34, 0xcd, while "123" is
  // refused.
  if (text.empty() || text.size() % 2) throw std::runtime_error("a card number is an even number of hex digits");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    size_t used = 0;
    unsigned long v = 0;
    try {
      v = std::stoul(text.substr(i, 2), &used, 16);
    } catch (const std::exception&) {
      // Makes a failed conversion end in the same error as a partial one.
      used = 0;
    }
    // For "1g" stoul stops after one digit and leaves used at 1, so the pair is refused.
    if (used != 2) throw std::runtime_error("'" + text + "' is not hex digits");
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Both handlers hold the Control by reference, so it must outlive them. Word 0 is the command
// itself, which is why "key CODE 0|1" needs four words.
ControlExtension door_commands([](Control& c) {
  c.add("door-mcu",
        "door-mcu key CODE 0|1 | alarm BYTE | card HEX | send TYPE BYTE... | version HEX | leds | "
        "silent TYPE | answer TYPE | status BYTE | loopback 2|5 on|off (the door station's MCU)",
        [&c](const Control::Args& a) -> std::string {
          // Looked up before the words are checked, so a board without this device reports that
          // even for a malformed command.
          auto mcu = door_mcu(c);
          const std::string what = a.size() > 1 ? a[1] : "";
          if (what == "key" && a.size() == 4) {
            mcu->press_key(byte_of(a[2]), parse_long(a[3], 0, 1) != 0);
          } else if (what == "alarm" && a.size() == 3) {
            mcu->set_alarm(byte_of(a[2]));
          } else if (what == "card" && a.size() == 3) {
            mcu->show_card(hex_bytes(a[2]));
          } else if (what == "send" && a.size() >= 3) {
            // The payload may be empty: "send 4" passes type 4 with no bytes, "send 4 1 2" passes
            // type 4 with bytes 1 and 2.
            std::vector<uint8_t> payload;
            for (size_t i = 3; i < a.size(); ++i) payload.push_back(byte_of(a[i]));
            mcu->send(byte_of(a[2]), payload);
          } else if (what == "version" && a.size() == 3) {
            mcu->set_version(u32_of(a[2]));
          } else if (what == "leds" && a.size() == 2) {
            std::string s;
            // Large enough for the longest line: eight hex digits and an eleven-character state
            // take 24 bytes with the terminator.
            char b[32];
            for (auto [code, state] : mcu->leds()) {
              std::snprintf(b, sizeof b, "0x%02x %d\n", code, state);
              s += b;
            }
            return s;
          } else if (what == "silent" && a.size() == 3) {
            mcu->ignore(byte_of(a[2]), 0);
          } else if (what == "answer" && a.size() == 3) {
            // Uses the same call as "silent", but with an explicit third argument of 0.
            mcu->ignore(byte_of(a[2]), 0, 0);
          } else if (what == "status" && a.size() == 3) {
            mcu->set_upgrade_status(byte_of(a[2]));
          } else if (what == "loopback" && a.size() == 4 && (a[2] == "2" || a[2] == "5") &&
                     (a[3] == "on" || a[3] == "off")) {
            mcu->set_loopback(byte_of(a[2]), a[3] == "on");
          } else {
            // A known word with the wrong number of arguments also ends here, since each branch
            // tests the count too.
            throw std::runtime_error("usage: door-mcu key CODE 0|1 | alarm BYTE | card HEX | send TYPE BYTE... | "
                                     "version HEX | leds | silent TYPE | answer TYPE | status BYTE | loopback 2|5 on|off");
          }
          return "";
        });
  c.add_json("door-mcu", [&c](const Control::Args& a) {
    // Unlike the text form, this checks the words before looking for the device.
    if (a.size() != 2 || a[1] != "leds") throw std::runtime_error("usage: --json door-mcu leds");
    tools::Json j;
    j.object().key("leds").array();
    // The cast makes the code a plain number, so LED 0x25 is written as 37. The end() here closes
    // one entry; the two below close the array and the outer object.
    for (auto [code, state] : door_mcu(c)->leds()) j.object().field("code", static_cast<unsigned>(code)).field("state", state).end();
    return j.end().end().str();
  });
});

}  // namespace

}  // namespace quern::sim
