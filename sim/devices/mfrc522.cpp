/*
 * Holds a queue of card UIDs that stands for cards held to the reader one after another. present,
 * called by the "rfcard" command, adds a UID at the back, and each read takes one from the front.
 * Poll reports input as long as one is waiting. The queue and the count of reads are shared under
 * mu_.
 */
#include "devices/mfrc522.h"

#include <cerrno>
#include <cstring>

#include "control.h"
#include "board.h"

namespace quern::sim {

RadioCardDevice::RadioCardDevice() : Device("mfrc522") {}

bool RadioCardDevice::present(std::span<const uint8_t> uid) {
  // The three UID lengths of ISO 14443-3: single, double and triple size.
  if (uid.size() != 4 && uid.size() != 7 && uid.size() != 10) return false;
  std::lock_guard<std::mutex> g(mu_);
  cards_.emplace_back(uid.begin(), uid.end());
  return true;
}

size_t RadioCardDevice::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return cards_.size();
}

size_t RadioCardDevice::read_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return read_;
}

Result RadioCardDevice::on_read(Session&, std::vector<uint8_t>& buf) {
  std::lock_guard<std::mutex> g(mu_);
  // With no card the read fails at once instead of waiting here; poll tells when one is there.
  if (cards_.empty()) return Result::fail(EAGAIN);
  // A buffer too small for the UID gets its first bytes; the card is read all the same.
  std::vector<uint8_t> uid = std::move(cards_.front());
  cards_.pop_front();
  ++read_;
  // A 7-byte UID read into 4 bytes returns 4, and the other three are lost with the card.
  size_t n = std::min(buf.size(), uid.size());
  std::memcpy(buf.data(), uid.data(), n);
  buf.resize(n);
  return Result::ok(static_cast<int64_t>(n));
}

short RadioCardDevice::on_poll(Session&, short events) {
  std::lock_guard<std::mutex> g(mu_);
  // Writing is reported ready in both cases. A caller that asks for POLLIN alone gets 0 until a
  // card waits.
  return static_cast<short>(events & (cards_.empty() ? POLLOUT : POLLIN | POLLOUT));
}

std::string RadioCardDevice::explain(const Record& r) const {
  if (r.op != Op::Read || r.result <= 0) return {};
  return "card of " + std::to_string(r.result) + " bytes";
}

// ---- Board control command ("rfcard ...") -----------------------------------------------------

namespace {

ControlExtension rfcard_commands([](Control& c) {
  c.add("rfcard", "rfcard BYTE... (a card of 4, 7 or 10 bytes at the radio-card reader) | rfcard (cards waiting, read)",
        [&c](const Control::Args& a) -> std::string {
          auto dev = c.board().device<RadioCardDevice>(RadioCardDevice::kPath);
          if (!dev) throw std::runtime_error("no radio-card reader on this board");
          if (a.size() == 1)
            return "waiting " + std::to_string(dev->waiting()) + " read " + std::to_string(dev->read_count()) + "\n";
          std::vector<uint8_t> uid;
          for (size_t i = 1; i < a.size(); ++i) uid.push_back(static_cast<uint8_t>(parse_long(a[i], 0, 255)));
          if (!dev->present(uid)) throw std::runtime_error("a card UID is 4, 7 or 10 bytes long");
          return "";
        });
});

}  // namespace

}  // namespace quern::sim
