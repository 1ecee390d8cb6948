// AnsiCodePage: conversion between the service's single-byte (ANSI) text and
// Unicode.
//
// Inside the service, text is single-byte text in one ANSI code page, chosen by
// the setting AnsiCodePage (Windows-1252 unless configured otherwise); on the
// wire and in XML it is Unicode. This file is the one place that converts
// between the two, so that every layer agrees on which byte is which character
// and on how characters the code page lacks are replaced.
//
// Byte to Unicode is total: every byte of a supported code page maps to one
// character. Unicode to byte replaces a character the code page lacks by a
// best-fitting character, else by '?' (see AnsiCodePage::FromUtf8 for the
// rules). All functions here are thread-safe; code page objects are immutable
// and live for the whole process.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pedidos {

class EAnsiTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AnsiCodePage {
 public:
  // The code page named by the setting AnsiCodePage. Accepted names, case
  // ignored: "1252", "cp1252", "windows-1252"; "28591", "cp28591",
  // "iso-8859-1"; "28605", "cp28605", "iso-8859-15". An empty name means
  // Windows-1252. Fails with EAnsiTextError naming the setting for any other
  // name. The result lives for the whole process.
  [[nodiscard]] static const AnsiCodePage& ForName(std::string_view code_page);
  [[nodiscard]] static const AnsiCodePage& Windows1252();

  AnsiCodePage(const AnsiCodePage&) = delete;
  AnsiCodePage& operator=(const AnsiCodePage&) = delete;

  // Byte to Unicode; never fails. In Windows-1252 the five bytes the page
  // leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the control
  // characters of the same number, as the Windows conversion does.
  [[nodiscard]] std::string ToUtf8(std::string_view ansi) const;
  [[nodiscard]] std::u16string ToUtf16(std::string_view ansi) const;

  // Unicode to bytes, one byte per character, except that a combining accent
  // (U+0300..U+036F) produces no byte of its own: it merges with the letter
  // before it when the accented letter is in the code page (so decomposed
  // "c" U+0327 becomes "ç"), and is dropped otherwise. A character the code
  // page lacks becomes, in this order of preference:
  //  - the ASCII character it is a typographic variant of (dashes and the minus
  //    sign to '-', quotation marks and primes to '\'' or '"', special spaces
  //    to ' ', full-width ASCII forms to ASCII, ...);
  //  - for a Latin letter with diacritics (Latin Extended-A, some of
  //    Extended-B, the Vietnamese letters), its base letter: "Ł" to "L";
  //  - '?'.
  // In Windows-1252 the control characters U+0080..U+009F keep their byte
  // value, as the Windows conversion does.
  //
  // FromUtf8 fails with EAnsiTextError("Invalid UTF-8 text") on malformed
  // UTF-8 (overlong forms, surrogates and truncated sequences included).
  // FromUtf16 never fails: an unpaired surrogate becomes '?'.
  [[nodiscard]] std::string FromUtf8(std::string_view utf8) const;
  [[nodiscard]] std::string FromUtf16(std::u16string_view utf16) const;

  // The code page's charset name: "windows-1252", "iso-8859-1" or
  // "iso-8859-15". ForName accepts it back.
  [[nodiscard]] std::string_view Name() const { return name_; }

 private:
  struct ExtraByte {
    char16_t code;
    unsigned char byte;
  };

  AnsiCodePage(std::string_view name, const std::array<char16_t, 128>& upper_half,
               bool c1_controls_keep_their_byte);

  // Byte for one code point, best fit included. `previous` is the code point
  // converted just before (0 at the start); `out` may get its last byte
  // replaced when a combining accent merges with it.
  void AppendCodePoint(char32_t code, char32_t previous, std::string& out) const;
  // Byte of `code` when the page holds it, else 0 (no non-ASCII character
  // maps to byte 0).
  [[nodiscard]] unsigned char ExactByte(char32_t code) const;

  // All fixed after construction.
  std::string_view name_;
  // Unicode character of each byte 0x80..0xFF.
  std::array<char16_t, 128> upper_half_;
  // Byte of each character U+0080..U+00FF, or 0 where the page lacks it.
  std::array<unsigned char, 128> latin1_bytes_{};
  // Bytes of the characters above U+00FF, ordered by code.
  std::vector<ExtraByte> extra_bytes_;
};

// UTF-8 to UTF-16. Fails with EAnsiTextError("Invalid UTF-8 text") on
// malformed UTF-8.
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view utf8);
// UTF-16 to UTF-8; never fails: an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace pedidos
