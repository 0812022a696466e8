// The readers of the network configuration files (the settings of an interface, the DHCP lease,
// the DNS servers) and the writer that rewrites one key, on arbitrary file contents. The values
// handed back stay within their buffers; a rewrite keeps every other line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <quern/net.h>

#include "net/net_internal.h"
#include "platform/net.h"
#include "fuzz_root.h"
#include "platform/platform.h"

namespace {

std::string get(const std::string& path) {
  std::ifstream f(fuzz::root() + path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A buffer with guard bytes after the size handed to the library.
struct Guarded {
  char bytes[64 + 16];
  Guarded() { std::memset(bytes, 0x5A, sizeof bytes); }
  // Nothing written past size; a value handed back is terminated within it.
  bool intact(size_t size, int32_t result) const {
    if (result == 0 && !std::memchr(bytes, 0, size)) return false;
    for (size_t i = size; i < sizeof bytes; ++i)
      if (bytes[i] != 0x5A) return false;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet_library(argc, argv);
  fuzz::make_root({"/proc/net", "/mnt/mtd/Config", "/mnt/backup/Config"});
  fuzz::put("/proc/net/dev", "  eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n  eth1: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  // Nothing reaches the machine's interfaces.
  quern::platform::set_socket_ioctl_hook([](int, unsigned long, void*) -> std::optional<int> {
    errno = ENODEV;
    return -1;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file(reinterpret_cast<const char*>(data), size);
  fuzz::put("/mnt/mtd/Config/network", file);
  fuzz::put("/mnt/backup/Config/network1", file);
  fuzz::put("/mnt/mtd/Config/resolv.conf", file);

  for (int type = 0; type < 4; ++type) {
    for (size_t n : {16, 20, 64}) {
      Guarded v, w, d;
      if (!v.intact(n, GetEthAttr("eth0", type, v.bytes, static_cast<int32_t>(n)))) std::abort();
      if (!w.intact(n, GetEthAttr("eth1", type, w.bytes, static_cast<int32_t>(n)))) std::abort();
      if (!d.intact(n, GetIPFromDhcp("/mnt/mtd/Config/network", type, d.bytes, static_cast<int32_t>(n)))) std::abort();
    }
  }
  Guarded d1, d2;
  std::strcpy(d1.bytes, "-");
  std::strcpy(d2.bytes, "-");
  int32_t r = NetGetDNSAddress(d1.bytes, 16, d2.bytes, 20);
  if (!d1.intact(16, r) || !d2.intact(20, r)) std::abort();

  // A rewrite of one key leaves every line without the key as it was.
  if (save_Attr_file("/mnt/mtd/Config/network", "GATEWAYIP", "10.0.0.1") == 0) {
    std::string after = get("/mnt/mtd/Config/network");
    std::istringstream before_lines(file);
    std::string line;
    while (std::getline(before_lines, line))
      if (line.find("GATEWAYIP") == std::string::npos && after.find(line) == std::string::npos) std::abort();
    if (after.find("GATEWAYIP = 10.0.0.1\n") == std::string::npos) std::abort();
  } else if (get("/mnt/mtd/Config/network") != file) {
    std::abort();  // a refused rewrite changes nothing
  }

  // From no file at all, the writer writes nothing but "KEY = VALUE" lines of known keys, whatever
  // the values tried (the input cut into words).
  std::filesystem::remove(fuzz::root() + "/mnt/mtd/Config/network2");
  std::istringstream words(file);
  std::string word;
  for (size_t k = 0; words >> word && k < 8; ++k)
    save_Attr_file("/mnt/mtd/Config/network2", quern::net::kNetKeys[(k * 7 + size) % quern::net::kKeyCount],
                   word.c_str());
  std::istringstream written(get("/mnt/mtd/Config/network2"));
  std::string line;
  while (std::getline(written, line)) {
    size_t eq = line.find(" = ");
    if (eq == std::string::npos || eq == 0 || eq + 3 >= line.size()) std::abort();
    std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    bool known = false;
    for (const char* k : quern::net::kNetKeys) known = known || key == k;
    if (!known || value.find_first_of(" \t=") != std::string::npos) std::abort();
  }
  return 0;
}
