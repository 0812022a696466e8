// The peripheral-upgrade object: a placeholder that can be created, shared and released, with
// empty capabilities, and that refuses reads and writes.
#include <cstdlib>
#include <cstring>

#include <quern/module.h>
#include <quern/peripheral_upgrade.h>

#include "module/entry.h"
#include "module/log.h"

namespace {

// The one object that createPeripheralUpgrade hands out. It is null before the first creation and
// after the last release, so a later creation allocates afresh. g_refs counts the holders of this
// object.
PeripheralUpgrade* g_instance = nullptr;
int32_t g_refs = 0;
// Copied out whole by getCaps, so the caller's buffer must hold QUERN_PERUPGRADE_CAPS_SIZE bytes.
const uint8_t kCaps[QUERN_PERUPGRADE_CAPS_SIZE] = {0};

}  // namespace

extern "C" {

int32_t PERUPGRADE_addref(PeripheralUpgrade* thiz) noexcept try {
  QASSERT(thiz);
  if (!thiz || g_refs < 0) return -1;
  ++g_refs;
  return 0;
} QUERN_CATCH(-1)

int32_t PERUPGRADE_release(PeripheralUpgrade* thiz) noexcept try {
  QASSERT(thiz);
  if (!thiz) return -1;
  // Tested before the decrement, so one release too many returns -1 and the count stays at 0.
  if (g_refs <= 0) {
    QERROR(stdout, "release error\n");
    return -1;
  }
  // With two holders the first release takes the count from 2 to 1 and stops here; the second
  // reaches 0 and frees the object.
  if (--g_refs > 0) return 0;
  // Cleared before the free so that creation cannot hand out a dangling pointer.
  if (thiz == g_instance) g_instance = nullptr;
  std::free(thiz);
  g_obj_created_libsdk &= ~QUERN_CREATED_PERIPHERAL_UPGRADE;
  return 0;
} QUERN_CATCH(-1)

int32_t PERUPGRADE_getcaps(PeripheralUpgrade* thiz, int32_t, void* caps) noexcept try {
  QASSERT(thiz && caps);
  if (!thiz || !caps) return -1;
  std::memcpy(caps, kCaps, sizeof kCaps);
  return 0;
} QUERN_CATCH(-1)

int32_t PERUPGRADE_begin(PeripheralUpgrade* thiz, void* info) noexcept try {
  if (!thiz || !info) {
    QERROR(stdout, "pThiz or info is NULL\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t PERUPGRADE_end(PeripheralUpgrade* thiz, void* info) noexcept try {
  return PERUPGRADE_begin(thiz, info);
} QUERN_CATCH(-1)

int32_t PERUPGRADE_read(PeripheralUpgrade* thiz, void* info, void* buf, void* len) noexcept try {
  // The result is -1 either way; the log line is what tells a null argument from the plain
  // refusal.
  if (!thiz || !info || !buf || !len) QERROR(stdout, "pThiz or info is NULL\n");
  return -1;
} QUERN_CATCH(-1)

int32_t PERUPGRADE_write(PeripheralUpgrade* thiz, void* info, void* buf, void* len) noexcept try {
  return PERUPGRADE_read(thiz, info, buf, len);
} QUERN_CATCH(-1)

int32_t createPeripheralUpgrade(void* desc, PeripheralUpgrade** upgrade) noexcept try {
  // The out-pointer is checked before anything is stored through it.
  if (!desc || !upgrade) return -1;
  if ((g_obj_created_libsdk & QUERN_CREATED_PERIPHERAL_UPGRADE) && g_instance) {
    *upgrade = g_instance;
    return 0;
  }
  // calloc pairs with the std::free in release and leaves members not set below at zero.
  auto* obj = static_cast<PeripheralUpgrade*>(std::calloc(1, sizeof(PeripheralUpgrade)));
  if (!obj) {
    QERROR(stdout, "malloc(PeripheralUpgrade) failed \n");
    *upgrade = nullptr;
    return -1;
  }
  obj->addRef = PERUPGRADE_addref;
  obj->release = PERUPGRADE_release;
  obj->getCaps = PERUPGRADE_getcaps;
  obj->begin = PERUPGRADE_begin;
  obj->end = PERUPGRADE_end;
  obj->read = PERUPGRADE_read;
  obj->write = PERUPGRADE_write;
  g_instance = obj;
  // The creator holds the first reference, so its single release frees the object.
  g_refs = 1;
  g_obj_created_libsdk |= QUERN_CREATED_PERIPHERAL_UPGRADE;
  *upgrade = obj;
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
