// What a failed SCSI generic request means: its SCSI, host and driver status and its sense data,
// in the negative categories the module's callers retry on.
#define QUERN_UNIT "../src/fingerprint/usb_finger_comm.cpp"
#include <cstring>

#include <quern/usb_finger.h>
#include "module/entry.h"

namespace {

constexpr int kCheckCondition = 0x01;       // masked SCSI status
constexpr int kCommandTerminated = 0x11;
constexpr int kDriverSense = 8;
constexpr int kDriverTimeout = 6;

}  // namespace

int32_t sg_scsi_normalize_sense(const uint8_t* sense, int32_t senseLen, UsbFingerSense* out) noexcept try {
  if (out) std::memset(out, 0, sizeof *out);
  if (!sense || senseLen < 1) return 0;
  const uint8_t code = sense[0] & 0x7F;
  if ((code & 0x70) != 0x70) return 0;
  UsbFingerSense s{};
  s.responseCode = code;
  if (code >= 0x72) {  // descriptor format
    if (senseLen > 1) s.senseKey = sense[1] & 0x0F;
    if (senseLen > 2) s.asc = sense[2];
    if (senseLen > 3) s.ascq = sense[3];
    if (senseLen > 7) s.additionalLength = sense[7];
  } else {  // fixed format
    if (senseLen > 2) s.senseKey = sense[2] & 0x0F;
    if (senseLen > 7) {
      s.additionalLength = sense[7];
      const int covered = 8 + sense[7];
      if (senseLen > 12 && covered > 12) s.asc = sense[12];
      if (senseLen > 13 && covered > 13) s.ascq = sense[13];
    }
  }
  if (out) *out = s;
  return 1;
} QUERN_CATCH(0)

int32_t sg_err_category_sense(const uint8_t* sense, int32_t senseLen) noexcept try {
  UsbFingerSense s;
  if (!sense || senseLen <= 2 || !sg_scsi_normalize_sense(sense, senseLen, &s)) return -1;
  switch (s.senseKey) {
    case 0:
      return 0;
    case 5:  // illegal request: an unknown opcode, or anything else
      return s.asc == 0x20 && s.ascq == 0 ? -4 : -5;
    case 7:
      return -7;
    case 10:
      return -6;
    case 11:  // aborted command; 0x10 is a protection check
      return s.asc == 0x10 ? -7 : -6;
    default:  // 1-4, 6, 8, 9 and 12-15
      return -1;
  }
} QUERN_CATCH(-1)

int32_t sg_err_category_sub(int32_t, int32_t scsiStatus, int32_t hostStatus, int32_t driverStatus,
                            const uint8_t* sense, int32_t senseLen) noexcept try {
  const int s = (scsiStatus >> 1) & 0x7F;
  const int h = hostStatus;
  const int d = driverStatus & 0x0F;
  if (s == 0 && h == 0 && d == 0) return 0;
  if (s == kCheckCondition || s == kCommandTerminated || d == kDriverSense)
    return sg_err_category_sense(sense, senseLen);
  if (h == 1 || h == 2 || h == 3) return -2;  // no connect, bus busy, time-out
  if (h == 5 || h == 7) return -1;            // aborted, parity
  if (d == kDriverTimeout) return -2;
  return -8;
} QUERN_CATCH(-1)

int32_t sg_err_category(const sg_io_hdr_t* io) noexcept try {
  if (!io) return -1;
  return sg_err_category_sub(0, io->status, io->host_status, io->driver_status, io->sbp, io->sb_len_wr);
} QUERN_CATCH(-1)
