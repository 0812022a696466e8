// Switches the 3G module's supply on and off, with the line and its polarity looked up by product
// type in a table. The resets chain off, pause and on; the pause depends on the product, on
// whether the USB scan finds a module and, for some products, on a check of that module. One mutex
// keeps these resets from overlapping. One product also has its USB PHY powered down and up around
// the pause, through a register window on /dev/mem that is mapped on first use, guarded by a
// second mutex and dropped by mem_free_all or the state reset.
#define QUERN_UNIT "../src/misc/gpio_3g.cpp"
// The 3G module's supply line by product type, its power cycles and the USB PHY of the system
// module.
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <sys/mman.h>

#include <quern/gpio.h>
#include <quern/usb3g.h>
#include <quern/ver.h>

#include "misc/gpio_3g.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

namespace quern::usb {

namespace {

// Selects the call that drives the line: the I2C expander, a GPIO, or a GPIO whose polarity
// follows hd_ver. None means the product has no line to switch, and power_3g returns -1.
enum class Line { Expander, Gpio, Versioned, None };

// A supply line and the values that switch it on and off.
struct Supply {
  // A view, not a container: the arrays behind it live as long as kSupplies because the table is
  // brace-initialized at namespace scope. A Supply filled from a temporary list would dangle.
  std::initializer_list<int32_t> types;
  Line kind;
  int32_t line;
  int32_t on, off;
};

// Each type stands in one row, and the search takes the first match. A type in no row is logged as
// unknown by power_3g, while a None row fails without that message.
const Supply kSupplies[] = {
    {{1, 2, 3, 4, 5, 9, 26, 28, 31}, Line::Expander, 6, 1, 0},
    {{20, 21, 23}, Line::Expander, 6, 0, 1},
    {{6, 7, 8, 11, 13, 14, 15}, Line::Gpio, 32, 1, 0},
    {{25, 27}, Line::Gpio, 32, 0, 1},
    {{30}, Line::Gpio, 37, 1, 0},
    {{12}, Line::Versioned, 26, 1, 0},  // at hd_ver 2 and above; the other way round below
    {{18, 19, 29}, Line::None, 0, 0, 0},
};

// Products whose reset pauses by the module: a known modem gets 2 s.
constexpr std::initializer_list<int32_t> kByModule = {10, 20, 21, 23, 25, 29};
constexpr int32_t kPhyProduct = 12;
constexpr int32_t kHubProduct = 30;
constexpr uint32_t kLongPauseMs = 2000;
constexpr uint32_t kShortPauseMs = 800;
constexpr uint32_t kBackPollMs = 500;

constexpr uint32_t kSystemModule = 0x01C40000;
// Bytes to map; the window must reach past the 32-bit register at kPhyCtrl, which ends at 0x38.
constexpr size_t kWindow = 136;
constexpr size_t kPhyCtrl = 0x34;
constexpr uint32_t kPhyPowerDown = 1u << 0;
constexpr uint32_t kPhyReady = 1u << 8;
constexpr int kReadyChecks = 6;

std::mutex g_power_mu;  // around every power cycle
// Refreshed by power_3g for kPhyProduct; other products leave it unchanged and just print it.
int32_t g_hd_ver = 0;

std::mutex g_mem_mu;
int g_mem_fd = -1;
void* g_sysmod = nullptr;

bool listed(std::initializer_list<int32_t> set, int32_t v) {
  for (int32_t x : set)
    if (x == v) return true;
  return false;
}

const Supply* supply_of(int32_t type) {
  for (const Supply& s : kSupplies)
    if (listed(s.types, type)) return &s;
  return nullptr;
}

// The caller must hold g_mem_mu. The pointer and the descriptor are reset as they are released, so
// a second call does not unmap or close twice; with nothing open it returns the stored -1.
int32_t unmap_locked() {
  if (g_sysmod) {
    platform::munmap(g_sysmod, kWindow);
    g_sysmod = nullptr;
  }
  if (g_mem_fd > 0) {
    int r = platform::close(g_mem_fd);
    g_mem_fd = -1;
    return r;
  }
  return g_mem_fd;
}

const state::Registrar kReset{{.forget = [] {
  std::lock_guard<std::mutex> g(g_mem_mu);
  unmap_locked();
  g_mem_fd = -1;
  g_hd_ver = 0;
}}};

// The index is logged but does not choose a line: all indexes switch the same supply. A refused
// call returns -1 without touching it.
int32_t multi(int32_t index, int32_t mode, bool refused = false) {
  QPLAIN("inerface index  is %d\n", index);
  return refused ? -1 : power_3g(mode);
}

// Callers hold g_power_mu, since an off from another reset inside the pause would upset the cycle.
// The results of the two switches are not passed on.
void cycle(uint32_t pause_ms) {
  power_off_3g();
  platform::sleep_ms(pause_ms);
  power_on_3g();
}

// The PHY goes down after the supply is off and comes up after it is on again; the second register
// call then waits for the PHY's ready bit.
void phy_cycle() {
  power_off_3g();
  USB_Phy_RegSet(kSystemModule, 0);
  platform::sleep_ms(kShortPauseMs);
  power_on_3g();
  USB_Phy_RegSet(kSystemModule, 1);
}

bool module_listed(Module3GInfo* info) {
  // Cleared for each scan so that the polling loop in reset_3g_module_block does not carry details
  // over from an earlier try.
  std::memset(info, 0, sizeof *info);
  return scan_usbproc_3G(info) == 1;
}

}  // namespace

}  // namespace quern::usb

using namespace quern;
using namespace quern::usb;

extern "C" {

int32_t power_3g(int32_t mode) noexcept try {
  if (mode != 1 && mode != 2) return -1;
  const int32_t type = update_product_type();
  if (type == kPhyProduct) {
    int32_t v = get_dvr_hwinfo(13);
    // Must come before the mask: -1 & 0xF would give 15 and pass for a version above 2.
    if (v < 0) {
      QERROR(stderr, "get hwinfo failed, set 0\n");
      v = 0;
    }
    g_hd_ver = v & 0xF;
  }
  QPLAIN("g_mw_product_type = %d, hd_ver = %d\n", type, g_hd_ver);
  const Supply* s = supply_of(type);
  if (!s) {
    QERROR(stderr, "power_3g: unkown product type=%d\n", type);
    return -1;
  }
  bool on = mode == 1;
  switch (s->kind) {
    case Line::Expander: return i2c_gpio_write_bit(s->line, on ? s->on : s->off);
    case Line::Gpio: return gpio_write_bit(s->line, on ? s->on : s->off);
    // The comparison flips the level for old boards. At hd_ver 3, on gives true == true, so 1, and
    // off gives 0; at hd_ver 1, on gives false == true, so 0, and off gives 1.
    case Line::Versioned: return gpio_write_bit(s->line, (g_hd_ver >= 2) == on ? 1 : 0);
    case Line::None: break;
  }
  return -1;
} QUERN_CATCH(-1)

int32_t power_on_3g(void) noexcept try { return power_3g(1); } QUERN_CATCH(-1)
int32_t power_off_3g(void) noexcept try { return power_3g(2); } QUERN_CATCH(-1)

int32_t power_on_multusb(int32_t index) noexcept try { return multi(index, 1, index < 0); } QUERN_CATCH(-1)
int32_t power_off_multusb(int32_t index) noexcept try { return multi(index, 2, index < 0); } QUERN_CATCH(-1)
int32_t power_on_mult3G(int32_t index) noexcept try { return multi(index, 1); } QUERN_CATCH(-1)
int32_t power_off_mult3G(int32_t index) noexcept try { return multi(index, 2); } QUERN_CATCH(-1)

int32_t reset_3g_module_no_block(void) noexcept try {
  const int32_t type = update_product_type();
  Module3GInfo info;
  const bool found = module_listed(&info);
  std::lock_guard<std::mutex> g(g_power_mu);
  // check_3g_module runs just for a found module on a listed product. If it fails, the chain ends
  // in the 800 ms cycle, because neither kPhyProduct nor kHubProduct is in the list. A found
  // module on an unlisted product such as type 1 also gets 800 ms here, against 2000 ms in the
  // blocking call.
  if (found && listed(kByModule, type) && check_3g_module(&info) >= 0) cycle(kLongPauseMs);
  else if (found && type == kPhyProduct) phy_cycle();
  else if (found && type == kHubProduct) cycle(kLongPauseMs);
  else cycle(kShortPauseMs);
  return 0;
} QUERN_CATCH(-1)

int32_t reset_3g_module_block(void) noexcept try {
  const int32_t type = update_product_type();
  Module3GInfo info;
  const bool found = module_listed(&info);
  {
    // The inner scope gives the lock back before the polling starts, so other resets can run
    // meanwhile. The polling has no limit: the call returns once a scan reports the module.
    std::lock_guard<std::mutex> g(g_power_mu);
    if (!found) cycle(kShortPauseMs);
    else if (listed(kByModule, type)) cycle(check_3g_module(&info) >= 0 ? kLongPauseMs : kShortPauseMs);
    else if (type == kPhyProduct) phy_cycle();
    else cycle(kLongPauseMs);
  }
  while (!module_listed(&info)) platform::sleep_ms(kBackPollMs);
  return 0;
} QUERN_CATCH(-1)

int32_t reset_multusb_module(int32_t index) noexcept try {
  QPLAIN("inerface index  is %d\n", index);
  return reset_3g_module_no_block();
} QUERN_CATCH(-1)

int32_t reset_mult3G_module(int32_t index) noexcept try {
  QPLAIN("inerface index  is %d\n", index);
  return reset_3g_module_no_block();
} QUERN_CATCH(-1)

int32_t create_3G_device(void*) noexcept try { return 0; } QUERN_CATCH(-1)
int32_t destroy_3G_device(void*) noexcept try { return 0; } QUERN_CATCH(-1)
int32_t init_usbif_lib(void*) noexcept try { return 0; } QUERN_CATCH(-1)
int32_t release_usbif_lib(void*) noexcept try { return 0; } QUERN_CATCH(-1)

int32_t USB_Phy_RegSet(uint32_t base, int32_t state) noexcept try {
  if (state != 0 && state != 1) {
    QERROR(stdout, "state must be 0 or 1\n");
    return -1;
  }
  // Held through the register access and its sleeps, so mem_free_all cannot unmap the window while
  // it is in use.
  std::unique_lock<std::mutex> g(g_mem_mu);
  // base matters just while nothing is mapped; later calls reuse the window already there. If mmap
  // fails, the descriptor stays open and the next call tries the mapping again.
  if (!g_sysmod) {
    if (g_mem_fd < 0) {
      g_mem_fd = platform::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
      if (g_mem_fd < 0) {
        QERROR(stdout, "open %s error\n", "/dev/mem");
        return -1;
      }
    }
    void* p = platform::mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, g_mem_fd, base);
    if (p == MAP_FAILED || !p) {
      QERROR(stdout, "mem failed\n");
      return -1;
    }
    g_sysmod = p;
  }
  // The offset is added to a byte pointer because 0x34 counts bytes, not words. volatile makes
  // each poll below read the register again.
  volatile uint32_t* reg = reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(g_sysmod) + kPhyCtrl);
  if (state == 0) {
    *reg = *reg | kPhyPowerDown;
    platform::sleep_us(100);
    return 0;
  }
  *reg = *reg & ~kPhyPowerDown;
  platform::sleep_ms(1);
  // Six checks with 1 ms between them; with the wait before the loop, the PHY has about 6 ms to
  // report ready. The last check is not followed by a sleep.
  for (int i = 0; i < kReadyChecks; ++i) {
    if (*reg & kPhyReady) return 0;
    if (i + 1 < kReadyChecks) platform::sleep_ms(1);
  }
  QERROR(stdout, "USB_PPHY reset timeout\n");
  return -1;
} QUERN_CATCH(-1)

int32_t mem_free_all(void) noexcept try {
  std::lock_guard<std::mutex> g(g_mem_mu);
  return unmap_locked();
} QUERN_CATCH(-1)

}  // extern "C"
