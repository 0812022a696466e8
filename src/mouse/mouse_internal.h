// What the touch screen's units share.
#pragma once

#include <quern/mouse.h>

namespace quern::mouse {

// Touch keys come as events at fixed coordinates: x 900 on "RMU215" (the key by y), x 2000 on the
// models whose panel reports its keys (the key code in y).
constexpr int kKeyX = 2000;
constexpr int kRmu215KeyX = 900;

// The touch key of the last event, if this model has one there: queued (and its line driven),
// true. False when the event is no key of this model.
bool take_touch_key(const TouchEvent& last);
// The key lines at their idle levels, on the models that have them.
void set_idle_key_lines();

}  // namespace quern::mouse
