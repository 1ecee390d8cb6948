// HostAndPort: the syntax of a host with an optional port, as HTTP carries it
// in a Host header and in the authority of an origin or URL. Header-only, so
// that the front end checks Host headers with the very rule the settings use
// for AllowedOrigins and PublicBaseUrl.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/ascii_text.h"

namespace pedidos {

struct HostAndPort {
  std::string_view host;    // as written (an IPv6 address keeps its brackets)
  std::optional<int> port;  // absent when the text names none
};

// Longest host[:port] accepted: a DNS name has at most 253 characters.
inline constexpr std::size_t kMaxHostAndPortLength = 260;

// Splits "host[:port]". The host is a name or IPv4 address (ASCII letters,
// digits, '-', '.', '_' and '~'; at least one character) or an IPv6 address in
// brackets (hexadecimal digits, ':' and '.', at least one ':'); the port, when
// a ':' follows the host, is 1 to 5 digits of a value up to 65535. Anything
// else (user information with '@', blanks, control characters, an empty
// port, unbalanced brackets, a second ':' after a name, a path) is nullopt.
[[nodiscard]] constexpr std::optional<HostAndPort> SplitHostAndPort(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostAndPortLength) return std::nullopt;
  const auto is_name_char = [](char c) {
    return IsAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
  };
  std::size_t host_end = 0;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    bool colon = false;
    for (const char c : text.substr(1, close - 1)) {
      if (c == ':') {
        colon = true;
      } else if (!IsAsciiHexDigit(c) && c != '.') {
        return std::nullopt;
      }
    }
    if (!colon) return std::nullopt;
    host_end = close + 1;
  } else {
    while (host_end < text.size() && is_name_char(text[host_end])) ++host_end;
    if (host_end == 0) return std::nullopt;
  }
  HostAndPort result{text.substr(0, host_end), std::nullopt};
  if (host_end == text.size()) return result;
  if (text[host_end] != ':') return std::nullopt;
  const std::string_view digits = text.substr(host_end + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : digits) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  result.port = port;
  return result;
}

}  // namespace pedidos
