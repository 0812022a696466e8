// Arbitrary bytes through both MCU links' receive parsers and dispatch, as the receive threads
// run them. A reference reading of the frame rules gives the frames that must come out: each one
// must be dispatched, in order, and nothing else; no input may crash or reach outside a buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <quern/spi.h>
#include <quern/ver.h>

#include "board/KX/mcu_link.h"
#include "fuzz_root.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_seen[3];

void observe(int link, bool tx, const uint8_t* frame, uint32_t size) {
  if (!tx) g_seen[link].emplace_back(frame, frame + size);
}

// The frame rules read on their own: magic 0x5A; types 0 to 0x24, 0x56 and, on the first link,
// 0x40; a length up to the link's longest; the payload; the sum of all of it mod 256. A byte
// refused as type or length starts the search for the next magic byte after it.
std::vector<Bytes> expected(const uint8_t* data, size_t size, bool fingerprint, unsigned longest) {
  std::vector<Bytes> out;
  Bytes cur;
  enum { kMagic, kType, kLength, kPayload, kSum } want = kMagic;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    switch (want) {
      case kMagic:
        if (b == 0x5A) {
          cur.assign(1, b);
          want = kType;
        }
        break;
      case kType:
        if (b <= 0x24 || b == 0x56 || (fingerprint && b == 0x40)) {
          cur.push_back(b);
          want = kLength;
        } else {
          want = kMagic;
        }
        break;
      case kLength:
        if (b <= longest) {
          cur.push_back(b);
          want = b ? kPayload : kSum;
        } else {
          want = kMagic;
        }
        break;
      case kPayload:
        cur.push_back(b);
        if (cur.size() == 3u + cur[2]) want = kSum;
        break;
      case kSum: {
        unsigned sum = 0;
        for (uint8_t c : cur) sum += c;
        if ((sum & 0xFF) == b) {
          cur.push_back(b);
          out.push_back(cur);
        }
        want = kMagic;
        break;
      }
    }
  }
  return out;
}

void long_press() {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet_library(argc, argv);
  fuzz::make_root();
  std::strcpy(dev_hwinfo.product_model, "QLM750A");
  quern::mcu::set_frame_observer(observe);
  quern::mcu::set_long_press_action(long_press);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int n : {1, 2}) {
    quern::mcu::Link& link = *quern::mcu::link(n);
    // A link as its create leaves it, with no device: every answer it sends fails.
    link.reset(nullptr);
    if (!link.spec().alloc_fifos()) std::abort();
    g_seen[n].clear();
    link.feed(data, size);
    if (g_seen[n] != expected(data, size, n == 1, link.spec().max_length)) std::abort();
  }
  return 0;
}
