// The DM365 co-processor behind "/dev/misc/spi0", as the main processor's upgrade link sees it.
// It answers the probe, takes the start request, checks each chunk's CRC-32, assembles the image
// by offset, and answers every block; it can refuse, ask for resends, stay silent or never
// finish. Answers are read with ioctl 0x80047304 (0 while there is none), after the set delay of
// the board's clock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "host.h"

namespace quern::sim {

class Board;

inline constexpr uint64_t kCoprocStart = 0x40047301;
inline constexpr uint64_t kCoprocAnswer = 0x80047304;
inline constexpr uint64_t kCoprocProbe = 0x40047305;

class CoprocessorDevice final : public Device {
 public:
  CoprocessorDevice();

  struct Status {
    bool alive, started, finished;
    int chunks;       // accepted
    int resends;      // asked for
    int bad_crc;      // chunks whose CRC did not match
    size_t image_size;
  };
  Status status() const;
  // The image as assembled so far.
  std::vector<uint8_t> image() const;

  // Faults: no probe answer; the next `n` good chunks answered "send again"; every chunk answered
  // with `code` (0: accept again); no answer to anything; no "finished" for the end block.
  void set_alive(bool on);
  void ask_resends(int n);
  void refuse(int32_t code);
  void set_silent(bool on);
  void never_finish(bool on);
  // Time from a block to its answer on the board's clock.
  void set_answer_delay_ms(int64_t ms);
  // Forgets the image and the counts (faults stay).
  void reset();

 protected:
  Result on_write(Session&, std::span<const uint8_t> data) override;
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;
  std::string explain(const Record& r) const override;
  std::string bytes_text(std::span<const uint8_t> bytes) const override;

 private:
  void answer_locked(int32_t code);

  mutable std::mutex mu_;
  bool alive_ = true, silent_ = false, never_finish_ = false;
  bool started_ = false, finished_ = false;
  int resend_next_ = 0;
  int32_t refuse_ = 0;
  int64_t delay_ns_ = 0;
  int32_t pending_ = 0;
  int64_t ready_at_ = 0;
  int chunks_ = 0, resends_ = 0, bad_crc_ = 0;
  std::vector<uint8_t> image_;
};

// Serves the co-processor on a board (called from Board::start).
void add_coprocessor(Board& board);

}  // namespace quern::sim
