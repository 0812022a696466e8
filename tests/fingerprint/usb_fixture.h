// A terminal with the USB fingerprint module on its virtual board, the GPIO object made, and the
// clock moving to each sleeper's deadline at once.
#pragma once

#include <cstdlib>
#include <string>

#include <quern/usb_finger.h>

#include "devices/usb_finger.h"
#include "../peripherals/peripheral_fixture.h"
#include "platform/platform.h"

namespace quern::test {

class UsbFingerTest : public PeripheralTest {
 protected:
  explicit UsbFingerTest(std::string model = "TBC610D") : PeripheralTest(std::move(model)) {}
  void SetUp() override {
    PeripheralTest::SetUp();
    clock_.set_auto_advance(true);
    module_ = board_->device<sim::UsbFingerDevice>(sim::UsbFingerDevice::kPath);
    ASSERT_NE(module_, nullptr);
  }
  // The module's answers to the SG_IO requests, in order.
  std::vector<sim::Record> sg_requests() {
    std::vector<sim::Record> out;
    for (auto& r : module_->records(sim::Op::IoctlPtr))
      if (r.request == 0x2285) out.push_back(r);
    return out;
  }
  std::shared_ptr<sim::UsbFingerDevice> module_;
};

// A device record with its buffers, as the module's open makes it, on the module's node.
struct DevRecord {
  UsbFingerDev dev{};
  DevRecord() {
    dev.fd = -1;
    dev.io = sg_init_io_hdr();
    dev.dataBuf = static_cast<uint8_t*>(std::calloc(1, USB_FINGER_DATA_BUF_SZ));
    dev.cmdBuf = static_cast<uint8_t*>(std::calloc(1, USB_FINGER_CMD_BUF_SZ));
    dev.imageBuf = static_cast<uint8_t*>(std::calloc(1, USB_FINGER_IMAGE_SZ));
    dev.senseBuf = static_cast<uint8_t*>(std::calloc(1, USB_FINGER_SENSE_SZ));
  }
  ~DevRecord() {
    if (dev.fd >= 0) platform::close(dev.fd);
    sg_destroy_io_hdr(dev.io);
    for (void* p : {static_cast<void*>(dev.dataBuf), static_cast<void*>(dev.cmdBuf), static_cast<void*>(dev.imageBuf),
                    static_cast<void*>(dev.senseBuf)})
      std::free(p);
  }
  DevRecord(const DevRecord&) = delete;
  DevRecord& operator=(const DevRecord&) = delete;
};

}  // namespace quern::test
