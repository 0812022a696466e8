// The analogue telephone line: one request record per operation, ioctl 0 on "/dev/spi_pstn".
#include <cstring>
#include <fcntl.h>

#include <quern/module.h>
#include <quern/pstn.h>
#include <quern/ver.h>

#include "module/entry.h"
#include "module/instance.h"
#include "module/log.h"
#include "platform/platform.h"
#include "platform/pstn.h"

namespace {

using quern::platform::PstnRequest;

// The record goes to the driver as raw bytes and its size is sent along in PSTN_SendBell, so a
// changed layout has to stop the build.
static_assert(sizeof(PstnRing) == 92);

// Shared by all operations: the driver tells them apart by the command number at the start of the
// record.
constexpr unsigned long kRequest = 0;

quern::Instance<Pstn> g_pstn;

void forget(void*, void*) { g_pstn.forget(); }
// Unlike the serial ports, this kind has no created bit (null word, 0); g_pstn alone records that
// the object exists, so both callbacks clear it.
const quern::ObjectKind kPstnKind{nullptr, 0, forget, forget};
const quern::AllocMessages kAllocMessages{stdout, "Fail to malloc spiPstn!\n", "Fail to malloc spiPstn!\n"};

// A count of 0 makes createPstn refuse every index; a count of 1 admits index 0 only.
int32_t line_count() {
  if (IsModel("QLM750A")) return 1;
  if (IsModel("LXU830A")) return IsVerMask(15, 1) ? 1 : 0;
  return 0;
}

bool check_object(Pstn* thiz, const char* func, int line) {
  if (thiz && thiz->priv) return true;
  quern::log_line(stdout, quern::LogForm::Error, QUERN_UNIT, func, line, "Parameter thiz or thiz->priv is NULL!\n");
  return false;
}
// A macro, so that __func__ and __LINE__ name the entry point that was misused and not the helper.
#define USABLE(thiz) check_object(thiz, __func__, __LINE__)

// An exception leaving a noexcept function would terminate the process, hence the function-level
// try on the entry points.
int32_t pstn_release(Pstn* thiz) noexcept try {
  if (!USABLE(thiz)) return -1;
  return quern::object_release(thiz, kPstnKind);
} QUERN_CATCH(-1)

int32_t pstn_reserved(Pstn*) noexcept try { return 0; } QUERN_CATCH(-1)

// The request's result, or -1 with `failure` logged.
int32_t send(Pstn* thiz, int32_t command, int32_t a, int32_t b, const char* failure, const char* func, int line) {
  PstnRequest req{command, a, b, 0, {0, 0}};
  if (quern::platform::ioctl(quern::common_of(thiz)->fd, kRequest, &req, sizeof req) < 0) {
    quern::log_line(stdout, quern::LogForm::Error, QUERN_UNIT, func, line, "%s", failure);
    return -1;
  }
  // The driver's own result goes back unchanged; a negative one reaches the caller without the
  // failure line being logged.
  return req.result;
}
#define PSTN_SEND(thiz, cmd, a, b, failure) send(thiz, cmd, a, b, failure, __func__, __LINE__)

// Passed to object_create as the init step. The method table is filled in only once the device is
// open.
bool open_line(Pstn* obj, priv_module* priv) {
  priv->common.fd = quern::open_object_device(QUERN_PSTN_DEVICE, O_RDWR);
  if (priv->common.fd < 0) {
    QERROR(stdout, "can't open /dev/spi_pstn !");
    return false;
  }
  obj->addRef = PSTN_addRef;
  obj->release = pstn_release;
  obj->connectWithDet = PSTN_connectWithDet;
  obj->sendData = PSTN_sendData;
  obj->ackCheck = PSTN_ackCheck;
  obj->reserved = pstn_reserved;
  obj->disConnect = PSTN_disConnect;
  obj->BellHangOn = PSTN_BellHangOn;
  obj->SendBell = PSTN_SendBell;
  obj->BellHangUp = PSTN_BellHangUp;
  return true;
}

}  // namespace

extern "C" {

int32_t getPstnChannelCount(int32_t* count) noexcept try {
  // A null count is accepted and still returns 0.
  if (count) *count = line_count();
  return 0;
} QUERN_CATCH(-1)

int32_t createPstn(const PstnDesc* desc, Pstn** pstn) noexcept try {
  if (!desc || !pstn || desc->index < 0 || desc->index >= line_count()) return -1;
  // The line has one shared object: a repeated create succeeds with the existing one and does not
  // open the device again.
  if (g_pstn.hand_out(pstn)) {
    QWARN("createPstn again!\n");
    return 0;
  }
  int32_t r = quern::object_create<Pstn, priv_module>(pstn, kPstnKind, kAllocMessages, QUERN_LOG_SITE,
                                                      quern::PrivAttach::BeforeInit, open_line);
  // Recorded only on success, so a failed create can simply be tried again.
  if (r == 0) g_pstn.set(*pstn);
  return r;
} QUERN_CATCH(-1)

int32_t PSTN_addRef(Pstn* thiz) noexcept try {
  if (!USABLE(thiz)) return -1;
  return quern::object_add_ref(thiz);
} QUERN_CATCH(-1)

int32_t PSTN_connectWithDet(Pstn* thiz) noexcept try {
  if (!USABLE(thiz)) return -1;
  return PSTN_SEND(thiz, 0, 0, 0, "pstn ioctl connect failed\n");
} QUERN_CATCH(-1)

int32_t PSTN_sendData(Pstn* thiz, const PstnData* data) noexcept try {
  if (!USABLE(thiz) || !data) return -1;
  // The mode picks the command: 0 sends command 1 and 1 sends command 2, both with the same a and
  // b. Any other mode fails without reaching the driver.
  if (data->mode == 0) {
    QINFO("pstn ioctl send data\n");
    return PSTN_SEND(thiz, 1, data->a, data->b, "pstn ioctl send data failed\n");
  }
  if (data->mode == 1) return PSTN_SEND(thiz, 2, data->a, data->b, "pstn ioctl send data failed\n");
  QWARN("pstn ioctl send data failed\n");
  return -1;
} QUERN_CATCH(-1)

int32_t PSTN_ackCheck(Pstn* thiz, int32_t flag) noexcept try {
  if (!USABLE(thiz) || (flag != 0 && flag != 1)) return -1;
  // Flag 0 becomes command 3 and flag 1 command 4; other flags were refused above.
  return PSTN_SEND(thiz, flag == 0 ? 3 : 4, 0, 0, "pstn ioctl ackcheck failed\n");
} QUERN_CATCH(-1)

int32_t PSTN_disConnect(Pstn* thiz) noexcept try {
  if (!USABLE(thiz)) return -1;
  return PSTN_SEND(thiz, 5, 0, 0, "pstn ioctl disconnect failed\n");
} QUERN_CATCH(-1)

int32_t PSTN_BellHangOn(Pstn* thiz, const PstnData* data) noexcept try {
  if (!USABLE(thiz) || !data) return -1;
  return PSTN_SEND(thiz, 6, data->a, data->b, "pstn ioctl BellHangOn failed\n");
} QUERN_CATCH(-1)

// The ring record's name needs its terminating zero: 63 characters at most.
int32_t PSTN_SendBell(Pstn* thiz, const char* file, int32_t value) noexcept try {
  if (!USABLE(thiz) || !file) return -1;
  // The scan stops at 4096 bytes, so a longer name is reported as 4096.
  size_t len = ::strnlen(file, 4096);
  if (len >= QUERN_PSTN_RING_NAME) {
    QERROR(stdout, "file name is too loog= %d\n", static_cast<int>(len));
    return -1;
  }
  // Zero-filled because the copy leaves out the terminator: after a 63-character name the last
  // byte is still 0.
  PstnRing ring{};
  std::memcpy(ring.file, file, len);
  ring.value = value;
  // Here the a field holds the ring record's size, 92, and the record itself is passed separately,
  // which is why this call does not use PSTN_SEND.
  PstnRequest req{7, static_cast<int32_t>(sizeof ring), 0, 0, {0, 0}};
  if (quern::platform::pstn_ring_ioctl(quern::common_of(thiz)->fd, kRequest, &req, &ring, sizeof ring) < 0) {
    QERROR(stdout, "pstn ioctl PSTN_SendBell failed\n");
    return -1;
  }
  return req.result;
} QUERN_CATCH(-1)

int32_t PSTN_BellHangUp(Pstn* thiz) noexcept try {
  if (!USABLE(thiz)) return -1;
  return PSTN_SEND(thiz, 8, 0, 0, "pstn ioctl BellHangUp failed\n");
} QUERN_CATCH(-1)

}  // extern "C"
