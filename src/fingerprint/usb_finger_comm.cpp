// The USB fingerprint module behind the SCSI generic driver: finding its node, building and issuing
// SG_IO requests, and power-cycling it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>

#include <quern/gpio.h>
#include <quern/usb_finger.h>

#include "fingerprint/usb_finger_internal.h"
#include "module/entry.h"
#include "module/log.h"
#include "platform/platform.h"
#include "platform/sg.h"

namespace quern::usbfinger {

namespace {
// Both are written 0 and then 1 to cut and restore the module's power.
constexpr int kPowerLines[] = {61, 63};
// With a second between searches, the module gets at least 11 seconds to come back before the
// reset gives up.
constexpr int kResetSearches = 12;
}  // namespace

// Nodes are tried in directory order, which need not be numeric. One that cannot be opened or
// queried, or is of another type, is passed over and the search goes on. The caller owns the
// descriptor returned.
int search(int type, const std::function<bool(int fd)>& accept) {
  DIR* d = platform::opendir("/dev/");
  if (!d) {
    QERROR(stdout, "couldn't open directory '/dev/'\n");
    return -1;
  }
  int found = -1;
  // readdir64: a 32-bit build reads 64-bit directory offsets too.
  while (struct dirent64* e = ::readdir64(d)) {
    if (std::strncmp(e->d_name, "sg", 2) != 0) continue;
    // A directory entry name has at most 255 characters, so with "/dev/" and the null it needs 261
    // bytes.
    char path[300];
    std::snprintf(path, sizeof path, "/dev/%s", e->d_name);
    int fd = platform::open(path, O_RDWR);
    if (fd < 0) {
      QERROR(stdout, "can't open  file:[%s]\n", path);
      continue;
    }
    QINFO("dev path:/dev/%s \n", e->d_name);
    struct sg_scsi_id id{};
    int r = platform::ioctl(fd, platform::kSgGetScsiId, &id, sizeof id);
    if (r < 0) {
      platform::close(fd);
      QERROR(stdout, "SG_GET_SCSI_ID  falied =[%d]\n", r);
      continue;
    }
    QINFO("type: %d \n", id.scsi_type);
    if (id.scsi_type != type) {
      platform::close(fd);
      QERROR(stdout, "error  type =[%d]\n", id.scsi_type);
      continue;
    }
    if (accept(fd)) {
      found = fd;
      break;
    }
    platform::close(fd);
  }
  ::closedir(d);
  return found;
}

// Overwrites dev->fd without closing it, so a descriptor already held there must be closed first,
// as reset_device_by_power does.
int find_module(UsbFingerDev* dev, bool* seen) {
  dev->fd = search(USB_FINGER_SCSI_TYPE, [dev, seen](int fd) {
    if (seen) *seen = true;
    // The table request goes out through dev->fd, so the candidate has to be in place before it is
    // asked.
    dev->fd = fd;
    if (read_parameter_table(dev) == 0) return true;
    // search closes this descriptor next, so dev must not keep its number.
    dev->fd = -1;
    return false;
  });
  return dev->fd;
}

}  // namespace quern::usbfinger

using namespace quern;

// Takes the first node of the type without asking whether a module answers behind it. The caller
// must close the descriptor.
int32_t search_file_path(int32_t type) noexcept try {
  return usbfinger::search(type, [](int) { return true; });
} QUERN_CATCH(-1)

sg_io_hdr_t* sg_init_io_hdr() noexcept try {
  auto* io = static_cast<sg_io_hdr_t*>(std::calloc(1, sizeof(sg_io_hdr_t)));
  if (!io) {
    QERROR(stdout, "sg_init_io_hdr malloc failed \n");
    return nullptr;
  }
  // The sg driver requires this letter to recognise the header layout.
  io->interface_id = 'S';
  // Milliseconds.
  io->timeout = 4000;
  io->flags = 2;
  return io;
} QUERN_CATCH(nullptr)

void sg_destroy_io_hdr(sg_io_hdr_t* io) noexcept try { std::free(io); } QUERN_CATCH()

int32_t sg_build_cdb(uint8_t* cdb, int32_t opSize, uint32_t lba, uint32_t count) noexcept try {
  // opSize packs two values: 0x8606 gives block size 6 here and opcode 0x86 for cdb[0] below.
  const int size = opSize & 0xFF;
  if (size != 6) {
    QINFO(" cdb size %d is not supported yet!!", size);
    return -1;
  }
  if (count > 256) {
    QINFO("for 6 byte commands, maximum number of blocks is 256\n");
    return -1;
  }
  if (!cdb) return -1;
  std::memset(cdb, 0, 6);
  cdb[0] = static_cast<uint8_t>((opSize >> 8) & 0xFF);
  cdb[1] = static_cast<uint8_t>((lba >> 16) & 0xFF);
  cdb[2] = static_cast<uint8_t>((lba >> 8) & 0xFF);
  cdb[3] = static_cast<uint8_t>(lba & 0xFF);
  // The length field is one byte, and 6-byte block commands write 256 as 0.
  cdb[4] = static_cast<uint8_t>(count == 256 ? 0 : count);
  return 0;
} QUERN_CATCH(-1)

void sg_set_xfer_data(sg_io_hdr_t* io, void* data, uint32_t length) noexcept try {
  if (!io) return;
  io->dxferp = data;
  io->dxfer_len = length;
} QUERN_CATCH()

void sg_set_sense_data(sg_io_hdr_t* io, uint8_t* sense, uint32_t length) noexcept try {
  if (!io) return;
  io->sbp = sense;
  // The header's field is a single byte: without the cap a length of 256 would become 0.
  io->mx_sb_len = static_cast<unsigned char>(length > 255 ? 255 : length);
} QUERN_CATCH()

int32_t sg_build_sgio_hdr(UsbFingerDev* dev, int32_t direction, const uint8_t* data, uint32_t length,
                          int32_t choice) noexcept try {
  // Points the request at the device record's own buffers, so the record must outlive the transfer
  // and serves one request at a time. Choice 0 is the data buffer and 1 the command buffer;
  // another value leaves buf null and is refused below.
  if (!dev || !dev->io) return -1;
  uint8_t* buf = nullptr;
  uint32_t room = 0;
  if (choice == 0) {
    buf = dev->dataBuf;
    room = USB_FINGER_DATA_BUF_SZ;
  } else if (choice == 1) {
    buf = dev->cmdBuf;
    room = USB_FINGER_CMD_BUF_SZ;
  }
  // A transfer never runs past the buffer it lands in.
  if (!buf || length > room) {
    QERROR(stdout, "sd_build_sgio_hdr erro xfer sz\n");
    return -1;
  }
  sg_io_hdr_t* io = dev->io;
  io->cmdp = dev->cdb;
  io->cmd_len = dev->cdbLen;
  io->dxfer_direction = direction;
  if (direction == SG_DXFER_TO_DEV && data && length) {
    // memmove, because data may already lie in the same buffer.
    std::memmove(buf, data, length);
  } else {
    // Clears the area before a read, so a short transfer does not leave bytes of an earlier answer
    // behind.
    std::memset(buf, 0, length);
  }
  sg_set_xfer_data(io, buf, length);
  sg_set_sense_data(io, dev->senseBuf, USB_FINGER_SENSE_SZ);
  return 0;
} QUERN_CATCH(-1)

int32_t sg_execute_sgio_hdr(UsbFingerDev* dev) noexcept try {
  if (!dev || !dev->io) return -1;
  if (platform::sg_io(dev->fd, dev->io) < 0) {
    // An ioctl that fails gives -2, the same value the sense code uses for no connection, a busy
    // bus or a time-out. Otherwise the result is 0 or a negative category.
    QERROR(stdout, "Sending SCSI Command failed.\n");
    return -2;
  }
  return sg_err_category(dev->io);
} QUERN_CATCH(-1)

int32_t WR_Cmd(UsbFingerDev* dev, int32_t direction, const uint8_t* data, uint32_t length, int32_t choice,
               int32_t opSize) noexcept try {
  if (!dev) return -1;
  if (sg_build_cdb(dev->cdb, opSize, 0, 0) < 0) return -1;
  // Must be set before the header is built, which copies it into cmd_len.
  dev->cdbLen = 6;
  if (sg_build_sgio_hdr(dev, direction, data, length, choice) < 0) return -1;
  return sg_execute_sgio_hdr(dev);
} QUERN_CATCH(-1)

int32_t reset_device_by_power(UsbFingerDev* dev) noexcept try {
  if (!dev) return -1;
  // Closed before the power goes, since the node is looked up afresh afterwards. From here until a
  // search succeeds dev->fd is -1, also when the GPIO is not available.
  if (dev->fd >= 0) platform::close(dev->fd);
  dev->fd = -1;
  GPIO* gpio = pg_gpio;
  if (!gpio || !gpio->writeBit) return -1;
  for (int line : usbfinger::kPowerLines) gpio->writeBit(gpio, line, 0);
  platform::sleep_ms(500);
  for (int line : usbfinger::kPowerLines) gpio->writeBit(gpio, line, 1);
  platform::sleep_ms(1000);
  // seen stays true once any round meets a node of the right type, and so picks the message at the
  // end: a node that gave no table, or no node at all.
  bool answered = false, seen = false;
  for (int i = 0; i < usbfinger::kResetSearches && !answered; ++i) {
    // No extra wait before the first search, as the second after power-on has just passed.
    if (i) platform::sleep_ms(1000);
    answered = usbfinger::find_module(dev, &seen) >= 0;
  }
  if (answered) return 0;
  if (seen) {
    QERROR(stdout, "GetDevPTable failed\n");
  } else {
    QERROR(stdout, "reset device failed end --------\n");
  }
  return -1;
} QUERN_CATCH(-1)

void dump_cdb(const uint8_t* cdb, int32_t length) noexcept try {
  if (!cdb || length < 0) return;
  std::string s;
  // The longest item, with a two-digit byte, takes 17 bytes with its null.
  char item[24];
  for (int32_t i = 0; i < length; ++i) {
    std::snprintf(item, sizeof item, "[libquern] 0x%x ", cdb[i]);
    s += item;
  }
  QINFO("dump_cdb:\n %s", s.c_str());
} QUERN_CATCH()

void dump_buf(const uint8_t* buf, int32_t length, const char* label) noexcept try {
  if (!buf || length < 0) return;
  std::string s;
  // "0xff " and its null take 6 bytes.
  char item[8];
  for (int32_t i = 0; i < length; ++i) {
    std::snprintf(item, sizeof item, "0x%x ", buf[i]);
    s += item;
  }
  QINFO("[%s] len[%d]\n %s", label ? label : "", length, s.c_str());
} QUERN_CATCH()
