// The alarm panel QLM750A's own parts of the rmu215 family: its outputs, the module power, the
// MCU's ADC readings and the heartbeat that watches both MCUs and reboots the device when they
// stop answering.
#define QUERN_UNIT "../src/board/KX/faceboard_rmu215.cpp"
#include <atomic>

#include <quern/gpio.h>
#include <quern/spi.h>
#include <quern/sys.h>

#include "board/KX/faceboard_qlm750a.h"
#include "board/KX/faceboard_rmu215.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

namespace quern::faceboard::rmu215 {
namespace {

constexpr int kLed2Line = 74;
constexpr int kLed3Line = 75;
constexpr int kSelectLines[3] = {60, 73, 37};

std::atomic<bool> g_heartbeat_started{false};
std::atomic<void (*)()> g_reboot{nullptr};

const state::Registrar kReset{{.forget = [] {
  g_heartbeat_started = false;
  g_reboot = nullptr;
}}};

// LEDs 0x22 and 0x2E light when their line is low.
int inverted(uint32_t state) { return state == 0 ? 1 : 0; }

void reboot() {
  if (auto hook = g_reboot.load())
    hook();
  else
    rebootSystem();
}

}  // namespace

void heartbeat(const std::atomic<bool>& stop) {
  int failures = 0;
  while (!stop) {
    // Asked afresh each pass: a cached version would hide an MCU that died.
    uint32_t v1 = 0, v2 = 0;
    int32_t a = SPI_getMcuVersion(&v1, 1);
    int32_t b = SPI2_getMcuVersion(&v2, 1);
    if (a < 0 || b < 0) {
      ++failures;
      QWARN("mcu can't response version Num = %d\n", failures);
      if (failures >= kHeartbeatFailures) reboot();
    } else {
      failures = 0;
    }
    platform::sleep_ms(kHeartbeatPeriodMs);
  }
}

bool start_heartbeat() {
  if (g_heartbeat_started.load()) return true;
  if (!start_process_thread(heartbeat)) return false;
  g_heartbeat_started = true;
  return true;
}

void set_heartbeat_reboot_for_tests(void (*reboot)()) { g_reboot = reboot; }

}  // namespace quern::faceboard::rmu215

namespace r = quern::faceboard::rmu215;

extern "C" {

int32_t FB_writeQLM750A(FaceBoard* thiz, FaceBoardOutput* output) noexcept try {
  QASSERT(thiz && thiz->priv && output);
  if (!thiz || !thiz->priv || !output) return -1;
  bool refused = false;
  auto set = [&](int line, int level) { refused |= gpio_write_bit(line, level) < 0; };
  switch (output->code) {
    case FB_OUT_KEY_BACKLIGHT: {
      const uint8_t m[2] = {static_cast<uint8_t>(output->code), static_cast<uint8_t>(output->state)};
      SPI_putLedData(m, 2);
      break;
    }
    case FB_OUT_LED2: set(r::kLed2Line, r::inverted(output->state)); break;
    case FB_OUT_LED3: set(r::kLed3Line, r::inverted(output->state)); break;
    case FB_OUT_SELECT:
      for (int line : r::kSelectLines) set(line, 1);
      if (output->state >= 1 && output->state <= 3) set(r::kSelectLines[output->state - 1], 0);
      break;
    default: QINFO("faceboard write invalid output code!\n"); break;
  }
  QINFO("output code=0x%x, state=%x\n", output->code, output->state);
  return refused ? -1 : 0;
} QUERN_CATCH(-1)

int32_t FB_powerMiscDevice(FaceBoard*) noexcept try {
  if (SPI_putExtModulePowerData(1, 0) < 0) {
    QERROR(stdout, "SPI_putExtModulePowerData fail!\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t FB_readAnalogCaptureByPercent(FaceBoard* thiz, int32_t channel, uint32_t* value) noexcept try {
  QASSERT(thiz && value);
  if (!thiz || !value) return -1;
  const r::Model* m = r::model();
  if (!m || !m->mcu2) return -1;
  return SPI_getAdc(channel, value);
} QUERN_CATCH(-1)

}  // extern "C"
