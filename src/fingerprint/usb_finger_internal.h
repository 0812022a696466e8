// What the USB fingerprint module's operations share with its transport.
#pragma once

#include <cstdint>
#include <functional>

#include <quern/usb_finger.h>

namespace quern::usbfinger {

inline constexpr int kOpSend = 0x8606;     // vendor command 0x86, 6-byte block: a packet to the module
inline constexpr int kOpReceive = 0x8506;  // vendor command 0x85: the module's answer
inline constexpr int kRetryMs = 200;

// The first "/dev/sg*" node of the type that `accept` takes (it is given the open descriptor and
// keeps it when it returns true, else the search closes it and goes on); -1 when none.
int search(int type, const std::function<bool(int fd)>& accept);
// The module: the first type-5 node that answers the parameter-table request (read into dev),
// whose descriptor goes into dev->fd; -1 when none. *seen (may be null) tells whether any type-5
// node was found at all.
int find_module(UsbFingerDev* dev, bool* seen);
// CRC-16 of the bytes (fewer than 65536).
uint16_t crc16(const uint8_t* bytes, uint32_t len);
// Reads length bytes of image data into the data buffer, with the retries of Read_packet and no
// checksum.
int32_t read_raw(UsbFingerDev* dev, int32_t length, int32_t timeout_ms);
// Reads the module's parameter table into the device record: 0 or -1.
int32_t read_parameter_table(UsbFingerDev* dev);

}  // namespace quern::usbfinger

namespace quern::usbfinger {

// The module's commands.
enum class Cmd {
  RedressImage,    // 803: takes an image; status 4 or 5: no finger yet
  UploadImage,     // 804: the image follows raw
  GenChar,         // 805
  StoreChar,       // 807: status 0x12: the finger is stored already
  SearchChar,      // 808
  DeleteChar,      // 809
  DeleteAll,       // 810
  GetChar,         // 812
  ReadParTable,    // 817
  MergeChar,       // 822
  StoreCharDirect, // 834
  ReadCharDirect,  // 835
  FirstValidAdd,   // 836
  TemplateCount,   // 838
};

// Answer data start (after the status).
inline constexpr int kAnswerData = 19;

// Sends the command with its data and reads its answer into the data buffer: a negative transport
// result (with the command's send-failure line), or 0 with the answer's status in *status (its
// line printed unless the caller reports that status itself).
// `send_failed` replaces the command's own send-failure line.
int32_t exchange(UsbFingerDev* dev, Cmd cmd, const uint8_t* data, uint16_t n, uint16_t* status,
                 const char* send_failed = nullptr);
// The same, 0 only for status 0, -1 for another status.
int32_t command(UsbFingerDev* dev, Cmd cmd, const uint8_t* data = nullptr, uint16_t n = 0);
// A command whose data is one little-endian number of `bytes` bytes.
int32_t command_with(UsbFingerDev* dev, Cmd cmd, uint32_t value, int bytes, uint16_t* status = nullptr);
// The image into buf (USB_FINGER_IMAGE_SZ bytes): 0 or negative.
int32_t upload_image(UsbFingerDev* dev, uint8_t* buf);
// The first free template index, or -1.
int32_t first_free_index(UsbFingerDev* dev);
// Answer numbers.
uint32_t answer_u16(const UsbFingerDev* dev, int at = kAnswerData);
uint32_t answer_u32(const UsbFingerDev* dev, int at = kAnswerData);

}  // namespace quern::usbfinger
