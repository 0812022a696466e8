// The firmware-upgrade side of the front-panel MCU (and the alarm panel's second MCU): the block
// procedure (types 8, 9, 10) and the 433 MHz MCU's packet protocol (the wake-up on extension
// port 3, type 86 commands), answering as the MCU's boot loader would, with faults on demand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/mcu.h"

namespace quern::sim {

class Board;

class McuFirmware : public std::enable_shared_from_this<McuFirmware> {
 public:
  // Installs the upgrade side on the MCU (its answers to types 8, 9, 10, 19 and 86); the MCU
  // keeps it alive. A second attach replaces the first.
  static std::shared_ptr<McuFirmware> attach(McuDevice& mcu);
  // The upgrade side attached to the MCU last, or null.
  static std::shared_ptr<McuFirmware> of(const McuDevice& mcu);

  // ---- Block procedure ----
  // Answer `answered` requests of the type (8, 9, 10, 19 or 86), then ignore the next `ignored`
  // (-1: all later ones).
  void ignore(uint8_t type, int answered, int ignored = -1);
  // Block `block` is answered 0xFFFFFFFF the next `times` times it comes.
  void refuse_block(uint32_t block, int times);
  // The state the state request is answered with (0 success, 1 processing, 0xFF failed...).
  void set_state(uint8_t state);
  uint32_t announced_length() const;
  std::vector<uint8_t> image() const;
  // Block numbers in the order they came, repeats included.
  std::vector<uint32_t> blocks() const;

  // ---- 433 MHz MCU ----
  // Byte 5 of the answer to the wake-up (1: awake); -1: no answer (the MCU is in its boot loader).
  void set_wake_answer(int byte5);
  // The code the start command is answered with (0x83); a length below 10 answers that short.
  void set_start_answer(uint8_t code, int length = 10);
  // Packet `packet` is asked for again once after it came.
  void repeat_request(uint8_t packet);
  // Asks for no more packets after `count` requests (the MCU goes silent mid-upgrade).
  void stop_requests_after(int count);
  // The `index`-th request (from 0) goes out first with a wrong check byte, then as it should.
  void corrupt_request(int index);
  struct Packet {
    uint16_t device;
    uint8_t number;
    std::vector<uint8_t> data;
    bool check_ok;
  };
  // Data packets in the order they came.
  std::vector<Packet> packets() const;
  // The 433 MHz image as the packets built it, and whether the end command came.
  std::vector<uint8_t> image_433() const;
  bool ended() const;
  int wake_ups() const;

 private:
  explicit McuFirmware(McuDevice& mcu) : mcu_(mcu) {}
  void on_block_frame(const McuFrame& f);
  void on_extend(const McuFrame& f);
  void on_433(const McuFrame& f);
  bool answers_locked(uint8_t type);

  struct Ignore {
    int answered;
    int ignored;
  };
  McuDevice& mcu_;
  mutable std::mutex mu_;
  std::map<uint8_t, Ignore> ignore_;
  std::map<uint32_t, int> refuse_;
  uint8_t state_ = 0;
  uint32_t announced_ = 0;
  std::vector<uint8_t> image_;
  std::vector<uint32_t> blocks_;
  int wake_byte5_ = 1;
  uint8_t start_code_ = 0x83;
  int start_length_ = 10;
  std::map<uint8_t, bool> repeat_;
  int requests_left_ = -1;
  int corrupt_index_ = -1;
  int requests_sent_ = 0;
  uint16_t device_ = 0;
  std::vector<Packet> packets_;
  std::map<uint8_t, std::vector<uint8_t>> chunks_;
  bool ended_ = false;
  int wake_ups_ = 0;
};

// Installs the upgrade side on every MCU the board serves (called by Board::start).
void add_mcu_firmware(Board& board);

}  // namespace quern::sim
