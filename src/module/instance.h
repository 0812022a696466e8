// Device objects that exist once per process (bell, battery, PSTN line): the live one, and each
// create handing out one more reference to it. The last release frees it (module/object.h).
#pragma once

#include "module/object.h"

namespace quern {

template <class Obj>
class Instance {
 public:
  Obj* get() const { return obj_; }
  // The live object with one more reference in *out; false when there is none.
  bool hand_out(Obj** out) {
    if (!obj_) return false;
    ++common_of(obj_)->ref;
    *out = obj_;
    return true;
  }
  void set(Obj* obj) { obj_ = obj; }
  // The kind's teardown and reset steps forget it.
  void forget() { obj_ = nullptr; }

 private:
  Obj* obj_ = nullptr;
};

}  // namespace quern
