/*
 * Answers SG_IO requests as a fingerprint module behind a SCSI generic node. on_ioctl unpacks the
 * flat record, calls command and writes status, sense and data back into the record. A send
 * command takes its packet through take_packet to run, which leaves the answer in pending_; a
 * later receive command fetches it through read_answer, where injected faults are applied. A
 * receive therefore has to follow a send, and a new packet drops an answer not yet read. Enrolling
 * follows the same pattern in steps: image (803), template into a buffer (805), merge (822), store
 * (807).
 */
#include "devices/usb_finger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "frames.h"
#include "platform/sg.h"

namespace quern::sim {

namespace {

using platform::SgFlatHeader;

constexpr uint8_t kSend = 0x86, kReceive = 0x85;
// Twelve fixed bytes, a two-byte command id, the byte 0x01 and a two-byte length: 12 + 2 + 1 + 2.
// Ids, lengths and the checksum go low byte first.
constexpr size_t kHead = 17;  // packet bytes before the data
constexpr uint8_t kCheckCondition = 0x02;

// Module statuses.
constexpr uint16_t kOk = 0, kBadPacket = 0x01, kNoFinger = 0x04, kMergeFailed = 0x0A, kNotFound = 0x09,
                   kNoChar = 0x0B, kBadIndex = 0x0C, kNoTemplate = 0x10, kFull = 0x1F, kStored = 0x12,
                   kUnknown = 0x1E;

// Top bit first, polynomial 0x1021, starting from 0. The single byte 0x01 becomes 0x0100, reaches
// 0x8000 after seven shifts, and the eighth shifts that bit out and leaves 0x1021.
uint16_t crc16(std::span<const uint8_t> b) {
  uint16_t c = 0;
  for (uint8_t x : b) {
    c ^= static_cast<uint16_t>(x << 8);
    for (int i = 0; i < 8; ++i) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
  }
  return c;
}

// Low byte first: 34 12 reads as 0x1234. Bytes past the end count as zero, so run can read an
// argument from a packet that carries none and gets 0.
uint32_t le(std::span<const uint8_t> d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes && at + i < d.size(); ++i) v |= uint32_t{d[at + i]} << (8 * i);
  return v;
}

void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The flattened record's parts: false when it is not one.
bool split(std::span<const uint8_t> rec, SgFlatHeader& h, size_t& cdb, size_t& sense, size_t& data) {
  // The record is header, cdb, sense room and data laid end to end. Its size has to match the
  // header's lengths exactly, which is what lets callers slice by these offsets. The header is
  // copied out because plain bytes promise no alignment.
  if (rec.size() < sizeof h) return false;
  std::memcpy(&h, rec.data(), sizeof h);
  cdb = sizeof h;
  sense = cdb + h.cmd_len;
  data = sense + h.mx_sb_len;
  return rec.size() == data + h.dxfer_len;
}

}  // namespace

// Looks the module up by the node path add_usb_finger registers it under, so both have to use the
// same kPath.
const FingerprintFinderRegistration kFinder([](Board& board) -> std::shared_ptr<FingerprintModule> {
  return board.device<UsbFingerDevice>(UsbFingerDevice::kPath);
});

// ---- SCSI generic node ------------------------------------------------------------------------

ScsiNodeDevice::ScsiNodeDevice(std::string name, int scsi_type) : Device(std::move(name)), type_(scsi_type) {}

ScsiNodeDevice::Answer ScsiNodeDevice::check_condition(uint8_t key, uint8_t asc, uint8_t ascq) {
  Answer a;
  a.status = kCheckCondition;
  a.driver_status = 8;  // the driver has sense
  // Fixed-format sense data: 0x70 marks a current error, and byte 7 counts the bytes that follow
  // it, 18 - 8 = 10.
  a.sense.assign(18, 0);
  a.sense[0] = 0x70;
  a.sense[2] = key;
  a.sense[7] = 10;
  a.sense[12] = asc;
  a.sense[13] = ascq;
  return a;
}

// A plain node refuses every command with sense key 5, illegal request; UsbFingerDevice overrides
// this.
ScsiNodeDevice::Answer ScsiNodeDevice::command(Session&, const Request&) {
  return check_condition(5, 0x20);  // invalid command operation code
}

Result ScsiNodeDevice::on_ioctl(Session& s, uint64_t request, std::vector<uint8_t>& arg) {
  // With the module's power off, descriptors that are still open get ENODEV here.
  if (!present()) return Result::fail(ENODEV);
  if (request == platform::kSgGetScsiId) {
    if (arg.size() != sizeof(struct sg_scsi_id)) return Result::fail(EINVAL);
    struct sg_scsi_id id{};
    id.scsi_type = type_;
    id.h_cmd_per_lun = 1;
    id.d_queue_depth = 1;
    std::memcpy(arg.data(), &id, sizeof id);
    return Result::ok();
  }
  if (request != platform::kSgIo) return Result::fail(ENOTTY);
  SgFlatHeader h;
  size_t cdb, sense, data;
  // An empty cdb is refused here, so command gets at least the operation code.
  if (!split(arg, h, cdb, sense, data) || h.cmd_len == 0) return Result::fail(EINVAL);
  Request req;
  req.direction = h.dxfer_direction;
  req.cdb.assign(arg.begin() + cdb, arg.begin() + sense);
  // On a receive this copy matters only for its size, which read_answer takes as the room the
  // caller offers.
  req.data.assign(arg.begin() + data, arg.end());
  Answer a = command(s, req);
  h.status = a.status;
  // The status without its lowest bit: CHECK CONDITION, 0x02, becomes 1.
  h.masked_status = static_cast<uint8_t>((a.status >> 1) & 0x7F);
  h.host_status = a.host_status;
  h.driver_status = a.driver_status;
  h.sb_len_wr = static_cast<uint8_t>(std::min<size_t>(a.sense.size(), h.mx_sb_len));
  std::copy_n(a.sense.begin(), h.sb_len_wr, arg.begin() + sense);
  const bool reads = h.dxfer_direction == SG_DXFER_FROM_DEV || h.dxfer_direction == SG_DXFER_TO_FROM_DEV;
  // resid tells the caller how much of its length went unused. A 21-byte answer read with room for
  // 64 gives resid 43 and 43 zero bytes after the answer; a write counts as taken whole, with
  // resid 0.
  const size_t given = reads ? std::min<size_t>(a.data.size(), h.dxfer_len) : h.dxfer_len;
  if (reads) {
    std::fill(arg.begin() + data, arg.end(), 0);
    std::copy_n(a.data.begin(), given, arg.begin() + data);
  }
  h.resid = static_cast<int32_t>(h.dxfer_len - given);
  std::memcpy(arg.data(), &h, sizeof h);
  return Result::ok();
}

// ---- The fingerprint module -------------------------------------------------------------------

UsbFingerDevice::UsbFingerDevice() : ScsiNodeDevice("usb-finger", 5) {}

std::vector<uint8_t> UsbFingerDevice::image_of(const Template& t) {
  std::vector<uint8_t> img(kImage);
  // Repeats the template over the whole image and XORs in the number of the 256-byte stretch: byte
  // 0x300 is t[0x300 % size] ^ 3. The same template gives the same image each time. t must not be
  // empty, as its size is the divisor.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(t[i % t.size()] ^ (i >> 8));
  return img;
}

void UsbFingerDevice::place(int finger) {
  std::lock_guard<std::mutex> g(mu_);
  finger_ = template_of(finger);
}

void UsbFingerDevice::enroll(uint32_t index, int finger) {
  std::lock_guard<std::mutex> g(mu_);
  // Goes straight into the store, so the index and duplicate tests of command 807 do not apply.
  stored_[index] = template_of(finger);
}

bool UsbFingerDevice::set_fault(const std::string& name) {
  struct Named {
    AnswerFault fault;
    uint16_t value;
    uint16_t only;
  };
  static const std::map<std::string, Named> kNames = {
      {"none", {AnswerFault::None, 0, 0}},
      {"silent", {AnswerFault::Silent, 0, 0}},
      {"bad-crc", {AnswerFault::BadCrc, 0, 0}},
      {"wrong-status", {AnswerFault::Status, 0x01, 0}},
      {"scsi-failure", {AnswerFault::Sense, 4, 0}},     // hardware error
      {"sensor-failure", {AnswerFault::Sense, 4, 803}},  // the same, when an image is taken
  };
  auto it = kNames.find(name);
  if (it == kNames.end()) return false;
  // fault_answers adds to a list, so the old rules are cleared first or they would still be
  // matched before the new one. It also resets the name, which is why fault_name_ is set last, and
  // it locks mu_ itself, so the lock is taken only afterwards.
  fault_answers(AnswerFault::None);
  fault_answers(it->second.fault, -1, it->second.value, 0x44, it->second.only);
  std::lock_guard<std::mutex> g(mu_);
  fault_name_ = name;
  return true;
}

std::string UsbFingerDevice::fault_names() const {
  return "none, silent, bad-crc, wrong-status, scsi-failure, sensor-failure";
}

std::string UsbFingerDevice::status() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string s;
  if (!finger_) {
    s = "no finger";
  } else if (int f = finger_of(*finger_); f >= 0) {
    s.append("finger ").append(std::to_string(f)).append(" on the sensor");
  } else {
    s = "a finger on the sensor";
  }
  s.append("; ").append(std::to_string(stored_.size())).append(" of ").append(std::to_string(capacity_)).append(" templates");
  if (!stored_.empty()) {
    s += " at";
    for (auto& [i, t] : stored_) {
      s.append(" ").append(std::to_string(i));
      if (int f = finger_of(t); f >= 0) s.append(" (finger ").append(std::to_string(f)).append(")");
    }
  }
  s += powered_ ? "; powered" : "; power off";
  if (fault_name_ != "none") s.append("; fault: ").append(fault_name_);
  return s;
}

// Lays the finger belonging to a stored template on the sensor; an index with nothing stored
// changes nothing and gives false.
bool UsbFingerDevice::match(uint32_t index) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = stored_.find(index);
  if (it == stored_.end()) return false;
  finger_ = it->second;
  return true;
}

void UsbFingerDevice::lift() {
  std::lock_guard<std::mutex> g(mu_);
  finger_.reset();
}

bool UsbFingerDevice::finger_present() const {
  std::lock_guard<std::mutex> g(mu_);
  return finger_.has_value();
}

std::map<uint32_t, UsbFingerDevice::Template> UsbFingerDevice::templates() const {
  std::lock_guard<std::mutex> g(mu_);
  return stored_;
}

void UsbFingerDevice::set_templates(std::map<uint32_t, Template> t) {
  std::lock_guard<std::mutex> g(mu_);
  stored_ = std::move(t);
}

uint32_t UsbFingerDevice::capacity() const {
  std::lock_guard<std::mutex> g(mu_);
  return capacity_;
}

void UsbFingerDevice::set_capacity(uint32_t capacity) {
  std::lock_guard<std::mutex> g(mu_);
  capacity_ = capacity;
}

void UsbFingerDevice::set_identity(const std::string& name, const std::string& version, uint32_t serial) {
  std::lock_guard<std::mutex> g(mu_);
  name_ = name;
  version_ = version;
  serial_ = serial;
}

void UsbFingerDevice::fault_answers(AnswerFault fault, int count, uint16_t value, uint8_t asc, uint16_t only) {
  std::lock_guard<std::mutex> g(mu_);
  if (fault == AnswerFault::None) {
    faults_.clear();
    fault_name_ = "none";
    return;
  }
  // A positive count wears off after that many receives, a negative one lasts until None clears
  // the list, and 0 adds nothing. A nonzero only limits the rule to answers of that command id.
  if (count != 0) faults_.push_back({fault, count, value, asc, only});
}

bool UsbFingerDevice::set_powered(bool on) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Returns false when nothing changes, which the GPIO callback uses to leave the node alone.
    if (powered_ == on) return false;
    powered_ = on;
    if (!on) {
      ++power_cycles_;
      // Buffers, image and pending answer are lost with the power, while stored templates, the
      // finger on the sensor and the fault rules remain.
      for (auto& c : chars_) c.reset();
      image_of_.reset();
      pending_.clear();
      stream_ = false;
    }
  }
  note(on ? "power on: the module comes back" : "power off: the module is gone");
  return true;
}

bool UsbFingerDevice::powered() const {
  std::lock_guard<std::mutex> g(mu_);
  return powered_;
}

bool UsbFingerDevice::present() const { return powered(); }

int UsbFingerDevice::power_cycles() const {
  std::lock_guard<std::mutex> g(mu_);
  return power_cycles_;
}

std::vector<uint16_t> UsbFingerDevice::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}

void UsbFingerDevice::clear_commands() {
  std::lock_guard<std::mutex> g(mu_);
  commands_.clear();
}

// The length field counts the two status bytes and the data, and the checksum covers everything
// before it. An answer without data has length 2 and takes 17 + 2 + 2 = 21 bytes.
std::vector<uint8_t> UsbFingerDevice::answer_packet(uint16_t id, uint16_t status, std::span<const uint8_t> data) const {
  std::vector<uint8_t> p = {0xEF, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  put_le(p, id, 2);
  p.push_back(0x01);
  put_le(p, static_cast<uint32_t>(2 + data.size()), 2);
  put_le(p, status, 2);
  p.insert(p.end(), data.begin(), data.end());
  put_le(p, crc16(p), 2);
  return p;
}

ScsiNodeDevice::Answer UsbFingerDevice::command(Session&, const Request& req) {
  std::lock_guard<std::mutex> g(mu_);
  if (req.cdb.size() != 6) return check_condition(5, 0x20);
  if (req.cdb[0] == kSend) {
    // Additional sense code 0x24, invalid field in cdb: the operation is known but the transfer
    // goes the wrong way.
    if (req.direction != SG_DXFER_TO_DEV) return check_condition(5, 0x24);
    // The SCSI command succeeds even when the packet is malformed; the host finds kBadPacket in
    // the answer it reads next.
    take_packet(req.data);
    return {};
  }
  if (req.cdb[0] == kReceive) {
    if (req.direction != SG_DXFER_FROM_DEV) return check_condition(5, 0x24);
    return read_answer(req.data.size());
  }
  return check_condition(5, 0x20);
}

ScsiNodeDevice::Answer UsbFingerDevice::read_answer(size_t room) {
  Answer a;
  std::optional<Pending> f;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // The first rule that fits the last packet's id is used, and later ones wait. The rule is
    // copied into f before the countdown because erase invalidates the iterator.
    if (it->only && it->only != pending_id_) continue;
    f = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    break;
  }
  // A silent or sense fault returns before pending_at_ moves, so the answer is kept and a later
  // receive can still fetch it.
  if (f && f->fault == AnswerFault::Silent) {
    a.host_status = 3;    // time-out
    a.driver_status = 6;  // the driver's time-out
    return a;
  }
  if (f && f->fault == AnswerFault::Sense) return check_condition(static_cast<uint8_t>(f->value), f->asc);
  if (pending_at_ >= pending_.size()) return check_condition(2, 0x04);  // not ready: nothing to answer
  // Image data is handed out in pieces: with 250 bytes left and room for 100, the reads give 100,
  // 100 and 50, and the next is told not ready. A packet is given in one go, and on_ioctl cuts it
  // to the room there is.
  const size_t n = stream_ ? std::min(room, pending_.size() - pending_at_) : pending_.size();
  a.data.assign(pending_.begin() + static_cast<long>(pending_at_), pending_.begin() + static_cast<long>(pending_at_ + n));
  pending_at_ = stream_ ? pending_at_ + n : pending_.size();
  // Only packets are altered, not image data; kHead + 4 is the smallest packet, head, status and
  // checksum.
  if (f && !stream_ && a.data.size() >= kHead + 4) {
    if (f->fault == AnswerFault::Status) {
      a.data[kHead] = static_cast<uint8_t>(f->value);
      a.data[kHead + 1] = static_cast<uint8_t>(f->value >> 8);
      // The checksum is made anew over all but the last two bytes, so the host meets a valid
      // packet with a wrong status. BadCrc does the opposite: right contents, wrong checksum.
      const uint16_t c = crc16(std::span<const uint8_t>(a.data).first(a.data.size() - 2));
      a.data[a.data.size() - 2] = static_cast<uint8_t>(c);
      a.data[a.data.size() - 1] = static_cast<uint8_t>(c >> 8);
    } else if (f->fault == AnswerFault::BadCrc) {
      a.data.back() ^= 0xFF;
    }
  }
  return a;
}

void UsbFingerDevice::take_packet(std::span<const uint8_t> p) {
  static const uint8_t kMagic[] = {0xEF, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  pending_.clear();
  pending_at_ = 0;
  stream_ = false;
  const uint16_t id = p.size() >= 14 ? static_cast<uint16_t>(le(p, 12, 2)) : 0;
  // Kept even when the packet is then rejected, so fault rules can match it; a packet under 14
  // bytes counts as id 0.
  pending_id_ = id;
  const size_t n = p.size() >= kHead ? le(p, 15, 2) : 0;
  // The size test comes first so that the reads after it stay in range. Then the length field has
  // to account for every byte: a packet with 4 data bytes is 17 + 4 + 2 = 23 long.
  if (p.size() < kHead + 2 || std::memcmp(p.data(), kMagic, sizeof kMagic) != 0 || p[14] != 0x01 ||
      p.size() != kHead + n + 2 || le(p, kHead + n, 2) != crc16(p.first(kHead + n))) {
    pending_ = answer_packet(id, kBadPacket, {});
    return;
  }
  // Only packets that pass the checks are logged; unknown ids are logged too, as run rejects them
  // later.
  commands_.push_back(id);
  run(id, p.subspan(kHead, n));
}

// Runs one command with mu_ held by command. Each case sets the status st and the data out, which
// the last line packs into pending_; 804 alone returns early.
void UsbFingerDevice::run(uint16_t id, std::span<const uint8_t> d) {
  const std::vector<uint8_t> none;
  std::vector<uint8_t> out;
  uint16_t st = kOk;
  // A null pointer means there is no such buffer, an empty optional means nothing is in it; hence
  // the double tests and double dereferences below.
  auto buffer = [&](size_t at) -> std::optional<Template>* {
    uint32_t b = le(d, at, 4);
    return b >= 1 && b <= 3 ? &chars_[b] : nullptr;
  };
  switch (id) {
    case 803:  // take an image
      // With no finger the previous image stays, and 804 and 805 keep working from it.
      if (finger_) image_of_ = finger_;
      else st = kNoFinger;
      break;
    case 804:  // the image follows raw
      // With no image taken, zeros of the same length are sent. The early return keeps
      // answer_packet from replacing the image in pending_.
      pending_ = image_of_ ? image_of(*image_of_) : std::vector<uint8_t>(kImage, 0);
      stream_ = true;
      return;
    case 805: {  // the image's template into a buffer
      auto* b = buffer(0);
      if (!b || !image_of_) st = kNoChar;
      else *b = image_of_;
      break;
    }
    case 822:  // merge buffers 1 and 2 into 1; the answer carries a score
      // Merging is a test for equality: when the two match, buffer 1 already holds the result.
      if (!chars_[1] || !chars_[2] || *chars_[1] != *chars_[2]) st = kMergeFailed;
      put_le(out, st == kOk ? 100 : 0, 2);
      break;
    case 807: {  // store buffer 1
      const uint32_t index = le(d, 0, 2);
      // The first test that fails decides the status. A template already stored under any index,
      // this one included, is refused; a different one replaces what the index held. With a
      // capacity of 100 the indexes are 0 to 99.
      if (!chars_[1]) st = kNoChar;
      else if (index >= capacity_) st = kBadIndex;
      else if (std::any_of(stored_.begin(), stored_.end(), [&](auto& kv) { return kv.second == *chars_[1]; }))
        st = kStored;
      else stored_[index] = *chars_[1];
      put_le(out, index, 2);
      put_le(out, 0, 2);
      break;
    }
    case 808: {  // search a buffer among the stored templates
      auto* b = buffer(0);
      auto it = stored_.end();
      // The map is ordered, so the lowest matching index wins. An empty or unknown buffer ends as
      // kNotFound.
      if (b && *b) it = std::find_if(stored_.begin(), stored_.end(), [&](auto& kv) { return kv.second == **b; });
      if (it == stored_.end()) st = kNotFound;
      put_le(out, it == stored_.end() ? 0 : it->first, 2);
      put_le(out, it == stored_.end() ? 0 : 100, 2);
      break;
    }
    case 809:
      if (stored_.erase(le(d, 0, 2)) == 0) st = kNoTemplate;
      break;
    case 810:
      stored_.clear();
      break;
    case 812:
    case 835: {  // a buffer's or a stored template
      const Template* t = nullptr;
      if (id == 812) {
        if (auto* b = buffer(0); b && *b) t = &**b;
      } else if (auto it = stored_.find(le(d, 0, 4)); it != stored_.end()) {
        t = &it->second;
      }
      if (!t) st = id == 812 ? kNoChar : kNoTemplate;
      // A failed read still sends a full-length template of zeros, so the answer keeps its size
      // and only the status tells.
      out = t ? *t : Template(kTemplate, 0);
      break;
    }
    case 817: {  // the parameter table
      out.assign(124, 0);
      // The serial goes high byte first but the capacity low byte first: a capacity of 500 is sent
      // as F4 01 00 00.
      for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(serial_ >> (8 * (3 - i)));
      for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(capacity_ >> (8 * i));
      // Both texts are cut at 19 characters, so the zero fill leaves a NUL after each: at 63 at
      // the latest for the name, at 83 for the version.
      std::memcpy(out.data() + 44, name_.data(), std::min<size_t>(name_.size(), 19));
      std::memcpy(out.data() + 64, version_.data(), std::min<size_t>(version_.size(), 19));
      break;
    }
    case 834: {  // a template under an index
      const uint32_t index = le(d, 0, 4);
      // The data has to be the four index bytes and exactly one template. Unlike 807, this
      // replaces without looking for duplicates.
      if (d.size() != 4 + kTemplate) st = kBadPacket;
      else if (index >= capacity_) st = kBadIndex;
      else stored_[index] = Template(d.begin() + 4, d.end());
      break;
    }
    case 836: {  // the first free index
      // With 0, 1 and 3 stored this gives 2; when all are taken, i ends at the capacity and is
      // sent along with kFull.
      uint32_t i = 0;
      while (i < capacity_ && stored_.count(i)) ++i;
      if (i >= capacity_) st = kFull;
      put_le(out, i, 4);
      break;
    }
    case 838:
      put_le(out, static_cast<uint32_t>(stored_.size()), 2);
      break;
    default:
      st = kUnknown;
      break;
  }
  pending_ = answer_packet(id, st, out);
}

std::string UsbFingerDevice::bytes_text(std::span<const uint8_t> rec) const {
  SgFlatHeader h;
  size_t cdb, sense, data;
  if (!split(rec, h, cdb, sense, data)) return hex(rec);
  std::string s = "cdb ";
  s += hex(rec.subspan(cdb, h.cmd_len));
  char b[64];
  std::snprintf(b, sizeof b, " dir %d len %u status 0x%02x host %u driver %u", h.dxfer_direction, h.dxfer_len,
                h.status, h.host_status, h.driver_status);
  s += b;
  // The length is held to the sense room, so a record with a larger sb_len_wr does not run into
  // the data.
  if (h.sb_len_wr) s.append(" sense ").append(hex(rec.subspan(sense, std::min<size_t>(h.sb_len_wr, h.mx_sb_len))));
  auto d = rec.subspan(data);
  if (d.empty()) return s;
  // A packet shows its head, its status and small data; templates, images and every byte that is
  // not a packet are masked.
  const bool packet = d.size() >= kHead + 2 && d[0] == 0xEF && d[1] == 0x02;
  const uint16_t id = packet ? static_cast<uint16_t>(le(d, 12, 2)) : 0;
  size_t shown = 0;
  if (packet) {
    // These commands carry templates. For 834 the four index bytes stay visible, for the others
    // the two bytes after the head; the rest appears as a count, so 600 bytes with 19 shown end in
    // " ** x581".
    const bool personal = id == 812 || id == 834 || id == 835;
    shown = personal ? std::min<size_t>(d.size(), id == 834 ? kHead + 4 : kHead + 2) : d.size();
  }
  s.append(" data [").append(hex(d.first(shown)));
  if (shown < d.size()) s.append(shown ? " ** x" : "** x").append(std::to_string(d.size() - shown));
  return s.append("]");
}

std::string UsbFingerDevice::explain(const Record& r) const {
  if (r.op != Op::IoctlPtr || r.request != platform::kSgIo) return {};
  SgFlatHeader h;
  size_t cdb, sense, data;
  // What came back is preferred because it holds the answer and status; the input serves when
  // there is no output.
  const auto& rec = r.op == Op::IoctlPtr && !r.out.empty() ? r.out : r.in;
  if (!split(rec, h, cdb, sense, data) || h.cmd_len == 0) return {};
  auto d = std::span<const uint8_t>(rec).subspan(data);
  char s[64] = "";
  const bool packet = d.size() >= kHead + 2 && d[0] == 0xEF && d[1] == 0x02;
  if (rec[cdb] == kSend && packet) {
    std::snprintf(s, sizeof s, "command %u", static_cast<unsigned>(le(d, 12, 2)));
  } else if (rec[cdb] == kReceive && packet) {
    std::snprintf(s, sizeof s, "answer %u status 0x%x", static_cast<unsigned>(le(d, 12, 2)),
                  static_cast<unsigned>(le(d, kHead, 2)));
  } else if (rec[cdb] == kReceive && h.status == 0 && h.host_status == 0) {
    // Received data that does not begin like a packet is taken for image bytes. Length minus resid
    // is what was really given: 512 - 12 = 500.
    std::snprintf(s, sizeof s, "image part of %u bytes", h.dxfer_len - static_cast<uint32_t>(h.resid));
  }
  return s;
}

void add_usb_finger(Board& board) {
  // A board that already has the node keeps its module, so a second call changes nothing.
  if (board.node(UsbFingerDevice::kPath)) return;
  auto module = std::make_shared<UsbFingerDevice>();
  board.add_device(UsbFingerDevice::kDiskPath, std::make_shared<ScsiNodeDevice>("sg-disk", 0));
  board.add_device(UsbFingerDevice::kPath, module);
  GpioDevice* gpio = &board.gpio();
  Host* host = &board.host();
  // Raised before the callback is attached below, so these changes do not run it.
  for (int line : UsbFingerDevice::kPowerLines) gpio->set_level(line, 1);
  // The callback holds the module weakly, so the GPIO model does not keep it alive; once the
  // module is gone the callback does nothing.
  std::weak_ptr<UsbFingerDevice> weak = module;
  auto power = [weak, gpio, host](int, int) {
    auto m = weak.lock();
    if (!m) return;
    // Both lines have to be 1. The first to fall switches the module off and removes the node;
    // when the second falls, set_powered reports no change and the node is not removed again.
    const bool on = gpio->level(UsbFingerDevice::kPowerLines[0]) && gpio->level(UsbFingerDevice::kPowerLines[1]);
    if (!m->set_powered(on)) return;
    if (on) host->restore_node(UsbFingerDevice::kPath);
    else host->remove_node(UsbFingerDevice::kPath);
  };
  for (int line : UsbFingerDevice::kPowerLines) gpio->watch(line, power);
}

}  // namespace quern::sim
