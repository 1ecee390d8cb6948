/*
 * Turns text into hexadecimal digits and back with a chained XOR under a repeating key. Each
 * character is added to the previous cipher value, reduced by the modulus and XORed with the next
 * key character; the chain begins with a start value that is written as the first two digits, so
 * deciphering needs only the key. Both directions check the key first and step through it in the
 * same way, which they must for the text to come back.
 */
#include "funcoes/criptografia.h"

#include <algorithm>
#include <random>

#include "common/ansi_text.h"
#include "common/ascii_text.h"
#include "common/settings.h"

namespace pedidos {
namespace {

// Sums stay within 0 to 254, and XOR with a key code below 256 keeps the result below 256, so each
// cipher value fits two hexadecimal digits.
constexpr int kModulus = 255;

// One generator per thread, seeded from the system's entropy source, so that
// concurrent encipherings neither race nor share a sequence.
std::mt19937 SeededGenerator() {
  std::random_device device;
  std::seed_seq seeds{device(), device(), device(), device(),
                      device(), device(), device(), device()};
  return std::mt19937(seeds);
}

std::uint8_t DrawStartValue() {
  thread_local std::mt19937 generator = SeededGenerator();
  std::uniform_int_distribution<int> distribution(0, 255);
  return static_cast<std::uint8_t>(distribution(generator));
}

void AppendHex(int value, std::string& out) {
  AppendHexByte(out, static_cast<unsigned char>(value), kUpperHexDigits);
}

std::string Quoted(std::string_view group) { return std::string(group); }
std::string Quoted(std::u16string_view group) { return Utf16ToUtf8(group); }

// The value of the (at most) two characters of `text` from `position` on.
template <typename Char>
int ReadHexGroup(std::basic_string_view<Char> text, std::size_t position) {
  // Clamping the position keeps substr from throwing std::out_of_range past the end; the group is
  // then empty and reported as EConvertError. A lone last digit counts as a value of its own.
  const std::basic_string_view<Char> group = text.substr(std::min(position, text.size()), 2);
  if (group.empty()) throw EConvertError("'' is not a valid hexadecimal value");
  int value = 0;
  for (const Char c : group) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      throw EConvertError("'" + Quoted(group) + "' is not a valid hexadecimal value");
    }
    value = value * 16 + digit;
  }
  return value;
}

// Position (counted from 0) of the key character that meets the next plain
// character, given the one that met the previous (`key.size()` before the
// first).
std::size_t NextKeyPosition(std::size_t position, std::size_t key_size) {
  // Starting from key_size, the first step gives 0; a key of three characters is then used as 0,
  // 1, 2, 0 and so on.
  return position + 1 < key_size ? position + 1 : 0;
}

template <typename Char>
std::string DecipherText(std::basic_string_view<Char> enciphered, std::u16string_view key) {
  CheckCipherKey(key);
  int previous = ReadHexGroup(enciphered, 0);
  std::string plain;
  plain.reserve(enciphered.size() / 2);
  std::size_t key_position = key.size();
  std::size_t position = 2;
  // The body runs at least once, so a text with nothing after the start value throws
  // EConvertError. Once a pair has been read, a single digit left at the end is ignored.
  do {
    const int cipher_value = ReadHexGroup(enciphered, position);
    key_position = NextKeyPosition(key_position, key.size());
    const int sum = cipher_value ^ key[key_position];
    // Undoes the addition modulo 255. With start value 200, key code 75 and plain code 65,
    // enciphering gives 265 % 255 = 10 and 10 ^ 75 = 65, written "C841"; here 65 ^ 75 = 10, which
    // is not above 200, so 10 + 255 - 200 = 65.
    const int byte = previous < sum ? sum - previous : sum + kModulus - previous;
    plain.push_back(static_cast<char>(static_cast<unsigned char>(byte & 0xFF)));
    previous = cipher_value;
    position += 2;
  } while (position + 1 < enciphered.size());
  return plain;
}

}  // namespace

// Modes are compared exactly, case included; any other mode gives an empty string without looking
// at the key.
std::string Criptografia(std::string_view mode, std::u16string_view text, std::u16string_view key) {
  if (mode == "E") return Encipher(text, key);
  if (mode == "D") return Decipher(text, key);
  return {};
}

std::string Encipher(std::u16string_view plain, std::u16string_view key) {
  return Encipher(plain, key, DrawStartValue());
}

// With the start value given, the same text and key produce the same output each time; the
// overload above draws one at random.
std::string Encipher(std::u16string_view plain, std::u16string_view key, std::uint8_t start_value) {
  CheckCipherKey(key);
  std::string enciphered;
  enciphered.reserve(2 + 2 * plain.size());
  AppendHex(start_value, enciphered);
  int previous = start_value;
  std::size_t key_position = key.size();
  for (const char16_t code : plain) {
    const int sum = (static_cast<int>(code) + previous) % kModulus;
    key_position = NextKeyPosition(key_position, key.size());
    const int cipher_value = sum ^ key[key_position];
    AppendHex(cipher_value, enciphered);
    previous = cipher_value;
  }
  return enciphered;
}

std::string Decipher(std::string_view enciphered, std::u16string_view key) {
  return DecipherText(enciphered, key);
}

std::string Decipher(std::u16string_view enciphered, std::u16string_view key) {
  return DecipherText(enciphered, key);
}

// An empty key would leave NextKeyPosition with no valid index, and a code of 256 or more would
// push cipher values past two digits. The message names the character's position, counted from 1,
// not the character.
void CheckCipherKey(std::u16string_view key) {
  if (key.empty()) throw ESettingsError("ChaveCriptografia: the cipher key is empty");
  const auto wide = std::find_if(key.begin(), key.end(), [](char16_t c) { return c >= 256; });
  if (wide != key.end()) {
    throw ESettingsError("ChaveCriptografia: character " + std::to_string(wide - key.begin() + 1) +
                         " of the cipher key has a code of 256 or more; every code must be"
                         " below 256");
  }
}

std::u16string CipherKeyFromSetting(std::string_view setting_text) {
  std::u16string key;
  try {
    key = Utf8ToUtf16(setting_text);
  } catch (const EAnsiTextError&) {
    throw ESettingsError("ChaveCriptografia: the cipher key is not valid UTF-8");
  }
  // Checked after the conversion because the limit applies to UTF-16 codes, not UTF-8 bytes: "é"
  // is two bytes but the single code 233 and passes.
  CheckCipherKey(key);
  return key;
}

}  // namespace pedidos
