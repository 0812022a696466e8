// The module's commands: each one's id, answer length and error lines, one exchange for all.
#define QUERN_UNIT "../src/fingerprint/BRxAlg_usb_finger.cpp"
#include <array>
#include <cstdio>
#include <cstring>

#include "fingerprint/usb_finger_internal.h"
#include "module/log.h"

namespace quern::usbfinger {

namespace {

constexpr int kTimeoutMs = 3000;
// Fills the quiet slots of commands whose bad statuses are all printed.
constexpr uint16_t kNone = 0xFFFF;

// One row drives a whole exchange: what to send, how many bytes to wait for and what to print when
// it fails.
struct Command {
  const char* helper;  // the function its lines name
  uint16_t id;
  // The whole answer, not only its data. Data starts at byte 19 and two bytes follow it, so 21
  // means status only, 25 adds a four-byte number and 831 adds an 810-byte template.
  int32_t answer;      // bytes
  const char* send_failed;
  // Null for the image upload, which does not go through exchange and has no status to report.
  const char* bad_status;
  uint16_t quiet[2];   // statuses the caller reports itself
};

// In the order of Cmd.
constexpr Command kCommands[] = {
    {"CMD_GET_REDRESS_IMAGE", 803, 21, "CMD_GET_REDRESS_IMAGE falied ret=%d\n",
     "GET_REDRESS_IMAGE error rtCode=[0x%x] \n", {4, 5}},
    {"CMD_UPLOAD_IMAGE", 804, 0, "UPLOAD_IMAGE falied ret=%d\n", nullptr, {kNone, kNone}},
    {"CMD_GEN_CHAR", 805, 21, "GEN_CHAR falied ret=%d\n", "GEN_CHAR error rtCode=[0x%x]\n", {kNone, kNone}},
    {"CMD_STORE_CHAR", 807, 25, "STORE_CHAR falied ret=%d\n", "STORE_CHAR error rtCode=[0x%x] \n", {0x12, kNone}},
    {"CMD_SEARCH_CHAR", 808, 25, "DELETE_all_CHAR falied ret=%d\n", "SEARCH_CHAR error rtCode=[0x%x] \n",
     {kNone, kNone}},
    {"CMD_DELETE_CHAR", 809, 21, "DELETE_CHAR falied ret=%d\n", "DELETE_CHAR error rtCode=[0x%x] \n", {kNone, kNone}},
    {"CMD_DELETE_all_CHAR", 810, 21, "DELETE_all_CHAR falied ret=%d\n", "DELETE_all_CHAR error rtCode=[0x%x]\n",
     {kNone, kNone}},
    {"CMD_GET_CHAR", 812, 831, "DELETE_all_CHAR falied ret=%d\n", "GET_CHAR error rtCode=[0x%x] \n", {kNone, kNone}},
    {"GetDevPTable", 817, 145, "GetDevPTable falied ret=%d\n", "CMD_READ_PAR_TABLE error rtCode=[0x%x] \n",
     {kNone, kNone}},
    {"CMD_MERGE_CHAR", 822, 23, "MERGE_CHAR falied ret=%d\n", "MERGE_CHAR error rtCode=[0x%x]\n", {kNone, kNone}},
    {"CMD_STORE_CHAR_DIRECT", 834, 21, "STORE_CHAR falied ret=%d\n", "STORE_CHAR_DIRECT error rtCode=[0x%x] \n",
     {kNone, kNone}},
    {"CMD_READ_CHAR_DIRECT", 835, 831, "DELETE_all_CHAR falied ret=%d\n", "READ_CHAR_DIRECT error rtCode=[0x%x] \n",
     {kNone, kNone}},
    {"CMD_GET_FIRSTVALID_ADD", 836, 25, "GET_FIRSTVALID_ADD falied ret=%d\n", "GET_FIRSTVALID_ADD error rtCode=[0x%x]",
     {kNone, kNone}},
    {"CMD_GET_TEMPLATE_NUM", 838, 23, "DELETE_all_CHAR falied ret=%d\n", "SEARCH_CHAR error rtCode=[0x%x] \n",
     {kNone, kNone}},
};
// Catches a missing or extra row, but not two rows swapped: the order must be kept by hand, since
// info indexes by the enum value.
static_assert(std::size(kCommands) == static_cast<size_t>(Cmd::TemplateCount) + 1);

const Command& info(Cmd c) { return kCommands[static_cast<size_t>(c)]; }

// The format is one of the table's, with one number.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void say(const Command& c, int line, const char* fmt, int value) {
  log_line(stdout, LogForm::Error, QUERN_UNIT, c.helper, line, fmt, value);
}
#pragma GCC diagnostic pop

// Sends the command packet.
int32_t send(UsbFingerDev* dev, const Command& c, const uint8_t* data, uint16_t n) {
  // Room for the head, the largest data and the two bytes that end a packet.
  std::array<uint8_t, USB_FINGER_PACKET_HEAD + USB_FINGER_DATA_MAX + 2> packet;
  if (Construct_Cmd_XferBuf(packet.data(), c.id, data, n) < 0) return -1;
  // The last 0 but one selects dataBuf, so sending overwrites the previous answer there. Anything
  // needed from that answer must be copied out first.
  return WR_Cmd(dev, SG_DXFER_TO_DEV, packet.data(), USB_FINGER_PACKET_HEAD + n + 2u, 0, kOpSend);
}

}  // namespace

uint32_t answer_u16(const UsbFingerDev* dev, int at) {
  return static_cast<uint32_t>(dev->dataBuf[at] | dev->dataBuf[at + 1] << 8);
}

// Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into the
// sign bit of an int.
uint32_t answer_u32(const UsbFingerDev* dev, int at) {
  const uint8_t* b = dev->dataBuf + at;
  return b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// The one path for commands with a status. The answer stays in dev->dataBuf, where answer_u16 and
// answer_u32 read it until the next transfer. A return of 0 means only that an answer came; the
// module may still have refused, which the status tells.
int32_t exchange(UsbFingerDev* dev, Cmd cmd, const uint8_t* data, uint16_t n, uint16_t* status,
                 const char* send_failed) {
  const Command& c = info(cmd);
  int32_t r = send(dev, c, data, n);
  if (r >= 0) r = Read_packet(dev, c.answer, kTimeoutMs);
  if (r < 0) {
    // A failed read is reported with the same line as a failed send; only the number printed tells
    // them apart.
    say(c, __LINE__, send_failed ? send_failed : c.send_failed, r);
    return r;
  }
  const uint16_t st = static_cast<uint16_t>(answer_u16(dev, USB_FINGER_PACKET_HEAD));
  if (st != 0 && st != c.quiet[0] && st != c.quiet[1]) say(c, __LINE__, c.bad_status, st);
  // Not reached after a transport failure, so callers set their status variable beforehand.
  if (status) *status = st;
  return 0;
}

// A refusal by the module gives -1, which a transport failure can give too. A caller that must
// tell them apart uses exchange.
int32_t command(UsbFingerDev* dev, Cmd cmd, const uint8_t* data, uint16_t n) {
  uint16_t st = 0;
  int32_t r = exchange(dev, cmd, data, n, &st);
  if (r < 0) return r;
  return st == 0 ? 0 : -1;
}

// bytes must be 0 to 4, the size of the local array. For example, value 300 with bytes 2 sends
// 0x2C, 0x01.
int32_t command_with(UsbFingerDev* dev, Cmd cmd, uint32_t value, int bytes, uint16_t* status) {
  uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                   static_cast<uint8_t>(value >> 24)};
  uint16_t st = 0;
  int32_t r = exchange(dev, cmd, le, static_cast<uint16_t>(bytes), &st);
  // Stored before the result is checked: after a transport failure the caller sees status 0, so
  // the return value has to be looked at first.
  if (status) *status = st;
  if (r < 0) return r;
  return st == 0 ? 0 : -1;
}

// The answer is raw image data with no status, so this sends the command itself and then collects
// three parts. When a later part fails, buf already holds the earlier ones.
int32_t upload_image(UsbFingerDev* dev, uint8_t* buf) {
  const Command& c = info(Cmd::UploadImage);
  int32_t r = send(dev, c, nullptr, 0);
  if (r < 0) {
    say(c, __LINE__, c.send_failed, r);
    return r;
  }
  // 73728 bytes in all, which buf must be able to take.
  static constexpr int32_t kParts[] = {32768, 32768, 8192};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    r = read_raw(dev, kParts[i], kTimeoutMs);
    if (r < 0) {
      if (i < 2) {
        log_line(stdout, LogForm::Error, QUERN_UNIT, c.helper, __LINE__, "read img part[%d] error \n", i);
      } else {
        log_line(stdout, LogForm::Error, QUERN_UNIT, c.helper, __LINE__, "read img  error, leftlen=%d \n", kParts[i]);
      }
      return r;
    }
    // Every part lands at the start of dataBuf, so it is copied out before the next read replaces
    // it.
    std::memcpy(buf + at, dev->dataBuf, static_cast<size_t>(kParts[i]));
    at += static_cast<size_t>(kParts[i]);
  }
  return 0;
}

int32_t first_free_index(UsbFingerDev* dev) {
  int32_t r = command(dev, Cmd::FirstValidAdd);
  if (r < 0) return -1;
  const auto index = static_cast<int32_t>(answer_u32(dev));
  QINFO("CMD_GET_FIRSTVALID_ADD  ID=%d \n", index);
  return index;
}

// Also the test by which find_module recognises the module. On failure the serial number, capacity
// and names in dev keep their former values.
int32_t read_parameter_table(UsbFingerDev* dev) {
  if (command(dev, Cmd::ReadParTable) < 0) return -1;
  const uint8_t* d = dev->dataBuf + kAnswerData;
  std::memcpy(dev->sn, d, sizeof dev->sn);
  dev->capacity = answer_u32(dev, kAnswerData + 4);
  std::memcpy(dev->moduleName, d + 44, sizeof dev->moduleName);
  std::memcpy(dev->version, d + 64, sizeof dev->version);
  QINFO("capacity: %d \n", static_cast<int>(dev->capacity));
  // The precision bounds the print, because the copied bytes need not end in a null.
  QINFO("module: %.20s \n", dev->moduleName);
  QINFO("Version : %.20s \n", dev->version);
  QINFO("SN: %x %x %x %x \n", dev->sn[0], dev->sn[1], dev->sn[2], dev->sn[3]);
  return 0;
}

}  // namespace quern::usbfinger
