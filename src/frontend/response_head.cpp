/*
 * Rewrites an extension's status text and header lines as the start of an HTTP/1.1 head.
 * AppendResponseHead writes the status line, then walks the block line by line: a declared length
 * goes into the result and not into the head, framing fields and malformed lines are skipped, and
 * the other fields are copied in their order. The bytes after the empty line come back as a view
 * into the caller's block, not as a copy.
 */
#include "frontend/response_head.h"

#include <array>
#include <charconv>

#include "common/ascii_text.h"

namespace pedidos {
namespace {

bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsFramingField(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kFields = {
      "Connection", "Keep-Alive", "Transfer-Encoding", "Proxy-Connection",
      "Upgrade",    "TE",         "Trailer",           "Content-Length"};
  for (std::string_view field : kFields) {
    if (EqualsIgnoreAsciiCase(name, field)) return true;
  }
  return false;
}

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string_view ReasonPhrase(int status_code) {
  switch (status_code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

ResponseHead AppendResponseHead(std::string& head, std::string_view status_text,
                                std::string_view header_block) {
  ResponseHead result;
  int code = 0;
  // from_chars must consume all three characters, so "20 OK" fails, and a fourth must be a space,
  // so "2000 OK" fails. "-12" parses as a number but falls below 100.
  const bool code_ok = status_text.size() >= 3 &&
                       std::from_chars(status_text.data(), status_text.data() + 3, code).ptr ==
                           status_text.data() + 3 &&
                       code >= 100 && code <= 599 &&
                       (status_text.size() == 3 || status_text[3] == ' ');
  head.append("HTTP/1.1 ");
  if (code_ok) {
    std::string_view reason = status_text.size() > 4 ? status_text.substr(4) : std::string_view();
    std::size_t end = 0;
    while (end < reason.size() && static_cast<unsigned char>(reason[end]) >= 0x20 &&
           reason[end] != 0x7f) {
      ++end;
    }
    head.append(status_text.substr(0, 3));
    // The space after the code is written even when the reason is empty, because the status line's
    // grammar requires it: "204" gives "HTTP/1.1 204 ".
    head.push_back(' ');
    head.append(reason.substr(0, end));
    result.status_code = code;
  } else {
    head.append("500 Internal Server Error");
    result.status_code = 500;
  }
  head.append("\r\n");

  bool content_length_bad = false;
  std::string_view rest = header_block;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    // A line may end in LF alone; one CR before it is removed. A second CR stays in the value, and
    // HasControlCharacter then refuses the field.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      result.body_prefix = rest;
      break;
    }
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    bool name_ok = true;
    // A space is not a token character, so a name with a space before the colon is dropped, and so
    // is a continuation line that starts with one.
    for (unsigned char c : name) name_ok = name_ok && IsTokenChar(c);
    const std::string_view value = Trim(line.substr(colon + 1), kSpacesAndTabs);
    if (!name_ok || HasControlCharacter(value)) continue;
    if (EqualsIgnoreAsciiCase(name, "Content-Length")) {
      std::uint64_t length = 0;
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), length);
      // The same length given twice is accepted. "12" and then "13", "12, 12", a sign or a number
      // beyond 64 bits spoils the whole block: the reset after the loop discards even a valid
      // value found earlier.
      if (value.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() ||
          (result.content_length && *result.content_length != length)) {
        content_length_bad = true;
      } else {
        result.content_length = length;
      }
      continue;
    }
    if (IsFramingField(name)) continue;
    if (EqualsIgnoreAsciiCase(name, "Date")) result.has_date = true;
    head.append(name);
    head.append(": ");
    head.append(value);
    head.append("\r\n");
  }
  if (content_length_bad) result.content_length.reset();
  return result;
}

}  // namespace pedidos
