// string_get_value on arbitrary file contents and keys: first byte = separator, then the key up to
// the first NUL, then the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <quern/module.h>

#include "fuzz_root.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::quiet_library(argc, argv);
  fuzz::make_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int sep = data[0];
  const char* rest = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  size_t key_len = strnlen(rest, n);
  std::string key(rest, key_len);
  std::string file = key_len < n ? std::string(rest + key_len + 1, n - key_len - 1) : std::string();
  fuzz::put("/conf", file);
  // Buffers as the callers give them: zero-filled and larger than 128 bytes.
  char word[160] = {0}, line[160] = {0};
  string_get_value("/conf", key.c_str(), sep, word, line);
  if (word[sizeof word - 1] || line[sizeof line - 1]) std::abort();
  return 0;
}
