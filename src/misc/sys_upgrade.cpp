// Picks the procedure that reprograms the MCU from the model and version, then hands it the image
// and the caller's progress pointer. The plain entry point passes its image on as given; the block
// entry point takes a single block, checks its 8-byte magic and strips the header first. QLM750A
// is settled inside the block entry point before route() is asked, because there the chip's name
// in the data decides. Both entry points return -1 when no procedure fits.
#define QUERN_UNIT "../src/misc/sys.cpp"
// The system object's MCU upgrade entry points: which procedure reprograms this product's MCU.
#include <cstring>

#include <quern/mcu_spi.h>
#include <quern/mcu_upgrade.h>
#include <quern/spi.h>
#include <quern/ver.h>

#include "misc/ver.h"
#include "module/entry.h"
#include "module/log.h"
#include "platform/platform.h"

namespace {

using quern::ver::any_model;

// The front-panel MCUs reprogrammed by the block procedure.
bool block_procedure_model() {
  return any_model({"CSU100A", "RMU280", "GSU900A", "GSU480B", "RMU215", "RMU265", "ZGW500A", "BXU810",
                    "BXU820C", "GSU540", "RMU216", "RMU270W", "LXU830A"});
}

bool door_station_model() {
  return any_model(quern::ver::kGsu310Models);
}

// The 433 MHz MCU's packet protocol on the MCU link, device 0.
bool packet_procedure_model() {
  return any_model({"RMU670D", "GSU730D"}) || (IsModel("GSU740D") && IsVer(1)) ||
         (IsModel("RMU330A") && IsVerMask(8, 8));
}

enum class Route { Block, DoorStation, Packet, PacketThenBlock, None };

// The procedure both entry points share; the block entry point adds TAC620A, TBC610D and
// QLM750A.
Route route() {
  if (block_procedure_model()) return Route::Block;
  if (door_station_model()) return Route::DoorStation;
  if (packet_procedure_model()) return Route::Packet;
  // GSU740D is split by version: version 1 has already left as Packet, 0 goes by blocks, and one
  // that matches neither ends as None.
  if (IsModel("GSU740D") && IsVer(0)) return Route::Block;
  if (any_model({"RMU660D", "RMU660E"})) return Route::PacketThenBlock;
  return Route::None;
}

int32_t run(Route r, const uint8_t* image, int32_t length, int32_t* progress) {
  switch (r) {
    case Route::Block: return SPI_upgradeMcu(image, length, progress);
    case Route::DoorStation: return upgradeMCU(image, length, progress);
    case Route::Packet: return UPGRADE_upgradeMcu(0, 0, image, length, progress);
    case Route::PacketThenBlock:
      // The packet attempt comes first; any result but 0 sends the same image again through the
      // block procedure, whose result then becomes the caller's.
      if (UPGRADE_upgradeMcu(0, 0, image, length, progress) == 0) return 0;
      return SPI_upgradeMcu(image, length, progress);
    case Route::None: break;
  }
  return -1;
}

constexpr size_t kHeader = 8;
constexpr size_t kChipHeader = 32;  // QLM750A: the header, the chip's name at offset 8
constexpr uint32_t kModulePowerWaitMs = 6000;

}  // namespace

extern "C" {

int32_t upgradeMCUWrapper(void* thiz, const uint8_t* image, int32_t length, int32_t* progress) noexcept try {
  Route r = route();
  if (r == Route::None) {
    QERROR(stdout, "can not upgrade mcu.\n");
    return -1;
  }
  return run(r, image, length, progress);
} QUERN_CATCH(-1)

int32_t upgradeMCUVWrapper(void* thiz, const UpgradeDataBlock* blocks, int32_t count, int32_t* progress) noexcept try {
  if (count != 1) {
    QERROR(stdout, "upgrade mcu data block count=%d.\n", count);
    return -1;
  }
  // The length is tested before memcmp so that there are 8 bytes to compare. A block of exactly 8
  // bytes passes and yields an image length of 0.
  if (!blocks || !blocks[0].data || blocks[0].length < static_cast<int32_t>(kHeader) ||
      std::memcmp(blocks[0].data, MCU_UPGRADE_MAGIC, kHeader) != 0)
    return -1;
  const uint8_t* data = blocks[0].data;
  const int32_t length = blocks[0].length;
  const uint8_t* image = data + kHeader;
  const int32_t image_length = length - static_cast<int32_t>(kHeader);

  if (IsModel("QLM750A")) {
    // The name fills bytes 8 to 12, so 13 bytes are the least in which it can be found. Without a
    // name the image starts at byte 8; with one it starts at byte 32. A named block of 1032 bytes
    // thus carries 1000 bytes of image, and a named block of 20 bytes is refused.
    bool efm32 = length >= 13 && std::memcmp(data + 8, "EFM32", 5) == 0;
    bool stm8l = length >= 13 && std::memcmp(data + 8, "STM8L", 5) == 0;
    if (!efm32 && !stm8l) return SPI_upgradeMcu(image, image_length, progress);
    if (length < static_cast<int32_t>(kChipHeader)) {
      QWARN("upgrade mcu data is too short, len=%d.\n", length);
      return -1;
    }
    const uint8_t* chip_image = data + kChipHeader;
    const int32_t chip_length = length - static_cast<int32_t>(kChipHeader);
    if (efm32) return UPGRADE_upgradeMcu(1, 0, chip_image, chip_length, progress);
    // The power command goes out and 6 s pass before the block procedure starts, so this branch
    // holds the caller at least that long.
    SPI_putExtModulePowerData(1, 0);
    quern::platform::sleep_ms(kModulePowerWaitMs);
    return SPI_upgradeMcu(chip_image, chip_length, progress);
  }
  Route r = route();
  if (r == Route::None && any_model({"TAC620A", "TBC610D"})) r = Route::Block;
  if (r == Route::None) {
    QWARN("upgrade mcu fail, product is unsupport.\n");
    return -1;
  }
  return run(r, image, image_length, progress);
} QUERN_CATCH(-1)

}  // extern "C"
