// The radio-card reader "/dev/mfrc522" (GSU740D; GSU460C, GSU450C and GSU470B of the gsu4xx
// family): opened read-write and non-blocking on first use, then polled every 20 ms. A read gives
// a card's UID once per card: 4 bytes become 8 lower-case hex digits, 10 bytes 20, each followed
// by four zero bytes; other counts are ignored. Each family keeps its own reader (descriptor and
// count of failed opens).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <quern/faceboard.h>

namespace quern::faceboard {

class RadioCardReader {
 public:
  static constexpr const char* kDevice = "/dev/mfrc522";
  static constexpr int kOpenTries = 5;       // failed opens that return -1
  static constexpr uint32_t kPollMs = 20;    // between reads
  static constexpr uint32_t kParkMs = 100000;  // the parked thread's sleep

  // A readCard operation: ERROR "param card or thiz is invalid" and -1 for a null object or
  // card. A failed open prints ERROR "open /dev/mfrc522 <reason>" and gives -1 up to the fifth
  // failure; the sixth parks the calling thread for good (a state reset ends it with -1).
  // Otherwise blocks until a card comes, prints "[libquern] get card: <digits>" and gives 0.
  int32_t read_card(const FaceBoard* thiz, FaceBoardCard* card);
  // Closes the device and forgets the failures (state reset).
  void forget();

 private:
  enum class Opened { Yes, No, Never };
  Opened open();
  std::mutex open_mu_;
  std::atomic<int> fd_{-1};
  int failures_ = 0;  // under open_mu_
};

}  // namespace quern::faceboard
