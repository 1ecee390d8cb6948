// The cipher of the enciphered arguments of the order functions.
//
// A chained cipher over small integers with a key shared by the service and its
// clients: each plain character is added to the previous cipher value modulo
// 255, the sum is combined by exclusive or with the next key character (the key
// is used cyclically from its first character), and every value is written as
// two upper-case hexadecimal digits. A random start value heads the text, so
// the same plain text enciphers differently from one call to the next. A plain
// text of n characters enciphers to 2 + 2n characters.
//
// The modulus is 255, not 256: the start value 255 counts like 0, and the plain
// codes 0 and 255 do not survive a round trip (both come back as 255, or as 0
// right after a cipher value of 255). Plain codes above 254 are reduced modulo
// 255, so only the codes 1..254 round-trip.
//
// A valid key holds at least one character and every character code is below
// 256 (so that each cipher value fits two hexadecimal digits).
//
// Everything here is thread-safe: deciphering is a pure function, and each
// thread draws start values from a generator of its own.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/convert_error.h"

namespace pedidos {

// Mode "E" enciphers `text` with a random start value; mode "D" deciphers it.
// The mode is compared exactly: any other mode ("e", "d", "") returns the empty
// text and is no error. Enciphering reads each character of `text` by its
// 16-bit code and returns the hexadecimal text; deciphering returns one byte per
// cipher value, which is single-byte text in the service's ANSI code page.
// Failures are those of Encipher and Decipher.
[[nodiscard]] std::string Criptografia(std::string_view mode, std::u16string_view text,
                                       std::u16string_view key);

// Enciphers `plain` with a start value drawn uniformly from 0..255, or with
// `start_value`. Fails only for an invalid key (ESettingsError, as
// CheckCipherKey).
[[nodiscard]] std::string Encipher(std::u16string_view plain, std::u16string_view key);
[[nodiscard]] std::string Encipher(std::u16string_view plain, std::u16string_view key,
                                   std::uint8_t start_value);

// Deciphers `enciphered` (the hexadecimal digits may be upper or lower case).
// The text is read in groups of two characters after the two of the start
// value; a single character left at the end of a text of 3 characters is read
// as a one-digit value, one left at the end of a longer text is ignored. Fails
// with EConvertError("'<group>' is not a valid hexadecimal value") when a group
// holds anything but hexadecimal digits, and with the empty group quoted when
// the text has fewer than 3 characters. Fails with ESettingsError for an
// invalid key, as CheckCipherKey. The overloads differ only in how the
// enciphered text arrives: as single-byte text, as the service's arguments do,
// or as UTF-16.
[[nodiscard]] std::string Decipher(std::string_view enciphered, std::u16string_view key);
[[nodiscard]] std::string Decipher(std::u16string_view enciphered, std::u16string_view key);

// Fails with ESettingsError naming the setting ChaveCriptografia when `key` is
// empty or a character has a code of 256 or more. The message never shows the
// key.
void CheckCipherKey(std::u16string_view key);

// The key of the setting ChaveCriptografia, whose text is UTF-8, as the 16-bit
// character codes the cipher uses. Fails as CheckCipherKey, and also with
// ESettingsError when the text is not valid UTF-8.
[[nodiscard]] std::u16string CipherKeyFromSetting(std::string_view setting_text);

}  // namespace pedidos
