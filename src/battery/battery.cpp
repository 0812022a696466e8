// The battery charger BQ24295 of the alarm panel.
#include <fcntl.h>

#include <quern/battery.h>
#include <quern/module.h>
#include <quern/ver.h>

#include "module/entry.h"
#include "module/instance.h"
#include "module/log.h"
#include "platform/platform.h"

namespace {

// The one Battery of the process, shared by createBattery's callers and used by
// BATTERY_shutSystem.
quern::Instance<Battery> g_battery;

void forget(void*, void*) { g_battery.forget(); }
// Both callbacks clear g_battery, so that a later createBattery does not hand out an object that
// is gone.
const quern::ObjectKind kBatteryKind{nullptr, 0, forget, forget};
const quern::AllocMessages kAllocMessages{stdout, "malloc(BATTERY) failed \n", "malloc(BATTERY) failed \n"};

int32_t battery_count() { return IsModel("QLM750A") ? 1 : 0; }

int32_t battery_addRef(Battery* thiz) noexcept try { return quern::object_add_ref(thiz); } QUERN_CATCH(-1)

bool open_charger(Battery* obj, priv_module* priv) {
  // Fills the object's method pointers before the device is opened; a false return reports that
  // the open failed.
  obj->addRef = battery_addRef;
  obj->release = BATTERY_release;
  obj->getVoltage = BATTERY_getVoltage;
  obj->getChargeStatus = BATTERY_getChargeStatus;
  obj->getAvailableCapacity = BATTERY_getAvailableCapacity;
  obj->getFullChargedCapacity = BATTERY_getFullChargedCapacity;
  priv->common.fd = quern::open_object_device(QUERN_BATTERY_DEVICE, O_RDWR);
  if (priv->common.fd < 0) {
    QERROR(stdout, "Open BQ24295_DEV error\n");
    return false;
  }
  return true;
}

// One int32 from the charger; false when the object or the request fails.
bool query(Battery* thiz, unsigned long request, int32_t* value) {
  // The checks come first because common_of needs a valid object to find the descriptor.
  if (!thiz || !value || verify_para_comm(thiz, 3, "") < 0) return false;
  // Read into a local, so the caller's value stays untouched when the request fails.
  int32_t v = 0;
  if (quern::platform::ioctl(quern::common_of(thiz)->fd, request, &v, sizeof v) < 0) return false;
  *value = v;
  return true;
}

}  // namespace

extern "C" {

int32_t getBatteryCount(int32_t* count) noexcept try {
  // A null pointer is accepted and still counts as success.
  if (count) *count = battery_count();
  return 0;
} QUERN_CATCH(-1)

int32_t createBattery(const BatteryDesc* desc, Battery** battery) noexcept try {
  if (!desc || !battery) return -1;
  // The count is 0 or 1, so index 0 on the QLM750A is the only one that passes; on other models
  // every index is refused.
  if (desc->index < 0 || desc->index >= battery_count()) {
    QERROR(stdout, "index :%d is too large\n", desc->index);
    return -1;
  }
  // When a Battery already exists the caller gets that one, and the device is not opened a second
  // time.
  if (g_battery.hand_out(battery)) return 0;
  int32_t r = quern::object_create<Battery, priv_module>(battery, kBatteryKind, kAllocMessages, QUERN_LOG_SITE,
                                                         quern::PrivAttach::BeforeInit, open_charger);
  // Recorded only after success, so a failed open leaves nothing to hand out.
  if (r == 0) g_battery.set(*battery);
  return r;
} QUERN_CATCH(-1)

int32_t BATTERY_release(Battery* thiz) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  // A count below one means there is no reference left to give up, so the release is refused.
  if (quern::common_of(thiz)->ref < 1) {
    QERROR(stdout, "release error\n");
    return -1;
  }
  return quern::object_release(thiz, kBatteryKind);
} QUERN_CATCH(-1)

int32_t BATTERY_getVoltage(Battery* thiz, int32_t* value) noexcept try {
  if (query(thiz, QUERN_BATTERY_GET_VOLTAGE, value)) return 0;
  QERROR(stdout, "getVoltage fail \n");
  return -1;
} QUERN_CATCH(-1)

int32_t BATTERY_getChargeStatus(Battery* thiz, int32_t* value) noexcept try {
  if (query(thiz, QUERN_BATTERY_GET_CHARGE_STATUS, value)) return 0;
  QERROR(stdout, "getChargeStatus fail \n");
  return -1;
} QUERN_CATCH(-1)

int32_t BATTERY_getAvailableCapacity(Battery* thiz, int32_t* value) noexcept try {
  return query(thiz, QUERN_BATTERY_GET_CAPACITY, value) ? 0 : -1;
} QUERN_CATCH(-1)

int32_t BATTERY_getFullChargedCapacity(Battery*, int32_t* value) noexcept try {
  // The full capacity is a fixed 100 and needs neither the object nor the device, so this works
  // even with a null Battery.
  if (!value) return -1;
  *value = 100;
  return 0;
} QUERN_CATCH(-1)

// The live Battery's descriptor, or the charger opened for this request alone: the power-off
// must not depend on the application holding a Battery.
int32_t BATTERY_shutSystem(void) noexcept try {
  // Other models have no charger to ask; they report success without touching a device.
  if (!IsModel("QLM750A")) return 0;
  Battery* b = g_battery.get();
  int fd = b ? quern::common_of(b)->fd : -1;
  // True when there is no live Battery, or when its descriptor is not open.
  const bool own = fd < 0;
  if (own) fd = quern::platform::open(QUERN_BATTERY_DEVICE, O_RDWR);
  if (fd < 0) return -1;
  int32_t zero = 0;
  int r = quern::platform::ioctl(fd, QUERN_BATTERY_SHUTDOWN, &zero, sizeof zero);
  // Closes only a descriptor opened here; a live Battery goes on using its own.
  if (own) quern::platform::close(fd);
  return r < 0 ? -1 : 0;
} QUERN_CATCH(-1)

}  // extern "C"
