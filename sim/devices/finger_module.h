// What every virtual fingerprint module offers the board's control, whatever carries it: a finger
// placed on the sensor or lifted, the templates it keeps and its capacity. A finger is a number;
// the same finger gives the same template and image on every module.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace quern::sim {

class Board;

inline constexpr size_t kFingerTemplateSize = 810;
inline constexpr size_t kFingerImageSize = 0x12000;  // 256 x 288

using FingerTemplate = std::vector<uint8_t>;
FingerTemplate finger_template(uint32_t finger);
std::vector<uint8_t> finger_image(const FingerTemplate& t);

class FingerModule {
 public:
  virtual ~FingerModule() = default;
  // A finger lies on the sensor until lifted.
  virtual void place_finger(uint32_t finger) = 0;
  // The finger whose template is stored under `index`; false when none is.
  virtual bool place_stored(uint32_t index) = 0;
  virtual void lift_finger() = 0;
  virtual bool finger_present() const = 0;
  virtual std::map<uint32_t, FingerTemplate> templates() const = 0;
  virtual void set_templates(std::map<uint32_t, FingerTemplate> t) = 0;
  virtual uint32_t capacity() const = 0;
  virtual void set_capacity(uint32_t n) = 0;
};

// The board's fingerprint module; null when it has none.
FingerModule* finger_module(Board& board);

}  // namespace quern::sim
