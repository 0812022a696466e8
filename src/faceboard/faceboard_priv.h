// The face board's private record, shared by the dispatch and every board family.
#pragma once

#include <cstdint>
#include <type_traits>

#include <quern/faceboard.h>
#include <quern/module.h>

namespace quern::faceboard {

// State words of each family after lastAlarmIn; each family adds its record here.
struct Gsu310State {
  uint32_t callButton;  // remembered state of the call button (0xE9)
};

union FamilyState {
  uint32_t words[31];
  Gsu310State gsu310;
};

struct priv_module {
  priv_common common;  // refcount, reserved word (0), fd
  FaceBoardCaps caps;
  uint32_t lastAlarmIn;  // the alarm state readAlarm last reported
  FamilyState family;
};
static_assert(std::is_trivially_copyable_v<priv_module>);

inline priv_module* priv_of(FaceBoard* thiz) { return static_cast<priv_module*>(thiz->priv); }

// Slot 3 as createFaceBoard fills it: the capabilities, after the step the product's family
// takes first (the rmu215 family asks the MCU for its alarm-input count).
int32_t common_get_caps(FaceBoard* thiz, FaceBoardCaps* caps) noexcept;

// The board-variant number: the low four bits of the hardware version.
int hw_variant();

}  // namespace quern::faceboard
