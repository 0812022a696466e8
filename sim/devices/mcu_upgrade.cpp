/*
 * Plays the MCU's side of two firmware upgrades: numbered 128-byte blocks, and the 433 MHz
 * packets, where the MCU asks for each packet it wants. attach hooks the handlers onto an
 * McuDevice. A handler updates the recorded image and counters under mu_, and sends its answers
 * after letting go of the lock. The setters only store faults, which the handlers use up as frames
 * come in. A "firmware" control command sets most of these faults and reads back what arrived.
 */
#include "devices/mcu_upgrade.h"

#include <algorithm>

#include "board.h"
#include "control.h"

#include <stdexcept>

namespace quern::sim {

namespace {

constexpr uint8_t kUpgrade = 8, kUpgradeData = 9, kUpgradeState = 10, kExtend = 19, k433 = 86;
constexpr uint8_t kStart = 0x82, kRequest = 0x84, kData = 0x85, kEnd = 0x86;
constexpr uint8_t kWakeUp[7] = {0x5A, 0x56, 0x03, 0x01, 0x15, 0x00, 0xB1};
constexpr size_t kBlock = 128;

// Least significant byte first: 80 01 00 00 gives 0x180, 384.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// An answer of the 433 MHz MCU: byte 6 the packet it asks for, byte 7 the code, byte 9 the sum
// of bytes 3 to 8.
std::vector<uint8_t> answer_433(uint16_t device, uint8_t packet, uint8_t code, bool good_check = true) {
  // The sum wraps at 256. Device 0x0102, packet 3, code 0x84 gives FD+01+02+03+84+00, so byte 9 is
  // 0x87.
  std::vector<uint8_t> a{8, 0x0D, 0x00, 0xFD, static_cast<uint8_t>(device >> 8), static_cast<uint8_t>(device),
                         packet, code, 0, 0};
  uint8_t sum = 0;
  for (int i = 3; i <= 8; ++i) sum = static_cast<uint8_t>(sum + a[i]);
  // XOR with a non-zero constant changes the sum whatever its value, so the bad check never
  // matches by chance.
  a[9] = good_check ? sum : static_cast<uint8_t>(sum ^ 0x5A);
  return a;
}

using Out = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;

std::mutex g_attached_mu;
// The weak pointers let of() find an upgrade side without keeping it alive. The map is allocated
// once and never freed, so it stays usable while other statics are destroyed. Hold g_attached_mu
// around every use.
std::map<const McuDevice*, std::weak_ptr<McuFirmware>>& attached() {
  static auto* m = new std::map<const McuDevice*, std::weak_ptr<McuFirmware>>;
  return *m;
}

}  // namespace

std::shared_ptr<McuFirmware> McuFirmware::of(const McuDevice& mcu) {
  std::lock_guard<std::mutex> g(g_attached_mu);
  auto it = attached().find(&mcu);
  return it == attached().end() ? nullptr : it->second.lock();
}

// The handlers' copies of fw are what keep it alive once the caller drops the returned pointer. fw
// holds the MCU by reference only, so the two form no ownership cycle, but the MCU must outlive
// it.
std::shared_ptr<McuFirmware> McuFirmware::attach(McuDevice& mcu) {
  std::shared_ptr<McuFirmware> fw(new McuFirmware(mcu));
  {
    std::lock_guard<std::mutex> g(g_attached_mu);
    auto& m = attached();
    // Drops the entries of MCUs that are gone, so the map does not grow with each new board. erase
    // returns the next entry, which keeps the loop's iterator valid.
    for (auto it = m.begin(); it != m.end();) it = it->second.expired() ? m.erase(it) : std::next(it);
    m[&mcu] = fw;
  }
  for (uint8_t t : {kUpgrade, kUpgradeData, kUpgradeState})
    mcu.on_frame(t, [fw](McuDevice&, const McuFrame& f) { fw->on_block_frame(f); });
  mcu.on_frame(kExtend, [fw](McuDevice&, const McuFrame& f) { fw->on_extend(f); });
  mcu.on_frame(k433, [fw](McuDevice&, const McuFrame& f) { fw->on_433(f); });
  return fw;
}

void McuFirmware::ignore(uint8_t type, int answered, int ignored) {
  std::lock_guard<std::mutex> g(mu_);
  ignore_[type] = {answered, ignored};
}

// A negative count refuses the block without end, zero lifts the refusal.
void McuFirmware::refuse_block(uint32_t block, int times) {
  std::lock_guard<std::mutex> g(mu_);
  refuse_[block] = times;
}

void McuFirmware::set_state(uint8_t state) {
  std::lock_guard<std::mutex> g(mu_);
  state_ = state;
}

uint32_t McuFirmware::announced_length() const {
  std::lock_guard<std::mutex> g(mu_);
  return announced_;
}

std::vector<uint8_t> McuFirmware::image() const {
  std::lock_guard<std::mutex> g(mu_);
  return image_;
}

std::vector<uint32_t> McuFirmware::blocks() const {
  std::lock_guard<std::mutex> g(mu_);
  return blocks_;
}

void McuFirmware::set_wake_answer(int byte5) {
  std::lock_guard<std::mutex> g(mu_);
  wake_byte5_ = byte5;
}

void McuFirmware::set_start_answer(uint8_t code, int length) {
  std::lock_guard<std::mutex> g(mu_);
  start_code_ = code;
  // A whole answer is 10 bytes, so the clamp lets on_433 only shorten it, and never to nothing.
  start_length_ = std::clamp(length, 1, 10);
}

void McuFirmware::repeat_request(uint8_t packet) {
  std::lock_guard<std::mutex> g(mu_);
  repeat_[packet] = true;
}

// Zero stops the requests at once, a negative count sets no limit. A new start command does not
// refill the count.
void McuFirmware::stop_requests_after(int count) {
  std::lock_guard<std::mutex> g(mu_);
  requests_left_ = count;
}

void McuFirmware::corrupt_request(int index) {
  std::lock_guard<std::mutex> g(mu_);
  corrupt_index_ = index;
}

std::vector<McuFirmware::Packet> McuFirmware::packets() const {
  std::lock_guard<std::mutex> g(mu_);
  return packets_;
}

std::vector<uint8_t> McuFirmware::image_433() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<uint8_t> out;
  // The map yields the chunks by packet number, not by arrival, and a packet sent again has
  // replaced its earlier data.
  for (auto& [n, data] : chunks_) out.insert(out.end(), data.begin(), data.end());
  return out;
}

bool McuFirmware::ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

int McuFirmware::wake_ups() const {
  std::lock_guard<std::mutex> g(mu_);
  return wake_ups_;
}

// Call with mu_ held and once per request, as each call uses up a count. With {2, 1} it gives
// true, true, false, then true from there on. An ignored count of -1 is never decremented, so the
// silence lasts until ignore() is called again.
bool McuFirmware::answers_locked(uint8_t type) {
  auto it = ignore_.find(type);
  if (it == ignore_.end()) return true;
  Ignore& r = it->second;
  if (r.answered > 0) {
    --r.answered;
    return true;
  }
  if (r.ignored == 0) return true;
  if (r.ignored > 0) --r.ignored;
  return false;
}

void McuFirmware::on_block_frame(const McuFrame& f) {
  Out out;
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto& p = f.payload;
    if (f.type == kUpgrade && p.size() == 12) {
      // The first four bytes are the image length. Clearing the records here makes image() and
      // blocks() describe the latest upgrade only, and the whole payload goes back as the answer.
      announced_ = le32(p.data());
      image_.clear();
      blocks_.clear();
      if (answers_locked(kUpgrade)) out.push_back({kUpgrade, p});
    } else if (f.type == kUpgradeData && p.size() >= 4) {
      uint32_t block = le32(p.data());
      blocks_.push_back(block);
      // Block 3 starts at byte 384, so 128 bytes of data make the image at least 512 long. It
      // grows but never shrinks here, and blocks skipped on the way read as zeros. The data is
      // kept even if the block is then refused or left unanswered.
      size_t at = size_t{block} * kBlock, n = p.size() - 4;
      if (n && image_.size() < at + n) image_.resize(at + n);
      std::copy(p.begin() + 4, p.end(), image_.begin() + static_cast<std::ptrdiff_t>(at));
      if (answers_locked(kUpgradeData)) {
        bool refused = false;
        // Looked up only when an answer is due, so an ignored block does not use up a refusal.
        if (auto it = refuse_.find(block); it != refuse_.end() && it->second != 0) {
          refused = true;
          if (it->second > 0) --it->second;
        }
        // The number comes little-endian but goes back big-endian: block 258 arrives as 02 01 00
        // 00 and is answered 00 00 01 02.
        std::vector<uint8_t> a = refused ? std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}
                                         : std::vector<uint8_t>{static_cast<uint8_t>(block >> 24),
                                                                static_cast<uint8_t>(block >> 16),
                                                                static_cast<uint8_t>(block >> 8),
                                                                static_cast<uint8_t>(block)};
        out.push_back({kUpgradeData, a});
      }
    } else if (f.type == kUpgradeState) {
      if (answers_locked(kUpgradeState)) out.push_back({kUpgradeState, {state_}});
    }
  }
  // Sent without mu_, which is not recursive: anything send_frame sets off may call back into this
  // object.
  for (auto& [type, payload] : out) mcu_.send_frame(type, payload);
}

void McuFirmware::on_extend(const McuFrame& f) {
  const auto& p = f.payload;
  if (p.size() != 8 || p[0] != 3 || !std::equal(p.begin() + 1, p.end(), kWakeUp)) return;
  std::vector<uint8_t> answer;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++wake_ups_;
    // The wake-up is counted even when it gets no answer. With the answer switched off, the test
    // stops before answers_locked and leaves the ignore counts alone.
    if (wake_byte5_ < 0 || !answers_locked(kExtend)) return;
    answer = {3, 0x5A, 0x56, 0x03, 0x01, 0x15, static_cast<uint8_t>(wake_byte5_), 0xB1};
  }
  // The leading 3 is the port, passed separately, so the bytes sent start at 0x5A and the chosen
  // one is their byte 5.
  mcu_.extend_port(3, std::span<const uint8_t>(answer.data() + 1, answer.size() - 1));
}

// Nine header bytes, n data bytes, then the check. With n = 2 the sum covers bytes 0 to 10 and is
// compared with byte 11, so 12 bytes are needed. Unlike in the answers, the sum starts at byte 0.
// A wrong check matters for data packets only; start and end commands act regardless.
void McuFirmware::on_433(const McuFrame& f) {
  const auto& p = f.payload;
  if (p.size() < 10) return;
  uint16_t device = static_cast<uint16_t>(p[4] << 8 | p[5]);
  uint8_t number = p[6], code = p[7], n = p[8];
  if (p.size() < size_t{10} + n) return;
  uint8_t sum = 0;
  for (size_t i = 0; i < size_t{9} + n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  bool check_ok = sum == p[9 + n];

  Out out;
  // A corrupted request and its good copy count as one, both against the limit and for the index.
  auto ask = [&](uint8_t packet) {  // with mu_ held
    if (requests_left_ == 0) return;
    if (requests_left_ > 0) --requests_left_;
    if (requests_sent_ == corrupt_index_) out.push_back({k433, answer_433(device_, packet, kRequest, false)});
    ++requests_sent_;
    out.push_back({k433, answer_433(device_, packet, kRequest)});
  };
  {
    std::lock_guard<std::mutex> g(mu_);
    if (code == kStart) {
      device_ = device;
      chunks_.clear();
      packets_.clear();
      ended_ = false;
      // corrupt_request counts from the start command, so this reset makes its index apply to each
      // upgrade anew.
      requests_sent_ = 0;
      if (answers_locked(k433)) {
        auto a = answer_433(device_, 0, start_code_);
        a.resize(static_cast<size_t>(start_length_));
        out.push_back({k433, a});
        // A full-length answer with another code brings no request. A shortened one is still
        // followed by the request for packet 0.
        if (start_code_ == 0x83 || start_length_ < 10) ask(0);
      }
    } else if (code == kData) {
      // Recorded before the check is judged, so packets() also shows the bad ones. Those, and
      // empty ones, add nothing to the image and bring no request.
      packets_.push_back({device, number, std::vector<uint8_t>(p.begin() + 9, p.begin() + 9 + n), check_ok});
      if (check_ok && n > 0) {
        chunks_[number] = packets_.back().data;
        auto rep = repeat_.find(number);
        if (rep != repeat_.end() && rep->second) {
          // Cleared before asking, so when the packet comes again the next one is requested.
          rep->second = false;
          ask(number);
        } else {
          ask(static_cast<uint8_t>(number + 1));
        }
      }
    } else if (code == kEnd) {
      ended_ = true;
    }
  }
  for (auto& [type, payload] : out) mcu_.send_frame(type, payload);
}

namespace {

std::shared_ptr<McuFirmware> firmware_of(Control& c, const std::string& which) {
  // Anything but "2" means the first MCU; the callers pass "2" or an empty string.
  auto mcu = c.board().device<McuDevice>(which == "2" ? "/dev/spi_mcu2" : "/dev/spi_mcu");
  auto fw = mcu ? McuFirmware::of(*mcu) : nullptr;
  if (!fw) throw std::runtime_error("no MCU" + which + " on this board");
  return fw;
}

ControlExtension firmware_commands([](Control& c) {
  c.add("firmware",
        "firmware [2] image | refuse BLOCK TIMES | state BYTE | silent TYPE | answer TYPE | wake BYTE5|none "
        "(the MCU's upgrade side)",
        [&c](const Control::Args& args) -> std::string {
          Control::Args a = args;
          std::string which;
          if (a.size() > 1 && a[1] == "2") {
            which = "2";
            // Taking the "2" out lets one set of positions serve both forms: "firmware 2 state 5"
            // is handled as "firmware state 5".
            a.erase(a.begin() + 1);
          }
          auto fw = firmware_of(c, which);
          const std::string what = a.size() > 1 ? a[1] : "";
          if (what == "image" && a.size() == 2) {
            auto img = fw->image();
            auto img433 = fw->image_433();
            uint32_t sum = 0, sum433 = 0;
            for (uint8_t b : img) sum += b;
            for (uint8_t b : img433) sum433 += b;
            return "blocks " + std::to_string(img.size()) + " bytes sum " + std::to_string(sum) + " announced " +
                   std::to_string(fw->announced_length()) + "\npackets " + std::to_string(img433.size()) +
                   " bytes sum " + std::to_string(sum433) + (fw->ended() ? " ended" : "") + "\n";
          }
          if (what == "refuse" && a.size() == 4) {
            fw->refuse_block(static_cast<uint32_t>(parse_long(a[2], 0, 0x7FFFFFFF)),
                             static_cast<int>(parse_long(a[3], -1, 1000)));
          } else if (what == "state" && a.size() == 3) {
            fw->set_state(static_cast<uint8_t>(parse_long(a[2], 0, 255)));
          } else if (what == "silent" && a.size() == 3) {
            fw->ignore(static_cast<uint8_t>(parse_long(a[2], 0, 255)), 0);
          } else if (what == "answer" && a.size() == 3) {
            // Zero for both counts makes answers_locked return true each time, which undoes
            // "silent".
            fw->ignore(static_cast<uint8_t>(parse_long(a[2], 0, 255)), 0, 0);
          } else if (what == "wake" && a.size() == 3) {
            fw->set_wake_answer(a[2] == "none" ? -1 : static_cast<int>(parse_long(a[2], 0, 255)));
          } else {
            throw std::runtime_error(
                "usage: firmware [2] image | refuse BLOCK TIMES | state BYTE | silent TYPE | answer TYPE | "
                "wake BYTE5|none");
          }
          return "";
        });
});

}  // namespace

void add_mcu_firmware(Board& board) {
  // A board may lack either node; a null device is skipped.
  for (const char* node : {"/dev/spi_mcu", "/dev/spi_mcu2"})
    if (auto mcu = board.device<McuDevice>(node)) McuFirmware::attach(*mcu);
}

}  // namespace quern::sim
