// The raw flash's process-wide state, for its own units and for tests.
#pragma once

#include <cstdint>

namespace quern::flash {

// Before a write on boards whose storage interface is 3: reads GPIO 9 into idestatus and, when
// it is 1, switches the ATA interface off (once per process). 0, or -1 when the enable device
// cannot be opened.
int ata_switch();
// Detaches the flash-backed file systems, once per process.
void umount_mtd();
// The final release's marker in CMOS, unless skipSync was asked for.
void flash_sync();

// The flags above, as at load.
void reset_board_state();

}  // namespace quern::flash
