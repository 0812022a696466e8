// The USB fingerprint module's operations: each one sends module commands through the SCSI
// transport under the module lock; the waits for a finger give the lock up between polls, so that
// another thread can stop them.
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <quern/fingerprint.h>
#include <quern/usb_finger.h>
#include <quern/ver.h>

#include "fingerprint/finger_object.h"
#include "fingerprint/usb_finger_internal.h"
#include "module/entry.h"
#include "module/log.h"
#include "platform/platform.h"

namespace {

using namespace quern::usbfinger;
using quern::finger::Head;

// The mode is how one call ends another's wait. An operation writes its own value under the lock,
// and a poll loop that finds a different value after a pause gives up. Calls that leave the mode
// alone, such as getSize, do not disturb a waiting read.
enum Mode : int32_t {
  kOpened = 0,
  kCollecting = 1,
  kMerging = 2,
  kStoring = 3,
  kReading = 4,  // identify or finger detection
  kFinished = 5,
  kTemplates = 6,  // deleting or reading templates
  kStopped = 7,
};

// Six searches with a 2000 ms sleep between them make five sleeps, so a create without a module
// blocks for about 10 s before it fails.
constexpr int kOpenSearches = 6;
// Ten polls with a 500 ms pause after each give the user about 5 s to put a finger down.
constexpr int kCollectPolls = 10;
constexpr uint16_t kNoFinger1 = 4, kNoFinger2 = 5, kStoredAlready = 0x12;

// The head has to stay the first member: open_module and close_module receive a Head pointer and
// cast it back to this record. The lock here covers the device, while the reference count has its
// own mutex in the head.
struct UsbPriv {
  Head head;
  UsbFingerDev* dev;
  pthread_mutex_t lock;
};

// Gives null for a null object, for one without a private record and for one whose device is gone.
// The operations turn that into -1 before they touch the lock.
UsbPriv* usb_of(FingerPrint* thiz) {
  if (!thiz || !thiz->priv) return nullptr;
  auto* p = static_cast<UsbPriv*>(thiz->priv);
  return p->dev ? p : nullptr;
}

// The module lock, given up and taken again around the waits between polls.
class Locked {
 public:
  explicit Locked(UsbPriv* p) : p_(p) { pthread_mutex_lock(&p_->lock); }
  ~Locked() { pthread_mutex_unlock(&p_->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  // The device record may have changed by the time this returns, since other operations can run in
  // between. A caller must therefore check the mode again before it sends the next command.
  void pause_ms(uint32_t ms) {
    pthread_mutex_unlock(&p_->lock);
    quern::platform::sleep_ms(ms);
    // The lock has to be held again on return, because the destructor unlocks it unconditionally.
    pthread_mutex_lock(&p_->lock);
  }

 private:
  UsbPriv* p_;
};

bool no_finger(uint16_t status) { return status == kNoFinger1 || status == kNoFinger2; }

// Takes an image: 0 with *status (4 or 5: no finger yet), or the transport's failure.
int32_t take_image(UsbFingerDev* dev, uint16_t* status, const char* send_failed = nullptr) {
  // A return of 0 only says that the exchange worked. The image exists when the status is 0 as
  // well, so callers test both.
  const uint8_t zero = 0;
  return exchange(dev, Cmd::RedressImage, &zero, 1, status, send_failed);
}

void wipe(void* p, size_t n) {
  if (!p) return;
  // Writes through a volatile pointer are kept by the compiler, which could otherwise drop stores
  // to memory that is about to be freed.
  volatile auto* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

// Frees the device record; what its buffers held is wiped first.
void free_device(UsbFingerDev* dev) {
  // Also takes a half-built record: calloc left the missing buffers null, which wipe and free both
  // accept.
  if (!dev) return;
  if (dev->fd >= 0) quern::platform::close(dev->fd);
  wipe(dev->imageBuf, USB_FINGER_IMAGE_SZ);
  wipe(dev->dataBuf, USB_FINGER_DATA_BUF_SZ);
  wipe(dev->cmdBuf, USB_FINGER_CMD_BUF_SZ);
  std::free(dev->imageBuf);
  std::free(dev->dataBuf);
  std::free(dev->cmdBuf);
  std::free(dev->senseBuf);
  sg_destroy_io_hdr(dev->io);
  std::free(dev);
}

// Allocates the device record and finds the module: the device record, or null.
UsbFingerDev* BRxAlg_open() {
  auto* dev = static_cast<UsbFingerDev*>(std::calloc(1, sizeof(UsbFingerDev)));
  if (!dev) {
    QERROR(stdout, "BRxAlg_open: device malloc failed!\n");
    return nullptr;
  }
  // Zero is a valid descriptor, so the zeroed record would make free_device close a file that is
  // not its own. -1 marks that nothing is open yet.
  dev->fd = -1;
  struct Buffer {
    uint8_t** at;
    size_t size;
    const char* failed;
  } buffers[] = {
      {&dev->dataBuf, USB_FINGER_DATA_BUF_SZ, "BRxAlg_open: device malloc DATA_BUF_SZ  failed!\n"},
      {&dev->cmdBuf, USB_FINGER_CMD_BUF_SZ, "BRxAlg_open: device malloc cmd_buf  failed!\n"},
      {&dev->senseBuf, USB_FINGER_SENSE_SZ, "BRxAlg_open: device malloc sense_buffer failed\n"},
      {&dev->imageBuf, USB_FINGER_IMAGE_SZ, "BRxAlg_open: device malloc image_buf failed\n"},
  };
  for (const Buffer& b : buffers) {
    *b.at = static_cast<uint8_t*>(std::calloc(1, b.size));
    if (!*b.at) {
      QERROR(stdout, "%s", b.failed);
      free_device(dev);
      return nullptr;
    }
  }
  dev->io = sg_init_io_hdr();
  if (!dev->io) {
    free_device(dev);
    return nullptr;
  }
  dev->opened = 1;
  dev->mode = kOpened;
  // The module is the first type-5 node that answers its parameter-table request; another
  // device of that type (a CD drive) is passed over.
  for (int i = 0; i < kOpenSearches; ++i) {
    // Tells two failures apart: when no candidate was seen the search is repeated, but a candidate
    // that was seen and still failed ends the open at once.
    bool seen = false;
    if (find_module(dev, &seen) >= 0) {
      QINFO("BRxAlg_open  sucess !\n");
      return dev;
    }
    if (seen) {
      QERROR(stdout, "GetDevPTable failed\n");
      free_device(dev);
      return nullptr;
    }
    // No sleep follows the last search. The count in the message below therefore runs from 4 after
    // the first search (6 - 2 - 0) down to 0 after the fifth.
    if (i == kOpenSearches - 1) break;
    quern::platform::sleep_ms(2000);
    QERROR(stdout, " the finger device is not found,retry=%d \n", kOpenSearches - 2 - i);
  }
  QERROR(stdout, "check whether the finger device is connected\n");
  free_device(dev);
  return nullptr;
}

// Runs as the teardown of the last release. It does not take the lock, so no operation may still
// be using the object by then.
void close_module(FingerPrint*, Head* head) {
  auto* p = reinterpret_cast<UsbPriv*>(head);
  QINFO("BRxAlg_Close\n");
  free_device(p->dev);
  p->dev = nullptr;
  pthread_mutex_destroy(&p->lock);
}

bool model_has_module() { return IsModel("TBC610D") || IsModel("TAC620A"); }

bool open_module(FingerPrint* obj, Head* head, void*) {
  auto* p = reinterpret_cast<UsbPriv*>(head);
  // The mutex comes first, and each failure after it must destroy it here, since the teardown is
  // not set until the device exists.
  if (pthread_mutex_init(&p->lock, nullptr) != 0) {
    QERROR(stdout, "Fail to create mutex!\n");
    return false;
  }
  p->dev = BRxAlg_open();
  if (!p->dev) {
    pthread_mutex_destroy(&p->lock);
    return false;
  }
  // From here on close_module owns the cleanup of both the device and the mutex.
  head->teardown = close_module;
  obj->addRef = BRxAlg_addRef;
  obj->release = BRxAlg_release;
  obj->collect = BRxAlg_collect;
  obj->compose = BRxAlg_compose;
  obj->insert = BRxAlg_insert;
  obj->remove = BRxAlg_remove;
  obj->removeAll = BRxAlg_removeAll;
  obj->find = BRxAlg_find;
  obj->getCapacity = BRxAlg_getCapacity;
  obj->getSize = BRxAlg_getSize;
  obj->read = BRxAlg_read;
  obj->insertData = BRxAlg_insertData;
  obj->isFingerPresent = BRxAlg_isFingerPresent;
  obj->getChar = BRxAlg_getChar;
  obj->stopOperation = BRxAlg_stopOperation;
  obj->getFingerImage = BRxAlg_getFingerImage;
  obj->getDevinfo = BRxAlg_getDevinfo;
  obj->getImageInfo = BRxAlg_getImageInfo;
  return true;
}

// Copies a template of the answer into buf; the answer's copy is wiped.
int32_t take_template(UsbFingerDev* dev, uint8_t* buf) {
  // Copies the full template size without a check, so the caller must have tested its buffer
  // first. The size is returned, which is why find and getChar answer a successful call with a
  // length and not with 0.
  std::memcpy(buf, dev->dataBuf + kAnswerData, USB_FINGER_TEMPLATE_SZ);
  wipe(dev->dataBuf + kAnswerData, USB_FINGER_TEMPLATE_SZ);
  return USB_FINGER_TEMPLATE_SZ;
}

// Power-cycles a module that failed while a finger was awaited: 0, or -1 when that failed.
int32_t recover(UsbFingerDev* dev) {
  if (reset_device_by_power(dev) >= 0) return 0;
  QERROR(stdout, "usb controller reset  failed!!! \n");
  return -1;
}

}  // namespace

int32_t createFingerPrint_usb(void* desc, FingerPrint** fingerPrint) noexcept try {
  if (!desc || !fingerPrint) {
    QERROR(stdout, "Parameter desc or fingerPrint is NULL!\n");
    return -1;
  }
  return quern::finger::create(fingerPrint, sizeof(UsbPriv), "Fail to malloc faceBoard->Usb_Finger_Dev_Priv!\n",
                               QUERN_LOG_SITE, open_module, nullptr);
} QUERN_CATCH(-1)

int32_t BRxAlg_addRef(FingerPrint* thiz) noexcept try { return quern::finger::add_ref(thiz); } QUERN_CATCH(-1)
int32_t BRxAlg_release(FingerPrint* thiz) noexcept try { return quern::finger::release(thiz); } QUERN_CATCH(-1)

int32_t BRxAlg_collect(FingerPrint* thiz, int32_t buffer) noexcept try {
  // Polls for a finger, takes its image and has the module make characters from it under the given
  // buffer number. It gives up after a fixed number of polls, whereas read waits without a limit.
  UsbPriv* p = usb_of(thiz);
  if (!p) return -1;
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  dev->mode = kCollecting;
  int32_t result = -1;
  bool done = false;
  for (int i = 0; i < kCollectPolls && !done; ++i) {
    // Another operation or a stop came in during the pause. Setting done keeps the timeout message
    // after the loop from being printed as well.
    if (dev->mode != kCollecting) {
      QERROR(stdout, "BRxAlg_collect: finger module had entried other mode [%d]\n", dev->mode);
      done = true;
      break;
    }
    uint16_t st = 0;
    int32_t r = take_image(dev, &st);
    if (r == 0 && no_finger(st)) {
      lock.pause_ms(500);
      continue;
    }
    done = true;
    if (r < 0 || st != 0) {
      QERROR(stdout, "GET_REDRESS_IMAGE result failtd!!! \n");
      // A transport failure keeps its own negative code, while a bad status from the module
      // becomes -1.
      result = r < 0 ? r : -1;
      break;
    }
    // A failed upload does not fail the collection: GenChar is sent all the same, and only the
    // copy for getFingerImage is missing.
    if (upload_image(dev, dev->imageBuf) < 0) {
      QERROR(stdout, "UPLOAD_IMAGE failed!!! \n");
    } else {
      dev->imageHeld = 1;
    }
    if (command_with(dev, Cmd::GenChar, static_cast<uint32_t>(buffer), 4) < 0) {
      QERROR(stdout, "GEN_CHAR failed!!! \n");
      break;
    }
    result = 0;
  }
  // Reached with done unset only when every poll reported no finger, and the result is then still
  // -1.
  if (!done) QERROR(stdout, "GET_REDRESS_IMAGE result failtd!!! \n");
  dev->mode = kFinished;
  return result;
} QUERN_CATCH(-1)

int32_t BRxAlg_compose(FingerPrint* thiz) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p) return -1;
  Locked lock(p);
  p->dev->mode = kMerging;
  if (command(p->dev, Cmd::MergeChar) < 0) {
    QERROR(stdout, "BRxAlg_compose failed!!! \n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t BRxAlg_insert(FingerPrint* thiz, FingerPrintData* data) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p || !data) return -1;
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  dev->mode = kStoring;
  const int32_t index = first_free_index(dev);
  // With no free index the call ends before the record is touched, so data->id keeps the caller's
  // value.
  if (index < 0) return -1;
  data->id = index;
  QINFO("[insert id = %d]\n", index);
  uint16_t st = 0;
  const int32_t r = command_with(dev, Cmd::StoreChar, static_cast<uint32_t>(index), 2, &st);
  if (r == 0) return 0;
  if ((r == -1 && st == kStoredAlready) || r == -2) {
    // The finger is stored already: tell under which index.
    if (command_with(dev, Cmd::SearchChar, 1, 4) == 0) {
      // The call still returns -1 here, so a caller learns of the duplicate from data->id: the
      // index found by the search, or -1 when the search failed too.
      data->id = static_cast<int32_t>(answer_u16(dev));
    } else {
      data->id = -1;
      QERROR(stdout, "recognized finger failed  \n");
    }
    return -1;
  }
  // Takes back the index written before the store, so that a failed store does not leave an id
  // that looks usable.
  data->id = -1;
  return -1;
} QUERN_CATCH(-1)

int32_t BRxAlg_remove(FingerPrint* thiz, int32_t index) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p) return -1;
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  dev->mode = kTemplates;
  // A negative index would name another template once cut to 16 bits.
  if (index < 0 || static_cast<uint32_t>(index) > dev->capacity) {
    QERROR(stdout, " ID number [%d] is bigger than capacity [%d] failed !\n", index, static_cast<int>(dev->capacity));
    return -1;
  }
  if (command_with(dev, Cmd::DeleteChar, static_cast<uint32_t>(index), 2) < 0) {
    QERROR(stdout, "remove id %d failed !\n", index);
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t BRxAlg_removeAll(FingerPrint* thiz) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p) return -1;
  Locked lock(p);
  p->dev->mode = kTemplates;
  if (command(p->dev, Cmd::DeleteAll) < 0) {
    QERROR(stdout, "BRxAlg_removeAll all id failed !\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t BRxAlg_find(FingerPrint* thiz, int32_t index, int32_t size, uint8_t* buf) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p) return -1;
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  dev->mode = kTemplates;
  if (!buf || size < USB_FINGER_TEMPLATE_SZ || index < 0 || static_cast<uint32_t>(index) > dev->capacity) {
    // A null buffer, a short one and an index out of range share this message, so the lengths it
    // prints may be in order when another argument was at fault.
    QERROR(stdout, "len %d <%d  id=%d \n", size, USB_FINGER_TEMPLATE_SZ, index);
    return -1;
  }
  if (command_with(dev, Cmd::ReadCharDirect, static_cast<uint32_t>(index), 4) < 0) {
    QERROR(stdout, "BRxAlg_find failed !!\n");
    return -1;
  }
  return take_template(dev, buf);
} QUERN_CATCH(-1)

int32_t BRxAlg_getChar(FingerPrint* thiz, int32_t size, uint8_t* buf) noexcept try {
  // Reads the characters under buffer number 1, the same number that read passes to GenChar. A bad
  // buffer gives -2 here, where find gives -1.
  UsbPriv* p = usb_of(thiz);
  if (!p) return -1;
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  dev->mode = kTemplates;
  if (!buf || size < USB_FINGER_TEMPLATE_SZ) {
    QERROR(stdout, "len %d <%d \n", size, USB_FINGER_TEMPLATE_SZ);
    return -2;
  }
  if (command_with(dev, Cmd::GetChar, 1, 4) < 0) {
    QERROR(stdout, "BRxAlg_getChar failed !!\n");
    return -1;
  }
  return take_template(dev, buf);
} QUERN_CATCH(-1)

int32_t BRxAlg_getCapacity(FingerPrint* thiz, int32_t* capacity) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p || !capacity) return -1;
  Locked lock(p);
  *capacity = static_cast<int32_t>(p->dev->capacity);
  // No command is sent: the value comes from the device record. A capacity of 0 counts as unknown
  // and gives -1, though the 0 has been written to the caller by then.
  return p->dev->capacity == 0 ? -1 : 0;
} QUERN_CATCH(-1)

int32_t BRxAlg_getSize(FingerPrint* thiz, int32_t* size) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p || !size) return -1;
  Locked lock(p);
  const int32_t r = command(p->dev, Cmd::TemplateCount);
  if (r < 0) return r;
  const auto n = static_cast<int32_t>(answer_u16(p->dev));
  QINFO("curSize = %d\n", n);
  *size = n;
  return 0;
} QUERN_CATCH(-1)

int32_t BRxAlg_read(FingerPrint* thiz, FingerPrintData* data) noexcept try {
  // Waits until a finger comes, the module fails or the mode changes, then searches the stored
  // templates for a match. data->id is written only on a match.
  UsbPriv* p = usb_of(thiz);
  if (!p || !data) return -1;
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  dev->mode = kReading;
  for (;;) {
    if (dev->mode != kReading) {
      QERROR(stdout, "BRxAlg_read :finger module had entried other mode [%d]\n", dev->mode);
      return -3;
    }
    // An earlier isFingerPresent left its image in the module, so the characters are made from
    // that one without waiting for the finger again.
    if (dev->imageReady) break;  // detection took it
    uint16_t st = 0;
    const int32_t r = take_image(dev, &st);
    if (r == 0 && no_finger(st)) {
      lock.pause_ms(50);
      continue;
    }
    if (r == 0 && st == 0) {
      // The picture is optional: without a large enough buffer the match goes on and nothing is
      // uploaded. Once it is asked for, a failed upload ends the call, unlike in collect.
      if (data->data && data->length >= USB_FINGER_IMAGE_SZ) {
        if (upload_image(dev, dev->imageBuf) < 0) {
          QERROR(stdout, "UPLOAD_IMAGE failed!!! \n");
          return -1;
        }
        std::memcpy(data->data, dev->imageBuf, USB_FINGER_IMAGE_SZ);
        dev->imageHeld = 1;
      }
      break;
    }
    // The finger is not retried after a reset. -1 means that the module was power-cycled and the
    // caller may call again, -4 that the power cycle failed too.
    return recover(dev) == 0 ? -1 : -4;
  }
  // The image is used up whether or not a match follows, so the next read waits for a new one.
  dev->imageReady = 0;
  if (command_with(dev, Cmd::GenChar, 1, 4) < 0) {
    QERROR(stdout, "GEN_CHAR failed!!! \n");
    return -1;
  }
  if (command_with(dev, Cmd::SearchChar, 1, 4) < 0) {
    QERROR(stdout, "recognized finger falied  \n");
    return -1;
  }
  data->id = static_cast<int32_t>(answer_u16(dev));
  return 0;
} QUERN_CATCH(-1)

int32_t BRxAlg_isFingerPresent(FingerPrint* thiz) noexcept try {
  // Blocks until a finger is there instead of answering at once, and reports it with 0.
  UsbPriv* p = usb_of(thiz);
  if (!p) return -1;
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  dev->mode = kReading;
  for (;;) {
    if (dev->mode != kReading) {
      QERROR(stdout, "BRxAlg_read :finger module had entried other mode [%d]\n", dev->mode);
      return -1;
    }
    uint16_t st = 0;
    const int32_t r = take_image(dev, &st, "DETECT_FINGER falied ret=%d\n");
    if (r == 0 && no_finger(st)) {
      lock.pause_ms(50);
      continue;
    }
    if (r == 0 && st == 0) {
      if (upload_image(dev, dev->imageBuf) < 0) {
        QERROR(stdout, "UPLOAD_IMAGE failed!!! \n");
        return -1;
      }
      // The two flags are used up separately: imageReady lets the next read skip its wait, and
      // imageHeld lets getFingerImage hand the picture out.
      dev->imageReady = 1;
      dev->imageHeld = 1;
      return 0;
    }
    // The outcome of the power cycle is not passed on: the caller gets -1 either way.
    recover(dev);
    return -1;
  }
} QUERN_CATCH(-1)

int32_t BRxAlg_insertData(FingerPrint* thiz, FingerPrintData* data) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p || !data || !data->data) return -1;
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  dev->mode = kStoring;
  int32_t result = -1;
  if (data->length < 1 || data->length > USB_FINGER_TEMPLATE_SZ) {
    QERROR(stdout, "data->length[%d] >maxchar_sz[%d] err!\n", data->length, USB_FINGER_TEMPLATE_SZ);
  } else if (const int32_t index = first_free_index(dev); index < 0) {
    QERROR(stdout, "GET_FIRSTVALID_ADD err!\n");
  } else {
    data->id = index;
    // The payload has a fixed size, so a template shorter than the maximum goes out padded with
    // zeros.
    uint8_t payload[4 + USB_FINGER_TEMPLATE_SZ] = {};
    // The index goes low byte first: 300, which is 0x12C, becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<uint8_t>(static_cast<uint32_t>(index) >> (8 * i));
    std::memcpy(payload + 4, data->data, static_cast<size_t>(data->length));
    result = command(dev, Cmd::StoreCharDirect, payload, sizeof payload) == 0 ? 0 : -1;
    wipe(payload, sizeof payload);
    // The span covers a whole packet: its head, the payload and two bytes after it.
    wipe(dev->dataBuf, USB_FINGER_PACKET_HEAD + sizeof payload + 2);
  }
  if (result < 0) QERROR(stdout, "BRxAlg_insertData failed!!! \n");
  return result;
} QUERN_CATCH(-1)

int32_t BRxAlg_stopOperation(FingerPrint* thiz) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p) return -1;
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  // A poll loop holds the lock except while it pauses, so this runs during a pause and the loop
  // sees the change when it wakes, within about 50 ms for a read and 500 ms for a collection. A
  // return of 0 means that the stop was noted, not that the other call has returned.
  if (dev->mode == kReading || dev->mode == kCollecting) {
    dev->mode = kStopped;
    return 0;
  }
  QERROR(stdout, "current mod=%d ,can not stop it!", dev->mode);
  return -1;
} QUERN_CATCH(-1)

int32_t BRxAlg_getFingerImage(FingerPrint* thiz, uint8_t* buf, int32_t size) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p || !p->dev->imageBuf) {
    QWARN("BRxAlg_getFingerImage fail!\n");
    return -1;
  }
  if (!buf || size < USB_FINGER_IMAGE_SZ) {
    QWARN("BRxAlg_getFingerImage fail! please check data.\n");
    return -1;
  }
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  // Unset until an image has been uploaded, and again after one was handed out, so a second call
  // fails until a new image comes.
  if (!dev->imageHeld) {
    QWARN("BRxAlg_getFingerImage fail!\n");
    return -1;
  }
  // Clears the whole buffer, so that bytes beyond the image do not keep old contents.
  std::memset(buf, 0, static_cast<size_t>(size));
  std::memcpy(buf, dev->imageBuf, USB_FINGER_IMAGE_SZ);
  // Handed out once: the library keeps no copy.
  wipe(dev->imageBuf, USB_FINGER_IMAGE_SZ);
  dev->imageHeld = 0;
  return 0;
} QUERN_CATCH(-1)

int32_t BRxAlg_getDevinfo(FingerPrint* thiz, FingerPrintDevInfo* info) noexcept try {
  UsbPriv* p = usb_of(thiz);
  if (!p || !info) return -1;
  Locked lock(p);
  UsbFingerDev* dev = p->dev;
  // A failed refresh is only logged: the caller still gets 0 and whatever the record held before.
  if (read_parameter_table(dev) < 0) QERROR(stdout, "GetDevPTable failed\n");
  std::memcpy(info->name, dev->moduleName, sizeof info->name);
  std::memcpy(info->version, dev->version, sizeof info->version);
  std::memcpy(info->sn, dev->sn, sizeof info->sn);
  return 0;
} QUERN_CATCH(-1)

int32_t BRxAlg_getImageInfo(FingerPrint* thiz, FingerPrintImageInfo* info) noexcept try {
  // Takes no lock, because the answer rests on the model and on constants and not on the device's
  // state.
  if (!usb_of(thiz) || !info) return -1;
  info->present = model_has_module() ? 1 : 0;
  info->width = FINGERPRINT_IMAGE_WIDTH;
  info->height = FINGERPRINT_IMAGE_HEIGHT;
  return 0;
} QUERN_CATCH(-1)
