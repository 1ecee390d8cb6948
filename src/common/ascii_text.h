// ASCII text: letter case, character classes, hexadecimal digits and blanks at
// the ends of a text. Everything here reads bytes as ASCII whatever the
// process's locale: bytes outside ASCII are no letters, digits or blanks and
// compare exactly.
#pragma once

#include <string>
#include <string_view>

namespace pedidos {

[[nodiscard]] constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares names (XML type names, SOAP actions, header names, SQL names)
// without regard to ASCII letter case.
[[nodiscard]] constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// `text` with its ASCII letters in upper (lower) case.
[[nodiscard]] inline std::string AsciiUppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

[[nodiscard]] inline std::string AsciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// ---------------------------------------------------------------------------
// Character classes. Each takes a char32_t so that 8-, 16- and 32-bit
// characters all classify alike (a char above 0x7F is negative; as char32_t it
// is far outside every class).

[[nodiscard]] constexpr bool IsAsciiLetter(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

[[nodiscard]] constexpr bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

[[nodiscard]] constexpr bool IsAsciiAlphanumeric(char32_t c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c);
}

// The six characters the C locale counts as white space: blank, tab, LF,
// vertical tab, form feed and CR.
[[nodiscard]] constexpr bool IsAsciiSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// ---------------------------------------------------------------------------
// Hexadecimal digits.

inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// The value 0..15 of a hexadecimal digit in either case, or -1 for any other
// character.
[[nodiscard]] constexpr int HexDigitValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A') + 10;
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a') + 10;
  return -1;
}

[[nodiscard]] constexpr bool IsAsciiHexDigit(char32_t c) { return HexDigitValue(c) >= 0; }

// Appends the two hexadecimal digits of `byte`, taken from `digits`
// (kUpperHexDigits or kLowerHexDigits).
inline void AppendHexByte(std::string& out, unsigned char byte, std::string_view digits) {
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

// Appends `byte` as the escape "\xHH", as logs and messages show a byte that
// may not stand as it is.
inline void AppendHexEscape(std::string& out, unsigned char byte, std::string_view digits) {
  out.append("\\x");
  AppendHexByte(out, byte, digits);
}

// ---------------------------------------------------------------------------
// Blanks at the ends of a text. Each reader of text has its own idea of a
// blank, so the set is always named at the call: one of these, or a literal.

inline constexpr std::string_view kSpaces = " ";
inline constexpr std::string_view kSpacesAndTabs = " \t";
// Blank, tab, CR and LF: the white space of XML, settings files and port files.
inline constexpr std::string_view kSpacesTabsAndLineBreaks = " \t\r\n";
// Every control character and the blank (all bytes up to 0x20, NUL included).
inline constexpr std::string_view kControlsAndSpace{
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\x20",
    33};

// `text` without the characters of `blanks` at its start, its end, or both.
[[nodiscard]] constexpr std::string_view TrimLeft(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  return text.substr(first == std::string_view::npos ? text.size() : first);
}

[[nodiscard]] constexpr std::string_view TrimRight(std::string_view text, std::string_view blanks) {
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

[[nodiscard]] constexpr std::string_view Trim(std::string_view text, std::string_view blanks) {
  return TrimRight(TrimLeft(text, blanks), blanks);
}

}  // namespace pedidos
