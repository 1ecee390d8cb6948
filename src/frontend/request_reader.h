// Reading one HTTP request out of the bytes a connection received, without
// any I/O: Boost.Beast's parser finds the head and the body, RequestReader
// keeps the head's text, and PrepareRequest checks the head and derives the
// strings an extension control block carries.
//
// The connection owns the socket and the buffer; it hands these functions the
// bytes it has and learns how many they used, so every rule here can be
// tested with plain strings. Nothing here is thread-safe: one request is read
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/server_metrics.h"

namespace pedidos {

// A piece of RequestText::text.
struct TextSpan {
  std::uint32_t offset = 0, size = 0;
};

// One field of the request header.
struct FieldRef {
  TextSpan name, value;
};

// The text of one request: the method, target and fields as the client sent
// them, then the zero-terminated strings PrepareRequest adds. The spans stay
// valid for the whole request; once the buffers have grown, a request
// allocates nothing.
struct RequestText {
  std::string text;
  std::vector<FieldRef> fields;
  TextSpan method, target;
  int version = 11;  // 9 for a request line without a version, else 10 or 11

  void Clear() {
    text.clear();
    fields.clear();
    method = target = {};
    version = 11;
  }
  TextSpan Append(std::string_view piece);
  // Appends what `write` appends to `text`, then a zero byte that the span
  // does not count.
  template <typename Write>
  TextSpan AppendTerminated(Write write) {
    TextSpan span;
    span.offset = static_cast<std::uint32_t>(text.size());
    write();
    span.size = static_cast<std::uint32_t>(text.size()) - span.offset;
    text.push_back('\0');
    return span;
  }
  [[nodiscard]] std::string_view At(TextSpan span) const {
    return std::string_view(text).substr(span.offset, span.size);
  }
  // Only for spans made by AppendTerminated.
  [[nodiscard]] const char* CString(TextSpan span) const { return text.c_str() + span.offset; }
};

// What the head of a request says, once checked.
struct PreparedRequest {
  TextSpan request_line;  // "METHOD target HTTP/1.x" (no version for a simple request)
  TextSpan method, url, path_info, query, content_type, host, content_length;
  bool simple = false;           // "GET target" without a protocol version
  bool keep_alive = false;       // the client keeps the connection after the response
  bool expect_continue = false;  // an HTTP/1.1 client waits for "100 Continue"
  bool head_only = false;        // HEAD: the response carries no body
  MetricsRoute route = MetricsRoute::kFrontEnd;
};

class RequestReader {
 public:
  // Heads over `max_header_size` bytes (request line, fields and the empty
  // line, however many calls they took) are refused with 431, bodies over
  // `max_body_size` with 413.
  RequestReader(std::uint32_t max_header_size, std::uint64_t max_body_size);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Forgets the request read so far; the next bytes start a new one.
  void Reset();

  enum class HeadState {
    kNeedMore,  // the head is not complete: pass the unused bytes again with more
    kComplete,  // the head is complete (`used` bytes of it)
    kSimple,    // a request line without a version: "GET target" and its line end
    kRefused,   // the head is malformed or too large: answer `status` and close
  };
  struct HeadResult {
    HeadState state = HeadState::kNeedMore;
    std::size_t used = 0;  // bytes of `input` that belong to the head
    int status = 0;        // for kRefused: 400 or 431 (413 when the declared body is too large)
  };
  // Parses the head from `input`, the bytes received and not yet used. Call
  // again with the unused bytes and whatever arrived since after kNeedMore.
  // A head whose body this reader could not delimit is refused with 400: a
  // Transfer-Encoding other than one field of exactly "chunked" in an
  // HTTP/1.1 request (any Transfer-Encoding in an HTTP/1.0 one), or a
  // Content-Length beside Transfer-Encoding. Since a refused head ends the
  // connection, none of its body is ever read as a request.
  HeadResult ParseHead(std::string_view input);
  // True once any byte of the head was parsed.
  [[nodiscard]] bool GotSome() const;

  struct BodyResult {
    std::size_t used = 0;     // bytes of `input` consumed
    std::size_t written = 0;  // body bytes put into `out` (or dropped)
    bool need_more = false;   // `input` ran out before `space` bytes or the body's end
    int status = 0;           // 400 or 413 when the body is malformed or too large
  };
  // Takes body bytes (decoding chunks) from `input` into `out`, at most
  // `space` of them; with `out` null it drops every body byte of `input`.
  BodyResult ReadBody(std::string_view input, char* out, std::size_t space);
  // The body has ended (always true for a simple request and a bodiless one).
  [[nodiscard]] bool BodyDone() const;
  // The declared Content-Length, when there is one.
  [[nodiscard]] std::optional<std::uint64_t> ContentLength() const;
  // The client's protocol and fields ask to keep the connection.
  [[nodiscard]] bool KeepAlive() const;
  [[nodiscard]] bool Simple() const { return simple_; }

  [[nodiscard]] RequestText& Text() { return text_; }
  [[nodiscard]] const RequestText& Text() const { return text_; }

 private:
  struct Parsing;
  void StartParser();
  HeadResult Refused(int status);

  const std::uint32_t max_header_size_;
  const std::uint64_t max_body_size_;
  RequestText text_;
  std::unique_ptr<Parsing> parsing_;
  std::size_t head_size_ = 0;      // bytes of the head used by earlier calls
  std::size_t line_searched_ = 0;  // bytes searched for the end of the request line
  bool line_ended_ = false;        // the request line's end has come
  bool simple_ = false;
};

// Checks the head `reader` parsed and fills `out`, appending its strings to
// the request's text. Returns 0 when the request goes to the extension, else
// the status the front end answers itself:
//   400  no Host field in an HTTP/1.1 request, more than one, or one that
//        is not host[:port] (host_header.h); a path that does not decode or
//        does not start with '/';
//   404  a path outside `script_name` (compared ignoring case; empty serves
//        every path);
//   417  an Expect field other than "100-continue".
int PrepareRequest(RequestReader& reader, std::string_view script_name, PreparedRequest& out);

// Adds CONTENT_LENGTH once the pre-read part of the body is known: the body's
// whole length when it is known (`total`), else an empty string.
void SetContentLength(RequestText& text, PreparedRequest& request,
                      std::optional<std::uint64_t> total);

}  // namespace pedidos
