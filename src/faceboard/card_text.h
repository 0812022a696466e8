// A card number as the face board hands it over: the bytes as hexadecimal text, two digits a
// byte, NUL-terminated in the 32-byte `number` (at most 15 bytes fit), and its echo line.
#pragma once

#include <cstddef>
#include <cstdint>

#include <quern/faceboard.h>

namespace quern::faceboard {

inline constexpr size_t kCardTextBytes = (sizeof(FaceBoardCard::number) - 1) / 2;  // 15

enum class HexCase { Lower, Upper };

// Writes the first min(n, 15) bytes and a NUL; returns how many bytes were written.
size_t card_text(FaceBoardCard& card, const uint8_t* bytes, size_t n, HexCase hex);

// How the number is echoed after "card number:": each text character's code ("%x  "), or each
// digit pair ("%c  %c  "), then a newline.
enum class CardEcho { CharCodes, Digits };
// "[libquern] card number:..." in one line.
void echo_card_plain(const FaceBoardCard& card, CardEcho echo);
// INFO "card number:", then the digits and the newline.
void echo_card_info(const FaceBoardCard& card, CardEcho echo);

}  // namespace quern::faceboard
