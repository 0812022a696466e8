// A virtual board whose UART "/dev/ttyS0" is a real pty, with the identity and the library's GPIO
// object of the model under test, and the board test's manual clock.
#pragma once

#include <chrono>
#include <cstring>
#include <sys/ioctl.h>
#include <thread>

#include <quern/comm.h>
#include <quern/gpio.h>
#include <quern/ver.h>

#include "devices/uart.h"
#include "fixtures.h"

namespace quern::test {

inline void set_identity(const std::string& model, int hd_ver) {
  std::memset(&dev_hwinfo, 0, sizeof dev_hwinfo);
  std::strncpy(dev_hwinfo.product_model, model.c_str(), sizeof dev_hwinfo.product_model - 1);
  dev_hwinfo.hd_ver = static_cast<uint16_t>(hd_ver);
}

class UartTest : public BoardTest {
 protected:
  explicit UartTest(std::string model = "GSU310A", int hd_ver = 0) : BoardTest(std::move(model)), hd_ver_(hd_ver) {}

  void SetUp() override {
    BoardTest::SetUp();
    if (HasFatalFailure()) return;
    set_identity(model_, hd_ver_);
    ASSERT_EQ(createGPIO(&gpio_), 0);
    pg_gpio = gpio_;
    uart_ = board_->device<sim::UartDevice>("/dev/ttyS0");
    bootpara_ = board_->device<sim::BootParaDevice>("/proc/merrow/bootpara");
    ASSERT_TRUE(uart_ && bootpara_);
    board_->gpio().clear_records();
    // The 10 ms before each write pass at once; tests that step the clock turn this off.
    clock_.set_auto_advance(true);
  }

  // A port object; the test fails when it cannot be made.
  CommPort* create(int32_t port) {
    CommPort* p = nullptr;
    CommPortDesc d{port};
    capture([&] { EXPECT_EQ(COMM_createDm36x(&d, &p), 0) << port; });
    return p;
  }
  CommPort* open_port0() {
    CommPort* p = create(0);
    if (p) capture([&] { EXPECT_EQ(p->open(p), 0); });
    return p;
  }
  static int fd_of(CommPort* p) { return static_cast<priv_comm_local*>(p->priv)->common.fd; }

  // Waits (real time) until `count` bytes from the far end can be read on fd.
  static bool readable(int fd, int count) {
    for (int i = 0; i < 2000; ++i) {
      int n = 0;
      if (::ioctl(fd, FIONREAD, &n) == 0 && n >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool far_send(std::initializer_list<uint8_t> b) {
    return uart_->far_send(std::span<const uint8_t>(b.begin(), b.size()));
  }

  int hd_ver_;
  GPIO* gpio_ = nullptr;
  std::shared_ptr<sim::UartDevice> uart_;
  std::shared_ptr<sim::BootParaDevice> bootpara_;
};

}  // namespace quern::test
