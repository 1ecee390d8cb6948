// Percent-escapes of URLs ("%2F"): one reading of an escape for the request
// path, the query string and the settings that hold a URL path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/ascii_text.h"

namespace pedidos {

// The byte 0..255 that the escape at `text[position]` stands for: a '%' and
// two hexadecimal digits in either case; -1 when no complete escape stands
// there.
[[nodiscard]] constexpr int PercentEscapeAt(std::string_view text, std::size_t position) {
  if (position + 2 >= text.size() || text[position] != '%') return -1;
  const int high = HexDigitValue(text[position + 1]);
  const int low = HexDigitValue(text[position + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Appends the decoded form of a URL path to `out`. False, with `out` partly
// written, for a '%' without two hexadecimal digits after it and for a NUL,
// escaped or not: a path names a file or a resource, where neither has a
// meaning.
[[nodiscard]] inline bool AppendDecodedPath(std::string& out, std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      const int byte = PercentEscapeAt(path, i);
      if (byte < 0) return false;
      c = static_cast<char>(byte);
      i += 2;
    }
    if (c == '\0') return false;
    out.push_back(c);
  }
  return true;
}

// A name or value of a query string (application/x-www-form-urlencoded)
// decoded: '+' stands for a blank; a '%' without two hexadecimal digits after
// it stays as it is. Never fails.
[[nodiscard]] inline std::string DecodedFormValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (const int byte = PercentEscapeAt(text, i); byte >= 0) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace pedidos
