// Base64 (the standard alphabet, with padding) as data packets and other
// byte arrays travel in SOAP messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pedidos {

// The base64 form of `bytes`, with CR LF after every 76 characters.
[[nodiscard]] std::string Base64Encode(const std::vector<std::uint8_t>& bytes);
// Appends the base64 form of `bytes` with `line_break` after every 76
// characters (Base64Encode with "\r\n").
void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes,
                  std::string_view line_break);
// The number of characters AppendBase64 appends for `byte_count` bytes with a
// line break of `line_break_size` characters.
[[nodiscard]] std::size_t Base64Size(std::size_t byte_count, std::size_t line_break_size);
// The bytes of base64 text; every character outside the alphabet (line
// breaks, blanks, padding) is skipped, and a last group of 2 or 3 characters
// gives 1 or 2 bytes. Never fails.
[[nodiscard]] std::vector<std::uint8_t> Base64Decode(std::string_view text);

}  // namespace pedidos
