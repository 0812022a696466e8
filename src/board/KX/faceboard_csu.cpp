// Master station CSU100A: keys behind the front-panel MCU, LEDs and the audio switch on GPIO lines.
#include <quern/faceboard.h>
#include <quern/gpio.h>
#include <quern/spi.h>

#include "board/KX/mcu_panel.h"
#include "faceboard/faceboard_priv.h"
#include "module/entry.h"
#include "module/log.h"

namespace fb = quern::faceboard;
using FbPriv = quern::faceboard::priv_module;

namespace quern::faceboard {

namespace {

// False means no key was waiting and leaves input untouched, so faceboard_read_csu can hand this
// function to read_mcu_keys as its source.
bool take_key(FaceBoardInput* input) {
  uint8_t code, state;
  if (!take_mcu_key(&code, &state)) return false;
  input->code = code;
  // Just bit 0 tells the key's state: a state byte of 3 is reported as 1, and 2 as 0.
  input->state = state & 1u;
  QINFO("intput code: %x, key state: %x\n", input->code, input->state);
  return true;
}

}  // namespace
}  // namespace quern::faceboard

extern "C" {

int32_t faceboard_create_csu(FaceBoard* thiz, void* priv) noexcept try {
  QASSERT(thiz && priv);
  if (!thiz || !priv) return -1;
  auto* p = static_cast<FbPriv*>(priv);
  // Create sets these two operations and no others in thiz.
  thiz->write = faceboard_write_csu;
  thiz->read = faceboard_read_csu;
  p->caps.alarmInNum = 8;
  p->caps.alarmOutNum = 0;
  // No word made of eight input bits equals ~0u, so a comparison with it takes the first reading
  // as a change.
  p->lastAlarmIn = ~0u;
  if (SPI_createRxThread() != 0) {
    QERROR(stdout, "create_spi_rx_thread.\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t faceboard_read_csu(FaceBoard* thiz, FaceBoardInput* input) noexcept try {
  if (!thiz || !input) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  return fb::read_mcu_keys(fb::take_key, input);
} QUERN_CATCH(-1)

int32_t faceboard_write_csu(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  if (!thiz || !output) {
    QERROR(stdout, "param is invalid.\n");
    return -1;
  }
  // Stays -1 for a code outside the switch; such a write touches no GPIO, is logged and still
  // returns 0.
  int line = -1;
  int32_t level = 0;
  switch (output->code) {
    case FB_OUT_BLINK_LED: line = 53, level = output->state != 0; break;
    case FB_OUT_LED: line = 54, level = output->state != 0; break;
    case FB_OUT_LED3: line = 56, level = output->state == 0; break;  // inverted; above 1 gives 0
    // The state goes through as it is, not folded to 0 or 1 as for the LEDs.
    case FB_OUT_MIC_SWITCH: line = 55, level = static_cast<int32_t>(output->state); break;
    default: QINFO("faceboard write invalid output code 0x%x!\n", output->code); break;
  }
  // A write the GPIO object refuses (a level above 1 among them) is a failure.
  if (line >= 0 && gpio_write_bit(line, level) < 0) return -1;
  QINFO("output code=0x%x, state=0x%x.\n", output->code, output->state);
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
