/*
 * Waits for a radio card by polling a non-blocking device and writes its UID as text into the
 * caller's card. read_card() goes through open() on each call, which costs one atomic load once
 * the device is open. Both wait loops watch waits_aborted(), so a state reset can end them before
 * forget() closes the descriptor.
 */
#include "faceboard/mfrc522.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "faceboard/card_text.h"
#include "faceboard/panel.h"
#include "module/log.h"
#include "platform/platform.h"

namespace quern::faceboard {

namespace {
constexpr size_t kShortUid = 4;
constexpr size_t kLongUid = 10;
}  // namespace

RadioCardReader::Opened RadioCardReader::open() {
  if (fd_.load() >= 0) return Opened::Yes;
  std::lock_guard<std::mutex> g(open_mu_);
  // Another thread may have opened the device while this one waited for the lock; a second open
  // would overwrite and lose its descriptor.
  if (fd_.load() >= 0) return Opened::Yes;
  int fd = platform::open(kDevice, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    QERROR(stdout, "open /dev/mfrc522 %s\n", std::strerror(errno));
    return ++failures_ <= kOpenTries ? Opened::No : Opened::Never;
  }
  fd_.store(fd);
  return Opened::Yes;
}

int32_t RadioCardReader::read_card(const FaceBoard* thiz, FaceBoardCard* card) {
  if (!thiz || !card) {
    QERROR(stdout, "param card or thiz is invalid\n");
    return -1;
  }
  switch (open()) {
    case Opened::Yes: break;
    case Opened::No: return -1;
    case Opened::Never:
      // Parked for good: the device will not come.
      while (!waits_aborted()) platform::sleep_ms(kParkMs);
      return -1;
  }
  for (;;) {
    uint8_t uid[kLongUid];
    ssize_t n = platform::read(fd_.load(), uid, sizeof uid);
    if (n == static_cast<ssize_t>(kShortUid) || n == static_cast<ssize_t>(kLongUid)) {
      std::memset(card->number, 0, sizeof card->number);
      card_text(*card, uid, static_cast<size_t>(n), HexCase::Lower);
      QPLAIN("get card: %s\n", card->number);
      return 0;
    }
    // Looked at after the read, so a card that is already there is still delivered.
    if (waits_aborted()) return -1;
    platform::sleep_ms(kPollMs);
  }
}

void RadioCardReader::forget() {
  std::lock_guard<std::mutex> g(open_mu_);
  int fd = fd_.exchange(-1);
  if (fd >= 0) platform::close(fd);
  failures_ = 0;
}

}  // namespace quern::faceboard
