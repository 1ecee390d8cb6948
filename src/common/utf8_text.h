// Reading UTF-8 one character at a time: the single decoder behind every
// check and conversion of UTF-8 in the service, so that all of them agree on
// what is well-formed.
#pragma once

#include <cstddef>
#include <string_view>

namespace pedidos {

// A character read from UTF-8: its code point and the count of bytes it took;
// `length` 0 when the bytes are no well-formed character.
struct Utf8Character {
  char32_t code = 0;
  std::size_t length = 0;
};

// Reads the character at `text[position]` (`position < text.size()`).
// Malformed, with length 0: a continuation byte or 0xC0, 0xC1, 0xF5..0xFF as
// lead byte, a sequence cut short by the end of the text or by a byte that is
// no continuation byte, an overlong form, a surrogate (U+D800..U+DFFF) and
// anything above U+10FFFF.
[[nodiscard]] constexpr Utf8Character DecodeUtf8At(std::string_view text, std::size_t position) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[position + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }
  if (text.size() - position < length) return {};
  if (byte(1) < second_min || byte(1) > second_max) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0u) != 0x80u) return {};
    code = (code << 6) | (byte(k) & 0x3Fu);
  }
  return {code, length};
}

// True when all of `text` is well-formed UTF-8 as DecodeUtf8At reads it.
[[nodiscard]] constexpr bool IsValidUtf8(std::string_view text) {
  for (std::size_t position = 0; position < text.size();) {
    const std::size_t length = DecodeUtf8At(text, position).length;
    if (length == 0) return false;
    position += length;
  }
  return true;
}

}  // namespace pedidos
