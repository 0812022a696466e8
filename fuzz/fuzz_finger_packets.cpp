// Packets of the fingerprint module behind the MCU, as any module may send them, read back as a
// template: one packet reaches the answer queues at each of the read's polls. The read never
// writes past the caller's buffer, returns no more than it holds, and leaves it zeroed on a
// failure; the queues take any packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <quern/fingerprint.h>
#include <quern/ver.h>

#include "fuzz_root.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each poll of the read hands the next packet of the input to the MCU link's parser.
class FeedingClock final : public quern::platform::Clock {
 public:
  void start(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
  }
  int64_t monotonic_ns() override { return now_; }
  int64_t realtime_ns() override { return now_; }
  void sleep_ns(int64_t ns) override { now_ += ns; }
  int64_t sleep_ns(int64_t ns, quern::platform::Wakeup&) override {
    feed();
    now_ += ns == kForever ? 1'000'000 : ns;
    return 0;
  }

 private:
  // {length, packet}: the packet as long as the input allows.
  void feed() {
    if (size_ == 0) return;
    size_t n = std::min<size_t>(data_[0], size_ - 1);
    Bytes p(data_ + 1, data_ + 1 + n);
    data_ += 1 + n;
    size_ -= 1 + n;
    PINGERPRINT_parseMsg(p.empty() ? nullptr : p.data(), static_cast<int32_t>(p.size()));
  }
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int64_t now_ = 1'000'000'000'000;
};

FeedingClock g_clock;
FingerPrint* g_fp = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet_library(argc, argv);
  fuzz::make_root();
  std::strcpy(dev_hwinfo.product_model, "GSU900A");
  quern::platform::set_clock(&g_clock);
  int desc = 0;
  if (createFingerPrint(&desc, &g_fp) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The caller's buffer: exactly its size, so that a write past it is caught.
  const int32_t want = FINGERPRINT_TEMPLATE_SIZE + (data[0] | (data[1] & 1) << 8);
  Bytes buf(static_cast<size_t>(want), 0xEE);
  g_clock.start(data + 2, size - 2);
  const int32_t n = g_fp->find(g_fp, 1, want, buf.data());
  if (n > want) std::abort();
  for (int32_t i = n < 0 ? 0 : n; i < want; ++i)
    if (buf[static_cast<size_t>(i)] != 0) std::abort();
  return 0;
}
