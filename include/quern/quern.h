/* libquern: the whole public interface. */
#ifndef QUERN_QUERN_H
#define QUERN_QUERN_H

#include <quern/battery.h>
#include <quern/bell.h>
#include <quern/comm.h>
#include <quern/defs.h>
#include <quern/env.h>
#include <quern/faceboard.h>
#include <quern/fifo.h>
#include <quern/fingerprint.h>
#include <quern/flash.h>
#include <quern/gpio.h>
#include <quern/iccard.h>
#include <quern/mcu_spi.h>
#include <quern/mcu_upgrade.h>
#include <quern/misc.h>
#include <quern/module.h>
#include <quern/mouse.h>
#include <quern/net.h>
#include <quern/peripheral_upgrade.h>
#include <quern/pstn.h>
#include <quern/spi.h>
#include <quern/sys.h>
#include <quern/sysinfo.h>
#include <quern/usb_finger.h>
#include <quern/system.h>
#include <quern/usb3g.h>
#include <quern/ver.h>
#include <quern/watchdog.h>

#endif
