// The readers of the kernel's USB device list on arbitrary contents: the device records with their
// sysfs interfaces, the ttyUSB records, and the 3G module's entry with and without the on-board
// hub. The first byte's low bit picks the hub search; the rest is the list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <quern/usb3g.h>

#include "fuzz_root.h"

namespace {

constexpr const char* kList = "/proc/bus/usb/devices";

template <size_t N>
void terminated(const char (&field)[N]) {
  if (!std::memchr(field, 0, N)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet_library(argc, argv);
  fuzz::make_root({"/proc/bus/usb", "/sys/devices/platform/musb_hdrc/usb1/1-1/1-1:1.0/ttyUSB0",
                   "/sys/devices/platform/musb_hdrc/usb1/1-1/1-1.2/1-1.2:1.0/net/wlan0"});
  std::filesystem::create_directory_symlink("..", fuzz::root() + "/sys/devices/platform/musb_hdrc/usb1/1-1/port");
  fuzz::put(kList, "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::put(kList, std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  UsbDevInfo devs[4];
  int32_t n = 4;
  get_usb_devs(devs, &n);
  if (n < 0 || n > 4) std::abort();
  for (int32_t i = 0; i < n; ++i) {
    terminated(devs[i].manufacturer);
    terminated(devs[i].product);
    if (devs[i].ifCount < 0 || devs[i].ifCount > 8) std::abort();
  }
  Mult3GInfo m[4];
  n = 4;
  get_mult3Ginfo_FromFile(m, &n);
  if (n < 0 || n > 4) std::abort();
  for (int32_t i = 0; i < n; ++i)
    if (m[i].ttyCount < 0 || m[i].ttyCount > 8) std::abort();

  product_id_type = data[0] & 1;
  Module3GInfo info;
  get_3Ginfo_FromFile(&info);
  terminated(info.manufacturer);
  terminated(info.product);
  terminated(info.version);
  terminated(info.speed);
  terminated(info.vendorId);
  terminated(info.productId);
  check_3g_module(&info);
  return 0;
}
