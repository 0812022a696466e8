// The bell output: GPIO lines of the alarm panel and the access terminals.
#include <quern/bell.h>
#include <quern/gpio.h>
#include <quern/module.h>
#include <quern/ver.h>

#include "misc/ver.h"
#include "module/entry.h"
#include "module/instance.h"
#include "module/log.h"

namespace {

using quern::ver::any_model;

// Drives the bell output of three models through one shared object. createBell checks the index
// against the model's channel count, then hands out the instance held in g_bell or creates one and
// remembers it there. The slots filled at creation lead to BELL_write, which picks the GPIO lines
// by model.
quern::Instance<Bell> g_bell;

void forget(void*, void*) { g_bell.forget(); }
const quern::ObjectKind kBellKind{nullptr, 0, forget, forget};
const quern::AllocMessages kAllocMessages{stdout, "malloc(BELL) failed \n", "malloc(BELL) failed \n"};

int32_t channel_count() { return any_model({"QLM750A", "TBC610D", "TAC620A"}) ? 1 : 0; }

bool fill_slots(Bell* obj, priv_module*) {
  obj->addRef = BELL_addRef;
  obj->release = BELL_release;
  obj->write = BELL_write;
  return true;
}

}  // namespace

extern "C" {

int32_t getBellOutChannelCount(int32_t* count) noexcept try {
  if (count) *count = channel_count();
  return 0;
} QUERN_CATCH(-1)

int32_t createBell(const BellDesc* desc, Bell** bell) noexcept try {
  if (!desc || !bell) return -3;
  // A model outside the list has a count of 0, so even index 0 gets -2; on the three listed models
  // only index 0 passes.
  if (desc->index < 0 || desc->index >= channel_count()) return -2;
  if (g_bell.hand_out(bell)) return 0;
  int32_t r = quern::object_create<Bell, priv_module>(bell, kBellKind, kAllocMessages, QUERN_LOG_SITE,
                                                      quern::PrivAttach::BeforeInit, fill_slots);
  // Stored only after success, so a failed creation leaves nothing for the next call to hand out.
  if (r == 0) g_bell.set(*bell);
  return r;
} QUERN_CATCH(-1)

int32_t BELL_addRef(Bell* thiz) noexcept try { return quern::object_add_ref(thiz); } QUERN_CATCH(-1)

int32_t BELL_release(Bell* thiz) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  if (quern::common_of(thiz)->ref < 1) {
    QERROR(stdout, "release error\n");
    return -1;
  }
  return quern::object_release(thiz, kBellKind);
} QUERN_CATCH(-1)

int32_t BELL_write(Bell* thiz, int32_t state) noexcept try {
  if (!thiz) return -3;
  // Any nonzero state counts as on: 5 and -1 both drive the lines to 1.
  const int32_t level = state != 0 ? 1 : 0;
  if (IsModel("QLM750A")) {
    gpio_write_bit(62, level);
  } else if (any_model({"TBC610D", "TAC620A"})) {
    gpio_write_bit(55, level);
    gpio_write_bit(59, level);
  } else {
    return -2;
  }
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
