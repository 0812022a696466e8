// The HWID in its current form from arbitrary text: the record stays inside its fields, the model
// name is terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/ver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  dev_hwinfo_t info;
  quern::ver::parse_current_hwid(text.c_str(), info);
  if (strnlen(info.product_model, sizeof info.product_model) >= sizeof info.product_model) std::abort();
  return 0;
}
