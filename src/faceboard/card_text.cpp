/*
 * Turns card bytes into hexadecimal text inside the card record and prints that text spaced out.
 * The echo works from the stored text, not from the bytes, so the record must be filled first.
 */
#include "faceboard/card_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "module/log.h"

namespace quern::faceboard {

namespace {

// For the byte 0x3A stored as "3a", CharCodes gives "33  61  " and Digits gives "3  a  ".
std::string echo_text(const FaceBoardCard& card, CardEcho echo) {
  std::string s;
  size_t len = strnlen(card.number, sizeof card.number);
  char b[8];
  for (size_t i = 0; i < len; ++i) {
    if (echo == CardEcho::CharCodes)
      std::snprintf(b, sizeof b, "%x  ", static_cast<unsigned char>(card.number[i]));
    else
      std::snprintf(b, sizeof b, "%c  ", card.number[i]);
    s += b;
  }
  return s;
}

}  // namespace

size_t card_text(FaceBoardCard& card, const uint8_t* bytes, size_t n, HexCase hex) {
  if (n > kCardTextBytes) n = kCardTextBytes;
  const char* form = hex == HexCase::Upper ? "%02X" : "%02x";
  // Size 3 is two digits and a NUL; the next pair overwrites that NUL.
  for (size_t i = 0; i < n; ++i) std::snprintf(card.number + 2 * i, 3, form, bytes[i]);
  // Needed for n = 0, when the loop writes nothing.
  card.number[2 * n] = '\0';
  return n;
}

void echo_card_plain(const FaceBoardCard& card, CardEcho echo) {
  QPLAIN("card number:%s\n", echo_text(card, echo).c_str());
}

void echo_card_info(const FaceBoardCard& card, CardEcho echo) {
  QINFO("card number:");
  std::string s = echo_text(card, echo) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace quern::faceboard
