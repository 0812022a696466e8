// Sense data and status bytes of a SCSI generic answer, as any device may give them: the
// classification reads no byte past the length it is given and gives one of its categories.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <quern/usb_finger.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Exactly the sense bytes in a buffer of their own: a read past them is caught.
  std::vector<uint8_t> sense(data + 4, data + size);
  const auto len = static_cast<int32_t>(sense.size());
  UsbFingerSense s;
  sg_scsi_normalize_sense(sense.empty() ? nullptr : sense.data(), len, &s);
  const int32_t c = sg_err_category_sub(0, data[0], data[1], data[2] | data[3] << 8, sense.data(), len);
  if (c > 0 || c < -8) std::abort();
  return 0;
}
