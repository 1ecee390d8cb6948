/*
 * Checks conversion between single-byte ANSI text and Unicode, both through code pages 1252, 28591
 * and 28605 and through the free UTF-8 and UTF-16 functions. Most tests walk a table of cases, and
 * many send each case along the UTF-8 and the UTF-16 route so that the two must agree. Turning
 * bytes into Unicode loses nothing; the way back replaces or drops what the page lacks. Malformed
 * UTF-8 throws EAnsiTextError, whereas an unpaired surrogate in UTF-16 is replaced and the
 * conversion goes on.
 */
#include "common/ansi_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pedidos {
namespace {

const AnsiCodePage& Latin1() { return AnsiCodePage::ForName("28591"); }
const AnsiCodePage& Latin9() { return AnsiCodePage::ForName("28605"); }

// Byte n stands at index n. The counter is an int because an unsigned char would wrap from 255 to
// 0 and never reach 256.
std::string AllBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

TEST(AnsiCodePageTest, NamesSelectTheirCodePageIgnoringCase) {
  struct Case {
    const char* setting;
    const char* name;
  } cases[] = {
      {"1252", "windows-1252"},         {"cp1252", "windows-1252"},   {"CP1252", "windows-1252"},
      {"Windows-1252", "windows-1252"}, {"", "windows-1252"},         {"28591", "iso-8859-1"},
      {"cp28591", "iso-8859-1"},        {"ISO-8859-1", "iso-8859-1"}, {"28605", "iso-8859-15"},
      {"iso-8859-15", "iso-8859-15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnsiCodePage::ForName(c.setting).Name(), c.name) << c.setting;
  }
  // Addresses are compared, not names: a lookup must give the one shared page. A page's own Name()
  // must also be accepted as a setting and lead back to that same page.
  EXPECT_EQ(&AnsiCodePage::ForName("1252"), &AnsiCodePage::Windows1252());
  EXPECT_EQ(&AnsiCodePage::ForName(Latin9().Name()), &Latin9());
}

// The setting is matched as a whole. A leading space, a trailing letter or a bare "windows" is
// refused rather than trimmed or completed.
TEST(AnsiCodePageTest, UnsupportedCodePageFailsNamingTheSetting) {
  for (const char* setting : {"1250", "utf-8", " 1252", "1252x", "windows"}) {
    try {
      (void)AnsiCodePage::ForName(setting);
      ADD_FAILURE() << "no failure for " << setting;
    } catch (const EAnsiTextError& e) {
      // The message quotes the setting exactly as given, so the space of " 1252" shows inside the
      // quotes.
      EXPECT_EQ(std::string(e.what()), "AnsiCodePage: unsupported code page '" +
                                           std::string(setting) +
                                           "'; supported are 1252, 28591 and 28605");
    }
  }
}

// The bytes that Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the control
// character of the same number, so they convert without failing. Byte 0xA4 tells the two Latin
// pages apart: U+00A4 in 28591, the euro sign in 28605.
TEST(AnsiCodePageTest, BytesBecomeTheirCharacters) {
  struct Case {
    const AnsiCodePage& page;
    unsigned char byte;
    char16_t code;
  } cases[] = {
      {AnsiCodePage::Windows1252(), 0x41, u'A'},
      {AnsiCodePage::Windows1252(), 0x80, 0x20AC},  // euro sign
      {AnsiCodePage::Windows1252(), 0x81, 0x0081},  // undefined: kept as control
      {AnsiCodePage::Windows1252(), 0x83, 0x0192},
      {AnsiCodePage::Windows1252(), 0x8A, 0x0160},
      {AnsiCodePage::Windows1252(), 0x8D, 0x008D},
      {AnsiCodePage::Windows1252(), 0x8F, 0x008F},
      {AnsiCodePage::Windows1252(), 0x90, 0x0090},
      {AnsiCodePage::Windows1252(), 0x93, 0x201C},
      {AnsiCodePage::Windows1252(), 0x96, 0x2013},
      {AnsiCodePage::Windows1252(), 0x99, 0x2122},
      {AnsiCodePage::Windows1252(), 0x9D, 0x009D},
      {AnsiCodePage::Windows1252(), 0x9F, 0x0178},
      {AnsiCodePage::Windows1252(), 0xA0, 0x00A0},
      {AnsiCodePage::Windows1252(), 0xE7, 0x00E7},
      {AnsiCodePage::Windows1252(), 0xFF, 0x00FF},
      {Latin1(), 0x80, 0x0080},
      {Latin1(), 0xA4, 0x00A4},
      {Latin9(), 0xA4, 0x20AC},
      {Latin9(), 0xBC, 0x0152},
      {Latin9(), 0xBE, 0x0178},
      {Latin9(), 0xE3, 0x00E3},
  };
  for (const auto& c : cases) {
    const std::string byte(1, static_cast<char>(c.byte));
    // The byte is widened to int for the message, since a stream would print an unsigned char as a
    // raw character.
    EXPECT_EQ(c.page.ToUtf16(byte), std::u16string(1, c.code))
        << c.page.Name() << " byte " << int{c.byte};
  }
}

// This holds only if no two bytes of a page share a character; otherwise one of them would come
// back as the other. A new table entry that repeats a character fails here.
TEST(AnsiCodePageTest, EveryByteSurvivesTheRoundTripThroughUnicode) {
  const std::string bytes = AllBytes();
  for (const AnsiCodePage* page : {&AnsiCodePage::Windows1252(), &Latin1(), &Latin9()}) {
    const std::u16string utf16 = page->ToUtf16(bytes);
    const std::string utf8 = page->ToUtf8(bytes);
    // The direct route to UTF-8 must give the same bytes as the detour through UTF-16.
    EXPECT_EQ(utf8, Utf16ToUtf8(utf16)) << page->Name();
    EXPECT_EQ(page->FromUtf16(utf16), bytes) << page->Name();
    EXPECT_EQ(page->FromUtf8(utf8), bytes) << page->Name();
  }
}

TEST(AnsiCodePageTest, PortugueseTextConvertsBothWays) {
  const AnsiCodePage& page = AnsiCodePage::Windows1252();
  // A hex escape swallows every hex digit that follows. These end properly because 'o', ':' and
  // the space are not hex digits; "L\xF3" "dz" further down is split because 'd' is one.
  const std::string ansi = "atualiza\xE7\xE3o de pre\xE7o: \x80 5";
  const std::string utf8 = "atualização de preço: € 5";
  EXPECT_EQ(page.ToUtf8(ansi), utf8);
  EXPECT_EQ(page.FromUtf8(utf8), ansi);
  EXPECT_EQ(page.FromUtf16(u"atualização de preço: € 5"), ansi);
}

TEST(AnsiCodePageTest, AsciiPassesUnchangedIncludingNul) {
  std::string ascii(1000, 'x');
  // A NUL inside the text must count as an ordinary character: a conversion that stopped at it
  // would return 10 characters instead of 1000.
  ascii[10] = '\0';
  ascii[999] = '\x7F';
  const AnsiCodePage& page = AnsiCodePage::Windows1252();
  EXPECT_EQ(page.ToUtf8(ascii), ascii);
  EXPECT_EQ(page.FromUtf8(ascii), ascii);
  EXPECT_EQ(page.FromUtf16(Utf8ToUtf16(ascii)), ascii);
  EXPECT_EQ(page.ToUtf8(""), "");
  EXPECT_EQ(page.FromUtf8(""), "");
}

// Moving the one accented letter through 40 positions puts it at every place of an 8, 16 or 32
// byte block, which would expose code that takes ASCII in runs and overlooks a byte at an edge.
TEST(AnsiCodePageTest, NonAsciiCharactersAreFoundAtEveryOffset) {
  const AnsiCodePage& page = AnsiCodePage::Windows1252();
  for (std::size_t offset = 0; offset < 40; ++offset) {
    std::string ansi(40, 'a');
    std::string utf8(40, 'a');
    ansi[offset] = '\xE7';
    // The letter takes two bytes in UTF-8, so this text is 41 bytes long against 40 in ANSI.
    utf8.replace(offset, 1, "\xC3\xA7");
    EXPECT_EQ(page.ToUtf8(ansi), utf8) << offset;
    EXPECT_EQ(page.FromUtf8(utf8), ansi) << offset;
    EXPECT_EQ(Utf8ToUtf16(utf8), page.ToUtf16(ansi)) << offset;
    std::string broken = utf8;
    // Dropping the continuation byte leaves the lead 0xC3 followed by 'a', or by the end of the
    // text at offset 39. Both must throw.
    broken.erase(offset + 1, 1);
    EXPECT_THROW((void)page.FromUtf8(broken), EAnsiTextError) << offset;
  }
}

// Each character here yields exactly one byte, even where a longer spelling exists: the ellipsis
// becomes a single '.', Œ an 'O' and Ĳ an 'I'. The fit depends on the page, so š stays in 1252 and
// 28605 but becomes 's' in 28591. Not every result reads back as it was: U+0080 goes to byte 0x80,
// which 1252 reads as the euro sign.
TEST(AnsiCodePageTest, CharactersOutsideThePageGetTheirBestFit) {
  struct Case {
    const AnsiCodePage& page;
    const char* utf8;
    const char* ansi;
  } cases[] = {
      // Typographic characters of Windows-1252 stay; elsewhere they fall back to ASCII.
      {AnsiCodePage::Windows1252(), "“sim” – não…", "\x93sim\x94 \x96 n\xE3o\x85"},
      {Latin1(), "“sim” – não…", "\"sim\" - n\xE3o."},
      {Latin1(), "‘a’ ‚b‛ „c‟", "'a' ,b' \"c\""},
      {AnsiCodePage::Windows1252(), "−5 ‐ 6‑7 — x", "-5 - 6-7 \x97 x"},
      {AnsiCodePage::Windows1252(), "a\u2003b\u3000c\u202Fd", "a b c d"},
      {AnsiCodePage::Windows1252(), "１２ｆｕｌｌ！～", "12full!~"},
      {AnsiCodePage::Windows1252(), "5′ 6″ ‹x›", "5' 6\" \x8Bx\x9B"},
      // Latin letters with diacritics that the page lacks become their base letter.
      {AnsiCodePage::Windows1252(), "Łódź",
       "L\xF3"
       "dz"},
      {AnsiCodePage::Windows1252(), "Ţară Șește", "Tara Seste"},
      {AnsiCodePage::Windows1252(), "Tiếng Việt Ơn ưu", "Tieng Viet On uu"},
      {AnsiCodePage::Windows1252(), "ĲĳıĦħ", "IiiHh"},
      {AnsiCodePage::Windows1252(), "Šš Žž Œœ Ÿ ƒ", "\x8A\x9A \x8E\x9E \x8C\x9C \x9F \x83"},
      {Latin1(), "Šš Žž Œœ Ÿ ƒ", "Ss Zz Oo Y f"},
      {Latin9(), "Šš Žž Œœ Ÿ ƒ", "\xA6\xA8 \xB4\xB8 \xBC\xBD \xBE f"},
      // No stand-in: '?', one per character, supplementary ones included.
      {Latin1(), "€", "?"},
      {Latin9(), "€ ¤", "\xA4 ?"},
      {AnsiCodePage::Windows1252(), "日本 😀!", "?? ?!"},
      {AnsiCodePage::Windows1252(), "\u200B\uFFFD", "??"},
      // Control characters U+0080..U+009F keep their byte in Windows-1252.
      {AnsiCodePage::Windows1252(), "\u0080\u0081\u009D\u009F", "\x80\x81\x9D\x9F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.page.FromUtf8(c.utf8), c.ansi) << c.page.Name() << ": " << c.utf8;
    // In UTF-16 the emoji is a surrogate pair, and its two units must still give one '?'.
    EXPECT_EQ(c.page.FromUtf16(Utf8ToUtf16(c.utf8)), c.ansi) << c.page.Name() << ": " << c.utf8;
  }
}

// An accent never becomes '?': it merges if the page has the combined letter and is dropped
// otherwise. In the first row six characters give four bytes: 'c' with U+0327 becomes 0xE7, 'a'
// with U+0303 becomes 0xE3, and the other two letters pass. The output can therefore be shorter
// than the number of characters.
TEST(AnsiCodePageTest, CombiningAccentsMergeWithTheLetterBeforeThemOrVanish) {
  struct Case {
    const AnsiCodePage& page;
    const char* utf8;
    const char* ansi;
  } cases[] = {
      {AnsiCodePage::Windows1252(), "ac\u0327a\u0303o", "a\xE7\xE3o"},  // NFD "ação"
      {AnsiCodePage::Windows1252(), "E\u0301 U\u0308 n\u0303", "\xC9 \xDC \xF1"},
      {AnsiCodePage::Windows1252(), "s\u030C Z\u030C", "\x9A \x8E"},  // caron: 1252 has š, Ž
      {Latin1(), "s\u030C", "s"},                                     // Latin-1 lacks š
      {AnsiCodePage::Windows1252(), "a\u0304", "a"},                  // ā is nowhere
      {AnsiCodePage::Windows1252(), "\u0301a", "a"},                  // nothing to merge with
      {AnsiCodePage::Windows1252(), "e\u0301\u0301", "\xE9"},         // one merge only
      {AnsiCodePage::Windows1252(), "\xC3\xA9\u0301", "\xE9"},        // already accented
      {AnsiCodePage::Windows1252(), "1\u0301", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.page.FromUtf8(c.utf8), c.ansi) << c.page.Name() << ": " << c.utf8;
    EXPECT_EQ(c.page.FromUtf16(Utf8ToUtf16(c.utf8)), c.ansi) << c.page.Name() << ": " << c.utf8;
  }
}

TEST(Utf8Test, MalformedUtf8Fails) {
  // Views carry their own length, which the last rows need: a plain C string would end at the NUL
  // and could not be cut in the middle of a character.
  const std::string_view cases[] = {
      "\x80",  // continuation byte without a lead
      "a\xBF"
      "b",
      "\xC0\xAF",  // overlong "/"
      "\xC1\xBF",
      "\xE0\x80\xAF",      // overlong 3-byte form
      "\xF0\x8F\xBF\xBF",  // overlong 4-byte form
      "\xED\xA0\x80",      // high surrogate
      "\xED\xBF\xBF",      // low surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xC3",  // truncated at the end
      "ok\xE2\x82",
      "\xE2\x28\xA1",  // bad continuation
      "\xF0\x9F\x98",
      std::string_view("\xC3\0", 2),
      // Cut short by the view, though the bytes beyond it would complete it.
      std::string_view("\xE2\x82\xAC", 2),
      std::string_view("a\xF0\x9F\x98\x80", 4),
  };
  // Both decoders must refuse the same input with the same message, which names neither the
  // position nor the byte.
  for (const std::string_view text : cases) {
    try {
      (void)AnsiCodePage::Windows1252().FromUtf8(text);
      ADD_FAILURE() << "FromUtf8 accepted " << testing::PrintToString(text);
    } catch (const EAnsiTextError& e) {
      EXPECT_STREQ(e.what(), "Invalid UTF-8 text");
    }
    try {
      (void)Utf8ToUtf16(text);
      ADD_FAILURE() << "Utf8ToUtf16 accepted " << testing::PrintToString(text);
    } catch (const EAnsiTextError& e) {
      EXPECT_STREQ(e.what(), "Invalid UTF-8 text");
    }
  }
}

// The rows sit at the edges of the one, two, three and four byte forms and on both sides of the
// surrogate gap (U+D7FF and U+E000). U+10000 is the first code point that needs two UTF-16 units.
// U+FFFF is accepted too, though it is a noncharacter.
TEST(Utf8Test, BoundaryCodePointsConvertBothWays) {
  struct Case {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"\x7F", u"\u007F"},
      {"\xC2\x80", u"\u0080"},
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xED\x9F\xBF", u"\uD7FF"},
      {"\xEE\x80\x80", u"\uE000"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", u"\U00010000"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"a\xC3\xA7\xF0\x9F\x98\x80z", u"aç😀z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf16Test, UnpairedSurrogatesBecomeReplacementOrQuestionMark) {
  struct Case {
    std::u16string utf16;
    const char* utf8;
    const char* ansi;
  } cases[] = {
      {std::u16string{u'a', 0xD800, u'b'},
       "a\xEF\xBF\xBD"
       "b",
       "a?b"},
      {std::u16string{0xDC00}, "\xEF\xBF\xBD", "?"},
      {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD", "??"},
      {std::u16string{u'x', 0xD83D}, "x\xEF\xBF\xBD", "x?"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    EXPECT_EQ(AnsiCodePage::Windows1252().FromUtf16(c.utf16), c.ansi);
  }
}

}  // namespace
}  // namespace pedidos
