// The shared text helpers: blanks at the ends, ASCII classes and case,
// hexadecimal digits, the UTF-8 decoder and percent-escapes.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <string_view>

#include "common/ascii_text.h"
#include "common/percent_decoding.h"
#include "common/utf8_text.h"

namespace pedidos {
namespace {

using namespace std::string_literals;

// Trimming stops at the first character outside the given set, even when blanks follow it: with
// kSpaces, "\t a \t" stays whole because a tab stands at each end.
TEST(TrimTest, EachBlankSetDropsItsOwnCharactersOnly) {
  struct Case {
    // The text is a std::string so that a case can hold NUL characters, which would end a plain
    // literal early.
    std::string text;
    std::string_view blanks;
    // These are the expected results of Trim, TrimLeft and TrimRight, in that order; "left" is
    // what remains after trimming the left end, not the part removed.
    std::string both, left, right;
  };
  // In the kControlsAndSpace rows, 0x00, 0x01, 0x1F and the space are dropped, while 0x7F and 0xA0
  // count as text and stop the trimming.
  const Case cases[] = {
      {"  a b  ", kSpaces, "a b", "a b  ", "  a b"},
      {"\t a \t", kSpaces, "\t a \t", "\t a \t", "\t a \t"},
      {"\t a \t", kSpacesAndTabs, "a", "a \t", "\t a"},
      {"\r\n a\r\n", kSpacesAndTabs, "\r\n a\r\n", "\r\n a\r\n", "\r\n a\r\n"},
      {" \t\r\na\r\n\t ", kSpacesTabsAndLineBreaks, "a", "a\r\n\t ", " \t\r\na"},
      {"\v a \f", kSpacesTabsAndLineBreaks, "\v a \f", "\v a \f", "\v a \f"},
      {"\0\x1F \x7F a\x01\0"s, kControlsAndSpace, "\x7F a", "\x7F a\x01\0"s, "\0\x1F \x7F a"s},
      {"\xA0 a \xA0", kControlsAndSpace, "\xA0 a \xA0", "\xA0 a \xA0", "\xA0 a \xA0"},
      {"   ", kSpaces, "", "", ""},
      {"", kControlsAndSpace, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.text, c.blanks), c.both) << '"' << c.text << '"';
    EXPECT_EQ(TrimLeft(c.text, c.blanks), c.left) << '"' << c.text << '"';
    EXPECT_EQ(TrimRight(c.text, c.blanks), c.right) << '"' << c.text << '"';
  }
}

// The pointers prove that nothing is copied: two blanks are skipped, so the view starts at offset
// 2. Such a view is valid only as long as the text it was cut from.
TEST(TrimTest, ResultIsAViewIntoTheText) {
  const std::string text = "  ab  ";
  EXPECT_EQ(Trim(text, kSpaces).data(), text.data() + 2);
  EXPECT_EQ(TrimRight(text, kSpaces).data(), text.data());
}

TEST(AsciiTextTest, ClassesAndCaseIgnoreEverythingOutsideAscii) {
  // A single-byte locale, where the C library would count 0xC0 as a letter,
  // changes nothing when the machine has one.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // The earlier locale name was copied into a std::string because this call may overwrite the
  // buffer it came from. If the locale is not installed, the call changes nothing and the checks
  // run under the current one.
  std::setlocale(LC_ALL, "en_US.ISO-8859-1");
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool letter = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    const bool digit = byte >= '0' && byte <= '9';
    // The range from tab to carriage return is 0x09 to 0x0D, which takes in the line feed,
    // vertical tab and form feed.
    const bool space = byte == ' ' || (byte >= '\t' && byte <= '\r');
    EXPECT_EQ(IsAsciiLetter(c), letter) << byte;
    EXPECT_EQ(IsAsciiDigit(c), digit) << byte;
    EXPECT_EQ(IsAsciiAlphanumeric(c), letter || digit) << byte;
    EXPECT_EQ(IsAsciiSpace(c), space) << byte;
  }
  // 0xE0 and 0xC0 are the two cases of one letter in Latin-1 and differ by 0x20, just as ASCII
  // letters do, so a conversion that only flips that bit would change them.
  EXPECT_EQ(AsciiUppercase("abz\xE0\xC0_1"), "ABZ\xE0\xC0_1");
  EXPECT_EQ(AsciiLowercase("ABZ\xE0\xC0_1"), "abz\xE0\xC0_1");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Content-ID", "content-id"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xE0", "\xC0"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("abc", "abcd"));
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, previous.c_str());
}

TEST(HexDigitsTest, ValuesOfEveryCharacterWidth) {
  // Bytes from 128 up become negative where char is signed; they must still give -1 and not reach
  // outside a lookup table.
  for (int c = 0; c < 256; ++c) {
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    EXPECT_EQ(HexDigitValue(static_cast<char>(c)), expected) << c;
    EXPECT_EQ(IsAsciiHexDigit(static_cast<char>(c)), expected >= 0) << c;
  }
  // A 16-bit character that shares its low byte with a digit is none.
  EXPECT_EQ(HexDigitValue(u'\u0141'), -1);
  EXPECT_EQ(HexDigitValue(u'f'), 15);
  // The low 16 bits of U+10030 are 0x0030, the digit 0, so narrowing the character before the test
  // would wrongly give 0.
  EXPECT_EQ(HexDigitValue(U'\U00010030'), -1);
}

// Each call adds to the end of the text. The digit set chooses the case of the digits only; the
// "x" of an escape stays lowercase, as in "\xFF".
TEST(HexDigitsTest, BytesAndEscapesInEitherCase) {
  std::string out;
  AppendHexByte(out, 0x00, kUpperHexDigits);
  AppendHexByte(out, 0xAB, kUpperHexDigits);
  AppendHexByte(out, 0xAB, kLowerHexDigits);
  AppendHexEscape(out, 0x1F, kLowerHexDigits);
  AppendHexEscape(out, 0xFF, kUpperHexDigits);
  EXPECT_EQ(out, "00ABab\\x1f\\xFF");
}

TEST(Utf8DecoderTest, DecodesWellFormedCharacters) {
  struct Case {
    std::string bytes;
    char32_t code;
  };
  // The entries sit at the edges of each encoded length and on both sides of the surrogate range.
  // For example, E0 A0 80 carries the bits 0, 0x20 and 0, and 0x20 << 6 is 0x800, the first code
  // that needs three bytes.
  const Case cases[] = {
      {"A"s, U'A'},
      {"\0"s, 0},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const Case& c : cases) {
    // The added "z" shows that the length comes from the character's own bytes and not from the
    // end of the text.
    const Utf8Character character = DecodeUtf8At(c.bytes + "z", 0);
    EXPECT_EQ(character.code, c.code) << std::hex << static_cast<std::uint32_t>(c.code);
    EXPECT_EQ(character.length, c.bytes.size()) << std::hex << static_cast<std::uint32_t>(c.code);
    EXPECT_TRUE(IsValidUtf8(c.bytes));
  }
  // Decoding starts at the given index: C3 A9 gives (3 << 6) + 0x29 = 0xE9.
  EXPECT_EQ(DecodeUtf8At("a\xC3\xA9", 1).code, 0xE9u);
}

// A length of 0 is the mark of failure; the code cannot be, since NUL is a valid character with
// code 0 and length 1. Decoded without checks, C0 AF would become 0x2F, a slash, ED A0 80 would
// become 0xD800 and F4 90 80 80 would become 0x110000.
TEST(Utf8DecoderTest, RefusesEveryMalformedForm) {
  const std::string cases[] = {
      "\x80",              // continuation byte as lead
      "\xBF",              //
      "\xC0\xAF",          // overlong, lead never valid
      "\xC1\xBF",          //
      "\xE0\x9F\xBF",      // overlong three bytes
      "\xF0\x8F\xBF\xBF",  // overlong four bytes
      "\xED\xA0\x80",      // high surrogate
      "\xED\xBF\xBF",      // low surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // lead byte past the range
      "\xFF",              //
      "\xC3",              // cut short by the end
      "\xE2\x82",          //
      "\xF0\x9F\x98",      //
      "\xC3\x41",          // cut short by a byte that is no continuation
      "\xE2\x28\xA1",      //
      "\xF0\x9F\x98\x41",  //
  };
  for (const std::string& bytes : cases) {
    EXPECT_EQ(DecodeUtf8At(bytes, 0).length, 0u) << ::testing::PrintToString(bytes);
    // The valid characters in front make sure the check goes on past the start of the text.
    EXPECT_FALSE(IsValidUtf8("ok " + bytes)) << ::testing::PrintToString(bytes);
  }
  EXPECT_TRUE(IsValidUtf8(""));
}

// The result is the byte from 0 to 255, or -1 when no full escape starts exactly at the position.
// That keeps "%00", which gives 0, apart from a failure. "%+1" is refused, though a general number
// parser could take the sign.
TEST(PercentDecodingTest, EscapesNeedTwoHexDigits) {
  struct Case {
    std::string_view text;
    std::size_t position;
    int byte;
  };
  const Case cases[] = {
      {"%41", 0, 0x41}, {"%fF", 0, 0xFF}, {"a%2f", 1, 0x2F}, {"%00", 0, 0},
      {"%4", 0, -1},    {"%", 0, -1},     {"%G1", 0, -1},    {"%1G", 0, -1},
      {"%+1", 0, -1},   {"x41", 0, -1},   {"a%41", 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEscapeAt(c.text, c.position), c.byte) << c.text;
}

// A plus sign stays a plus in a path, and an escaped slash comes out as an ordinary one. NUL is
// refused both escaped and raw.
TEST(PercentDecodingTest, PathsRefuseBadEscapesAndNul) {
  struct Case {
    std::string path;
    bool ok;
    std::string decoded;
  };
  const Case cases[] = {
      {"/soap/IPedidos", true, "/soap/IPedidos"},
      {"/a%20b/%7e+", true, "/a b/~+"},
      {"/a%2Fb", true, "/a/b"},
      {"/a%", false, ""},
      {"/a%2", false, ""},
      {"/a%zz", false, ""},
      {"/a%00", false, ""},
      {"/a\0b"s, false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(AppendDecodedPath(out, c.path), c.ok) << ::testing::PrintToString(c.path);
    // After a refusal only the return value is checked, so nothing is promised about what the
    // output then holds.
    if (c.ok) {
      EXPECT_EQ(out, c.decoded);
    }
  }
}

// Form values have no failure result: a bad escape stays as written and reading goes on after its
// percent sign, so "%%41" becomes "%A". The text is decoded once only, so the plus that comes from
// "%2B" is not turned into a blank. Unlike in a path, "%00" is accepted and gives a NUL.
TEST(PercentDecodingTest, FormValuesKeepBadEscapesAndReadPlusAsBlank) {
  struct Case {
    std::string_view text;
    std::string decoded;
  };
  const Case cases[] = {
      {"a+b", "a b"},   {"a%2Bb", "a+b"}, {"%41%62", "Ab"}, {"100%", "100%"}, {"%4", "%4"},
      {"%zz1", "%zz1"}, {"%00", "\0"s},   {"%%41", "%A"},   {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodedFormValue(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace pedidos
