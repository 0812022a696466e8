/*
 * Answers the fingerprint commands that arrive as payloads of the MCU's type 64 frames. received
 * lets handle change the simulated state under mu_ and collect packets in a Reply, and send puts
 * them on the line once the lock is released, applying the chosen fault. Enrolment takes several
 * commands in order: 803 takes an image of the finger, 805 moves it to a buffer, 822 merges the
 * buffers and 807 stores the result. place and match send search reports that no command asked
 * for.
 */
#include "devices/mcu_fingerprint.h"

#include <algorithm>

#include "board.h"
#include "devices/mcu.h"

namespace quern::sim {

namespace {

constexpr uint8_t kType = 64;
// Set in a packet's first byte on the last packet of a message; the other seven bits are the
// packet number.
constexpr uint8_t kLast = 0x80;
constexpr uint16_t kStatusChange = 0xAAAA;
constexpr uint16_t kSearch = 808;
// Template packets read back: 20 bytes after the status in packet 0, then 24 a packet.
constexpr size_t kFirstPart = 20, kNextPart = 24;
// Between template packets on the board's clock.
constexpr int64_t kPacketGapMs = 5;

// Asks has_fingerprint first, because fingerprint() would create a module and make the MCU start
// answering type 64 frames.
const FingerprintFinderRegistration kFinder([](Board& board) -> std::shared_ptr<FingerprintModule> {
  auto mcu = board.device<McuDevice>("/dev/spi_mcu");
  return mcu && mcu->has_fingerprint() ? mcu->fingerprint() : nullptr;
});

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The caller checks that four bytes are there. The top byte is widened before the shift, since 128
// or more shifted by 24 does not fit an int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

McuFingerprint::McuFingerprint(McuDevice& mcu, uint32_t capacity, uint32_t serial)
    : mcu_(mcu), capacity_(capacity), serial_(serial) {}

// Only queues a packet; send transmits it. The length byte counts what follows it, so command 801
// with status 0 and no data gives 80 04 21 03 00 00.
void McuFingerprint::answer(Reply& r, uint16_t id, uint16_t status, std::initializer_list<uint8_t> data) {
  std::vector<uint8_t> p{kLast, static_cast<uint8_t>(4 + data.size()), static_cast<uint8_t>(id),
                         static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
  p.insert(p.end(), data.begin(), data.end());
  r.packets.push_back(std::move(p));
}

// Must be called without mu_, which it takes to read the fault.
void McuFingerprint::send(const Reply& r) {
  Fault fault;
  {
    std::lock_guard<std::mutex> g(mu_);
    fault = fault_;
  }
  if (fault == Fault::Silent) return;
  int64_t delay = 0;
  // Each packet is copied, as the faults below change it.
  for (std::vector<uint8_t> p : r.packets) {
    // A failing status on a packet that carries one (the single or first packet of an answer).
    if (fault == Fault::WrongStatus && p.size() >= 6 && (p[0] & 0x7F) == 0) p[4] = kFailing, p[5] = 0;
    // The length byte now promises one byte more than there is, while the frame around the packet
    // still gets a matching checksum.
    if (fault == Fault::BadPackets) p.pop_back();
    if (r.report)
      mcu_.send_frame(kType, p);
    else
      mcu_.answer_frame(kType, p, delay);
    // Three paced packets leave at 0, 5 and 10 ms.
    if (r.paced) delay += kPacketGapMs;
  }
}

void McuFingerprint::received(std::span<const uint8_t> packet) {
  Reply r;
  {
    std::lock_guard<std::mutex> g(mu_);
    r = handle(packet);
  }
  send(r);
}

// The caller holds mu_. Templates are compared by their bytes, and the first match in index order
// wins.
int McuFingerprint::index_of_locked(int finger) const {
  if (finger < 0) return -1;
  const auto t = template_of(finger);
  for (auto& [i, bytes] : templates_)
    if (bytes == t) return static_cast<int>(i);
  return -1;
}

McuFingerprint::Reply McuFingerprint::handle(std::span<const uint8_t> p) {
  Reply r;
  if (p.size() < 4) return r;
  const uint16_t id = le16(p.data() + 2);
  if (id == kStatusChange) {
    matching_ = true;
    return r;
  }
  // Any other command ends matching, even an unknown one, so place stays silent until the next
  // status change.
  matching_ = false;
  // A missing index reads as 0xFFFF, which the range checks refuse as long as capacity_ is at most
  // 65535.
  auto param16 = [&] { return p.size() >= 6 ? le16(p.data() + 4) : uint16_t{0xFFFF}; };
  switch (id) {
    case 801:
      answer(r, id, finger_ >= 0 ? 0 : kNoFinger);
      break;
    case 803:
      if (finger_ >= 0) image_ = finger_;
      answer(r, id, finger_ >= 0 ? 0 : kNoFinger);
      break;
    case 805: {
      const uint8_t b = p.size() >= 5 ? p[4] : 0;
      if (image_ >= 0) buffers_[b] = image_;
      answer(r, id, image_ >= 0 ? 0 : kNoImage);
      // The image is used up, so each buffer needs a 803 of its own before the next 805.
      image_ = -1;
      break;
    }
    case 822: {
      // Every buffer filled since the last merge holds the same finger.
      bool same = buffers_.size() >= 2;
      for (auto& [b, f] : buffers_) same = same && f == buffers_.begin()->second;
      merged_ = same ? buffers_.begin()->second : -1;
      // The buffers are emptied after a failed merge too, so enrolment starts again from the first
      // image.
      buffers_.clear();
      answer(r, id, same ? 0 : kMergeFailed, {static_cast<uint8_t>(same ? 90 : 0), 0});
      break;
    }
    case 807: {
      const uint16_t index = param16();
      uint16_t status = 0;
      // merged_ outlives the store, so repeating 807 with a valid index reports kAlreadyStored.
      if (merged_ < 0)
        status = kMergeFailed;
      else if (index >= capacity_)
        status = kBadIndex;
      else if (index_of_locked(merged_) >= 0)
        status = kAlreadyStored;
      else
        templates_[index] = template_of(merged_);
      answer(r, id, status, {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0, 0});
      break;
    }
    case 809: {
      const uint16_t index = param16();
      // Deleting an index that holds nothing also succeeds.
      if (index < capacity_) templates_.erase(index);
      answer(r, id, index < capacity_ ? 0 : kBadIndex);
      break;
    }
    case 810:
      templates_.clear();
      answer(r, id, 0);
      break;
    case 817: {
      const uint32_t sn = serial_, n = capacity_;
      answer(r, id, 0,
             {uint8_t(sn), uint8_t(sn >> 8), uint8_t(sn >> 16), uint8_t(sn >> 24), uint8_t(n), uint8_t(n >> 8),
              uint8_t(n >> 16), uint8_t(n >> 24)});
      break;
    }
    // Finds the lowest free index: with 0, 1 and 3 taken the answer is 2. When all are taken it
    // carries the capacity and kBadIndex.
    case 836: {
      uint32_t free = 0;
      while (free < capacity_ && templates_.count(free)) ++free;
      const uint16_t status = free < capacity_ ? 0 : kBadIndex;
      answer(r, id, status, {uint8_t(free), uint8_t(free >> 8), uint8_t(free >> 16), uint8_t(free >> 24)});
      break;
    }
    case 835:
      r = read_back(p.size() >= 8 ? le32(p.data() + 4) : 0xFFFFFFFFu);
      break;
    case 834:
      write_part(r, p);
      break;
    default:
      break;  // not a command of this module: no answer
  }
  return r;
}

McuFingerprint::Reply McuFingerprint::read_back(uint32_t index) {
  Reply r;
  auto it = templates_.find(index);
  if (it == templates_.end()) {
    answer(r, 835, kEmpty);
    return r;
  }
  const std::vector<uint8_t>& t = it->second;
  r.paced = true;
  size_t at = 0;
  // Runs at least once, so an empty template still gets its packet 0. A template of 100 bytes goes
  // out as 20, 24, 24, 24 and 8 bytes, the last packet marked 0x84.
  for (uint8_t n = 0; at < t.size() || n == 0; ++n) {
    const size_t part = std::min(t.size() - at, n == 0 ? kFirstPart : kNextPart);
    const bool last = at + part == t.size();
    std::vector<uint8_t> p{static_cast<uint8_t>(last ? kLast | n : n), 0, 0x43, 0x03};
    if (n == 0) p.insert(p.end(), {0, 0});
    p.insert(p.end(), t.begin() + static_cast<long>(at), t.begin() + static_cast<long>(at + part));
    // The length is known only now, and leaves out the first two bytes.
    p[1] = static_cast<uint8_t>(p.size() - 2);
    r.packets.push_back(std::move(p));
    at += part;
  }
  return r;
}

// Gathers a template from numbered packets. Packet 0 starts afresh, with the index in bytes 4 to 7
// and data from byte 8; later ones carry data from byte 4 and must come in order.
void McuFingerprint::write_part(Reply& r, std::span<const uint8_t> p) {
  const uint8_t number = p[0] & 0x7F;
  const bool last = (p[0] & kLast) != 0;
  const bool whole = p.size() >= 2 && p[1] + 2u == p.size();
  if (number == 0) {
    writing_ = whole && p.size() >= 8;
    next_part_ = 1;
    if (writing_) {
      write_index_ = le32(p.data() + 4);
      written_.assign(p.begin() + 8, p.end());
    }
  } else if (writing_ && whole && number == next_part_) {
    written_.insert(written_.end(), p.begin() + 4, p.end());
    ++next_part_;
  } else {
    writing_ = false;
  }
  // A good packet that is not the last gets no answer. A break in the sequence is answered at once
  // with kBadPacket, and nothing is stored.
  if (!last && writing_) return;
  uint16_t status = 0;
  if (!writing_ || written_.empty() || written_.size() > kTemplate)
    status = kBadPacket;
  else if (write_index_ >= capacity_)
    status = kBadIndex;
  else
    templates_[write_index_] = written_;
  writing_ = false;
  written_.clear();
  answer(r, 834, status);
}

void McuFingerprint::place(int finger) {
  Reply r;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set even when no report follows, so that 801 and 803 find the finger.
    finger_ = finger;
    if (!matching_) return;
    const int index = index_of_locked(finger);
    const uint16_t i = index < 0 ? 0 : static_cast<uint16_t>(index);
    answer(r, kSearch, index < 0 ? kNotFound : 0, {uint8_t(i), uint8_t(i >> 8), 0, 0});
  }
  r.report = true;
  send(r);
}

void McuFingerprint::lift() {
  std::lock_guard<std::mutex> g(mu_);
  finger_ = -1;
}

// Reports a match whether or not a template is stored there or matching is on. Only the low 16
// bits of the index are sent.
bool McuFingerprint::match(uint32_t index) {
  Reply r;
  answer(r, kSearch, 0, {uint8_t(index), uint8_t(index >> 8), 0, 0});
  r.report = true;
  send(r);
  return true;
}

void McuFingerprint::enroll(uint32_t index, int finger) { store(index, template_of(finger)); }

// Overwrites what the index held and does not check it against capacity_, unlike commands 807 and
// 834.
void McuFingerprint::store(uint32_t index, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> g(mu_);
  templates_[index] = std::move(bytes);
}

void McuFingerprint::set_capacity(uint32_t capacity) {
  std::lock_guard<std::mutex> g(mu_);
  capacity_ = capacity;
}

std::map<uint32_t, std::vector<uint8_t>> McuFingerprint::templates() const {
  std::lock_guard<std::mutex> g(mu_);
  return templates_;
}

void McuFingerprint::set_fault(Fault fault) {
  std::lock_guard<std::mutex> g(mu_);
  fault_ = fault;
}

bool McuFingerprint::set_fault(const std::string& name) {
  static const std::map<std::string, Fault> kNames = {{"none", Fault::None},
                                                       {"silent", Fault::Silent},
                                                       {"bad-packets", Fault::BadPackets},
                                                       {"wrong-status", Fault::WrongStatus}};
  auto it = kNames.find(name);
  if (it == kNames.end()) return false;
  set_fault(it->second);
  return true;
}

std::string McuFingerprint::status() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string s = finger_ >= 0 ? std::string("finger ") + std::to_string(finger_) + " on the sensor" : "no finger";
  s += std::string("; ") + std::to_string(templates_.size()) + " of " + std::to_string(capacity_) + " templates";
  if (!templates_.empty()) {
    s += " at";
    for (auto& [i, t] : templates_) {
      s += std::string(" ") + std::to_string(i);
      if (int f = finger_of(t); f >= 0) s += std::string(" (finger ") + std::to_string(f) + ")";
    }
  }
  s += matching_ ? "; matching" : "; busy";
  // Indexed by the value of fault_, so the texts must follow the order of the Fault enum and a new
  // fault needs an entry here.
  static const char* const kFaults[] = {"", "; fault: silent", "; fault: bad packets", "; fault: wrong status"};
  return s + kFaults[static_cast<int>(fault_)];
}

}  // namespace quern::sim
