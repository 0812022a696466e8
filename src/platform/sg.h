// SCSI generic requests (SG_IO). The request holds pointers to the command block, the data and the
// sense buffer, so a virtual device gets it flattened into one record (docs/virtual-devices.md).
#pragma once

#include <cstdint>
#include <scsi/sg.h>

namespace quern::platform {

inline constexpr unsigned long kSgIo = 0x2285;         // SG_IO
inline constexpr unsigned long kSgGetScsiId = 0x2276;  // SG_GET_SCSI_ID, a 32-byte sg_scsi_id
inline constexpr uint32_t kSgMaxCdb = 16;

// The kernel's request differs by build: 64 bytes where pointers are 32 bits (the board, armel),
// 88 on a 64-bit host. Neither layout reaches a virtual device.
static_assert(sizeof(sg_io_hdr_t) == (sizeof(void*) == 4 ? 64 : 88), "sg_io_hdr of this build");
static_assert(sizeof(struct sg_scsi_id) == 32, "sg_scsi_id is the same on every build");

// Runs the request; the ioctl's result (-1 and errno on failure). A virtual device fills the
// status fields, the sense bytes, the residual count and the data read as a driver does.
int sg_io(int fd, sg_io_hdr_t* h);

// The flattened request: this header, the command block (cmd_len bytes), room for the sense
// bytes (mx_sb_len), then the data (dxfer_len bytes: written data for a transfer to the device,
// room for the data read otherwise). The device answers in place: the reply fields of the header,
// the sense bytes and the data read.
struct SgFlatHeader {
  int32_t dxfer_direction;  // SG_DXFER_NONE (-1), TO_DEV (-2), FROM_DEV (-3), TO_FROM_DEV (-4)
  uint8_t cmd_len;
  uint8_t mx_sb_len;
  uint16_t reserved;
  uint32_t dxfer_len;
  uint32_t timeout;  // ms
  uint32_t flags;
  // Reply.
  uint8_t status;
  uint8_t masked_status;
  uint8_t msg_status;
  uint8_t sb_len_wr;
  uint16_t host_status;
  uint16_t driver_status;
  int32_t resid;
  uint32_t duration;
  uint32_t info;
};
static_assert(sizeof(SgFlatHeader) == 40);

}  // namespace quern::platform
