// What every fingerprint module shares: the object with its counted private record, and the
// table that picks a model's module.
#pragma once

#include <cstddef>
#include <pthread.h>

#include <quern/fingerprint.h>
#include <quern/module.h>

#include "module/object.h"

namespace quern::finger {

// The start of every module's private record: the header, the mutex that guards the count, and
// what the last release frees beyond both records (null: nothing).
struct Head {
  priv_common common;
  pthread_mutex_t ref_lock;
  void (*teardown)(FingerPrint* obj, Head* head);
};

inline Head* head_of(FingerPrint* obj) { return static_cast<Head*>(obj->priv); }

// The create steps of a module, logged at `site`: both records zeroed (`priv_size` bytes, a
// Head first; an allocation failure prints "Fail to malloc pFingerPrint!\n" or `no_private`),
// the header {1, 0, -1}, the mutex ("Fail to create mutex!\n"), then `init` fills the slots
// and takes the module's own steps. Any failure frees what was made and gives -1, *out null.
int32_t create(FingerPrint** out, size_t priv_size, const char* no_private, LogSite site,
               bool (*init)(FingerPrint* obj, Head* head, void* arg), void* arg);

// Slots 1 and 2 of every module: the count under the mutex; the last release runs the teardown,
// destroys the mutex, frees both records and prints "faceboard release Success!".
int32_t add_ref(FingerPrint* thiz);
int32_t release(FingerPrint* thiz);

}  // namespace quern::finger
