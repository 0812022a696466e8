// The readers of the kernel's network files on arbitrary contents: /proc/net/dev (interface
// lists, counters, names, the interface index), /proc/net/wireless, /proc/net/route and
// /proc/net/ipv6_route. The first byte picks the file the rest of the input becomes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <quern/net.h>

#include "platform/net.h"
#include "fuzz_root.h"
#include "platform/platform.h"

namespace {

// The order is tied to the switch in LLVMFuzzerTestOneInput: the index of a path here is the case
// that runs its readers, so a new file needs its own case and a larger modulus there.
const char* const kFiles[] = {"/proc/net/dev", "/proc/net/wireless", "/proc/net/route", "/proc/net/ipv6_route"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet_library(argc, argv);
  fuzz::make_root({"/proc/net"});
  // Every file exists, empty, before the first input. Later each input rewrites one of them, and
  // the other three keep what earlier inputs left.
  for (const char* f : kFiles) fuzz::put(f, "");
  // Interface requests never reach the machine: every one fails as for a missing device.
  quern::platform::set_socket_ioctl_hook([](int, unsigned long, void*) -> std::optional<int> {
    // A failed ioctl returns -1 with the reason in errno, so the hook has to set both.
    errno = ENODEV;
    return -1;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // For example, a first byte of 6 gives 6 % 4 = 2, the route table. An input of one byte leaves
  // the chosen file empty.
  int which = data[0] % 4;
  fuzz::put(kFiles[which], std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  switch (which) {
    case 0: {
      NetIfStatInfo stats[8];
      // n goes in as the room in the array and comes back as the number of entries, so it is set
      // again before each call that takes it.
      int32_t n = 8;
      if (GetNormalInterfaceInfo(stats, &n) && (n < 0 || n > 8)) std::abort();
      for (int32_t i = 0; i < n; ++i)
        if (!std::memchr(stats[i].name, 0, sizeof stats[i].name)) std::abort();
      char names[8][16];
      n = 8;
      if (GetAllInterfaceInfo(names, &n) && (n < 0 || n > 8)) std::abort();
      n = 8;
      if (GetBridgeInterfaceInfo(names, &n) && (n < 0 || n > 8)) std::abort();
      NetEthDevice list[10];
      int32_t listed = NetGetEthDevice(list, 10);
      if (listed > 10) std::abort();
      char buf[40];
      // The call is told of 32 of the 40 bytes. The fill is not zero, so a NUL found in the first
      // 32 was written by the call, and a changed buf[32] shows a write past the size.
      std::memset(buf, 0x5A, sizeof buf);
      int32_t count = 0;
      NetGetEthName(buf, 32, &count);
      if (!std::memchr(buf, 0, 32) || buf[32] != 0x5A) std::abort();
      for (const char* name : {"eth0", "eth1", "ppp5", "lte0", "e"}) {
        EthNameValid(name, "");
        NetDevStat st;
        NetGetDeviceState(name, &st);
      }
      char sw[16];
      GetSwitchInterface(sw, sizeof sw);
      break;
    }
    case 1: {
      int32_t link = 0;
      // The answers are not checked here; the calls only have to get through the contents without
      // a crash.
      for (const char* name : {"wlan0", "wlan1", "eth2", "ath0"}) NetCardIsWifi(name, &link);
      break;
    }
    case 2: {
      IPv4Route r[8];
      int32_t n = 8;
      if (Route_GetIPv4Route(r, &n) && (n < 0 || n > 8)) std::abort();
      for (int32_t i = 0; i < n; ++i)
        if (!std::memchr(r[i].name, 0, sizeof r[i].name)) std::abort();
      NetRouteTableInfo all[8];
      all[0].type = 0;
      n = 8;
      RouteGetAllInfo(all, &n);
      break;
    }
    case 3: {
      IPv6Route r[8];
      int32_t n = 8;
      if (Route_GetIPv6Route(r, &n) && (n < 0 || n > 8)) std::abort();
      for (int32_t i = 0; i < n; ++i)
        if (!std::memchr(r[i].name, 0, sizeof r[i].name)) std::abort();
      break;
    }
  }
  return 0;
}
