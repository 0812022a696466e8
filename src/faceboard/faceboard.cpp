// The face board object: creation, the dispatch to its family, the common capability query and
// the teardown.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <quern/faceboard.h>
#include <quern/ver.h>

#include "faceboard/faceboard_priv.h"
#include "faceboard/families.h"
#include "misc/ver.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/object.h"
#include "module/state.h"

// Only word 2 is used here; its bit 0 tells whether the object exists.
uint32_t g_obj_created_faceBoard[3] = {0, 0, 0};

// These pin the positions and sizes of the public structs, so a member added or moved there breaks
// the build instead of the callers.
static_assert(sizeof(FaceBoard) == 128 * sizeof(void*));
static_assert(offsetof(FaceBoard, getCaps) == 3 * sizeof(void*));
static_assert(offsetof(FaceBoard, read) == 7 * sizeof(void*));
static_assert(offsetof(FaceBoard, readCard) == 13 * sizeof(void*));
static_assert(offsetof(FaceBoard, readAnalogCaptureByPercent) == 17 * sizeof(void*));
static_assert(sizeof(FaceBoardCaps) == 128 && sizeof(FaceBoardInput) == 8 &&
              sizeof(FaceBoardOutput) == 12 && sizeof(PwmRequest) == 12);

namespace quern::faceboard {

namespace {

constexpr uint32_t kCreatedBit = 0x1;
// A non-null pointer does not prove a live object; the created bit does, which is why created()
// tests the bit.
FaceBoard* g_faceboard = nullptr;  // the singleton; kept after the last release

bool created() { return (g_obj_created_faceBoard[2] & kCreatedBit) != 0; }

void object_teardown(void* thiz, void* priv) { FB_delete(static_cast<FaceBoard*>(thiz), priv); }

// A reset does not run the family teardown: the family's threads ended with the process threads.
const ObjectKind kFaceBoardKind{&g_obj_created_faceBoard[2], kCreatedBit, object_teardown, nullptr};
const AllocMessages kAllocMessages{stdout, "err:  malloc(FaceBoard) failed \n", "err:  malloc(priv_module) failed \n"};

}  // namespace

// The refresh changes the private record first, so the copy carries the new values. The row is
// looked up by model alone, without the hardware-version step that creation takes.
int32_t common_get_caps(FaceBoard* thiz, FaceBoardCaps* caps) noexcept try {
  if (!thiz || !thiz->priv || !caps) return -1;
  priv_module* p = priv_of(thiz);
  const Family* f = family_of_product();
  if (f && f->refresh_caps) f->refresh_caps(p);
  std::memcpy(caps, &p->caps, sizeof *caps);
  return 0;
} QUERN_CATCH(-1)

int hw_variant() { return get_dvr_hwinfo(13) & 15; }

namespace {
// The object itself goes with every live object (module/object.h).
const state::Registrar kReset{{.forget = [] { g_faceboard = nullptr; }}};
}  // namespace

}  // namespace quern::faceboard

using namespace quern::faceboard;
using FbPriv = quern::faceboard::priv_module;

extern "C" {

// While the object exists, a further call returns the same pointer and does not call addRef
// itself.
int32_t createFaceBoard(void* desc, FaceBoard** board) noexcept try {
  QASSERT(desc);
  if (!desc || !board) return -1;
  if (created()) {
    *board = g_faceboard;
    return g_faceboard ? 0 : -1;
  }
  FaceBoard* obj = nullptr;
  // The three common slots are filled before the family's create runs, so a family can replace
  // them with its own functions.
  int32_t r = quern::object_create<FaceBoard, FbPriv>(
      &obj, kFaceBoardKind, kAllocMessages, QUERN_LOG_SITE, quern::PrivAttach::OnSuccess,
      [](FaceBoard* o, FbPriv* priv) {
        o->addRef = FB_addRef;
        o->release = FB_release;
        o->getCaps = common_get_caps;
        return FB_create(o, priv) == 0;
      });
  // Set only on success; a failed creation leaves the old pointer alone and hands the caller
  // whatever obj holds.
  if (r == 0) g_faceboard = obj;
  *board = obj;
  return r;
} QUERN_CATCH(-1)

int32_t FB_create(FaceBoard* thiz, void* priv) noexcept try {
  // Zeroed, and its last byte set again after the call, so that printing stays inside the buffer.
  // The name serves the messages only; the family is found by family_of_product.
  char name[32] = {0};
  get_hwinfo_product_name(name);
  name[sizeof name - 1] = '\0';
  QPLAIN("product is: %s\n", name);

  const Family* family = family_of_product();
  // A row with a version function only points to another row. A GSU470B with version 0 is created
  // as gsu4xx and with version 1 as gsu480b; version 2 is past the two-entry list and fails before
  // the list is indexed.
  if (family && family->version) {
    int version = family->version();
    if (version < 0 || static_cast<size_t>(version) >= family->by_version.size()) {
      QERROR(stdout, "hardware version %d is invalid.\n", version);
      return -1;
    }
    family = family_named(family->by_version[static_cast<size_t>(version)]);
  }
  // Catches a model outside the table, a by_version name without a row, and a row without a create
  // function.
  if (!family || !family->create) {
    QERROR(stdout, "unkown product type: %s\n", name);
    return -1;
  }
  return family->create(thiz, priv);
} QUERN_CATCH(-1)

int32_t FB_delete(FaceBoard* thiz, void* priv) noexcept try {
  // Searched separately from creation, as another family may do the teardown: an RMU660E is
  // created by rmu2xx but torn down by rmu215. A model in no teardown list, such as GSU540, gives
  // -1.
  const Family* family = teardown_of_product();
  return family ? family->teardown(thiz, priv) : -1;
} QUERN_CATCH(-1)

int32_t FB_addRef(FaceBoard* thiz) noexcept try {
  QASSERT(thiz && thiz->priv);
  if (!thiz || !thiz->priv) return -1;
  return quern::object_add_ref(thiz);
} QUERN_CATCH(-1)

int32_t FB_release(FaceBoard* thiz) noexcept try {
  QASSERT(thiz && thiz->priv);
  if (!thiz || !thiz->priv) return -1;
  // A count already at zero or below is refused here, before object_release is reached.
  if (priv_of(thiz)->common.ref <= 0) {
    QERROR(stderr, "release error\n");
    return -1;
  }
  return quern::object_release(thiz, kFaceBoardKind);
} QUERN_CATCH(-1)

}  // extern "C"
