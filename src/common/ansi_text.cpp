#include "common/ansi_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/ascii_text.h"
#include "common/utf8_text.h"

namespace pedidos {
namespace {

constexpr std::string_view kInvalidUtf8 = "Invalid UTF-8 text";

// ---------------------------------------------------------------------------
// Code page tables: the Unicode character of each byte 0x80..0xFF.

constexpr std::array<char16_t, 128> Latin1UpperHalf() {
  // Index i stands for byte 0x80 + i, and in this page the character has the byte's own number:
  // byte 0xE7 is table[0x67], which holds U+00E7.
  std::array<char16_t, 128> table{};
  for (int i = 0; i < 128; ++i) table[i] = static_cast<char16_t>(0x80 + i);
  return table;
}

constexpr std::array<char16_t, 128> Windows1252UpperHalf() {
  // 0x80..0x9F differ from ISO-8859-1; 0xA0..0xFF are the same.
  constexpr char16_t kFirstRow[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
  };
  // The page starts as a copy of the Latin-1 half, so only its first 32 entries need to be listed.
  // An entry equal to its own byte, such as 0x0081, lands below 0x100 and so goes into
  // latin1_bytes_ later.
  std::array<char16_t, 128> table = Latin1UpperHalf();
  for (int i = 0; i < 32; ++i) table[i] = kFirstRow[i];
  return table;
}

constexpr std::array<char16_t, 128> Latin9UpperHalf() {
  std::array<char16_t, 128> table = Latin1UpperHalf();
  table[0xA4 - 0x80] = 0x20AC;
  table[0xA6 - 0x80] = 0x0160;
  table[0xA8 - 0x80] = 0x0161;
  table[0xB4 - 0x80] = 0x017D;
  table[0xB8 - 0x80] = 0x017E;
  table[0xBC - 0x80] = 0x0152;
  table[0xBD - 0x80] = 0x0153;
  table[0xBE - 0x80] = 0x0178;
  return table;
}

// The tables are computed at compile time, so they are ready before any code page object is
// constructed from them.
constexpr std::array<char16_t, 128> kLatin1UpperHalf = Latin1UpperHalf();
constexpr std::array<char16_t, 128> kWindows1252UpperHalf = Windows1252UpperHalf();
constexpr std::array<char16_t, 128> kLatin9UpperHalf = Latin9UpperHalf();

// ---------------------------------------------------------------------------
// Best fit.

// Combining accents, as they follow a base letter in decomposed text.
constexpr char16_t kNoAccent = 0;
constexpr char16_t kGrave = 0x0300;
constexpr char16_t kAcute = 0x0301;
constexpr char16_t kCircumflex = 0x0302;
constexpr char16_t kTilde = 0x0303;
constexpr char16_t kMacron = 0x0304;
constexpr char16_t kBreve = 0x0306;
constexpr char16_t kDotAbove = 0x0307;
constexpr char16_t kDiaeresis = 0x0308;
constexpr char16_t kRing = 0x030A;
constexpr char16_t kDoubleAcute = 0x030B;
constexpr char16_t kCaron = 0x030C;
constexpr char16_t kHorn = 0x031B;
constexpr char16_t kCommaBelow = 0x0326;
constexpr char16_t kCedilla = 0x0327;
constexpr char16_t kOgonek = 0x0328;

// This is the whole combining block, wider than the accents named above. An accent without a name
// here, such as U+0323, is still recognised, finds no composed letter and is dropped instead of
// becoming '?'.
bool IsCombiningAccent(char32_t code) { return code >= 0x0300 && code <= 0x036F; }

// A Latin letter with diacritics: its base letter and, where the letter is a
// base letter plus one combining accent, that accent. Letters with a stroke,
// ligatures and the like have a base letter but no accent. Ordered by code.
struct LatinLetter {
  char16_t code;
  char base;
  // kNoAccent keeps an entry out of Compose, whose caller passes only accents from U+0300 up. The
  // entry still serves AsciiBestFit through its base letter.
  char16_t accent;
};

// Two readers use this table: AsciiBestFit searches it by code for the base letter, and Compose
// scans it for a pair of base and accent. A new letter has to go in at its place by code, or the
// static_assert below stops the build.
constexpr LatinLetter kLatinLetters[] = {
    // Latin-1 Supplement: only used to merge combining accents.
    {0x00C0, 'A', kGrave},
    {0x00C1, 'A', kAcute},
    {0x00C2, 'A', kCircumflex},
    {0x00C3, 'A', kTilde},
    {0x00C4, 'A', kDiaeresis},
    {0x00C5, 'A', kRing},
    {0x00C7, 'C', kCedilla},
    {0x00C8, 'E', kGrave},
    {0x00C9, 'E', kAcute},
    {0x00CA, 'E', kCircumflex},
    {0x00CB, 'E', kDiaeresis},
    {0x00CC, 'I', kGrave},
    {0x00CD, 'I', kAcute},
    {0x00CE, 'I', kCircumflex},
    {0x00CF, 'I', kDiaeresis},
    {0x00D1, 'N', kTilde},
    {0x00D2, 'O', kGrave},
    {0x00D3, 'O', kAcute},
    {0x00D4, 'O', kCircumflex},
    {0x00D5, 'O', kTilde},
    {0x00D6, 'O', kDiaeresis},
    {0x00D8, 'O', kNoAccent},
    {0x00D9, 'U', kGrave},
    {0x00DA, 'U', kAcute},
    {0x00DB, 'U', kCircumflex},
    {0x00DC, 'U', kDiaeresis},
    {0x00DD, 'Y', kAcute},
    {0x00E0, 'a', kGrave},
    {0x00E1, 'a', kAcute},
    {0x00E2, 'a', kCircumflex},
    {0x00E3, 'a', kTilde},
    {0x00E4, 'a', kDiaeresis},
    {0x00E5, 'a', kRing},
    {0x00E7, 'c', kCedilla},
    {0x00E8, 'e', kGrave},
    {0x00E9, 'e', kAcute},
    {0x00EA, 'e', kCircumflex},
    {0x00EB, 'e', kDiaeresis},
    {0x00EC, 'i', kGrave},
    {0x00ED, 'i', kAcute},
    {0x00EE, 'i', kCircumflex},
    {0x00EF, 'i', kDiaeresis},
    {0x00F1, 'n', kTilde},
    {0x00F2, 'o', kGrave},
    {0x00F3, 'o', kAcute},
    {0x00F4, 'o', kCircumflex},
    {0x00F5, 'o', kTilde},
    {0x00F6, 'o', kDiaeresis},
    {0x00F8, 'o', kNoAccent},
    {0x00F9, 'u', kGrave},
    {0x00FA, 'u', kAcute},
    {0x00FB, 'u', kCircumflex},
    {0x00FC, 'u', kDiaeresis},
    {0x00FD, 'y', kAcute},
    {0x00FF, 'y', kDiaeresis},
    // Latin Extended-A.
    {0x0100, 'A', kMacron},
    {0x0101, 'a', kMacron},
    {0x0102, 'A', kBreve},
    {0x0103, 'a', kBreve},
    {0x0104, 'A', kOgonek},
    {0x0105, 'a', kOgonek},
    {0x0106, 'C', kAcute},
    {0x0107, 'c', kAcute},
    {0x0108, 'C', kCircumflex},
    {0x0109, 'c', kCircumflex},
    {0x010A, 'C', kDotAbove},
    {0x010B, 'c', kDotAbove},
    {0x010C, 'C', kCaron},
    {0x010D, 'c', kCaron},
    {0x010E, 'D', kCaron},
    {0x010F, 'd', kCaron},
    {0x0110, 'D', kNoAccent},
    {0x0111, 'd', kNoAccent},
    {0x0112, 'E', kMacron},
    {0x0113, 'e', kMacron},
    {0x0114, 'E', kBreve},
    {0x0115, 'e', kBreve},
    {0x0116, 'E', kDotAbove},
    {0x0117, 'e', kDotAbove},
    {0x0118, 'E', kOgonek},
    {0x0119, 'e', kOgonek},
    {0x011A, 'E', kCaron},
    {0x011B, 'e', kCaron},
    {0x011C, 'G', kCircumflex},
    {0x011D, 'g', kCircumflex},
    {0x011E, 'G', kBreve},
    {0x011F, 'g', kBreve},
    {0x0120, 'G', kDotAbove},
    {0x0121, 'g', kDotAbove},
    {0x0122, 'G', kCedilla},
    {0x0123, 'g', kCedilla},
    {0x0124, 'H', kCircumflex},
    {0x0125, 'h', kCircumflex},
    {0x0126, 'H', kNoAccent},
    {0x0127, 'h', kNoAccent},
    {0x0128, 'I', kTilde},
    {0x0129, 'i', kTilde},
    {0x012A, 'I', kMacron},
    {0x012B, 'i', kMacron},
    {0x012C, 'I', kBreve},
    {0x012D, 'i', kBreve},
    {0x012E, 'I', kOgonek},
    {0x012F, 'i', kOgonek},
    {0x0130, 'I', kDotAbove},
    {0x0131, 'i', kNoAccent},
    {0x0132, 'I', kNoAccent},
    {0x0133, 'i', kNoAccent},
    {0x0134, 'J', kCircumflex},
    {0x0135, 'j', kCircumflex},
    {0x0136, 'K', kCedilla},
    {0x0137, 'k', kCedilla},
    {0x0138, 'k', kNoAccent},
    {0x0139, 'L', kAcute},
    {0x013A, 'l', kAcute},
    {0x013B, 'L', kCedilla},
    {0x013C, 'l', kCedilla},
    {0x013D, 'L', kCaron},
    {0x013E, 'l', kCaron},
    {0x013F, 'L', kNoAccent},
    {0x0140, 'l', kNoAccent},
    {0x0141, 'L', kNoAccent},
    {0x0142, 'l', kNoAccent},
    {0x0143, 'N', kAcute},
    {0x0144, 'n', kAcute},
    {0x0145, 'N', kCedilla},
    {0x0146, 'n', kCedilla},
    {0x0147, 'N', kCaron},
    {0x0148, 'n', kCaron},
    {0x0149, 'n', kNoAccent},
    {0x014A, 'N', kNoAccent},
    {0x014B, 'n', kNoAccent},
    {0x014C, 'O', kMacron},
    {0x014D, 'o', kMacron},
    {0x014E, 'O', kBreve},
    {0x014F, 'o', kBreve},
    {0x0150, 'O', kDoubleAcute},
    {0x0151, 'o', kDoubleAcute},
    {0x0152, 'O', kNoAccent},
    {0x0153, 'o', kNoAccent},
    {0x0154, 'R', kAcute},
    {0x0155, 'r', kAcute},
    {0x0156, 'R', kCedilla},
    {0x0157, 'r', kCedilla},
    {0x0158, 'R', kCaron},
    {0x0159, 'r', kCaron},
    {0x015A, 'S', kAcute},
    {0x015B, 's', kAcute},
    {0x015C, 'S', kCircumflex},
    {0x015D, 's', kCircumflex},
    {0x015E, 'S', kCedilla},
    {0x015F, 's', kCedilla},
    {0x0160, 'S', kCaron},
    {0x0161, 's', kCaron},
    {0x0162, 'T', kCedilla},
    {0x0163, 't', kCedilla},
    {0x0164, 'T', kCaron},
    {0x0165, 't', kCaron},
    {0x0166, 'T', kNoAccent},
    {0x0167, 't', kNoAccent},
    {0x0168, 'U', kTilde},
    {0x0169, 'u', kTilde},
    {0x016A, 'U', kMacron},
    {0x016B, 'u', kMacron},
    {0x016C, 'U', kBreve},
    {0x016D, 'u', kBreve},
    {0x016E, 'U', kRing},
    {0x016F, 'u', kRing},
    {0x0170, 'U', kDoubleAcute},
    {0x0171, 'u', kDoubleAcute},
    {0x0172, 'U', kOgonek},
    {0x0173, 'u', kOgonek},
    {0x0174, 'W', kCircumflex},
    {0x0175, 'w', kCircumflex},
    {0x0176, 'Y', kCircumflex},
    {0x0177, 'y', kCircumflex},
    {0x0178, 'Y', kDiaeresis},
    {0x0179, 'Z', kAcute},
    {0x017A, 'z', kAcute},
    {0x017B, 'Z', kDotAbove},
    {0x017C, 'z', kDotAbove},
    {0x017D, 'Z', kCaron},
    {0x017E, 'z', kCaron},
    {0x017F, 's', kNoAccent},
    // Latin Extended-B: the letters of Vietnamese, pinyin and Romanian.
    {0x0180, 'b', kNoAccent},
    {0x0192, 'f', kNoAccent},
    {0x01A0, 'O', kHorn},
    {0x01A1, 'o', kHorn},
    {0x01AF, 'U', kHorn},
    {0x01B0, 'u', kHorn},
    {0x01CD, 'A', kCaron},
    {0x01CE, 'a', kCaron},
    {0x01CF, 'I', kCaron},
    {0x01D0, 'i', kCaron},
    {0x01D1, 'O', kCaron},
    {0x01D2, 'o', kCaron},
    {0x01D3, 'U', kCaron},
    {0x01D4, 'u', kCaron},
    {0x01D5, 'U', kNoAccent},
    {0x01D6, 'u', kNoAccent},
    {0x01D7, 'U', kNoAccent},
    {0x01D8, 'u', kNoAccent},
    {0x01D9, 'U', kNoAccent},
    {0x01DA, 'u', kNoAccent},
    {0x01DB, 'U', kNoAccent},
    {0x01DC, 'u', kNoAccent},
    {0x0218, 'S', kCommaBelow},
    {0x0219, 's', kCommaBelow},
    {0x021A, 'T', kCommaBelow},
    {0x021B, 't', kCommaBelow},
};

// Latin Extended Additional, U+1EA0..U+1EF9: the Vietnamese letters with tone
// marks, in upper/lower case pairs, by base letter.
struct VietnameseRun {
  // Both ends are inclusive, and `first` has to be an upper-case letter, because the case is read
  // from the distance to it.
  char16_t first;
  char16_t last;
  char upper_base;
};
// The runs join without a gap from U+1EA0 to U+1EF9. They record no accents, so Compose never
// yields one of these letters; decomposed text still ends at the same base letter, because the
// base stays and its accent is dropped.
constexpr VietnameseRun kVietnameseRuns[] = {
    {0x1EA0, 0x1EB7, 'A'}, {0x1EB8, 0x1EC7, 'E'}, {0x1EC8, 0x1ECB, 'I'},
    {0x1ECC, 0x1EE3, 'O'}, {0x1EE4, 0x1EF1, 'U'}, {0x1EF2, 0x1EF9, 'Y'},
};

// Typographic variants of ASCII characters. Ordered by code.
struct AsciiVariant {
  char16_t code;
  char ascii;
};
// An entry matters only for a page that lacks the character itself. U+2013 is byte 0x96 in
// Windows-1252 and never gets here, but in ISO-8859-1 it becomes '-'.
constexpr AsciiVariant kAsciiVariants[] = {
    {0x02B9, '\''}, {0x02BA, '"'},  {0x02BB, '\''}, {0x02BC, '\''}, {0x02C6, '^'},  {0x02C8, '\''},
    {0x02CB, '`'},  {0x02CD, '_'},  {0x02D0, ':'},  {0x02DC, '~'},  {0x2010, '-'},  {0x2011, '-'},
    {0x2012, '-'},  {0x2013, '-'},  {0x2014, '-'},  {0x2015, '-'},  {0x2017, '_'},  {0x2018, '\''},
    {0x2019, '\''}, {0x201A, ','},  {0x201B, '\''}, {0x201C, '"'},  {0x201D, '"'},  {0x201E, '"'},
    {0x201F, '"'},  {0x2024, '.'},  {0x2026, '.'},  {0x202F, ' '},  {0x2032, '\''}, {0x2033, '"'},
    {0x2035, '`'},  {0x2039, '<'},  {0x203A, '>'},  {0x2044, '/'},  {0x205F, ' '},  {0x2212, '-'},
    {0x2215, '/'},  {0x2216, '\\'}, {0x2217, '*'},  {0x2223, '|'},  {0x2236, ':'},  {0x223C, '~'},
    {0x3000, ' '},
};

template <typename Entry, std::size_t kSize>
constexpr bool OrderedByCode(const Entry (&entries)[kSize]) {
  // The comparison is strict, so a code listed twice fails as well as one out of order. An array
  // of one entry passes, since the loop starts at the second.
  for (std::size_t i = 1; i < kSize; ++i) {
    if (!(entries[i - 1].code < entries[i].code)) return false;
  }
  return true;
}
static_assert(OrderedByCode(kLatinLetters), "binary search needs kLatinLetters ordered");
static_assert(OrderedByCode(kAsciiVariants), "binary search needs kAsciiVariants ordered");

// ASCII stand-in for `code`, or 0 when there is none.
char AsciiBestFit(char32_t code) {
  // These ranges are answered by arithmetic or a constant, which keeps them out of the table.
  if (code >= 0x2000 && code <= 0x200A) return ' ';  // the typographic spaces
  if (code >= 0xFF01 && code <= 0xFF5E) {            // full-width ASCII forms
    // The full-width forms follow ASCII order from '!' on: U+FF21 gives 0xFF21 - 0xFF01 + 0x21 =
    // 0x41, 'A'.
    return static_cast<char>(code - 0xFF01 + '!');
  }
  // lower_bound gives the first entry not below `code`, which may be a different character or the
  // end, hence both tests after it. `code` is compared at its full 32 bits, so a character above
  // U+FFFF runs to the end rather than matching a truncated value.
  const auto variant = std::lower_bound(
      std::begin(kAsciiVariants), std::end(kAsciiVariants), code,
      [](const AsciiVariant& entry, char32_t wanted) { return entry.code < wanted; });
  if (variant != std::end(kAsciiVariants) && variant->code == code) return variant->ascii;

  const auto letter = std::lower_bound(
      std::begin(kLatinLetters), std::end(kLatinLetters), code,
      [](const LatinLetter& entry, char32_t wanted) { return entry.code < wanted; });
  if (letter != std::end(kLatinLetters) && letter->code == code) return letter->base;

  for (const VietnameseRun& run : kVietnameseRuns) {
    if (code >= run.first && code <= run.last) {
      // Upper and lower case alternate from `first`, so an odd distance means lower case: U+1EA1
      // is 1 past U+1EA0 and gives 'a', U+1EA0 itself gives 'A'.
      const bool lower_case = (code - run.first) % 2 == 1;
      return lower_case ? static_cast<char>(run.upper_base - 'A' + 'a') : run.upper_base;
    }
  }
  return 0;
}

// The precomposed letter of `base` with `accent`, or 0.
char16_t Compose(char32_t base, char32_t accent) {
  // The table is ordered by code, not by base and accent, so this is a plain scan. It runs only
  // for an accent right after an ASCII letter. The pair 'c' and U+0327 finds U+00E7.
  for (const LatinLetter& letter : kLatinLetters) {
    if (letter.accent == accent && static_cast<unsigned char>(letter.base) == base) {
      return letter.code;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16 primitives.

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// Decodes the code point at `utf8[position]` (not ASCII) and advances
// `position` past it. Fails on every malformed form.
char32_t DecodeUtf8(std::string_view utf8, std::size_t& position) {
  // A length of 0 is the decoder's sign of malformed input. The throw comes before `position`
  // moves, and a good character moves it by at least one byte, so the calling loops always make
  // progress.
  const Utf8Character character = DecodeUtf8At(utf8, position);
  if (character.length == 0) throw EAnsiTextError(std::string(kInvalidUtf8));
  position += character.length;
  return character.code;
}

// The code point is not checked: a surrogate would be written as three bytes of invalid UTF-8. The
// callers pass entries of the page tables, or results of DecodeUtf16 with U+FFFD in place of
// unpaired surrogates. U+20AC takes the three-byte branch and gives 0xE2 0x82 0xAC.
void AppendUtf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void AppendUtf16(char32_t code, std::u16string& out) {
  if (code < 0x10000) {
    out.push_back(static_cast<char16_t>(code));
  } else {
    // Removing 0x10000 leaves 20 bits, ten for each surrogate. U+1F600 becomes 0xF600, whose upper
    // bits 0x3D give 0xD83D and lower bits 0x200 give 0xDE00.
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
  }
}

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Length of the run of ASCII characters that starts at `position`.
std::size_t AsciiRun(std::u16string_view text, std::size_t position) {
  // The result is 0 when the unit at `position` is not ASCII or the text ends there. Callers
  // therefore test for the end of the text after skipping the run, before they decode.
  std::size_t end = position;
  while (end < text.size() && text[end] < 0x80) ++end;
  return end - position;
}

// Single-byte text is scanned eight bytes at a time: nearly every text the
// service converts is mostly or wholly ASCII.
std::size_t AsciiRun(std::string_view text, std::size_t position) {
  // The top bit of each of the eight bytes. Since any set bit ends the fast loop, the order of the
  // bytes within the word does not matter.
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::size_t end = position;
  // The subtraction is unsigned, so `position` must not lie beyond the end of the text; a larger
  // one would wrap around and read out of bounds.
  while (text.size() - end >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    // memcpy allows a word to be read from any offset, aligned or not.
    std::memcpy(&word, text.data() + end, sizeof word);
    // The word holds a non-ASCII byte somewhere. `end` stays at the word's start, and the byte
    // loop below finds the exact place; it also handles a tail of fewer than eight bytes.
    if ((word & kHighBits) != 0) break;
    end += sizeof word;
  }
  while (end < text.size() && Byte(text[end]) < 0x80) ++end;
  return end - position;
}

// Decodes the code point at `utf16[position]` and advances past it; an
// unpaired surrogate yields `unpaired`.
char32_t DecodeUtf16(std::u16string_view utf16, std::size_t& position, char32_t unpaired) {
  const char32_t unit = utf16[position++];
  if (IsHighSurrogate(unit)) {
    // The next unit is consumed only if it completes the pair. After a lone high surrogate it
    // stays in place and is decoded on its own, so no valid character is lost.
    if (position < utf16.size() && IsLowSurrogate(utf16[position])) {
      const char32_t low = utf16[position++];
      // Each half contributes ten bits: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unpaired;
  }
  // A low surrogate seen here has no high one before it, since a proper pair was consumed together
  // above.
  if (IsLowSurrogate(unit)) return unpaired;
  return unit;
}

}  // namespace

// ---------------------------------------------------------------------------
// AnsiCodePage.

AnsiCodePage::AnsiCodePage(std::string_view name, const std::array<char16_t, 128>& upper_half,
                           bool c1_controls_keep_their_byte)
    : name_(name), upper_half_(upper_half) {
  // Inverts the byte table. Characters below U+0100 get a directly indexed array, the few above it
  // a sorted list.
  for (int i = 0; i < 128; ++i) {
    const char16_t code = upper_half_[i];
    const auto byte = static_cast<unsigned char>(0x80 + i);
    if (code < 0x100) {
      // The subtraction relies on no upper-half entry being below 0x80, which holds for the three
      // tables. The bytes stored are 0x80 or more, which leaves 0 free to mean that the page lacks
      // the character.
      latin1_bytes_[code - 0x80] = byte;
    } else {
      extra_bytes_.push_back({code, byte});
    }
  }
  if (c1_controls_keep_their_byte) {
    for (int code = 0x80; code < 0xA0; ++code) {
      // Only empty slots are filled, so a byte that the table assigned is kept. In Windows-1252,
      // U+0080 gets byte 0x80 this way although that byte reads back as U+20AC, so these controls
      // do not all survive a round trip.
      if (latin1_bytes_[code - 0x80] == 0)
        latin1_bytes_[code - 0x80] = static_cast<unsigned char>(code);
    }
  }
  // The entries were added in byte order, which is not code order: in Windows-1252 byte 0x80 is
  // U+20AC but byte 0x82 is U+201A. The binary search in ExactByte needs them by code.
  std::sort(extra_bytes_.begin(), extra_bytes_.end(),
            [](const ExtraByte& a, const ExtraByte& b) { return a.code < b.code; });
}

const AnsiCodePage& AnsiCodePage::Windows1252() {
  // Built on first use, and only once even when several threads arrive together. The page keeps
  // its name as a view, so the name has to outlive it, as a string literal does.
  static const AnsiCodePage page("windows-1252", kWindows1252UpperHalf, true);
  return page;
}

const AnsiCodePage& AnsiCodePage::ForName(std::string_view code_page) {
  static const AnsiCodePage latin1("iso-8859-1", kLatin1UpperHalf, false);
  static const AnsiCodePage latin9("iso-8859-15", kLatin9UpperHalf, false);
  struct Alias {
    std::string_view name;
    const AnsiCodePage* page;
  };
  // The pointers lead to function-local statics, so the reference returned stays valid after this
  // array is gone.
  const Alias aliases[] = {
      {"1252", &Windows1252()}, {"cp1252", &Windows1252()}, {"windows-1252", &Windows1252()},
      {"28591", &latin1},       {"cp28591", &latin1},       {"iso-8859-1", &latin1},
      {"28605", &latin9},       {"cp28605", &latin9},       {"iso-8859-15", &latin9},
  };
  if (code_page.empty()) return Windows1252();
  for (const Alias& alias : aliases) {
    if (EqualsIgnoreAsciiCase(alias.name, code_page)) {
      return *alias.page;
    }
  }
  // The list of supported pages in the message is fixed text, so it has to be extended by hand
  // together with the aliases.
  throw EAnsiTextError("AnsiCodePage: unsupported code page '" + std::string(code_page) +
                       "'; supported are 1252, 28591 and 28605");
}

unsigned char AnsiCodePage::ExactByte(char32_t code) const {
  // U+0000 would return 0 here and look like a character the page lacks. The converters copy
  // ASCII, zero included, before they come to AppendCodePoint, so it does not arise there.
  if (code < 0x80) return static_cast<unsigned char>(code);
  // A direct lookup; a slot left at 0 passes on the answer that the page lacks the character.
  if (code < 0x100) return latin1_bytes_[code - 0x80];
  const auto extra =
      std::lower_bound(extra_bytes_.begin(), extra_bytes_.end(), code,
                       [](const ExtraByte& entry, char32_t wanted) { return entry.code < wanted; });
  if (extra != extra_bytes_.end() && extra->code == code) return extra->byte;
  return 0;
}

void AnsiCodePage::AppendCodePoint(char32_t code, char32_t previous, std::string& out) const {
  if (const unsigned char byte = ExactByte(code); byte != 0) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  if (IsCombiningAccent(code)) {
    // An ASCII letter always produced exactly the last byte of `out`.
    if (IsAsciiLetter(previous)) {
      // With 's' and U+030C, Compose gives U+0161, which Windows-1252 holds as byte 0x9A, and that
      // byte replaces the 's'. With 'c' and U+030C it gives U+010D, which that page lacks, so the
      // plain 'c' stays.
      if (const char16_t composed = Compose(previous, code); composed != 0) {
        if (const unsigned char byte = ExactByte(composed); byte != 0) {
          out.back() = static_cast<char>(byte);
        }
      }
    }
    // Returning here for merged and dropped accents alike keeps them from reaching the fallback
    // below, which would add a '?' after the letter.
    return;
  }
  const char ascii = AsciiBestFit(code);
  out.push_back(ascii != 0 ? ascii : '?');
}

std::string AnsiCodePage::ToUtf8(std::string_view ansi) const {
  std::string out;
  // A lower bound only: a byte from the upper half grows to two or three bytes of UTF-8, so the
  // string may still reallocate.
  out.reserve(ansi.size());
  std::size_t position = 0;
  while (position < ansi.size()) {
    const std::size_t run = AsciiRun(ansi, position);
    out.append(ansi.data() + position, run);
    position += run;
    // Without this test, text that ends in ASCII would be indexed past its end on the next line.
    if (position == ansi.size()) break;
    // AsciiRun stopped here, so the byte is 0x80 or more and the index falls within 0..127.
    AppendUtf8(upper_half_[Byte(ansi[position]) - 0x80], out);
    ++position;
  }
  return out;
}

std::u16string AnsiCodePage::ToUtf16(std::string_view ansi) const {
  // Each byte becomes exactly one UTF-16 unit, since the table entries are single units, so the
  // final size is known and the units are written by index.
  std::u16string out(ansi.size(), u'\0');
  for (std::size_t i = 0; i < ansi.size(); ++i) {
    const unsigned char byte = Byte(ansi[i]);
    out[i] = byte < 0x80 ? char16_t{byte} : upper_half_[byte - 0x80];
  }
  return out;
}

std::string AnsiCodePage::FromUtf8(std::string_view utf8) const {
  std::string out;
  // Enough for the whole result: a character takes at least one byte of UTF-8 and adds at most one
  // byte here.
  out.reserve(utf8.size());
  std::size_t position = 0;
  // 0 is not a letter, so an accent at the very start of the text has nothing to merge with and is
  // dropped.
  char32_t previous = 0;
  while (position < utf8.size()) {
    const std::size_t run = AsciiRun(utf8, position);
    if (run != 0) {
      out.append(utf8.data() + position, run);
      position += run;
      // Only the last character of the run can take an accent that follows, so the others need no
      // tracking.
      previous = Byte(utf8[position - 1]);
      if (position == utf8.size()) break;
    }
    const char32_t code = DecodeUtf8(utf8, position);
    AppendCodePoint(code, previous, out);
    // Set for accents too. Of two accents after one letter, the second therefore sees the first as
    // `previous`, not a letter, and is dropped: 'e', U+0302, U+0301 ends as the single byte for
    // U+00EA.
    previous = code;
  }
  return out;
}

std::string AnsiCodePage::FromUtf16(std::u16string_view utf16) const {
  std::string out;
  out.reserve(utf16.size());
  std::size_t position = 0;
  char32_t previous = 0;
  while (position < utf16.size()) {
    const std::size_t run = AsciiRun(utf16, position);
    for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<char>(utf16[position + i]));
    position += run;
    if (run != 0) {
      // `position` is already past the run, so this is the run's last unit, in the same role as in
      // FromUtf8.
      previous = utf16[position - 1];
      if (position == utf16.size()) break;
    }
    // An unpaired surrogate decodes as U+FFFD, which no page holds and which
    // has no stand-in, so it becomes '?'.
    const char32_t code = DecodeUtf16(utf16, position, 0xFFFD);
    AppendCodePoint(code, previous, out);
    previous = code;
  }
  return out;
}

// ---------------------------------------------------------------------------
// UTF-8 <-> UTF-16.

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Never too small: one to three bytes of UTF-8 give one unit, and four bytes give two.
  out.reserve(utf8.size());
  std::size_t position = 0;
  while (position < utf8.size()) {
    const std::size_t run = AsciiRun(utf8, position);
    for (std::size_t i = 0; i < run; ++i) out.push_back(Byte(utf8[position + i]));
    position += run;
    if (position == utf8.size()) break;
    // Characters pass through unchanged here; accents are not merged, because UTF-16 can hold each
    // character as it is.
    AppendUtf16(DecodeUtf8(utf8, position), out);
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // This may be too small, since one unit above U+07FF takes three bytes; the string then grows as
  // needed.
  out.reserve(utf16.size());
  std::size_t position = 0;
  while (position < utf16.size()) {
    const std::size_t run = AsciiRun(utf16, position);
    for (std::size_t i = 0; i < run; ++i) out.push_back(static_cast<char>(utf16[position + i]));
    position += run;
    if (position == utf16.size()) break;
    // Each unpaired surrogate is written as U+FFFD, the bytes 0xEF 0xBF 0xBD, so the output stays
    // valid UTF-8 whatever the input.
    AppendUtf8(DecodeUtf16(utf16, position, 0xFFFD), out);
  }
  return out;
}

}  // namespace pedidos
