// Board words for the fingerprint module, whatever carries it: a finger placed, lifted or the one
// of a stored template; the templates and the capacity. The USB module also takes answer faults.
#include <stdexcept>

#include "board.h"
#include "control.h"
#include "devices/finger_module.h"
#include "devices/usb_finger.h"
#include "json.h"

namespace quern::sim {
namespace {

const char* const kUsage =
    "finger [place [FINGER] | lift | match INDEX | capacity N | clear | "
    "fault silent|crc|status CODE|sense KEY [ASC] [TIMES] | heal] "
    "(the fingerprint module: a finger on the sensor, its templates)";

// Looks the module up on the board at the time of the call, so a board without one gets an error
// instead of a null pointer being followed.
FingerModule& module_of(Control& c) {
  FingerModule* m = finger_module(c.board());
  if (!m) throw std::runtime_error("no fingerprint module on this board");
  return *m;
}

// The default max is the largest uint32_t, so a number within the bounds given to parse_long
// survives the cast.
uint32_t number(const std::string& w, int64_t max = 0xFFFFFFFF) { return static_cast<uint32_t>(parse_long(w, 0, max)); }

std::string status_text(FingerModule& m) {
  std::string s = std::string("finger ") + (m.finger_present() ? "on" : "off") + "\n";
  s += "capacity " + std::to_string(m.capacity()) + "\n";
  // With templates under 1 and 5 the line reads "templates 1 5": the blank before an index also
  // parts the first one from the word.
  std::string list;
  for (auto& [index, t] : m.templates()) list += " " + std::to_string(index);
  return s + "templates" + (list.empty() ? " none" : list) + "\n";
}

// "fault KIND ... [TIMES]" of the USB module.
void fault(Control& c, const Control::Args& a) {
  auto usb = dynamic_cast<UsbFingerDevice*>(&module_of(c));
  if (!usb) throw std::runtime_error("this module takes no answer faults");
  using F = UsbFingerDevice::AnswerFault;
  // Index of the optional TIMES word: a[0] to a[2] are "finger", "fault" and the kind. Status and
  // sense take a[3] as their value, which moves TIMES to 4.
  size_t at = 3;
  F kind;
  uint16_t value = 0;
  uint8_t asc = 0;
  if (a[2] == "silent") {
    kind = F::Silent;
  } else if (a[2] == "crc") {
    kind = F::BadCrc;
  } else if (a[2] == "status" && a.size() > 3) {
    kind = F::Status;
    value = static_cast<uint16_t>(number(a[3], 0xFFFF));
    at = 4;
  } else if (a[2] == "sense" && a.size() > 3) {
    kind = F::Sense;
    value = static_cast<uint16_t>(number(a[3], 15));
    at = 4;
    // ASC is read when TIMES follows it: "finger fault sense 3 17 2" gives key 3, asc 17 and two
    // times, while "finger fault sense 3 17" leaves asc at 0 and takes 17 as the times.
    if (a.size() > 5) asc = static_cast<uint8_t>(number(a[at++], 255));
  } else {
    throw std::runtime_error(std::string("usage: ") + kUsage);
  }
  int times = 1;
  if (a.size() > at) times = static_cast<int>(parse_long(a[at], -1, 1000000));
  usb->fault_answers(kind, times, value, asc);
}

// The lambdas capture c by reference, so the Control must outlive the words added to it.
ControlExtension finger_commands([](Control& c) {
  c.add("finger", kUsage, [&c](const Control::Args& a) -> std::string {
    FingerModule& m = module_of(c);
    if (a.size() == 1) return status_text(m);
    const std::string& w = a[1];
    if (w == "place" && a.size() <= 3) {
      m.place_finger(a.size() == 3 ? number(a[2]) : 1);
    } else if (w == "lift" && a.size() == 2) {
      m.lift_finger();
    } else if (w == "match" && a.size() == 3) {
      if (!m.place_stored(number(a[2]))) throw std::runtime_error("no template stored under " + a[2]);
    } else if (w == "capacity" && a.size() == 3) {
      m.set_capacity(number(a[2]));
    } else if (w == "clear" && a.size() == 2) {
      m.set_templates({});
    } else if (w == "fault" && a.size() >= 3) {
      fault(c, a);
    } else if (w == "heal" && a.size() == 2) {
      auto usb = dynamic_cast<UsbFingerDevice*>(&m);
      // On a module that is not the USB one, heal quietly does nothing, where fault throws.
      if (usb) usb->fault_answers(UsbFingerDevice::AnswerFault::None);
    } else {
      throw std::runtime_error(std::string("usage: ") + kUsage);
    }
    return "";
  });
  c.add_json("finger", [&c](const Control::Args& a) {
    if (a.size() != 1) throw std::runtime_error("usage: --json finger");
    FingerModule& m = module_of(c);
    tools::Json j;
    j.object().field("finger", m.finger_present()).field("capacity", static_cast<unsigned>(m.capacity()));
    j.key("templates").array();
    for (auto& [index, t] : m.templates()) j.value(static_cast<unsigned>(index));
    // The first end() closes the templates array, the second the object around it.
    return j.end().end().str();
  });
});

}  // namespace
}  // namespace quern::sim
