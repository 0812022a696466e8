// quernctl iccard status|enable|key: the card reader's settings behind the MCU. The key is read
// from a file or standard input, never from the command line, and shown only by its length.
#include <cerrno>
#include <cstdio>
#include <string>
#include <string.h>
#include <unistd.h>
#include <vector>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Sends a status byte, enable settings or a key to the card reader. Each callback fills its data
// from the static Args, opens the card with open_card, which starts the MCU link first where
// needed, and makes one library call. The Card object releases the handle when the callback ends.
// Key bytes pass through read_key and are wiped from the local buffers on success and on failure.
struct Args {
  int status = 0;
  std::vector<std::string> bytes;
  int type = 0;
  std::string file = "-";
};

// Decided by the device nodes: /dev/mcu_spi must exist and /dev/spi_mcu must not. With both
// present the answer is false and open_card starts the link.
bool door_station() {
  return ::access(quernctl::board_path("/dev/mcu_spi").c_str(), F_OK) == 0 &&
         ::access(quernctl::board_path("/dev/spi_mcu").c_str(), F_OK) != 0;
}

// The card, with the MCU link its frames go through (the door stations' starts by itself).
struct Card {
  // Null until createICCard succeeds, and released once by the destructor, so callbacks can return
  // early.
  ICCard* c = nullptr;
  ~Card() {
    if (c) c->release(c);
  }
};

// The link has to run before the card object is made. Failures are reported here, so callers only
// set the status.
bool open_card(Card& card) {
  if (!door_station()) {
    errno = 0;
    if (SPI_createRxThread() != 0) {
      quernctl::fail("iccard: cannot start the MCU link (/dev/spi_mcu)");
      return false;
    }
  }
  int desc = 0;
  errno = 0;
  if (createICCard(&desc, &card.c) != 0) {
    quernctl::fail("iccard: cannot create the card object");
    return false;
  }
  return true;
}

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key as hex digits (blanks, newlines and "0x" between bytes allowed) from a file or "-";
// false, with the reason, when it is not. The text read is wiped.
bool read_key(const std::string& path, ICCardKeyData& key, std::string& why) {
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "r");
  if (!f) {
    why = "cannot read " + path;
    return false;
  }
  char text[512];
  size_t n = std::fread(text, 1, sizeof text, f);
  // A full buffer is accepted only if the input ends there; longer text is refused rather than cut
  // to a shorter key.
  const bool more = n == sizeof text && std::fgetc(f) != EOF;
  if (f != stdin) std::fclose(f);
  bool ok = !more;
  size_t count = 0;
  // The first digit of a byte waiting for its second, or -1 between bytes. For "3F" it becomes 3,
  // then 3 * 16 + 15 stores 63.
  int high = -1;
  for (size_t i = 0; ok && i < n; ++i) {
    const char ch = text[i];
    if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t' || ch == ':') {
      // A separator may not split a byte: "3 F" is refused, "3F 0A" is not.
      ok = high < 0;
      continue;
    }
    // Skips "0x" only where a byte would start, so "0x3F" gives one byte.
    if (ch == '0' && high < 0 && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
      continue;
    }
    int d = hex_digit(ch);
    if (d < 0) {
      ok = false;
    } else if (high < 0) {
      high = d;
    } else {
      // The limit is tested before storing, so a byte too many fails instead of running past
      // key.data.
      ok = count < IC_CARD_KEY_DATA_MAX;
      if (ok) key.data[count++] = static_cast<uint8_t>(high * 16 + d);
      high = -1;
    }
  }
  // A digit still waiting means an odd number of digits.
  ok = ok && high < 0;
  ::explicit_bzero(text, sizeof text);
  // Bytes stored before the error was found are wiped too, so a failed read leaves no partial key
  // with the caller.
  if (!ok) {
    why = "the key in " + (path == "-" ? std::string("standard input") : path) +
          " is not hex bytes (at most " + std::to_string(IC_CARD_KEY_DATA_MAX) + ")";
    ::explicit_bzero(key.data, sizeof key.data);
    return false;
  }
  key.length = static_cast<uint8_t>(count);
  return true;
}

quernctl::Registrar iccard(45, [](CLI::App& app) {
  static Args a;
  auto* ic = app.add_subcommand("iccard", "the card reader's key, secret-enable settings and status");
  ic->require_subcommand(1);

  auto* status = ic->add_subcommand("status", "send the reader a status byte");
  status->add_option("STATUS", a.status, "0-255")->required()->check(CLI::Range(0, 255));
  status->callback([] {
    Card card;
    if (!open_card(card)) return quernctl::set_status(1);
    if (card.c->setCardStatus(card.c, a.status) != 0)
      return quernctl::set_status(quernctl::fail("iccard: the status did not go out"));
    if (quernctl::json()) quernctl::answer(quern::tools::Json().object().field("status", a.status).end());
    else quernctl::answer("card reader status " + std::to_string(a.status) + " sent");
  });

  auto* enable = ic->add_subcommand("enable", "send the secret-enable settings");
  enable->add_option("BYTE", a.bytes, "setting bytes (0-255)")->required();
  enable->callback([] {
    ICCardKeyData r{};
    // The settings travel through the same setCardSecretKey call as a key; this type lies outside
    // the 0 to 2 that the key command accepts.
    r.type = 10;
    // Has to precede the loop, which indexes r.data by r.length without a test of its own.
    if (a.bytes.size() > IC_CARD_KEY_DATA_MAX)
      throw CLI::ValidationError("at most " + std::to_string(IC_CARD_KEY_DATA_MAX) + " setting bytes");
    for (const std::string& w : a.bytes) r.data[r.length++] = static_cast<uint8_t>(quernctl::parse_number(w, 0, 255));
    Card card;
    if (!open_card(card)) return quernctl::set_status(1);
    if (card.c->setCardSecretKey(card.c, &r) != 0)
      return quernctl::set_status(quernctl::fail("iccard: the settings did not go out"));
    if (quernctl::json()) quernctl::answer(quern::tools::Json().object().field("settings_length", static_cast<int>(r.length)).end());
    else quernctl::answer("secret-enable settings sent, " + std::to_string(r.length) + " bytes");
  });

  auto* key = ic->add_subcommand("key", "send the sector key, read as hex from a file or standard input");
  key->add_option("TYPE", a.type, "key type 0, 1 or 2")->required()->check(CLI::Range(0, 2));
  key->add_option("--file", a.file, "the key's file (default -: standard input)");
  key->callback([] {
    ICCardKeyData r{};
    r.type = static_cast<uint8_t>(a.type);
    std::string why;
    errno = 0;
    if (!read_key(a.file, r, why)) return quernctl::set_status(quernctl::fail("iccard: " + why));
    // read_key accepts empty or short input, so the minimum is enforced here, and the bytes are
    // wiped before returning.
    if (r.length < 6) {
      ::explicit_bzero(&r, sizeof r);
      errno = 0;
      return quernctl::set_status(quernctl::fail("iccard: a key has at least 6 bytes"));
    }
    Card card;
    // Errors are collected in rc instead of returning at once, so that the wipe below runs on each
    // path.
    int rc = 0;
    if (!open_card(card))
      rc = 1;
    else if (card.c->setCardSecretKey(card.c, &r) != 0)
      rc = quernctl::fail("iccard: the key did not go out");
    // Saved first, because the wipe also clears r.length.
    const int length = r.length;
    ::explicit_bzero(&r, sizeof r);
    if (rc) return quernctl::set_status(rc);
    if (quernctl::json())
      quernctl::answer(quern::tools::Json().object().field("type", a.type).field("length", length).end());
    else
      quernctl::answer("key of type " + std::to_string(a.type) + " sent, " + std::to_string(length) + " bytes");
  });
});

}  // namespace
