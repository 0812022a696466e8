// The co-processor upgrade link: a firmware image goes from the main processor to the DM365 over
// "/dev/misc/spi0" in chunks, each with a header and its CRC-32, each acknowledged.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>

#include <quern/env.h>
#include <quern/peripheral_upgrade.h>

#include "misc/env.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "module/object.h"
#include "platform/platform.h"
#include "spi/spi.h"

namespace {

using namespace quern;

constexpr unsigned long kStartRequest = 0x40047301;
constexpr unsigned long kAnswerRequest = 0x80047304;
constexpr unsigned long kProbeRequest = 0x40047305;
constexpr uint32_t kEndFlag = 0x1234;
constexpr size_t kHeader = sizeof(Dm6446Block);
constexpr size_t kBufferSize = DM6446_CHUNK_MAX + 0x10;
constexpr size_t kEndMarkLength = sizeof DM6446_END_MARK - 1;

constexpr int kFirstProbePolls = 250;
constexpr int kRetryProbePolls = 50;
constexpr uint32_t kProbeIntervalMs = 40;
constexpr int kWriteRetries = 5;
constexpr uint32_t kWriteRetryMs = 50;
constexpr uint32_t kAnswerDelayMs = 20;
constexpr int kAnswerPolls = 150;
constexpr uint32_t kAnswerIntervalMs = 40;
constexpr int kMaxResends = 5;
constexpr uint32_t kFinishWaitMs = 5000;
constexpr int kFinishPolls = 180;
constexpr uint32_t kFinishIntervalMs = 500;

static_assert(kHeader == 16);

int g_fd = -1;
bool g_probed = false;
uint8_t* g_buffer = nullptr;

// Polls the probe answer until it has been seen twice.
bool probe(int fd, int polls) {
  int seen = 0;
  for (int i = 0; i < polls; ++i) {
    int32_t v = 0;
    if (platform::ioctl(fd, kProbeRequest, &v, sizeof v) == 0 && v == DM6446_ALIVE) {
      std::printf("=========>:  365 spi driver : <==========\n");
      if (++seen == 2) return true;
    }
    if (i + 1 < polls) platform::sleep_ms(kProbeIntervalMs);
  }
  std::printf("[libquern]: ERROR, Probe SPI between 6441 and 365 failed, upgrade failed\n");
  return false;
}

// The co-processor's answer, or 0 when it has none (yet).
int32_t answer(int fd) {
  int32_t v = 0;
  if (platform::ioctl(fd, kAnswerRequest, &v, sizeof v) != 0) return 0;
  return v;
}

// Polls for an answer: `polls` times, `interval_ms` apart; 0 when none came. `wanted` (when not
// 0) is the only answer that ends the wait.
int32_t wait_answer(int fd, int polls, uint32_t interval_ms, int32_t wanted = 0) {
  for (int i = 0; i < polls; ++i) {
    int32_t a = answer(fd);
    if (a != 0 && (wanted == 0 || a == wanted)) return a;
    platform::sleep_ms(interval_ms);
  }
  return 0;
}

bool write_all(int fd, const uint8_t* buf, size_t len) {
  return platform::write(fd, buf, len) == static_cast<ssize_t>(len);
}

int32_t send_end(int fd, uint32_t offset, uint32_t n) {
  Dm6446Block head{offset, n, 0, kEndFlag};  // no CRC: the end block carries no data
  std::memcpy(g_buffer, &head, kHeader);
  if (!write_all(fd, g_buffer, kHeader)) {
    QERROR(stderr, "[libquern]: ERROR, transmit upgrade-end failed\n");
    return -1;
  }
  platform::sleep_ms(kFinishWaitMs);
  if (wait_answer(fd, kFinishPolls, kFinishIntervalMs, DM6446_FINISHED) == DM6446_FINISHED) {
    std::printf("======>: upgrade365 sucess: <========\n");
    return static_cast<int32_t>(kHeader);
  }
  platform::sleep_ms(kFinishWaitMs);
  std::printf("======>: upgrade365 timeout when upgrade last buffer: <========\n");
  return -1;
}

// Writes the block; on failure probes the link again and tries again up to five times.
bool send_block(int fd, size_t len) {
  if (write_all(fd, g_buffer, len)) return true;
  QERROR(stderr, "[libquern]: ERROR, transmit upgrade-data failed\n");
  if (!probe(fd, kRetryProbePolls)) return false;
  for (int i = 0; i < kWriteRetries; ++i) {
    if (write_all(fd, g_buffer, len)) return true;
    platform::sleep_ms(kWriteRetryMs);
  }
  return false;
}

int32_t send_data(int fd, const uint8_t* data, uint32_t n, uint32_t offset) {
  for (int resends = 0;;) {
    Dm6446Block head{offset, n, env::crc32({data, n}), 0};
    std::memcpy(g_buffer, &head, kHeader);
    std::memcpy(g_buffer + kHeader, data, n);
    if (!send_block(fd, kHeader + n)) return -1;
    platform::sleep_ms(kAnswerDelayMs);
    int32_t a = wait_answer(fd, kAnswerPolls, kAnswerIntervalMs);
    if (a == DM6446_ACK) return static_cast<int32_t>(n);
    if (a == 0) {
      QERROR(stderr, "[LIBQUERN]====>:ERROR,  dm365 flash No ACK<======\n");
      return -1;
    }
    if (a != DM6446_RESEND) {
      QERROR(stderr, "unknown answer %#x\n", static_cast<unsigned>(a));
      return -1;
    }
    if (++resends == kMaxResends) {
      std::printf("dm365flash: resend updata failed\n");
      return -1;
    }
    std::printf("dm365flash: resend updata time = %d\n", resends);
  }
}

}  // namespace

extern "C" {

int32_t dm6446_open(const char*, int32_t, int32_t) noexcept try {
  if (g_fd > 0) return g_fd;
  int fd = open_object_device(DM6446_DEVICE, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    QERROR(stderr, "open dm6446 spi fail\n");
    return fd;
  }
  g_fd = fd;
  return fd;
} QUERN_CATCH(-1)

int32_t dm6446_close(void) noexcept try {
  if (g_fd > 0) platform::close(g_fd);
  g_fd = -1;
  std::free(g_buffer);
  g_buffer = nullptr;
  return 0;
} QUERN_CATCH(-1)

int32_t dm6446_read(int32_t, void*, int32_t) noexcept try {
  std::puts("dm6446 spi driver not support !");
  return -1;
} QUERN_CATCH(-1)

int32_t dm6446_write(int32_t fd, const void* data, int32_t len, uint32_t offset, int32_t cmd) noexcept try {
  if (fd < 1) {
    QERROR(stderr, "fd not open\n");
    return -1;
  }
  if (cmd == DM6446_CMD_NONE) return 0;
  if (cmd != DM6446_CMD_SEND) {
    QERROR(stderr, "CMD WRONG !\n");
    return -1;
  }
  // The first transfer of the process makes sure the co-processor is there, whatever it sends.
  if (!g_probed) {
    if (!probe(fd, kFirstProbePolls)) return -1;
    std::printf("[DEBUG]=======>: Libquern:  transmation alive between 6441 and 365 <=====\n");
    g_probed = true;
  }
  // Every chunk is long enough to be compared with the end mark.
  if (!data || len < static_cast<int32_t>(kEndMarkLength)) {
    QERROR(stderr, "data=%p,len=%d\n", data, len);
    return -1;
  }
  if (!g_buffer) {
    g_buffer = static_cast<uint8_t*>(std::calloc(1, kBufferSize));
    if (!g_buffer) {
      QERROR(stderr, "upgrade calloc fail\n");
      return -1;
    }
  }
  int32_t start = DM6446_CMD_SEND;
  platform::ioctl(fd, kStartRequest, &start, sizeof start);
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(len), DM6446_CHUNK_MAX);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (std::memcmp(bytes, DM6446_END_MARK, kEndMarkLength) == 0) return send_end(fd, offset, n);
  return send_data(fd, bytes, n, offset);
} QUERN_CATCH(-1)

}  // extern "C"

namespace quern::coproc {

void reset_process_state() {
  dm6446_close();
  g_probed = false;
}

namespace {
const state::Registrar kReset{{.forget = reset_process_state}};
}  // namespace

}  // namespace quern::coproc
