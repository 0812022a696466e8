// What every virtual fingerprint module offers the board's control words ("finger ..."),
// wherever the module sits: a sensor a finger is put on and lifted from (each finger a number
// that stands for its ridges), enrolled templates under their indexes, a capacity, faults of
// the module's own vocabulary, and a status line that never shows a template's bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quern::sim {

class Board;

class FingerprintModule {
 public:
  static constexpr size_t kTemplate = 810;

  virtual ~FingerprintModule() = default;
  // The template a module makes of finger `finger`: the same bytes every time, on every module.
  static std::vector<uint8_t> template_of(int finger);
  // The finger whose template `bytes` are, or -1.
  static int finger_of(const std::vector<uint8_t>& bytes);

  virtual void place(int finger) = 0;
  virtual void lift() = 0;
  // Reports that the finger of `index` was recognised; false for a module that never reports
  // by itself.
  virtual bool match(uint32_t index) = 0;
  virtual void enroll(uint32_t index, int finger) = 0;
  virtual void set_capacity(uint32_t capacity) = 0;
  virtual std::map<uint32_t, std::vector<uint8_t>> templates() const = 0;
  // The module's faults by name ("none" ends them); false for a name it does not know.
  virtual bool set_fault(const std::string& name) = 0;
  virtual std::string fault_names() const = 0;
  // One line: the sensor, the templates' indexes (and fingers), the fault.
  virtual std::string status() const = 0;
};

// The board's fingerprint module, found by each kind of module's finder; null when it has none.
using FingerprintFinder = std::shared_ptr<FingerprintModule> (*)(Board& board);
struct FingerprintFinderRegistration {
  explicit FingerprintFinderRegistration(FingerprintFinder finder);
};
std::shared_ptr<FingerprintModule> fingerprint_of(Board& board);

}  // namespace quern::sim
