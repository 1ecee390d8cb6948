/*
 * Pins down a text cipher by round trips, hand-computed results and exact error messages.
 * Enciphering writes a start value as two hexadecimal digits, then two digits per character: the
 * code plus the previous cipher value, modulo 255, xor the current key character. Deciphering
 * undoes this group by group, so the tests can feed one function's output to the other.
 * Criptografia chooses the direction by a mode text and draws the start value itself, while
 * Encipher takes it as an argument, which makes its results repeatable.
 */
#include "funcoes/criptografia.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"

namespace pedidos {
namespace {

// The service's key has four characters; the others cover the key cycle, a
// key character of code 0 and one of code 255.
const std::u16string kKeys[] = {u"K", u"a\u00FF", u"Ch4v", std::u16string{u'x', 0, u'\u00E7'},
                                u"0123456789ABCDEFG"};

// Every code the cipher carries through a round trip, 1..254, followed by a
// run of repeated characters longer than every key.
std::u16string RoundTripPlainText() {
  std::u16string text;
  // Codes 0 and 255 are left out because both add nothing modulo 255 and so cannot be told apart
  // afterwards.
  for (char16_t code = 1; code <= 254; ++code) text.push_back(code);
  text.append(40, u'z');
  return text;
}

// Narrows one code to one byte, the form Decipher answers in: code 200 becomes the single byte C8,
// not two UTF-8 bytes. Codes above 255 would lose their upper half.
std::string Bytes(std::u16string_view codes) {
  std::string bytes;
  for (const char16_t code : codes) bytes.push_back(static_cast<char>(code));
  return bytes;
}

// Takes values from 0 to 255; a larger one would index past the sixteen digits. For 26 the halves
// are 1 and 10, giving "1A".
std::string HexOf(int value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[value >> 4], kDigits[value & 0xF]};
}

TEST(CriptografiaTest, DecipheringRestoresEveryCodeForEveryStartValueAndKey) {
  const std::u16string plain = RoundTripPlainText();
  const std::string expected = Bytes(plain);
  for (const std::u16string& key : kKeys) {
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int start = 0; start <= 255; ++start) {
      const std::string enciphered = Encipher(plain, key, static_cast<std::uint8_t>(start));
      ASSERT_EQ(Decipher(enciphered, key), expected)
          << "start " << start << ", key size " << key.size();
    }
  }
}

TEST(CriptografiaTest, EncipheredTextIsTheStartValueAndTwoUpperCaseDigitsPerCharacter) {
  const std::u16string plain = RoundTripPlainText();
  for (const std::u16string& key : kKeys) {
    for (int start = 0; start <= 255; ++start) {
      const std::string enciphered = Encipher(plain, key, static_cast<std::uint8_t>(start));
      // The plain text has 254 + 40 = 294 characters, so 590 digits are expected.
      ASSERT_EQ(enciphered.size(), 2 + 2 * plain.size());
      ASSERT_EQ(enciphered.substr(0, 2), HexOf(start));
      ASSERT_EQ(enciphered.find_first_not_of("0123456789ABCDEF"), std::string::npos) << enciphered;
    }
  }
  // An empty text leaves just the start value, which Decipher refuses, so the empty text has no
  // round trip.
  EXPECT_EQ(Encipher(u"", u"K", 0), "00");
  EXPECT_EQ(Encipher(u"", u"K", 255), "FF");
}

TEST(CriptografiaTest, KnownEncipherings) {
  struct Case {
    std::u16string plain;
    // A key holding code 0 needs the count-and-character constructor; a literal would end at the
    // zero and give an empty key.
    std::u16string key;
    int start;
    const char* enciphered;
  } cases[] = {
      // (65 + 16) mod 255 = 81; 81 xor 'K' (75) = 26.
      {u"A", u"K", 16, "101A"},
      // Chained and cycling: 81 xor 'a' = 48; (66 + 48) xor 'b' = 16; (67 + 16) xor 'a' = 50.
      {u"ABC", u"ab", 16, "10301032"},
      // The sum wraps at 255: (200 + 240) mod 255 = 185; 185 xor 1 = 184.
      {u"\u00C8", u"\u0001", 240, "F0B8"},
      // Codes above 255 are reduced too: (8364 + 0) mod 255 = 204.
      {u"\u20AC", std::u16string(1, u'\0'), 0, "00CC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encipher(c.plain, c.key, static_cast<std::uint8_t>(c.start)), c.enciphered);
  }
}

TEST(CriptografiaTest, SymbolicCheckWithStartSixteenHoldsForEveryKeyCharacter) {
  for (int key_code = 0; key_code < 256; ++key_code) {
    const std::u16string key(1, static_cast<char16_t>(key_code));
    const std::string enciphered = Encipher(u"A", key, 16);
    // The sum is 65 + 16 = 81 whatever the key, and 81 xor a code below 256 stays within two
    // digits.
    EXPECT_EQ(enciphered, "10" + HexOf(81 ^ key_code));
    EXPECT_EQ(Decipher(enciphered, key), "A");
  }
}

TEST(CriptografiaTest, StartValuesZeroAndTwoHundredFiftyFiveCountAlike) {
  const std::u16string plain = RoundTripPlainText();
  for (const std::u16string& key : kKeys) {
    // Start values 0 and 255 are congruent modulo 255, so the first sum and the whole chain after
    // it agree; the first two digits are skipped because they do differ.
    EXPECT_EQ(Encipher(plain, key, 0).substr(2), Encipher(plain, key, 255).substr(2));
  }
}

TEST(CriptografiaTest, CodesZeroAndTwoHundredFiftyFiveComeBackAsEachOther) {
  // Either code comes back as 255, or as 0 when the previous cipher value is 255.
  const std::u16string key = u"Ch4v";
  for (int start = 0; start <= 255; ++start) {
    // With start 16 both codes give the sum 16. Deciphering finds 16, which is not above the
    // previous value 16, and answers 16 + 255 - 16 = 255. With start 255 the sum is 0, and 0 + 255
    // - 255 = 0.
    const std::string expected(1, static_cast<char>(start == 255 ? 0 : 255));
    for (const char16_t code : {u'\0', u'\u00FF'}) {
      EXPECT_EQ(
          Decipher(Encipher(std::u16string(1, code), key, static_cast<std::uint8_t>(start)), key),
          expected)
          << "start " << start << ", code " << int{code};
    }
  }
}

TEST(CriptografiaTest, CodesAboveTwoHundredFiftyFourComeBackModulo255) {
  struct Case {
    char16_t code;
    unsigned char byte;
  } cases[] = {
      {0x20AC, 204},  // euro sign
      {0x2013, 0x2013 % 255},
      {0x0100, 1},
      {0xFFFE, 254},
  };
  for (const auto& c : cases) {
    // The start values sit at both ends of the range, where the sum wraps or the subtraction has
    // to add 255 back.
    for (const int start : {0, 1, 100, 254, 255}) {
      const std::u16string plain(1, c.code);
      EXPECT_EQ(Decipher(Encipher(plain, u"Ch4v", static_cast<std::uint8_t>(start)), u"Ch4v"),
                std::string(1, static_cast<char>(c.byte)))
          << "code " << int{c.code} << ", start " << start;
    }
  }
}

TEST(CriptografiaTest, ShortAndOddTextsDecipherByTheirGroups) {
  struct Case {
    const char* enciphered;
    const char* same_as;
  } cases[] = {
      {"105", "1005"},  // 3 characters: the last one is a one-digit value
      {"10F", "100F"},          {"101A7", "101A"},  // odd length: the last character is never read
      {"101AZ", "101A"},        {"10301032 ", "10301032"},
      {"101a", "101A"},  // lower case reads like upper case
      {"ab301032", "AB301032"}, {"10fE", "10FE"},
  };
  for (const auto& c : cases) {
    // Comparing two decipherings tests how the text is split without relying on the arithmetic;
    // the fixed results after the loop cover that.
    EXPECT_EQ(Decipher(std::string_view(c.enciphered), u"ab"),
              Decipher(std::string_view(c.same_as), u"ab"))
        << c.enciphered;
  }
  // "105": 5 xor 'K' = 78 > 16, so the byte is 78 - 16.
  EXPECT_EQ(Decipher(std::string_view("105"), u"K"), std::string(1, static_cast<char>(62)));
  EXPECT_EQ(Decipher(std::string_view("10301032"), u"ab"), "ABC");
}

TEST(CriptografiaTest, MalformedEncipheredTextFailsWithAConversionError) {
  struct Case {
    // Some literals are split after a hexadecimal escape, because the digit that follows would
    // otherwise be read as part of the escape.
    const char* enciphered;
    // The message quotes the group that failed: "100x1A" splits into 10, 0x and 1A, so 0x is
    // named. Signs, blanks and prefixes get no special reading.
    const char* message;
  } cases[] = {
      {"", "'' is not a valid hexadecimal value"},
      {"1", "'' is not a valid hexadecimal value"},
      {"10", "'' is not a valid hexadecimal value"},  // what the empty text enciphers to
      {"1G30", "'1G' is not a valid hexadecimal value"},
      {"G", "'G' is not a valid hexadecimal value"},
      {"10G1", "'G1' is not a valid hexadecimal value"},
      {"10G", "'G' is not a valid hexadecimal value"},
      {"10 1", "' 1' is not a valid hexadecimal value"},
      {" 101", "' 1' is not a valid hexadecimal value"},
      {"10-1", "'-1' is not a valid hexadecimal value"},
      {"10+F", "'+F' is not a valid hexadecimal value"},
      {"10$F", "'$F' is not a valid hexadecimal value"},
      {"100x1A", "'0x' is not a valid hexadecimal value"},
      {"1030103g", "'3g' is not a valid hexadecimal value"},
      {"10301032G0", "'G0' is not a valid hexadecimal value"},
      {"10\xE9"
       "1",
       "'\xE9"
       "1' is not a valid hexadecimal value"},
  };
  for (const auto& c : cases) {
    try {
      (void)Decipher(std::string_view(c.enciphered), u"ab");
      ADD_FAILURE() << "no failure for '" << c.enciphered << "'";
    } catch (const EConvertError& e) {
      // The text is compared as well as the type, so the quoted group is part of what callers can
      // rely on.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(CriptografiaTest, Utf16EncipheredTextReadsLikeBytes) {
  EXPECT_EQ(Decipher(std::u16string_view(u"10301032"), u"ab"), "ABC");
  EXPECT_EQ(Decipher(std::u16string_view(u"105"), u"K"), Decipher(std::string_view("105"), u"K"));
  // A full-width digit is no hexadecimal digit; the message shows it in UTF-8.
  try {
    (void)Decipher(std::u16string_view(u"10\uFF11A"), u"ab");
    ADD_FAILURE() << "no failure";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(),
                 "'\xEF\xBC\x91"
                 "A' is not a valid hexadecimal value");
  }
}

TEST(CriptografiaTest, ModeIsComparedExactly) {
  const std::u16string key = u"Ch4v";
  const std::u16string enciphered = u"10301032";
  for (const char* mode : {"e", "d", "", " E", "D ", "ED", "X"}) {
    // An unknown mode answers an empty text instead of failing, even when the input would
    // decipher.
    EXPECT_EQ(Criptografia(mode, enciphered, key), "") << "mode '" << mode << "'";
  }
  EXPECT_EQ(Criptografia("D", enciphered, u"ab"), "ABC");
  EXPECT_EQ(Criptografia("D", u"105", u"K"), std::string(1, static_cast<char>(62)));
  const std::string random_enciphering = Criptografia("E", u"Usu\u00E1rio 42", key);
  EXPECT_EQ(random_enciphering.size(), 2 + 2 * 10U);
  // Widening character by character is exact here because the enciphered text holds just ASCII
  // digits and letters.
  std::u16string wide(random_enciphering.begin(), random_enciphering.end());
  EXPECT_EQ(Criptografia("D", wide, key), "Usu\xE1rio 42");
  EXPECT_THROW((void)Criptografia("D", u"10", key), EConvertError);
}

TEST(CriptografiaTest, OneCharacterKeyActsLikeThatCharacterRepeated) {
  const std::u16string plain = RoundTripPlainText();
  for (const int start : {0, 77, 255}) {
    const auto h = static_cast<std::uint8_t>(start);
    EXPECT_EQ(Encipher(plain, u"K", h), Encipher(plain, u"KKKK", h));
    EXPECT_EQ(Encipher(plain, u"abc", h), Encipher(plain, u"abcabcabc", h));
    // The rotated key has the same characters, but its first one differs, so the results differ
    // from the first group on.
    EXPECT_NE(Encipher(plain, u"abc", h), Encipher(plain, u"bca", h));
  }
}

TEST(CriptografiaTest, RandomStartValuesCoverTheRangeOnEveryThread) {
  constexpr int kThreads = 4;
  // Uniform draws miss a given start value with probability (255/256)^10240, about 4 in 10^18, so
  // a missing one points to the generator.
  constexpr int kDrawsPerThread = 256 * 40;
  // One set per thread, created before the threads start, lets them insert without a lock.
  std::vector<std::set<std::string>> starts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&starts, t] {
      for (int i = 0; i < kDrawsPerThread; ++i) {
        const std::string enciphered = Criptografia("E", u"7", u"Ch4v");
        if (Decipher(enciphered, u"Ch4v") != "7") {
          starts[t].insert("round trip failed: " + enciphered);
          return;
        }
        starts[t].insert(enciphered.substr(0, 2));
      }
    });
  }
  // The sets may be read only after the joins, which also make the threads' insertions visible
  // here.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(starts[t].size(), 256U) << "thread " << t << ": " << *starts[t].begin();
  }
}

TEST(CipherKeyTest, InvalidKeysFailNamingTheSetting) {
  struct Case {
    std::u16string key;
    const char* message;
  } cases[] = {
      {u"", "ChaveCriptografia: the cipher key is empty"},
      {u"\u0100",
       "ChaveCriptografia: character 1 of the cipher key has a code of 256 or more; every code "
       "must "
       "be below 256"},
      {u"ab\u20ACc",
       "ChaveCriptografia: character 3 of the cipher key has a code of 256 or more; every code "
       "must "
       "be below 256"},
  };
  for (const auto& c : cases) {
    try {
      CheckCipherKey(c.key);
      ADD_FAILURE() << "no failure for a key of size " << c.key.size();
    } catch (const ESettingsError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // Both directions check the key themselves, so a caller that skipped CheckCipherKey still gets
    // the settings error.
    EXPECT_THROW((void)Encipher(u"x", c.key, 0), ESettingsError);
    EXPECT_THROW((void)Decipher(std::string_view("1010"), c.key), ESettingsError);
  }
  // The braces make a key of one character with code 0, which is valid; it is not an empty key.
  EXPECT_NO_THROW(CheckCipherKey(std::u16string{0}));
  EXPECT_NO_THROW(CheckCipherKey(u"\u00FF\u00E7Ch"));
}

// The limit applies to decoded characters, not bytes: the euro sign takes three bytes but is
// reported as character 3 of the key.
TEST(CipherKeyTest, SettingTextIsDecodedFromUtf8) {
  EXPECT_EQ(CipherKeyFromSetting("Ch4v"), u"Ch4v");
  EXPECT_EQ(CipherKeyFromSetting("ma\xC3\xA7\xC3\xA3"), u"ma\u00E7\u00E3");  // "maçã"
  struct Case {
    const char* setting;
    const char* message;
  } cases[] = {
      {"", "ChaveCriptografia: the cipher key is empty"},
      {"ab\xE2\x82\xAC",
       "ChaveCriptografia: character 3 of the cipher key has a code of 256 or more; every code "
       "must "
       "be below 256"},
      {"ma\xE7\xE3", "ChaveCriptografia: the cipher key is not valid UTF-8"},  // Windows-1252 bytes
  };
  for (const auto& c : cases) {
    try {
      (void)CipherKeyFromSetting(c.setting);
      ADD_FAILURE() << "no failure for " << c.setting;
    } catch (const ESettingsError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace pedidos
