// The object pattern shared by every device type: a C record whose first field points at a
// private record that starts with the common header {reference count, kind, fd}.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <quern/module.h>

namespace quern {

struct ObjectHead {
  void* priv;
};

inline priv_common* common_of(void* thiz) {
  return static_cast<priv_common*>(static_cast<ObjectHead*>(thiz)->priv);
}

// What the last release of a type does beyond the common steps.
struct ObjectKind {
  uint32_t* created_mark;  // cleared bit lives here
  uint32_t created_bit;
  // Frees the type's own resources; called with the object and its private record before
  // they are freed.
  void (*teardown)(void* thiz, void* priv);
};

// Slot 1 of every object.
int32_t object_add_ref(void* thiz);
// Slot 2 of every object: a count below 1 returns 0 and does nothing (types whose release fails
// then check before calling); at the last reference closes fd (when above 0), runs the
// teardown, frees both records and clears the created bit.
int32_t object_release(void* thiz, const ObjectKind& kind);

enum class AllocFailure { None, Object, Private };

// Allocates a zeroed object record and private record; on failure frees what it took and says
// which allocation failed.
template <class Obj, class Priv>
AllocFailure object_alloc(Obj** obj, Priv** priv) {
  *priv = nullptr;
  *obj = static_cast<Obj*>(std::calloc(1, sizeof(Obj)));
  if (!*obj) return AllocFailure::Object;
  *priv = static_cast<Priv*>(std::calloc(1, sizeof(Priv)));
  if (!*priv) {
    std::free(*obj);
    *obj = nullptr;
    return AllocFailure::Private;
  }
  return AllocFailure::None;
}

// Opens a device node for an object. A descriptor of 0 is moved above 0: an open device is
// never handed out as fd 0 or less.
int open_object_device(const char* path, int flags);

}  // namespace quern
