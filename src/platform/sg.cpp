/*
 * Issues SCSI generic requests. For a virtual descriptor sg_io checks the request, packs header,
 * command, sense room and data into one buffer, sends it with a single ioctl and unpacks the
 * answer into the caller's structure and buffers. A failed ioctl leaves that structure and those
 * buffers untouched.
 */
#include "platform/sg.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <vector>

#include "platform/platform.h"
#include "platform/vdev_protocol.h"

namespace quern::platform {

namespace {
bool writes_data(int dir) { return dir == SG_DXFER_TO_DEV || dir == SG_DXFER_TO_FROM_DEV; }
bool reads_data(int dir) { return dir == SG_DXFER_FROM_DEV || dir == SG_DXFER_TO_FROM_DEV; }
}  // namespace

int sg_io(int fd, sg_io_hdr_t* h) {
  if (!is_virtual(fd)) return ::ioctl(fd, kSgIo, h);
  if (!h) {
    errno = EFAULT;
    return -1;
  }
  if (h->interface_id != 'S') {
    errno = ENOSYS;  // as the driver answers a request of another interface
    return -1;
  }
  const int dir = h->dxfer_direction;
  if (h->cmd_len == 0 || h->cmd_len > kSgMaxCdb || !h->cmdp || h->iovec_count != 0 ||
      (dir != SG_DXFER_NONE && !writes_data(dir) && !reads_data(dir))) {
    errno = EINVAL;
    return -1;
  }
  // Without a transfer dxfer_len is ignored, and without a sense buffer no room is reserved for
  // one.
  const uint32_t data_len = dir == SG_DXFER_NONE ? 0 : h->dxfer_len;
  const uint8_t sense_len = h->sbp ? h->mx_sb_len : 0;
  // A 10-byte command with 32 sense bytes and 512 data bytes makes 40 + 10 + 32 + 512 = 594:
  // command at 40, sense at 50, data at 82.
  const size_t total = sizeof(SgFlatHeader) + h->cmd_len + sense_len + size_t{data_len};
  if (total > vdev::kMaxPayload || (data_len && !h->dxferp)) {
    errno = EINVAL;
    return -1;
  }
  std::vector<uint8_t> rec(total, 0);
  SgFlatHeader head{};
  head.dxfer_direction = dir;
  head.cmd_len = h->cmd_len;
  head.mx_sb_len = sense_len;
  head.dxfer_len = data_len;
  head.timeout = h->timeout;
  head.flags = h->flags;
  std::memcpy(rec.data(), &head, sizeof head);
  uint8_t* cdb = rec.data() + sizeof head;
  uint8_t* sense = cdb + h->cmd_len;
  uint8_t* data = sense + sense_len;
  std::memcpy(cdb, h->cmdp, h->cmd_len);
  if (data_len && writes_data(dir)) std::memcpy(data, h->dxferp, data_len);
  int r = ioctl(fd, kSgIo, rec.data(), rec.size());
  if (r < 0) return r;
  std::memcpy(&head, rec.data(), sizeof head);
  h->status = head.status;
  h->masked_status = head.masked_status;
  h->msg_status = head.msg_status;
  // Capped at the room offered, so a larger count in the reply cannot overrun the caller's sense
  // buffer.
  h->sb_len_wr = std::min(head.sb_len_wr, sense_len);
  h->host_status = head.host_status;
  h->driver_status = head.driver_status;
  h->resid = head.resid;
  h->duration = head.duration;
  h->info = head.info;
  if (h->sb_len_wr) std::memcpy(h->sbp, sense, h->sb_len_wr);
  if (data_len && reads_data(dir)) std::memcpy(h->dxferp, data, data_len);
  return r;
}

}  // namespace quern::platform
