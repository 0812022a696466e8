// The fingerprint module behind the front-panel MCU: packets of message type 64 in both
// directions ({number, length, command id, status or parameters, data}). It keeps enrolled
// templates under their indexes, a sensor with or without a finger (each finger a number that
// stands for its ridges), the character buffers a collect fills and the template a merge makes;
// it reports a recognised finger by itself while it matches (after the status change). Faults:
// silence, packets cut short, a failing status on every answer.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "devices/fingerprint.h"

namespace quern::sim {

class McuDevice;

class McuFingerprint final : public FingerprintModule {
 public:
  // Statuses of the module's answers.
  static constexpr uint16_t kNoFinger = 0x02, kNoImage = 0x06, kMergeFailed = 0x0A, kBadIndex = 0x0B,
                            kEmpty = 0x0C, kBadPacket = 0x0E, kNotFound = 0x09, kAlreadyStored = 0x12,
                            kFailing = 0x01;

  McuFingerprint(McuDevice& mcu, uint32_t capacity = 200, uint32_t serial = 0x46503031);

  // A packet from the library.
  void received(std::span<const uint8_t> packet);

  // ---- The sensor ----------------------------------------------------------------------------
  // Finger `finger` goes on the sensor; while the module matches, it reports the index holding
  // that finger's template (or that it knows no such finger).
  void place(int finger) override;
  void lift() override;
  // Reports a match of `index` (808), as the module does when it recognises a finger.
  bool match(uint32_t index) override;

  // ---- Its memory ----------------------------------------------------------------------------
  void enroll(uint32_t index, int finger) override;
  void store(uint32_t index, std::vector<uint8_t> bytes);
  void set_capacity(uint32_t capacity) override;
  std::map<uint32_t, std::vector<uint8_t>> templates() const override;

  // "silent": no answers; "bad-packets": every packet one byte short; "wrong-status": a failing
  // status on every answer.
  enum class Fault { None, Silent, BadPackets, WrongStatus };
  void set_fault(Fault fault);
  bool set_fault(const std::string& name) override;
  std::string fault_names() const override { return "none|silent|bad-packets|wrong-status"; }

  // The sensor, the templates' indexes (never their bytes), whether it matches by itself.
  std::string status() const override;

 private:
  struct Reply {
    std::vector<std::vector<uint8_t>> packets;
    bool paced = false;    // template packets: a few ms apart, as the MCU forwards them
    bool report = false;   // sent by the module by itself, not an answer
  };
  void answer(Reply& r, uint16_t id, uint16_t status, std::initializer_list<uint8_t> data = {});
  void send(const Reply& r);
  Reply handle(std::span<const uint8_t> p);
  Reply read_back(uint32_t index);
  void write_part(Reply& r, std::span<const uint8_t> p);
  int index_of_locked(int finger) const;

  McuDevice& mcu_;
  mutable std::mutex mu_;
  uint32_t capacity_;
  uint32_t serial_;
  int finger_ = -1;  // on the sensor
  int image_ = -1;   // the finger of the last image
  std::map<uint8_t, int> buffers_;
  int merged_ = -1;
  bool matching_ = false;
  Fault fault_ = Fault::None;
  std::map<uint32_t, std::vector<uint8_t>> templates_;
  // A template write in progress.
  bool writing_ = false;
  uint8_t next_part_ = 0;
  uint32_t write_index_ = 0;
  std::vector<uint8_t> written_;
};

}  // namespace quern::sim
