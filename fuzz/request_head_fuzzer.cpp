// The front end's socket-free parts in a row, as a connection uses them:
// RequestReader takes the bytes of a connection in pieces, PrepareRequest
// checks each head, the body is read through small windows, every server
// variable is asked for, and ResponseFramer frames a response; then the next
// pipelined request, while the connection would stay open.
//
// The input:
//   line 1  controls: the first byte picks the script name, the flush size,
//           whether the server is stopping, whether the extension reads the
//           whole body and whether it sends a header; each further byte
//           gives the size of a piece of the connection's bytes and of a
//           body window, in turn
//   line 2  the status text the extension sends
//   line 3  its header block, with '|' standing for a line feed
//   rest    the bytes the client sends
//
// Checked: the first head comes to the same in pieces as in one; spans
// stay inside the request's text and the strings an extension reads end
// with a zero byte; heads and bodies keep to their
// limits; the front end answers itself only with 400, 404, 413, 417 or 431;
// one request in is at most one call out: a request goes to the extension
// only when a reading of its head by the framing rules alone (below, apart
// from the reader) can tell where its body ends, it names its host when it
// is HTTP/1.1, and the next request starts exactly where that reading ends
// the body, never inside it;
// each server variable copies as GetServerVariable promises; a framed
// response is the body alone for a request without version and otherwise
// starts with "HTTP/1.1 " and parses back (Beast's response parser) to the
// body the extension wrote, cut to its declared length, with a
// Content-Length that equals the bytes sent and chunks that decode.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/request_reader.h"
#include "frontend/response_framer.h"
#include "frontend/response_head.h"
#include "frontend/server_variables.h"
#include "fuzz_input.h"

namespace {

namespace http = boost::beast::http;
using pedidos::RequestReader;

constexpr std::uint32_t kMaxHead = 1024;
constexpr std::uint64_t kMaxBody = 4096;
constexpr std::size_t kPreRead = 64;
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "request_head_fuzzer: %s\n", what);
  __builtin_trap();
}

// The piece and window sizes line 1 gives, in turn.
class Sizes {
 public:
  explicit Sizes(std::string_view bytes) : bytes_(bytes) {}
  // 1 to 64 bytes, or (high bit set) everything left.
  std::size_t Piece() {
    if (bytes_.empty()) return SIZE_MAX;
    const auto c = static_cast<unsigned char>(bytes_[next_++ % bytes_.size()]);
    return c & 0x80 ? SIZE_MAX : 1 + (c & 0x3f);
  }
  // 1 to 13 bytes of room.
  std::size_t Window() {
    if (bytes_.empty()) return 13;
    return 1 + static_cast<unsigned char>(bytes_[next_++ % bytes_.size()]) % 13;
  }

 private:
  std::string_view bytes_;
  std::size_t next_ = 0;
};

// The connection's side: bytes received and not yet used.
class Connection {
 public:
  Connection(std::string_view stream, Sizes& sizes) : stream_(stream), sizes_(sizes) {}
  [[nodiscard]] std::string_view Unread() const { return pending_; }
  void Use(std::size_t n) {
    Check(n <= pending_.size(), "used more bytes than it was given");
    pending_.erase(0, n);
  }
  // Bytes of the stream used so far.
  [[nodiscard]] std::size_t Used() const { return delivered_ - pending_.size(); }
  // Receives the next piece; false once the client sent everything.
  bool Receive() {
    if (delivered_ == stream_.size()) return false;
    const std::size_t n = std::min(sizes_.Piece(), stream_.size() - delivered_);
    pending_.append(stream_.substr(delivered_, n));
    delivered_ += n;
    return true;
  }

 private:
  std::string_view stream_;
  Sizes& sizes_;
  std::string pending_;
  std::size_t delivered_ = 0;
};

// ---- where a request ends, read by the framing rules alone ----

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// How a request's head delimits its body, read from the fields the reader
// kept with the protocol's rules for requests: Transfer-Encoding wins over
// Content-Length; the codings of all its fields form one list, empty
// elements ignored, and only a list whose last coding is chunked has an end
// (chunked), else the body cannot be delimited, nor can any
// Transfer-Encoding of an HTTP/1.0 request; without it a Content-Length
// (one or more equal numbers) gives the length, one that is no number
// cannot be delimited; without both there is no body.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kUndelimited } kind = kNone;
  std::uint64_t length = 0;
};

Framing FramingOf(const pedidos::RequestText& text) {
  bool transfer_encoding = false;
  std::string_view last_coding;
  std::optional<std::uint64_t> length;
  bool bad_length = false;
  for (const pedidos::FieldRef& field : text.fields) {
    const std::string_view name = text.At(field.name);
    std::string_view value = text.At(field.value);
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      transfer_encoding = true;
      while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view element = TrimBlanks(value.substr(0, comma));
        if (!element.empty()) last_coding = element;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    } else if (EqualsIgnoringCase(name, "Content-Length")) {
      for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view element = TrimBlanks(value.substr(0, comma));
        std::uint64_t number = 0;
        bool digits = !element.empty();
        for (char c : element) {
          const auto digit = static_cast<std::uint64_t>(c - '0');
          if (c < '0' || c > '9' || number > (UINT64_MAX - digit) / 10) {
            digits = false;
            break;
          }
          number = number * 10 + digit;
        }
        if (!digits || (length && *length != number)) bad_length = true;
        length = number;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
  }
  if (transfer_encoding) {
    if (text.version < 11 || !EqualsIgnoringCase(last_coding, "chunked"))
      return {Framing::kUndelimited};
    return {Framing::kChunked};
  }
  if (bad_length) return {Framing::kUndelimited};
  if (length) return {Framing::kLength, *length};
  return {Framing::kNone};
}

// Where a chunked body that starts at `at` ends in `stream` (after its last
// chunk and trailer lines), or nothing when it is cut short or is not
// plainly well-formed (the reader refuses what is malformed; this reading
// need not judge that).
std::optional<std::size_t> ChunkedEnd(std::string_view stream, std::size_t at) {
  const auto line_end = [&](std::size_t from) { return stream.find("\r\n", from); };
  for (;;) {
    const std::size_t end = line_end(at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = stream.substr(at, end - at);
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])) != 0) {
      if (digits == 15) return std::nullopt;
      const char c = line[digits++];
      size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    const std::string_view extensions = TrimBlanks(line.substr(digits));
    if (digits == 0 || (!extensions.empty() && extensions.front() != ';')) return std::nullopt;
    at = end + 2;
    if (size == 0) break;
    if (stream.size() - at < size + 2 || stream.substr(at + size, 2) != "\r\n") return std::nullopt;
    at += size + 2;
  }
  for (;;) {  // trailer lines up to the empty one
    const std::size_t end = line_end(at);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == at) return at + 2;
    at = end + 2;
  }
}

bool HasHostField(const pedidos::RequestText& text) {
  for (const pedidos::FieldRef& field : text.fields) {
    if (EqualsIgnoringCase(text.At(field.name), "Host")) return true;
  }
  return false;
}

void CheckSpan(const pedidos::RequestText& text, pedidos::TextSpan span, bool terminated) {
  Check(std::uint64_t{span.offset} + span.size <= text.text.size(), "a span outside the text");
  if (!terminated) return;
  Check(std::uint64_t{span.offset} + span.size < text.text.size() &&
            text.text[span.offset + span.size] == '\0',
        "a string without its zero byte");
}

void CheckPrepared(const pedidos::RequestText& text, const pedidos::PreparedRequest& request,
                   std::string_view script_name) {
  for (const pedidos::FieldRef& field : text.fields) {
    CheckSpan(text, field.name, false);
    CheckSpan(text, field.value, false);
  }
  CheckSpan(text, text.method, false);
  CheckSpan(text, text.target, false);
  for (const pedidos::TextSpan span :
       {request.request_line, request.method, request.url, request.query, request.content_type}) {
    CheckSpan(text, span, true);
  }
  CheckSpan(text, request.path_info, false);
  CheckSpan(text, request.host, false);
  const std::string_view url = text.At(request.url);
  Check(!url.empty() && url.front() == '/', "a URL that does not start with '/'");
  Check(url.find('\0') == std::string_view::npos, "a NUL in the URL");
  Check(url.size() == script_name.size() + request.path_info.size &&
            url.substr(script_name.size()) == text.At(request.path_info),
        "PATH_INFO is not the URL after the script name");
  Check(!request.expect_continue || text.version == 11,
        "100 Continue for a client before HTTP/1.1");
  Check(request.head_only == (text.At(request.method) == "HEAD"), "head_only without HEAD");
}

// Asks for every variable and copies it as GetServerVariable does.
void CheckVariables(const pedidos::RequestText& text, const pedidos::PreparedRequest& request,
                    const pedidos::ConnectionFacts& facts) {
  static constexpr std::string_view kNames[] = {
      "SERVER_PROTOCOL",   "URL",
      "SCRIPT_NAME",       "PATH_INFO",
      "QUERY_STRING",      "REQUEST_METHOD",
      "CONTENT_TYPE",      "CONTENT_LENGTH",
      "REMOTE_ADDR",       "REMOTE_HOST",
      "REMOTE_PORT",       "SERVER_NAME",
      "SERVER_PORT",       "HTTPS",
      "SERVER_SOFTWARE",   "GATEWAY_INTERFACE",
      "PATH_TRANSLATED",   "ALL_HTTP",
      "REQUEST_ID",        "url",
      "HTTP_HOST",         "HTTP_COOKIE",
      "HTTP_CONTENT_TYPE", "HTTP_X_A",
      "http_soapaction",   "HTTP_",
      "UNKNOWN",
  };
  std::string scratch;
  std::vector<char> buffer;
  for (const std::string_view name : kNames) {
    const std::optional<std::string_view> value =
        ServerVariableValue(name, text, request, facts, scratch);
    if (pedidos::FindServerVariable(name))
      Check(value.has_value(), "a fixed variable without value");
    if (name == "UNKNOWN" || name == "HTTP_") Check(!value, "a value for an unknown variable");
    std::uint32_t size = 0;
    Check(pedidos::CopyServerVariable(value, nullptr, &size) == 0, "a copy into no buffer");
    Check(size == (value ? value->size() + 1 : 0), "the wrong size needed");
    if (!value) continue;
    buffer.assign(value->size() + 1, '#');
    size = static_cast<std::uint32_t>(value->size());
    Check(pedidos::CopyServerVariable(value, buffer.data(), &size) == 0,
          "a copy without room for the zero byte");
    Check(buffer.back() == '#', "a copy that wrote beyond the room it had");
    size = static_cast<std::uint32_t>(buffer.size());
    Check(pedidos::CopyServerVariable(value, buffer.data(), &size) == 1,
          "a copy with room refused");
    Check(std::string_view(buffer.data(), value->size()) == *value && buffer.back() == '\0',
          "a wrong copy");
    if (name == "SERVER_PROTOCOL") {
      Check(*value == (request.simple       ? ""
                       : text.version == 10 ? "HTTP/1.0"
                                            : "HTTP/1.1"),
            "a wrong protocol");
    } else if (name == "REQUEST_METHOD") {
      Check(*value == text.At(text.method), "a wrong method");
    } else if (name == "ALL_HTTP") {
      Check(static_cast<std::size_t>(std::count(value->begin(), value->end(), '\n')) ==
                text.fields.size(),
            "ALL_HTTP without one line per field");
    }
  }
}

// The first head parsed in pieces must come to what it comes to in one;
// only a malformed head that has not ended may still wait for more in
// pieces (Beast looks at the fields of a resumed head once it has ended)
// while it is refused at once in one piece.
void CheckSameAsWhole(std::string_view stream, const RequestReader& pieces,
                      RequestReader::HeadState state, std::size_t used) {
  RequestReader whole(kMaxHead, kMaxBody);
  const RequestReader::HeadResult result = whole.ParseHead(stream);
  Check(result.state == state || (state == RequestReader::HeadState::kNeedMore &&
                                  result.state == RequestReader::HeadState::kRefused),
        "a head that parses otherwise in one piece");
  if (state != RequestReader::HeadState::kComplete && state != RequestReader::HeadState::kSimple)
    return;
  Check(result.used == used, "a head of another size in one piece");
  const pedidos::RequestText& a = pieces.Text();
  const pedidos::RequestText& b = whole.Text();
  Check(a.At(a.method) == b.At(b.method) && a.At(a.target) == b.At(b.target) &&
            a.version == b.version && a.fields.size() == b.fields.size(),
        "a request line or field count that differs in one piece");
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    Check(a.At(a.fields[i].name) == b.At(b.fields[i].name) &&
              a.At(a.fields[i].value) == b.At(b.fields[i].value),
          "a field that differs in one piece");
  }
}

// A client's parser of the response: status, Content-Length and body as
// they arrive (nothing reserved for a declared length).
class ResponseReader final : public http::basic_parser<false> {
 public:
  int status = 0;
  std::optional<std::string> content_length;
  std::string body;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int,
                        boost::beast::error_code&) override {
    status = code;
  }
  void on_field_impl(http::field field, boost::beast::string_view, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    if (field == http::field::content_length) content_length.emplace(value.data(), value.size());
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                 boost::beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// The response as a client reads it.
void CheckResponse(std::string_view bytes, bool simple, bool head_only,
                   std::string_view expected_body, bool declared_short, bool keep_alive,
                   bool one_frame) {
  if (simple) {
    Check(bytes == expected_body, "a request without version got more than the body");
    return;
  }
  Check(bytes.substr(0, 9) == "HTTP/1.1 ", "a response that does not start with HTTP/1.1");
  ResponseReader parser;
  parser.header_limit(1u << 20);
  parser.body_limit(boost::none);
  parser.eager(true);
  if (head_only) parser.skip(true);
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && !parser.is_done()) {
    // A body that runs to the end of the connection, or one shorter than
    // its length.
    parser.put_eof(ec);
  }
  if (declared_short) {
    Check(!keep_alive, "a body shorter than its length on a connection kept");
    Check(ec == http::error::partial_message, "a short body that parses");
    Check(parser.body == expected_body, "a short body that is not what the extension wrote");
    return;
  }
  Check(!ec, "a response that does not parse");
  Check(parser.is_done(), "a response that does not end");
  Check(used == bytes.size(), "bytes after the end of the response");
  if (!head_only)
    Check(parser.body == expected_body, "a body that is not what the extension wrote");
  if (parser.content_length && !head_only && parser.status >= 200 && parser.status != 204 &&
      parser.status != 304) {
    Check(*parser.content_length == std::to_string(expected_body.size()),
          "a length other than the bytes sent");
  }
  if (parser.status < 200 || parser.status == 204)
    Check(!parser.content_length, "a length where none may be");
  if (keep_alive) Check(parser.keep_alive(), "a connection kept that the client sees ending");
  if (one_frame) Check(parser.keep_alive() == keep_alive, "a connection field that says otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pedidos::fuzzing::FuzzInput input(data, size);
  const std::string_view controls = input.Line();
  const std::string status_text(input.Line());
  std::string header_block(input.Line());
  std::replace(header_block.begin(), header_block.end(), '|', '\n');
  const std::string_view stream = input.Rest();

  const unsigned flags = controls.empty() ? 0 : static_cast<unsigned char>(controls[0]);
  static constexpr std::string_view kScriptNames[] = {"", "/soap", "/a/b", "/S"};
  static constexpr std::size_t kFlushSizes[] = {1, 7, 64, 65536};
  const std::string_view script_name = kScriptNames[flags & 3];
  const std::size_t flush_size = kFlushSizes[(flags >> 2) & 3];
  const bool stopping = (flags & 0x10) != 0;
  const bool read_whole_body = (flags & 0x20) != 0;
  const bool send_header = (flags & 0x40) == 0;
  Sizes sizes(controls.empty() ? controls : controls.substr(1));

  const pedidos::ConnectionFacts facts{"127.0.0.1", "40000",     "127.0.0.1",
                                       "8080",      script_name, "0badcafe-1"};
  Connection connection(stream, sizes);
  RequestReader reader(kMaxHead, kMaxBody);
  pedidos::ResponseFramer framer(flush_size);
  pedidos::PreparedRequest request;
  std::vector<char> window;

  std::optional<std::size_t> next_start = 0;  // where the next request begins, when known
  for (int requests = 0; requests < 8; ++requests) {
    if (next_start)
      Check(connection.Used() == *next_start,
            "a request that does not begin where the last one ended");
    // The head.
    reader.Reset();
    std::size_t head_size = 0;
    RequestReader::HeadResult head;
    bool ended = false;  // the client ended mid-head
    for (;;) {
      head = reader.ParseHead(connection.Unread());
      connection.Use(head.used);
      head_size += head.used;
      if (head.state != RequestReader::HeadState::kNeedMore) break;
      if (!connection.Receive()) {
        ended = true;
        break;
      }
    }
    if (requests == 0) CheckSameAsWhole(stream, reader, head.state, head_size);
    if (ended) return 0;
    if (head.state == RequestReader::HeadState::kRefused) {
      Check(head.status == 400 || head.status == 413 || head.status == 431,
            "a head refused with another status");
      return 0;
    }
    Check(head_size <= kMaxHead, "a head over the limit");
    const bool simple = head.state == RequestReader::HeadState::kSimple;
    Check(simple == reader.Simple(), "Simple() disagrees with the head");
    if (simple) {
      Check(!reader.KeepAlive() && reader.BodyDone() && reader.Text().version == 9,
            "a simple request with more");
    }
    if (const auto length = reader.ContentLength())
      Check(*length <= kMaxBody, "a length over the limit");

    const int refusal = PrepareRequest(reader, script_name, request);
    if (refusal != 0) {
      Check(refusal == 400 || refusal == 404 || refusal == 417,
            "a request refused with another status");
      return 0;
    }
    CheckPrepared(reader.Text(), request, script_name);

    // The request goes to the extension: its body must have a known end, and
    // the next request may begin only there.
    const std::size_t head_end = connection.Used();
    if (simple) {
      next_start = head_end;
    } else {
      Check(reader.Text().version != 11 || HasHostField(reader.Text()),
            "an HTTP/1.1 request without Host called out");
      const Framing framing = FramingOf(reader.Text());
      switch (framing.kind) {
        case Framing::kUndelimited:
          Check(false, "a request whose body cannot be delimited called out");
          break;
        case Framing::kNone:
          next_start = head_end;
          break;
        case Framing::kLength:
          Check(reader.ContentLength() == framing.length, "a body length other than the head's");
          next_start = head_end + framing.length;
          break;
        case Framing::kChunked:
          Check(!reader.ContentLength(), "a length for a chunked body");
          next_start = ChunkedEnd(stream, head_end);
          break;
      }
    }

    // The body: the pre-read part, then (maybe) the rest as the extension
    // reads it.
    std::string body;
    const auto read_body = [&](std::size_t limit) {
      while (!reader.BodyDone() && body.size() < limit) {
        window.resize(std::min(sizes.Window(), limit - body.size()));
        const RequestReader::BodyResult result =
            reader.ReadBody(connection.Unread(), window.data(), window.size());
        Check(result.written <= window.size(), "more body bytes than room");
        connection.Use(result.used);
        body.append(window.data(), result.written);
        if (result.status != 0) {
          Check(result.status == 400 || result.status == 413, "a body refused with another status");
          return false;
        }
        if (result.need_more && !connection.Receive()) return false;  // the client ended mid-body
      }
      return true;
    };
    if (!read_body(kPreRead)) return 0;
    SetContentLength(
        reader.Text(), request,
        reader.BodyDone() ? std::optional<std::uint64_t>(body.size()) : reader.ContentLength());
    CheckSpan(reader.Text(), request.content_length, true);
    CheckVariables(reader.Text(), request, facts);
    if (read_whole_body && !read_body(kMaxBody + 1)) return 0;
    Check(body.size() <= kMaxBody, "a body over the limit");
    if (reader.BodyDone()) {
      if (const auto length = reader.ContentLength())
        Check(body.size() == *length, "a body of another length");
    }

    // The response: the URL, then the body read, in windows.
    framer.Begin(reader.Text().version, request.head_only, request.keep_alive);
    std::string bytes;
    int frames = 0;
    const auto send = [&](bool last) {
      for (const iovec& part : framer.Frame(last, stopping, kDate)) {
        bytes.append(static_cast<const char*>(part.iov_base), part.iov_len);
      }
      framer.Sent(true);
      ++frames;
    };
    std::string written;
    std::optional<std::uint64_t> declared;
    int status_code = 200;
    if (send_header) {
      std::string ignored;
      const pedidos::ResponseHead expected =
          pedidos::AppendResponseHead(ignored, status_text, header_block);
      declared = expected.content_length;
      status_code = expected.status_code;
      written.append(expected.body_prefix);
      Check(framer.SetHeader(status_text, header_block), "a first header refused");
      if (framer.FlushDue()) send(false);
    }
    std::string response_body(reader.Text().At(request.url));
    response_body += body;
    for (std::size_t at = 0; at < response_body.size();) {
      const std::size_t n = std::min(sizes.Window(), response_body.size() - at);
      Check(framer.Write(response_body.data() + at, n), "a write refused");
      at += n;
      if (framer.FlushDue()) send(false);
    }
    written += response_body;
    framer.Finish();
    if (!reader.BodyDone()) {
      connection.Use(reader.ReadBody(connection.Unread(), nullptr, 0).used);
      if (!reader.BodyDone()) framer.EndKeepAlive();
    }
    send(true);
    Check(framer.status_code() == status_code, "another status than the extension's");
    const bool no_body = request.head_only || pedidos::StatusForbidsBody(status_code);
    const std::string_view expected_body =
        no_body ? std::string_view()
                : std::string_view(written).substr(0, declared.value_or(written.size()));
    Check(framer.body_sent() == expected_body.size(), "body_sent is not the body sent");
    const bool declared_short = !no_body && declared && written.size() < *declared;
    CheckResponse(bytes, simple, request.head_only, expected_body, declared_short && !simple,
                  framer.keep_alive(), frames == 1);
    if (!framer.keep_alive()) return 0;
  }
  return 0;
}
