// The card reader's key and settings behind the MCU: kept under a lock, sent to the MCU when set
// and again whenever it asks. The key is wiped from every buffer it passed through.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string.h>

#include <quern/iccard.h>
#include <quern/mcu_spi.h>
#include <quern/spi.h>

#include "misc/ver.h"
#include "module/entry.h"
#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

namespace {

// Keeps one card reader object with two records, the key and the settings, and forwards them to
// the MCU. A record set by IC_setCardSecretKey is stored in g, copied into a Frame and sent; the
// two IC_put functions build the same kind of frame from what is stored, or from a default when
// nothing is. The mutex g_mu guards g and the records, and frames are sent after it is released.
// The object is counted: createICCard and addRef raise the count, and the release that brings it
// to 0 wipes and frees everything.
constexpr uint8_t kEnableType = 10;
// Size of one record: the type byte, the length byte and the data, so 2 + 62 = 64. Records are
// allocated and wiped at this full size, whatever their length field says.
constexpr int kRecord = 2 + IC_CARD_KEY_DATA_MAX;
// The setting of the default key, and its value when the setting is missing or unreadable: the
// transport key the reader family's cards leave the factory with.
constexpr const char* kSettings = "/mnt/mtd/Config/iccard";
constexpr const char* kDefaultKeyName = "DEFAULT_KEY";
constexpr uint8_t kTransportKey[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct State {
  ICCard* card = nullptr;
  int32_t count = 0;
  // The settings record lives beside the card object, while the key record hangs on card->priv.
  // Both are allocated in createICCard and freed together in forget_locked.
  ICCardKeyData* enable = nullptr;
};
std::mutex g_mu;
State g;

// Uses explicit_bzero because a plain memset of a buffer that is about to be freed or go out of
// scope may be optimised away.
void wipe(void* p, size_t n) { ::explicit_bzero(p, n); }

// A buffer for one send, wiped when it goes.
struct Frame {
  uint8_t bytes[1 + IC_CARD_KEY_DATA_MAX] = {};
  int32_t length = 0;
  // Runs after the return expression of the sender, so the bytes stay valid during the send and
  // are wiped on each way out, early returns included.
  ~Frame() { wipe(bytes, sizeof bytes); }
  // The caller keeps n within IC_CARD_KEY_DATA_MAX; there is no check here. Six key bytes give a
  // length of 7, and a length still 0 means that nothing was set.
  void set(uint8_t head, const uint8_t* data, size_t n) {
    bytes[0] = head;
    std::memcpy(bytes + 1, data, n);
    length = static_cast<int32_t>(n + 1);
  }
};

bool door_station() { return quern::ver::any_model({"GSU310A", "GSU320A", "GSU310B", "GSU320B", "GSU310C"}); }

// The key path (type 25): 0, or -1 when the door-station link refused it.
int32_t send_key(const Frame& f) {
  if (door_station()) return mcu_spi_put_iccardkey_data(f.bytes, f.length) < 0 ? -1 : 0;
  SPI_putICCardKeyData(f.bytes, f.length);
  return 0;
}

// The settings path (type 34).
int32_t send_settings(const Frame& f) {
  if (door_station()) return mcu_spi_put_mcuset_data(f.bytes, f.length) < 0 ? -1 : 0;
  if (SPI_putMcusetData(f.bytes, f.length) < 0) {
    QERROR(stdout, "SPI_putMcusetData error!");
    return -1;
  }
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The default key of the settings file ("DEFAULT_KEY = " and twelve hex digits), read when the
// MCU asks; the transport key without a readable setting.
void default_key(uint8_t (&key)[6]) {
  std::memcpy(key, kTransportKey, sizeof key);
  FILE* f = quern::platform::fopen(kSettings, "r");
  if (!f) return;
  char line[128];
  const size_t name = std::strlen(kDefaultKeyName);
  while (std::fgets(line, sizeof line, f)) {
    // The match is exact: the name at the start of the line, then one space, an equals sign and
    // one space. Other lines are skipped, and the first match ends the search even if its value is
    // bad.
    if (std::strncmp(line, kDefaultKeyName, name) != 0 || std::strncmp(line + name, " = ", 3) != 0) continue;
    const char* v = line + name + 3;
    uint8_t parsed[6];
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      // Two digits make a byte: "A1" gives 10 * 16 + 1 = 161. The low digit is read only after a
      // good high one, and the loop stops at the first bad digit, so a short value is not read
      // past its terminator.
      int hi = hex_digit(v[2 * i]), lo = hi < 0 ? -1 : hex_digit(v[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      parsed[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    // A thirteenth character other than a line end makes the value invalid, so a longer string is
    // not cut down to twelve digits.
    ok = ok && (v[12] == '\n' || v[12] == '\0' || v[12] == '\r');
    if (ok)
      std::memcpy(key, parsed, sizeof key);
    else
      QWARN("%s in %s is not twelve hex digits: the transport key is used\n", kDefaultKeyName, kSettings);
    wipe(parsed, sizeof parsed);
    break;
  }
  wipe(line, sizeof line);
  std::fclose(f);
}

ICCardKeyData* key_of(ICCard* c) { return static_cast<ICCardKeyData*>(c->priv); }

// Frees the instance with both records wiped (the caller holds the lock).
void forget_locked() {
  if (g.card) {
    wipe(g.card->priv, kRecord);
    std::free(g.card->priv);
    std::free(g.card);
  }
  if (g.enable) {
    wipe(g.enable, kRecord);
    std::free(g.enable);
  }
  // Clears the pointers and the count together, so the next createICCard builds a new object and a
  // late addRef or release of the old pointer fails the comparison with g.card.
  g = State{};
}

int32_t ic_addRef(ICCard* thiz) noexcept try {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!thiz || thiz != g.card) return -1;
  ++g.count;
  return 0;
} QUERN_CATCH(-1)

int32_t ic_release(ICCard* thiz) noexcept try {
  if (!thiz) {
    QWARN("Parameter thiz is NULL!\n");
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  // The pointer is compared before anything is read through it, so an object already freed is
  // refused without being touched.
  if (thiz != g.card || g.count < 1) return -1;
  if (--g.count == 0) forget_locked();
  return 0;
} QUERN_CATCH(-1)

int32_t ic_reserved(ICCard*) noexcept try { return 0; } QUERN_CATCH(-1)

const quern::state::Registrar kReset{{.forget = [] {
  std::lock_guard<std::mutex> lk(g_mu);
  forget_locked();
}}};

}  // namespace

extern "C" {

int32_t createICCard(void* desc, ICCard** out) noexcept try {
  if (!desc || !out) {
    QERROR(stdout, "createICCard error!\n");
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  if (g.card) {
    // A repeated create shares the existing object and adds a reference; each such call needs its
    // own release.
    ++g.count;
    *out = g.card;
    QWARN("createICCard again!\n");
    return 0;
  }
  QINFO("create ICCard\n");
  auto* card = static_cast<ICCard*>(std::calloc(1, sizeof(ICCard)));
  auto* key = static_cast<ICCardKeyData*>(std::calloc(1, kRecord));
  auto* enable = static_cast<ICCardKeyData*>(std::calloc(1, kRecord));
  // Free accepts null, so whichever of the three allocations succeeded is returned here without
  // separate cases.
  if (!card || !key || !enable) {
    std::free(card);
    std::free(key);
    std::free(enable);
    QERROR(stdout, "createICCard error!\n");
    *out = nullptr;
    return -1;
  }
  card->priv = key;
  card->addRef = ic_addRef;
  card->release = ic_release;
  card->reserved1 = ic_reserved;
  card->reserved2 = ic_reserved;
  card->reserved3 = ic_reserved;
  card->setCardStatus = IC_setCardStatus;
  card->setCardSecretKey = IC_setCardSecretKey;
  g = {card, 1, enable};
  *out = card;
  return 0;
} QUERN_CATCH(-1)

int32_t IC_setCardStatus(ICCard* thiz, int32_t status) noexcept try {
  if (!thiz) {
    QASSERT(thiz);
    return -1;
  }
  // Only the low byte of status travels, after the leading 14.
  const uint8_t frame[2] = {14, static_cast<uint8_t>(status)};
  if (SPI_putCardData(frame, 2) < 0) {
    QERROR(stdout, "putCardData error!\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t IC_setCardSecretKey(ICCard* thiz, const ICCardKeyData* keyData) noexcept try {
  if (!thiz || !keyData) {
    QERROR(stdout, "Parameter thiz/keyData is NULL!");
    return -1;
  }
  const uint8_t type = keyData->type, length = keyData->length;
  const bool settings = type == kEnableType;
  // Types 0 to 2 are keys and need at least 6 bytes; type 10 is the settings record and may be
  // shorter, even empty. Type 1 with length 5 is refused.
  const bool key = type <= 2 && length >= 6;
  // A record holds 62 data bytes at most.
  if ((!settings && !key) || length > IC_CARD_KEY_DATA_MAX) {
    QWARN("Parameter ICCardKey err!\n");
    return -1;
  }
  Frame f;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (thiz != g.card) return -1;
    ICCardKeyData* stored = settings ? g.enable : key_of(thiz);
    // The whole record is wiped first, so a shorter key leaves no tail of a longer one behind it.
    wipe(stored, kRecord);
    stored->type = type;
    stored->length = length;
    std::memcpy(stored->data, keyData->data, length);
    // Settings go out with head 1 instead of their type 10; a key keeps its own type as the head.
    // The frame is a private copy, which lets the send run without the lock.
    f.set(settings ? 1 : type, stored->data, length);
  }
  return settings ? send_settings(f) : send_key(f);
} QUERN_CATCH(-1)

int32_t IC_putICCardKeyData(void) noexcept try {
  Frame f;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    const ICCardKeyData* k = g.card ? key_of(g.card) : nullptr;
    if (k && k->length > 0) f.set(k->type, k->data, k->length);
  }
  // No card object or no key stored yet: the default key goes out as type 0. The file is read
  // outside the lock.
  if (f.length == 0) {
    uint8_t key[6];
    default_key(key);
    f.set(0, key, sizeof key);
    wipe(key, sizeof key);
  }
  return send_key(f);
} QUERN_CATCH(-1)

int32_t IC_putICCardKeyEnable(void) noexcept try {
  Frame f;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g.enable && g.enable->length > 0) f.set(1, g.enable->data, g.enable->length);
  }
  // Without stored settings the frame is the two bytes 1 and 0.
  if (f.length == 0) {
    const uint8_t none = 0;
    f.set(1, &none, 1);
  }
  return send_settings(f);
} QUERN_CATCH(-1)

}  // extern "C"
