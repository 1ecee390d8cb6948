// Deciphering of enciphered arguments as they arrive from clients, under
// keys of one or more characters; and the round trip of every plain text made
// of the codes that survive one.
//
// Input: the key line (single bytes, as character codes), then the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/convert_error.h"
#include "funcoes/criptografia.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pedidos::fuzzing::FuzzInput input(data, size);
  const std::string_view key_line = input.Line();
  std::u16string key(key_line.begin(), key_line.end());
  for (char16_t& c : key) c = static_cast<unsigned char>(c);
  if (key.empty()) key = u"k";
  const std::string_view text = input.Rest();

  try {
    const std::string plain = pedidos::Decipher(text, key);
    // One byte per cipher value after the start value's two characters; a
    // lone last character counts only in a text of three.
    const std::size_t values = text.size() == 3 ? 1 : (text.size() - 2) / 2;
    if (plain.size() != values) __builtin_trap();
  } catch (const pedidos::EConvertError&) {
  }
  std::u16string wide(text.begin(), text.end());
  for (char16_t& c : wide) c = static_cast<unsigned char>(c);
  try {
    (void)pedidos::Decipher(wide, key);
  } catch (const pedidos::EConvertError&) {
  }

  std::u16string plain;
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code >= 1 && code <= 254) plain.push_back(code);
  }
  if (plain.empty()) return 0;  // two characters: nothing to decipher
  const std::uint8_t start = data[0];
  const std::string enciphered = pedidos::Encipher(plain, key, start);
  const std::string back = pedidos::Decipher(enciphered, key);
  if (back.size() != plain.size()) __builtin_trap();
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(back[i]) != plain[i]) __builtin_trap();
  }
  return 0;
}
