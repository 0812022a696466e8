// GPIO lines 0-103 by read/write on the device, lines 104-111 (second bank) by ioctls.
#include <cstdlib>
#include <fcntl.h>

#include <quern/gpio.h>
#include <quern/module.h>

#include "module/entry.h"
#include "module/log.h"
#include "module/object.h"
#include "module/state.h"
#include "platform/platform.h"

// Puts the GPIO device behind an object with function slots, plus plain C functions for callers
// that hold no object. createGPIO has open_new fill the slots and open the device; the slot
// functions then take the descriptor from the object's private block. gpio_read_bit and
// gpio_write_bit go through pg_gpio and fail while it is null. gpio_set_vclk uses neither: it
// needs g_gpioId, a copy of the descriptor that gpio_open sets and gpio_close and the teardown put
// back to -1.
GPIO* pg_gpio = nullptr;
int32_t g_gpioId = -1;

namespace {

constexpr const char* kGpioDevice = "/dev/misc/gpio";
constexpr int kLines = 112;
// Lines from here on are numbered from 0 again when written through the second bank's ioctl.
constexpr int kFirstBankLines = 104;
constexpr unsigned long kSetMode = 1;
constexpr unsigned long kReadBank2 = 10;
constexpr unsigned long kWriteBank2 = 12;
constexpr unsigned long kSetVclk = 13;

priv_module* priv_of(GPIO* g) { return static_cast<priv_module*>(g->priv); }

void gpio_teardown(void*, void*) { g_gpioId = -1; }

const quern::ObjectKind kGpioKind{&g_obj_created_libsdk, QUERN_CREATED_GPIO, gpio_teardown, nullptr};
// The object goes with every live object (module/object.h).
const quern::state::Registrar kReset{{.forget = [] {
  // The plain C functions test just these two globals, so a value left over here would pass their
  // checks and lead to an object or descriptor that is gone.
  pg_gpio = nullptr;
  g_gpioId = -1;
}}};

const quern::AllocMessages kAllocMessages{stderr, "malloc(sizeof(GPIO))", "malloc(sizeof(priv_module))"};

int32_t gpio_addRef(GPIO* thiz) noexcept try { return quern::object_add_ref(thiz); } QUERN_CATCH(-1)
int32_t gpio_release(GPIO* thiz) noexcept try { return quern::object_release(thiz, kGpioKind); } QUERN_CATCH(-1)

int32_t gpio_open(GPIO* thiz) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  priv_module* p = priv_of(thiz);
  // Opening twice counts as success and keeps the first descriptor; a second open would overwrite
  // it and leak it.
  if (p->common.fd > 0) {
    QWARN("warn: %s  GPIO has opend already \n", __func__);
    return 0;
  }
  int fd = quern::open_object_device(kGpioDevice, O_RDWR);
  if (fd < 0) {
    QERROR(stderr, "open %s ", kGpioDevice);
    return -1;
  }
  p->common.fd = fd;
  g_gpioId = fd;
  return 0;
} QUERN_CATCH(-1)

int32_t gpio_close(GPIO* thiz) noexcept try {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  priv_module* p = priv_of(thiz);
  if (p->common.ref < 1) return -1;
  if (p->common.fd > 0) quern::platform::close(p->common.fd);
  // With -1 here the guard in gpio_open lets a later open through, so an object can be closed and
  // opened again.
  p->common.fd = -1;
  g_gpioId = -1;
  return 0;
} QUERN_CATCH(-1)

int32_t gpio_readbit(GPIO* thiz, int32_t line) noexcept try {
  if (verify_para_comm(thiz, 3, "") < 0) return -1;
  if (line < 0 || line >= kLines) return -1;
  int fd = priv_of(thiz)->common.fd;
  if (line < kFirstBankLines) {
    // One byte serves both ways: it carries the line number into the read and holds the result
    // afterwards. Line numbers of this bank, 0 to 103, fit in it.
    unsigned char b = static_cast<unsigned char>(line);
    if (quern::platform::read(fd, &b, 1) != 1) return -1;
    return b;
  }
  int word = -1;
  if (quern::platform::ioctl(fd, kReadBank2, &word, sizeof word) < 0) return -1;
  return word;
} QUERN_CATCH(-1)

int32_t gpio_writebit(GPIO* thiz, int32_t line, int32_t value) noexcept try {
  if (verify_para_comm(thiz, 3, "") < 0) return -1;
  if (line < 0 || line >= kLines || (value != 0 && value != 1)) return -1;
  int fd = priv_of(thiz)->common.fd;
  if (line < kFirstBankLines) {
    unsigned char cmd[2] = {static_cast<unsigned char>(line), static_cast<unsigned char>(value)};
    // A complete write returns 2, the byte count, while the second bank returns 0 on success, so a
    // caller can tell failure by a negative result but not success by zero.
    return static_cast<int32_t>(quern::platform::write(fd, cmd, sizeof cmd));
  }
  if (line == kLines - 1) {
    QERROR(stderr, "write  gpio fail\n");
    return -1;
  }
  uint32_t cmd[2] = {static_cast<uint32_t>(line - kFirstBankLines), static_cast<uint32_t>(value)};
  return quern::platform::ioctl(fd, kWriteBank2, cmd, sizeof cmd) < 0 ? -1 : 0;
} QUERN_CATCH(-1)

int32_t set_mode(GPIO* thiz, int32_t line, int32_t mode) {
  if (verify_para_comm(thiz, 3, "") < 0) return -1;
  if (line < 0 || line >= kLines || mode < 0 || mode > 3) return -1;
  unsigned char cmd[3] = {static_cast<unsigned char>(line), static_cast<unsigned char>(mode), 0};
  return quern::platform::ioctl(priv_of(thiz)->common.fd, kSetMode, cmd, sizeof cmd);
}

int32_t gpio_setmode(GPIO* thiz, int32_t line, int32_t mode) noexcept try {
  return set_mode(thiz, line, mode);
} QUERN_CATCH(-1)
int32_t gpio_resetmode(GPIO* thiz, int32_t line) noexcept try { return set_mode(thiz, line, 0); } QUERN_CATCH(-1)

// Fills the slots and opens the device.
bool open_new(GPIO* obj, priv_module*) {
  obj->addRef = gpio_addRef;
  obj->release = gpio_release;
  obj->open = gpio_open;
  obj->close = gpio_close;
  obj->readBit = gpio_readbit;
  obj->writeBit = gpio_writebit;
  obj->setMode = gpio_setmode;
  obj->resetMode = gpio_resetmode;
  // gpio_open reads the private block, so it must be attached by now; createGPIO asks for that
  // with PrivAttach::BeforeInit. The open goes last, and its failure makes the whole set-up report
  // false.
  return obj->open(obj) == 0;
}

}  // namespace

extern "C" {

int32_t createGPIO(GPIO** gpio) noexcept try {
  // The created bit allows one GPIO object at a time. It is tested before the pointer, and on
  // either refusal the caller's pointer is left as it was.
  if (g_obj_created_libsdk & QUERN_CREATED_GPIO) {
    QERROR(stdout, "Error:OBJ is created\n");
    return -1;
  }
  if (!gpio) {
    QERROR(stdout, "Obiect is NULL\n");
    return -1;
  }
  return quern::object_create<GPIO, priv_module>(gpio, kGpioKind, kAllocMessages, QUERN_LOG_SITE,
                                                 quern::PrivAttach::BeforeInit, open_new);
} QUERN_CATCH(-1)

int32_t gpio_read_bit(int32_t line) noexcept try {
  if (!pg_gpio) {
    QERROR(stderr, "pg_gpio==NULL\n");
    return -1;
  }
  return pg_gpio->readBit(pg_gpio, line);
} QUERN_CATCH(-1)

int32_t gpio_write_bit(int32_t line, int32_t value) noexcept try {
  if (!pg_gpio) {
    QERROR(stderr, "pg_gpio==NULL\n");
    return -1;
  }
  return pg_gpio->writeBit(pg_gpio, line, value);
} QUERN_CATCH(-1)

int32_t gpio_set_vclk(uint8_t value) noexcept try {
  if (g_gpioId < 0) {
    QERROR(stderr, "g_gpioId:%d\n", g_gpioId);
    return -1;
  }
  if (quern::platform::ioctl(g_gpioId, kSetVclk, &value, sizeof value) < 0) {
    QERROR(stderr, "gpio_set_vclk value:%d failed\n", value);
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
