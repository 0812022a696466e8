/* The battery charger BQ24295 of the alarm panel, behind "/dev/BQ24295". */
#ifndef QUERN_BATTERY_H
#define QUERN_BATTERY_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

#define QUERN_BATTERY_DEVICE "/dev/BQ24295"
/* Requests of the charger device, each with one int32. */
#define QUERN_BATTERY_GET_VOLTAGE 0x80044200u
#define QUERN_BATTERY_GET_CHARGE_STATUS 0x80044201u
#define QUERN_BATTERY_GET_CAPACITY 0x80044202u
#define QUERN_BATTERY_SHUTDOWN 0x80044203u

typedef struct BatteryDesc {
  int32_t index; /* battery, 0 to count - 1 */
} BatteryDesc;

typedef struct Battery Battery;
struct Battery {
  void *priv; /* the library's */
  int32_t (*addRef)(Battery *thiz);
  int32_t (*release)(Battery *thiz);
  int32_t (*getVoltage)(Battery *thiz, int32_t *value);
  int32_t (*getChargeStatus)(Battery *thiz, int32_t *value);
  int32_t (*getAvailableCapacity)(Battery *thiz, int32_t *value);
  int32_t (*getFullChargedCapacity)(Battery *thiz, int32_t *value);
};

/* 1 on QLM750A, else 0; always returns 0. */
QUERN_API int32_t getBatteryCount(int32_t *count) QUERN_NOEXCEPT;
/* The one Battery of the process, the charger device open while it lives; each call hands out
 * one reference, the last release frees it. 0, or -1. */
QUERN_API int32_t createBattery(const BatteryDesc *desc, Battery **battery) QUERN_NOEXCEPT;
QUERN_API int32_t BATTERY_release(Battery *thiz) QUERN_NOEXCEPT;
/* One request each: 0 and the value, or -1. */
QUERN_API int32_t BATTERY_getVoltage(Battery *thiz, int32_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t BATTERY_getChargeStatus(Battery *thiz, int32_t *value) QUERN_NOEXCEPT;
QUERN_API int32_t BATTERY_getAvailableCapacity(Battery *thiz, int32_t *value) QUERN_NOEXCEPT;
/* Stores 100 without asking the device. */
QUERN_API int32_t BATTERY_getFullChargedCapacity(Battery *thiz, int32_t *value) QUERN_NOEXCEPT;
/* QLM750A: asks the charger to power the board off (0, or -1); other models 0. */
QUERN_API int32_t BATTERY_shutSystem(void) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
