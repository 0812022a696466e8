// What the face boards behind the front-panel MCU share: messages taken only when they carry the
// bytes read from them, the IC-card number, and the door lock request with its answer wait.
#pragma once

#include <cstdint>

#include <quern/faceboard.h>

#include "faceboard/card_text.h"

namespace quern::faceboard {

// One key message of exactly 2 bytes (key byte, state byte); messages of another length are
// dropped with a WARN. False when none is queued.
bool take_mcu_key(uint8_t* code, uint8_t* state);
// One alarm-input message of exactly 2 bytes, low byte first; others are dropped with a WARN.
bool take_mcu_alarm16(uint32_t* bitmap);
// One IC-data message of up to `size` bytes (16 at most) as lower-case text, echoed after INFO
// "card number:". False when none is queued.
bool take_ic_card(FaceBoardCard* card, int32_t size, CardEcho echo);

// Waits for an input from the MCU's key (and reset-button) messages, looking every 50 ms and at
// once when one arrives: 0 when `take` filled the input, -1 when the waits are ended.
int32_t read_mcu_keys(bool (*take)(FaceBoardInput*), FaceBoardInput* input);

// The external power switch: state bits 1 and up select it, bit 0 switches it.
void put_ext_power(uint32_t state);

// The lock message doorIndex * 2 + (open != 0), sent up to 3 times, each followed by up to five
// 50 ms waits for the MCU's 1-byte answer. 0 with INFO "door%d is %d (0.close 1.open).", -1 with
// WARN "mcu can't response CMD_UNLOCK." or for an index above 15.
int32_t lock_request(uint32_t doorIndex, uint32_t open);

}  // namespace quern::faceboard
