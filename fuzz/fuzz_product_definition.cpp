// "/mnt/custom/ProductDefinition" with arbitrary content: the name found is terminated and fits
// the buffer, and the reader never reads past its lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "misc/ver.h"
#include "fuzz_root.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet_library(argc, argv);
  fuzz::make_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::put("/pd", std::string(reinterpret_cast<const char*>(data), size));
  char name[32];
  std::memset(name, 'Z', sizeof name);
  if (quern::ver::read_product_definition("/pd", name, sizeof name) &&
      strnlen(name, sizeof name) >= sizeof name)
    std::abort();
  return 0;
}
