// The object pattern shared by every device type: a C record whose first field points at a
// private record that starts with the common header {reference count, kind, fd}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <quern/module.h>

#include "module/log.h"

// The unit a log line names (the log header may define it first).
#ifndef QUERN_UNIT
#define QUERN_UNIT __FILE__
#endif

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
  // What a state reset does with a live object before it frees it (null: nothing beyond
  // closing fd); it runs once every thread of the library has ended.
  void (*reset)(void* thiz, void* priv);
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
AllocFailure alloc_records(void** obj, size_t obj_size, void** priv, size_t priv_size);

// Tests: the next allocation of alloc_records fails at that record (None: none fails).
void fail_next_alloc(AllocFailure at);

// Where a create logs from: the creating function.
struct LogSite {
  const char* file;
  const char* func;
  int line;
};
#define QUERN_LOG_SITE (::quern::LogSite{QUERN_UNIT, __func__, __LINE__})

// A type's lines for a record that cannot be allocated (ERROR form, on `stream`).
struct AllocMessages {
  FILE* stream;
  const char* no_object;
  const char* no_private;
};

// Whether word 0 points at the private record while the type's own create step runs, or is set
// only once the create has succeeded.
enum class PrivAttach { BeforeInit, OnSuccess };

// Keeps the object among the live ones until its last release and sets the created mark; a
// state reset (module/state.h) frees the live objects (after the kind's reset step, closing
// their fd) and clears their marks. False, with nothing changed, when memory ran out.
bool object_created(void* obj, const ObjectKind& kind);

// The steps every create takes. Both records are allocated zeroed (a failure logs the type's
// line at `site`); the header is {1, 0, -1}; `init`(obj, priv) fills the slots and takes the
// type's own steps; when it fails both records are freed. On success the created mark is set
// and *out holds the object; on any failure *out is null and the result -1.
template <class Obj, class Priv, class Init>
int32_t object_create(Obj** out, const ObjectKind& kind, const AllocMessages& messages, LogSite site,
                      PrivAttach attach, Init&& init) {
  void* obj_raw;
  void* priv_raw;
  AllocFailure failed = alloc_records(&obj_raw, sizeof(Obj), &priv_raw, sizeof(Priv));
  if (failed != AllocFailure::None) {
    log_line(messages.stream, LogForm::Error, site.file, site.func, site.line, "%s",
             failed == AllocFailure::Object ? messages.no_object : messages.no_private);
    *out = nullptr;
    return -1;
  }
  Obj* obj = static_cast<Obj*>(obj_raw);
  Priv* priv = static_cast<Priv*>(priv_raw);
  priv->common = {1, 0, -1};
  if (attach == PrivAttach::BeforeInit) obj->priv = priv;
  if (!init(obj, priv)) {
    std::free(priv);
    std::free(obj);
    *out = nullptr;
    return -1;
  }
  obj->priv = priv;
  if (!object_created(obj, kind)) {
    // No room to keep it: undone as its last release would undo it.
    object_release(obj, kind);
    *out = nullptr;
    return -1;
  }
  *out = obj;
  return 0;
}

// Opens a device node for an object. A descriptor of 0 is moved above 0: an open device is
// never handed out as fd 0 or less.
int open_object_device(const char* path, int flags);

}  // namespace quern
