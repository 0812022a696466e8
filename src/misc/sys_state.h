// Process-wide state of the CMOS, reboot and watchdog-feeding services, for the library's own
// users (the raw flash sets the flash-update flag) and for tests.
#pragma once

namespace quern {

// The flash-update flag: set from the raw flash's first erase or write until it is created anew
// or finally released; rebootSystem waits while it is set.
void set_flash_updating(bool on);
bool flash_updating();

// The CMOS lock without a transfer (tests: false while a transfer or a reboot holds it).
bool cmos_try_lock();
void cmos_unlock();

// Tests, new roots: closes the CMOS and watchdog descriptors, forgets the cached "appauto",
// frees the CMOS lock that a reboot kept and clears the flash-update flag.
void system_services_reset();

}  // namespace quern
