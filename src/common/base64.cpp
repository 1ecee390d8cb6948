/*
 * Turns bytes into base64 text and back. AppendBase64 does the encoding for Base64Encode too, and
 * reserves its space through Base64Size, whose arithmetic must follow the same 76-character lines.
 * Base64Decode stands apart and collects characters in a bit group until four of them make three
 * bytes.
 */
#include "common/base64.h"

namespace pedidos {

std::size_t Base64Size(std::size_t byte_count, std::size_t line_break_size) {
  const std::size_t chars = (byte_count + 2) / 3 * 4;
  // A break follows each full line, even when the text ends there: 57 bytes give 76 characters and
  // one break, 58 bytes give 80 and still one.
  return chars + chars / 76 * line_break_size;
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes,
                  std::string_view line_break) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + Base64Size(bytes.size(), line_break.size()));
  std::size_t line = 0;
  const auto put = [&](char c) {
    out += c;
    if (++line == 76) {
      out += line_break;
      line = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    put(kAlphabet[(group >> 18) & 63]);
    put(kAlphabet[(group >> 12) & 63]);
    put(kAlphabet[(group >> 6) & 63]);
    put(kAlphabet[group & 63]);
  }
  if (i < bytes.size()) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    const bool two = i + 1 < bytes.size();
    if (two) group |= std::uint32_t{bytes[i + 1]} << 8;
    put(kAlphabet[(group >> 18) & 63]);
    put(kAlphabet[(group >> 12) & 63]);
    // One byte left over fills two characters and takes two '='; two bytes fill three and take
    // one.
    put(two ? kAlphabet[(group >> 6) & 63] : '=');
    put('=');
  }
}

std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  AppendBase64(out, bytes, "\r\n");
  return out;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int count = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      continue;
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits, the low 4 of them filler: "QQ==" gives 16 * 64 + 16 = 1040, and
  // 1040 >> 4 is 65. A single leftover character yields nothing, as 6 bits make no byte.
  if (count == 2) {
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace pedidos
