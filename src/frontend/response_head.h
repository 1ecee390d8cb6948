// Turns what an extension sends as its response header (a status text such as
// "200 OK" and a block of header lines) into the head of an HTTP/1.1 response.
//
// The front end owns the framing of every response: it removes the hop-by-hop
// fields an extension may write (Connection, Keep-Alive, Transfer-Encoding, ...)
// and adds its own Content-Length or Transfer-Encoding and Connection fields.
// Lines that are not well-formed fields are dropped, so nothing an extension
// writes can split the response. Pure functions, no I/O; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pedidos {

struct ResponseHead {
  int status_code = 200;
  // The Content-Length the extension declared, when it declared exactly one
  // valid value.
  std::optional<std::uint64_t> content_length;
  bool has_date = false;
  // Bytes after the empty line that ends the header block: the start of the body.
  std::string_view body_prefix;
};

// Appends to `head` the status line ("HTTP/1.1 " and the status text) and the
// header block's acceptable fields, each ended by CR LF, but neither the
// framing fields nor the empty line that ends the head. A status text that
// does not start with a three-digit code from 100 to 599 becomes
// "500 Internal Server Error"; a reason text is cut at the first control
// character. `header_block` may be empty.
ResponseHead AppendResponseHead(std::string& head, std::string_view status_text,
                                std::string_view header_block);

// The reason phrase of the status codes the front end answers itself.
[[nodiscard]] std::string_view ReasonPhrase(int status_code);

// True when a response with this status never carries a body (1xx, 204, 304).
[[nodiscard]] constexpr bool StatusForbidsBody(int status_code) {
  return status_code < 200 || status_code == 204 || status_code == 304;
}

}  // namespace pedidos
