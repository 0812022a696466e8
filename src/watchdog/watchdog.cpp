/*
 * Provides the watchdog object, whose calls become requests to the device node. createWatchdog
 * allocates the object and its private part, and fill_slots sets the method pointers and the
 * starting timeout. open must come before feed: it opens the device, settles the timeout with the
 * driver, starts the watchdog and keeps the descriptor that feed uses. The created bit in
 * g_obj_created_libsdk limits creation to one object at a time.
 */
#include <cstdlib>
#include <fcntl.h>

#include <quern/module.h>
#include <quern/watchdog.h>

#include "module/entry.h"
#include "module/log.h"
#include "module/object.h"
#include "platform/platform.h"
#include "watchdog/wdt.h"

namespace {

using quern::wdt::kFeed;
using quern::wdt::kSetTimeout;
using quern::wdt::kStart;

using WatchdogPriv = priv_watchdog;

WatchdogPriv* priv_of(Watchdog* w) { return static_cast<WatchdogPriv*>(w->priv); }

const quern::ObjectKind kWatchdogKind{&g_obj_created_libsdk, QUERN_CREATED_WATCHDOG, nullptr, nullptr};
const quern::AllocMessages kAllocMessages{stdout, "err: createWatchdog malloc(Watchdog) failed \n",
                                          "err: createWatchdog malloc(priv_module) failed \n"};

int32_t watchdog_addRef(Watchdog* thiz) noexcept try { return quern::object_add_ref(thiz); } QUERN_CATCH(-1)
int32_t watchdog_release(Watchdog* thiz) noexcept try {
  return quern::object_release(thiz, kWatchdogKind);
} QUERN_CATCH(-1)

// Sets the driver's timeout; the driver may adjust the value it was given.
int watchdog_standby(int fd, int32_t* timeout) {
  if (quern::platform::ioctl(fd, kSetTimeout, timeout, sizeof *timeout) < 0) {
    QERROR(stderr, "ioctl");
    return -1;
  }
  return 0;
}

int32_t watchdog_open(Watchdog* thiz, int32_t timeout) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  WatchdogPriv* p = priv_of(thiz);
  // A descriptor above 0 means open. A second open returns 0 and ignores its timeout argument.
  if (p->common.fd > 0) {
    QWARN("warn: %s  watchdog has opend already \n", __func__);
    return 0;
  }
  int fd = quern::open_object_device(quern::wdt::kDevice, O_RDWR);
  if (fd < 0) {
    QERROR(stderr, "open %s ", quern::wdt::kDevice);
    return -1;
  }
  p->common.fd = fd;
  // The driver writes into this copy, so a refused request cannot spoil p->timeout. If 3000 is
  // asked and the driver makes it 4000, then 4000 is stored; if 3000 is refused, the stored value
  // stays.
  int32_t asked = timeout;
  if (watchdog_standby(fd, &asked) == 0) p->timeout = asked;
  // Again with the stored value: a refused request falls back to it.
  int32_t stored = p->timeout;
  // The stored value has to be accepted before the start request goes out.
  if (watchdog_standby(fd, &stored) != 0) return -1;
  return quern::platform::ioctl_value(fd, kStart, 0);
} QUERN_CATCH(-1)

int32_t watchdog_reserved(Watchdog*) noexcept try { return -1; } QUERN_CATCH(-1)

int32_t watchdog_feed(Watchdog* thiz) noexcept try {
  if (verify_para_comm(thiz, 3, "") < 0) return -1;
  return quern::platform::ioctl_value(priv_of(thiz)->common.fd, kFeed, 0);
} QUERN_CATCH(-1)

bool fill_slots(Watchdog* obj, WatchdogPriv* priv) {
  // The timeout that open falls back to when the driver refuses the caller's value.
  priv->timeout = 5000;
  obj->addRef = watchdog_addRef;
  obj->release = watchdog_release;
  obj->open = watchdog_open;
  obj->reserved = watchdog_reserved;
  obj->feed = watchdog_feed;
  return true;
}

}  // namespace

extern "C" int32_t createWatchdog(Watchdog** watchdog) noexcept try {
  // Refused while the created bit is set, before anything is allocated.
  if ((g_obj_created_libsdk & QUERN_CREATED_WATCHDOG) || !watchdog) return -1;
  return quern::object_create<Watchdog, WatchdogPriv>(watchdog, kWatchdogKind, kAllocMessages, QUERN_LOG_SITE,
                                                      quern::PrivAttach::BeforeInit, fill_slots);
} QUERN_CATCH(-1)
