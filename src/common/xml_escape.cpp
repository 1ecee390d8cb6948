/*
 * Builds escaped XML by alternating two steps: a run of plain ASCII, found through a lookup table,
 * is appended whole, then the one character that stopped the run is escaped, copied or replaced.
 * Multi-byte characters go through the shared UTF-8 decoder, with XML's own exclusions added. Each
 * pass consumes at least one byte, so the loop ends on any input.
 */
#include "common/xml_escape.h"

#include <array>
#include <cstdint>

#include "common/utf8_text.h"

namespace pedidos {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at text[i] that encodes a character XML 1.0
// allows, or 0.
std::size_t ValidXmlSequence(std::string_view text, std::size_t i) {
  const auto first = static_cast<std::uint8_t>(text[i]);
  if (first < 0x80) {
    return (first >= 0x20 || first == 0x09 || first == 0x0A || first == 0x0D) ? 1 : 0;
  }
  const Utf8Character character = DecodeUtf8At(text, i);
  // Malformed bytes and surrogates already come back with length 0, so only these two code points
  // are left to refuse.
  if (character.code == 0xFFFE || character.code == 0xFFFF) return 0;
  return character.length;
}

// Printable ASCII that needs no escaping anywhere.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = true;
  for (const char c : {'&', '<', '>', '"'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();
// The cast matters where char is signed: a byte such as 0xC3 would otherwise give a negative
// index.
constexpr bool IsPlainAscii(char c) { return kPlain[static_cast<unsigned char>(c)]; }

}  // namespace

void AppendXmlEscaped(std::string& out, std::string_view text, bool in_attribute) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t plain = i;
    while (plain < text.size() && IsPlainAscii(text[plain])) ++plain;
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      if (i == text.size()) break;
    }
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      // XML parsers read a literal CR as LF, and a literal LF or TAB in an attribute as a space;
      // references keep them intact.
      case '\r':
        out += "&#13;";
        ++i;
        continue;
      case '"':
        out += in_attribute ? "&quot;" : "\"";
        ++i;
        continue;
      case '\n':
        out += in_attribute ? "&#10;" : "\n";
        ++i;
        continue;
      case '\t':
        out += in_attribute ? "&#9;" : "\t";
        ++i;
        continue;
      default:
        break;
    }
    const std::size_t length = ValidXmlSequence(text, i);
    if (length == 0) {
      // For EF BF BE (U+FFFE), one replacement is written, EF is passed here and the loop below
      // passes BF and BE.
      out += kReplacement;
      ++i;
      // Skip the continuation bytes of a malformed sequence as one replacement.
      while (i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0u) == 0x80u) ++i;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
}

}  // namespace pedidos
