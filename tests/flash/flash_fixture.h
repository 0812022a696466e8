// A virtual board with the raw flash's process-wide state, the CMOS and reboot state and the
// boot environment started afresh for each test.
#pragma once

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <quern/flash.h>
#include <quern/gpio.h>
#include <quern/ver.h>

#include "boot_flash.h"
#include "devices/mtd.h"
#include "devices/storage.h"
#include "fixtures.h"
#include "flash/flash.h"
#include "misc/env.h"
#include "misc/sys_state.h"

namespace quern::test {

using Bytes = std::vector<uint8_t>;

// Flash address of `offset` in partition n of the board.
inline uint32_t flash_addr(int n, uint32_t offset = 0) {
  uint32_t a = QUERN_FLASH_BASE;
  for (int i = 0; i < n; ++i) a += sim::flash_partitions()[static_cast<size_t>(i)].size;
  return a + offset;
}

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return b;
}

class FlashTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    clock_.set_auto_advance(true);
    ASSERT_EQ(createGPIO(&pg_gpio), 0);
  }

  // Creates the object (its start-up lines are not the test's business).
  void create(uint32_t mode = 0) {
    RawFlashDesc desc{mode};
    int r = -1;
    capture([&] { r = createRawFlash(&desc, &flash_); });
    ASSERT_EQ(r, 0);
    ASSERT_NE(flash_, nullptr);
  }
  sim::MtdDevice& mtd(int n) { return *board_->device<sim::MtdDevice>("/dev/mtd/" + std::to_string(n)); }
  sim::MountTableDevice& mounts() { return *board_->device<sim::MountTableDevice>("/dev/.board/mounts"); }
  sim::AtaEnableDevice& ata() { return *board_->device<sim::AtaEnableDevice>("/dev/misc/ataen"); }
  // Requests that change a partition: erases and writes.
  size_t changes(int n) {
    return mtd(n).records(sim::Op::IoctlPtr).size() + mtd(n).records(sim::Op::Write).size();
  }
  void clear_records() {
    for (int i = 0; i < 5; ++i) mtd(i).clear_records();
    mounts().clear_records();
    ata().clear_records();
  }
  Bytes content(int n, uint32_t offset, size_t len) {
    Bytes all = mtd(n).contents();
    return Bytes(all.begin() + offset, all.begin() + offset + static_cast<long>(len));
  }
  // Programs partition n with `bytes` at `offset` (the rest erased).
  void program(int n, uint32_t offset, const Bytes& bytes) {
    Bytes img(offset, 0xFF);
    img.insert(img.end(), bytes.begin(), bytes.end());
    mtd(n).program(img);
  }

  RawFlash* flash_ = nullptr;
};

}  // namespace quern::test
