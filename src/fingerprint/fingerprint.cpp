// The fingerprint object whatever the module: the model's module picked from a table, and the
// counted object every module's create makes.
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <quern/fingerprint.h>
#include <quern/usb_finger.h>
#include <quern/ver.h>

#include "fingerprint/finger_object.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/object.h"

namespace {

using quern::finger::Head;

// The models with a fingerprint module, and the create of each one's module.
struct Module {
  const char* model;
  int32_t (*create)(void* desc, FingerPrint** out);
};
// Searched from the top, and the first model that IsModel accepts decides which create runs. A new
// model needs a row here.
constexpr Module kModules[] = {
    {"GSU900A", createFingerPrint_spi},
    {"TBC610D", createFingerPrint_usb},
    {"TAC620A", createFingerPrint_usb},
};

// Undoes what a module's init set up but leaves the two records alone: create frees them itself
// after a failed init, and object_release does so for the last reference. The teardown runs before
// the mutex is destroyed, so it still finds the head whole.
void free_module(void* obj, void* priv) {
  auto* h = static_cast<Head*>(priv);
  if (h->teardown) h->teardown(static_cast<FingerPrint*>(obj), h);
  pthread_mutex_destroy(&h->ref_lock);
}
const quern::ObjectKind kFingerKind{nullptr, 0, free_module, free_module};

bool valid(FingerPrint* thiz) {
  if (thiz && thiz->priv) return true;
  QERROR(stdout, "Parameter thiz or thiz->priv is NULL!\n");
  return false;
}

}  // namespace

namespace quern::finger {

// Builds the object in steps, each failure undoing the ones before: the two records, the lock,
// then the module's own init. The private record must begin with a Head, because its pointer is
// used as one. *out gets the object only at the end and is null after any failure.
int32_t create(FingerPrint** out, size_t priv_size, const char* no_private, LogSite site,
               bool (*init)(FingerPrint* obj, Head* head, void* arg), void* arg) {
  void* obj_raw;
  void* priv_raw;
  AllocFailure failed = alloc_records(&obj_raw, sizeof(FingerPrint), &priv_raw, priv_size);
  if (failed != AllocFailure::None) {
    log_line(stdout, LogForm::Error, site.file, site.func, site.line, "%s",
             failed == AllocFailure::Object ? "Fail to malloc pFingerPrint!\n" : no_private);
    *out = nullptr;
    return -1;
  }
  auto* obj = static_cast<FingerPrint*>(obj_raw);
  auto* head = static_cast<Head*>(priv_raw);
  head->common = {1, 0, -1};
  if (pthread_mutex_init(&head->ref_lock, nullptr) != 0) {
    log_line(stdout, LogForm::Error, site.file, site.func, site.line, "Fail to create mutex!\n");
    // Init has not run and there is no mutex to destroy, so the records are freed without
    // free_module.
    std::free(priv_raw);
    std::free(obj_raw);
    *out = nullptr;
    return -1;
  }
  obj->priv = head;
  if (!init(obj, head, arg)) {
    // A teardown that init registered before failing runs here, so it must cope with a half-built
    // module.
    free_module(obj, head);
    std::free(priv_raw);
    std::free(obj_raw);
    *out = nullptr;
    return -1;
  }
  object_created(obj, kFingerKind);
  *out = obj;
  return 0;
}

int32_t add_ref(FingerPrint* thiz) {
  if (!valid(thiz)) return -1;
  Head* h = head_of(thiz);
  pthread_mutex_lock(&h->ref_lock);
  const bool ok = h->common.ref >= 0;
  if (ok) ++h->common.ref;
  pthread_mutex_unlock(&h->ref_lock);
  if (ok) return 0;
  QERROR(stdout, "The videoInput refer count is valid!\n");
  return -1;
}

int32_t release(FingerPrint* thiz) {
  if (!valid(thiz)) return -1;
  Head* h = head_of(thiz);
  pthread_mutex_lock(&h->ref_lock);
  // The decisions below use this copy taken under the lock. A count of 3 drops to 2 and returns 0;
  // a count of 1 is left as it is for object_release to finish.
  const int32_t ref = h->common.ref;
  if (ref > 1) --h->common.ref;
  pthread_mutex_unlock(&h->ref_lock);
  if (ref <= 0) {
    QERROR(stdout, "The videoInput isn't refer!\n");
    return -1;
  }
  if (ref > 1) return 0;
  // The last reference: the common release takes the count to 0 and frees both records.
  object_release(thiz, kFingerKind);
  QINFO("faceboard release Success!");
  return 0;
}

}  // namespace quern::finger

// When no row matches, the result is -1 and *fingerPrint is not written.
int32_t createFingerPrint(void* desc, FingerPrint** fingerPrint) noexcept try {
  for (const Module& m : kModules)
    if (IsModel(m.model)) return m.create(desc, fingerPrint);
  QERROR(stdout, "the Model dose not support fingerprint feature\n");
  return -1;
} QUERN_CATCH(-1)
