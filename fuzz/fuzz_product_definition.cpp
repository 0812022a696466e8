// "/mnt/custom/ProductDefinition" with arbitrary content: the name found is terminated and fits
// the buffer, and the reader never reads past its lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "misc/ver.h"
#include "platform/platform.h"

namespace {
std::string g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/quern-fuzz-XXXXXX";
  g_root = mkdtemp(dir);
  quern::platform::set_root(g_root);
  std::freopen("/dev/null", "w", stderr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen((g_root + "/pd").c_str(), "wb");
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  char name[32];
  std::memset(name, 'Z', sizeof name);
  if (quern::ver::read_product_definition("/pd", name, sizeof name) &&
      strnlen(name, sizeof name) >= sizeof name)
    std::abort();
  return 0;
}
