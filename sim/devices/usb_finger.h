// SCSI generic nodes "/dev/sg*" and the USB fingerprint module behind one of them (type 5). A
// request is the flattened SG_IO record of the seam (platform/sg.h). The module takes command
// packets as the data of vendor command 0x86 and gives its answer, or the raw image after an
// upload command, as the data of 0x85; it keeps templates by index, three character buffers and
// the last image. Its power comes from GPIO lines 61 and 63: while either is low the module is
// gone (its node too) and forgets all but its stored templates.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/fingerprint.h"
#include "host.h"

namespace quern::sim {

// A node of the SCSI generic driver: it tells its SCSI type and refuses every command.
class ScsiNodeDevice : public Device {
 public:
  ScsiNodeDevice(std::string name, int scsi_type);
  int scsi_type() const { return type_; }

  // The parts of a flattened request.
  struct Request {
    int direction = 0;
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data;  // written data, or room for the data read
  };
  struct Answer {
    uint8_t status = 0;  // SCSI status (CHECK CONDITION 0x02 with sense)
    uint16_t host_status = 0;
    uint16_t driver_status = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;  // what is read, at most the room asked
  };
  // Fixed-format sense data of a key with its additional sense code and qualifier.
  static Answer check_condition(uint8_t key, uint8_t asc, uint8_t ascq = 0);

 protected:
  Result on_ioctl(Session&, uint64_t request, std::vector<uint8_t>& arg) override;
  // One command of the node.
  virtual Answer command(Session&, const Request& req);
  virtual bool present() const { return true; }

 private:
  int type_;
};

class UsbFingerDevice final : public ScsiNodeDevice, public FingerprintModule {
 public:
  static constexpr const char* kPath = "/dev/sg1";
  static constexpr const char* kDiskPath = "/dev/sg0";  // a disk, of type 0, beside it
  static constexpr int kPowerLines[2] = {61, 63};

  static constexpr size_t kImage = 0x12000;  // 256 x 288, one byte a pixel
  using Template = std::vector<uint8_t>;

  UsbFingerDevice();

  // The image the sensor takes of a finger with this template.
  static std::vector<uint8_t> image_of(const Template& t);

  void place(int finger) override;
  void lift() override;
  // Places the finger of the template stored under `index`; false when none is.
  bool match(uint32_t index) override;
  void enroll(uint32_t index, int finger) override;
  void set_capacity(uint32_t capacity) override;
  std::map<uint32_t, Template> templates() const override;
  // Faults by name until "none": silent, bad-crc, wrong-status, scsi-failure (every answer),
  // sensor-failure (a SCSI failure when an image is taken).
  bool set_fault(const std::string& name) override;
  std::string fault_names() const override;
  std::string status() const override;

  bool finger_present() const;
  void set_templates(std::map<uint32_t, Template> t);
  uint32_t capacity() const;

  void set_identity(const std::string& name, const std::string& version, uint32_t serial);
  // How its next answers go wrong.
  enum class AnswerFault {
    None,
    Silent,    // no answer in time: the request times out
    BadCrc,    // the answer's checksum does not match
    Status,    // the answer carries `value` as its status
    Sense,     // CHECK CONDITION with sense key `value` and additional code `asc`
  };
  // The next `count` answers (-1: all until None) go wrong this way; with `only`, the answers to
  // that command id only.
  void fault_answers(AnswerFault fault, int count = 1, uint16_t value = 0, uint8_t asc = 0, uint16_t only = 0);

  // Power: false while a line is low. Returns true when it changed.
  bool set_powered(bool on);
  bool powered() const;
  // Power-offs seen.
  int power_cycles() const;
  // Command ids received, in order.
  std::vector<uint16_t> commands() const;
  void clear_commands();

  // Transcript: packets show their head and command; templates and images are masked.
  std::string bytes_text(std::span<const uint8_t> bytes) const override;
  std::string explain(const Record& r) const override;

 protected:
  Answer command(Session&, const Request& req) override;
  bool present() const override;

 private:
  std::vector<uint8_t> answer_packet(uint16_t id, uint16_t status, std::span<const uint8_t> data) const;
  void take_packet(std::span<const uint8_t> packet);        // under mu_
  void run(uint16_t id, std::span<const uint8_t> data);   // under mu_
  Answer read_answer(size_t room);                         // under mu_

  mutable std::mutex mu_;
  bool powered_ = true;
  int power_cycles_ = 0;
  std::string name_ = "QFM-256 USB", version_ = "1.02";
  uint32_t serial_ = 0x20261224;
  uint32_t capacity_ = 1000;
  std::map<uint32_t, Template> stored_;
  std::optional<Template> finger_;
  std::optional<Template> image_of_;  // the finger of the last image taken
  std::optional<Template> chars_[4];  // character buffers 1-3
  std::string fault_name_ = "none";
  std::vector<uint8_t> pending_;            // the answer waiting to be read
  size_t pending_at_ = 0;
  bool stream_ = false;                     // raw image data, read in parts
  std::vector<uint16_t> commands_;
  struct Pending {
    AnswerFault fault;
    int count;
    uint16_t value;
    uint8_t asc;
    uint16_t only;
  };
  uint16_t pending_id_ = 0;  // the command the pending answer is for
  std::deque<Pending> faults_;
};

// Serves the module and the disk beside it on the models that have it, powered from their lines.
void add_usb_finger(Board& board);

}  // namespace quern::sim
