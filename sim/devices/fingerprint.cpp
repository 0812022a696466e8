// The virtual fingerprint modules' shared pieces, and the board's "finger" control words.
#include "devices/fingerprint.h"

#include <stdexcept>

#include "board.h"
#include "control.h"

namespace quern::sim {

namespace {

// The list is a function-local static, so a finder registered by another file's static initialiser
// finds it already built, whichever file is initialised first.
std::vector<FingerprintFinder>& finders() {
  static std::vector<FingerprintFinder> all;
  return all;
}

constexpr int kFingers = 1000;

const char* const kUsage =
    "place [FINGER] | lift | match INDEX | enroll INDEX [FINGER] | capacity N | fault NAME | status";

std::string finger_command(FingerprintModule& m, const Control::Args& a) {
  auto need = [&](size_t min, size_t max) {
    if (a.size() < min || a.size() > max) throw std::runtime_error(std::string("usage: finger ") + kUsage);
  };
  // An omitted finger becomes 0; a given one must parse within 0 to 999, the range finger_of can
  // search.
  auto finger_at = [&](size_t i) { return a.size() > i ? static_cast<int>(parse_long(a[i], 0, kFingers - 1)) : 0; };
  // The word "finger" itself counts as a[0], so two arguments are the least that make a[1]
  // readable. Each branch then narrows the range.
  need(2, 4);
  const std::string& what = a[1];
  // The comma runs need first, so a wrong count throws before the module is touched.
  if (what == "place") return need(2, 3), m.place(finger_at(2)), "";
  if (what == "lift") return need(2, 2), m.lift(), "";
  if (what == "match") {
    need(3, 3);
    if (!m.match(static_cast<uint32_t>(parse_long(a[2], 0, 65535))))
      throw std::runtime_error("no match: the module reports none by itself, or keeps no template there");
    return "";
  }
  if (what == "enroll") {
    need(3, 4);
    m.enroll(static_cast<uint32_t>(parse_long(a[2], 0, 65535)), finger_at(3));
    return "";
  }
  if (what == "capacity") return need(3, 3), m.set_capacity(static_cast<uint32_t>(parse_long(a[2], 0, 65536))), "";
  if (what == "fault") {
    need(3, 3);
    if (!m.set_fault(a[2])) throw std::runtime_error(std::string("fault ") + m.fault_names());
    return "";
  }
  if (what == "status") return need(2, 2), m.status() + "\n";
  throw std::runtime_error(std::string("usage: finger ") + kUsage);
}

ControlExtension finger_commands([](Control& c) {
  c.add("finger", std::string("finger ") + kUsage + " (the fingerprint module; a finger is a number 0-999)",
        [&c](const Control::Args& a) -> std::string {
          // Looked up anew for each command; the shared pointer keeps the module alive until the
          // command ends.
          auto m = fingerprint_of(c.board());
          if (!m) throw std::runtime_error("no fingerprint module on this board");
          return finger_command(*m, a);
        });
});

}  // namespace

std::vector<uint8_t> FingerprintModule::template_of(int finger) {
  std::vector<uint8_t> t(kTemplate);
  // Adding 1 keeps finger 0 from starting at seed 0. The unsigned arithmetic wraps, so the bytes
  // depend on the finger number alone.
  uint32_t seed = 0x9E3779B9u * static_cast<uint32_t>(finger + 1);
  for (auto& b : t) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return t;
}

int FingerprintModule::finger_of(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != kTemplate) return -1;
  // A template can't be inverted, so each candidate is regenerated and compared, up to 1000 of
  // them for unknown bytes.
  for (int f = 0; f < kFingers; ++f)
    if (bytes == template_of(f)) return f;
  return -1;
}

FingerprintFinderRegistration::FingerprintFinderRegistration(FingerprintFinder finder) { finders().push_back(finder); }

std::shared_ptr<FingerprintModule> fingerprint_of(Board& board) {
  // Finders are asked in registration order and the first module found wins.
  for (FingerprintFinder f : finders())
    if (auto m = f(board)) return m;
  return nullptr;
}

}  // namespace quern::sim
