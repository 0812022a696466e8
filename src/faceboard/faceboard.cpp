// The face board object: creation, the model-to-family table, the common capability query and
// the teardown.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>

#include <quern/faceboard.h>
#include <quern/spi.h>
#include <quern/ver.h>

#include "faceboard/faceboard_priv.h"
#include "misc/ver.h"
#include "module/log.h"
#include "module/object.h"

uint32_t g_obj_created_faceBoard[3] = {0, 0, 0};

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
FaceBoard* g_faceboard = nullptr;  // the singleton; kept after the last release

bool created() { return (g_obj_created_faceBoard[2] & kCreatedBit) != 0; }

using CreateFn = int32_t (*)(FaceBoard*, void*);
using DeleteFn = int32_t (*)(FaceBoard*, void*);

// Families whose unit is not in the library yet have no create function: their models fail
// like a model outside the table.
constexpr CreateFn kCreateGsu4xx = nullptr;    // faceboard_create_gsu4xx
constexpr CreateFn kCreateGsu480b = nullptr;   // FB_createGsu480b
constexpr CreateFn kCreateRmu2xx = nullptr;    // faceboard_create_rmu2xx
constexpr CreateFn kCreateRmu280 = nullptr;    // faceboard_create_rmu280
constexpr CreateFn kCreateCsu = nullptr;       // faceboard_create_csu
constexpr CreateFn kCreateGsu540 = nullptr;    // FB_create_gsu540
constexpr CreateFn kCreateRmu215 = nullptr;    // FB_create_rmu215
constexpr CreateFn kCreateGsu900a = nullptr;   // FB_createGsu900a
constexpr CreateFn kCreateBxu810 = nullptr;    // FB_createBxu810
constexpr DeleteFn kDeleteGsu4xx = nullptr;    // faceboard_delete_gsu4xx
constexpr DeleteFn kDeleteRmu215 = nullptr;    // faceboard_delete_rmu215
constexpr DeleteFn kDeleteBxu810 = nullptr;    // faceboard_delete_bxu810
constexpr DeleteFn kDeleteRmu2xx = nullptr;    // FB_delete_rmu2xx

// A list of model names; any() when the product is one of them.
struct Models {
  std::span<const char* const> names;
  bool any() const { return quern::ver::any_model(names); }
};

const Models kGsu310{quern::ver::kGsu310Models};
constexpr const char* kGsu4xxNames[] = {"GSU460C", "GSU450C", "GSU725"};
const Models kGsu4xx{kGsu4xxNames};
constexpr const char* kGsu470bNames[] = {"GSU470B"};
const Models kGsu470b{kGsu470bNames};
constexpr const char* kGsu480bNames[] = {"GSU480B", "GSU730D"};
const Models kGsu480b{kGsu480bNames};
constexpr const char* kRmu2xxNames[] = {"RMU210", "RMU205A", "RMU205H", "RMU330A", "RMU340D", "RMU330C", "RMU660E"};
const Models kRmu2xx{kRmu2xxNames};
constexpr const char* kRmu280Names[] = {"RMU280"};
const Models kRmu280{kRmu280Names};
constexpr const char* kCsuNames[] = {"CSU100A"};
const Models kCsu{kCsuNames};
constexpr const char* kGsu540Names[] = {"GSU540"};
const Models kGsu540{kGsu540Names};
constexpr const char* kRmu215Names[] = {"RMU215", "RMU265", "ZGW500A", "RMU216", "RMU660D", "RMU270W", "RMU275",
                      "TBC610D", "RMU670D", "QLM750A", "TAC620A", "GSU740D"};
const Models kRmu215{kRmu215Names};
constexpr const char* kGsu900aNames[] = {"GSU900A"};
const Models kGsu900a{kGsu900aNames};
constexpr const char* kBxu810Names[] = {"BXU810", "BXU820C", "LXU830A"};
const Models kBxu810{kBxu810Names};

constexpr const char* kDeleteGsu4xxModelsNames[] = {"GSU470B", "GSU460C", "GSU450C", "GSU725"};
const Models kDeleteGsu4xxModels{kDeleteGsu4xxModelsNames};
constexpr const char* kDeleteRmu215ModelsNames[] = {"RMU215", "RMU265", "ZGW500A", "RMU216", "RMU660D", "RMU270W",
                                  "RMU275", "TBC610D", "RMU670D", "TAC620A", "RMU660E"};
const Models kDeleteRmu215Models{kDeleteRmu215ModelsNames};
constexpr const char* kDeleteBxu810ModelsNames[] = {"BXU810"};
const Models kDeleteBxu810Models{kDeleteBxu810ModelsNames};
constexpr const char* kDeleteRmu2xxModelsNames[] = {"RMU340D"};
const Models kDeleteRmu2xxModels{kDeleteRmu2xxModelsNames};

void object_teardown(void* thiz, void* priv) { FB_delete(static_cast<FaceBoard*>(thiz), priv); }

const ObjectKind kFaceBoardKind{&g_obj_created_faceBoard[2], kCreatedBit, object_teardown};

}  // namespace

int32_t common_get_caps(FaceBoard* thiz, FaceBoardCaps* caps) {
  if (!thiz || !thiz->priv || !caps) return -1;
  priv_module* p = priv_of(thiz);
  if (kRmu215.any()) {
    int32_t n = SPI_GetMcuAlarmNum();
    if (n >= 0) {
      p->caps.alarmInNum = static_cast<uint8_t>(n);
      QINFO("SPI_GetMcuAlarmNum:%d\n", n);
    } else {
      QINFO("default AlarmInNum:%d\n", p->caps.alarmInNum);
    }
  }
  std::memcpy(caps, &p->caps, sizeof *caps);
  return 0;
}

int hw_variant() { return get_dvr_hwinfo(13) & 15; }

void reset_for_tests() {
  if (created() && g_faceboard) {
    std::free(g_faceboard->priv);
    std::free(g_faceboard);
  }
  g_obj_created_faceBoard[2] &= ~kCreatedBit;
  g_faceboard = nullptr;
}

}  // namespace quern::faceboard

using namespace quern::faceboard;
using FbPriv = quern::faceboard::priv_module;

extern "C" {

int32_t createFaceBoard(void* desc, FaceBoard** board) noexcept {
  QASSERT(desc);
  if (!desc || !board) return -1;
  if (created()) {
    *board = g_faceboard;
    return g_faceboard ? 0 : -1;
  }
  FaceBoard* obj;
  FbPriv* priv;
  switch (quern::object_alloc(&obj, &priv)) {
    case quern::AllocFailure::Object:
      QERROR(stdout, "err: %s malloc(FaceBoard) failed \n", "");
      *board = nullptr;
      return -1;
    case quern::AllocFailure::Private:
      QERROR(stdout, "err: %s malloc(priv_module) failed \n", "");
      *board = nullptr;
      return -1;
    case quern::AllocFailure::None: break;
  }
  priv->common = {1, 0, -1};
  obj->addRef = FB_addRef;
  obj->release = FB_release;
  obj->getCaps = common_get_caps;
  if (FB_create(obj, priv) != 0) {
    *board = nullptr;
    std::free(priv);
    std::free(obj);
    return -1;
  }
  g_obj_created_faceBoard[2] |= kCreatedBit;
  g_faceboard = obj;
  obj->priv = priv;
  *board = obj;
  return 0;
}

int32_t FB_create(FaceBoard* thiz, void* priv) noexcept {
  char name[32] = {0};
  get_hwinfo_product_name(name);
  name[sizeof name - 1] = '\0';
  QPLAIN("product is: %s\n", name);

  CreateFn create = nullptr;  // stays null for models outside the table and families not built
  if (kGsu310.any()) {
    create = faceboard_create_gsu310;
  } else if (kGsu4xx.any()) {
    create = kCreateGsu4xx;
  } else if (kGsu470b.any()) {
    int version = get_hwinfo_version() & 15;
    if (version == 0) {
      create = kCreateGsu4xx;
    } else if (version == 1) {
      create = kCreateGsu480b;
    } else {
      QERROR(stdout, "hardware version %d is invalid.\n", version);
      return -1;
    }
  } else if (kGsu480b.any()) {
    create = kCreateGsu480b;
  } else if (kRmu2xx.any()) {
    create = kCreateRmu2xx;
  } else if (kRmu280.any()) {
    create = kCreateRmu280;
  } else if (kCsu.any()) {
    create = kCreateCsu;
  } else if (kGsu540.any()) {
    create = kCreateGsu540;
  } else if (kRmu215.any()) {
    create = kCreateRmu215;
  } else if (kGsu900a.any()) {
    create = kCreateGsu900a;
  } else if (kBxu810.any()) {
    create = kCreateBxu810;
  }
  if (!create) {
    QERROR(stdout, "unkown product type: %s\n", name);
    return -1;
  }
  return create(thiz, priv);
}

int32_t FB_delete(FaceBoard* thiz, void* priv) noexcept {
  DeleteFn teardown = nullptr;
  if (kDeleteGsu4xxModels.any())
    teardown = kDeleteGsu4xx;
  else if (kDeleteRmu215Models.any())
    teardown = kDeleteRmu215;
  else if (kDeleteBxu810Models.any())
    teardown = kDeleteBxu810;
  else if (kDeleteRmu2xxModels.any())
    teardown = kDeleteRmu2xx;
  return teardown ? teardown(thiz, priv) : -1;
}

int32_t FB_addRef(FaceBoard* thiz) noexcept {
  QASSERT(thiz && thiz->priv);
  if (!thiz || !thiz->priv) return -1;
  return quern::object_add_ref(thiz);
}

int32_t FB_release(FaceBoard* thiz) noexcept {
  QASSERT(thiz && thiz->priv);
  if (!thiz || !thiz->priv) return -1;
  if (priv_of(thiz)->common.ref <= 0) {
    QERROR(stderr, "release error\n");
    return -1;
  }
  return quern::object_release(thiz, kFaceBoardKind);
}

}  // extern "C"
