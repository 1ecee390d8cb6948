#include "frontend/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>

#include "common/ascii_text.h"
#include "common/percent_decoding.h"
#include "frontend/host_header.h"

namespace pedidos {

namespace http = boost::beast::http;

TextSpan RequestText::Append(std::string_view piece) {
  const TextSpan span{static_cast<std::uint32_t>(text.size()),
                      static_cast<std::uint32_t>(piece.size())};
  text.append(piece);
  return span;
}

namespace {

// Where the parser puts body bytes: a window of the caller's memory, or
// nowhere (bytes are counted and dropped).
struct BodySink {
  char* data = nullptr;
  std::size_t space = 0;
  std::size_t written = 0;
  bool discard = false;
};

// Beast's request parser with the head kept in RequestText and the body put
// into a BodySink.
//
// Where a body ends is decided by the head alone, and this reader takes only
// framings it decodes itself: a Content-Length, or an HTTP/1.1 request with
// exactly one Transfer-Encoding field whose whole value is "chunked". Any
// other transfer coding list (gzip or identity, chunked followed by another
// coding, an unknown or empty element, a second field) is a body whose end
// this reader cannot find; read as no body, its bytes would be taken for the
// next request, so the head is refused instead and the connection ends with
// it. An HTTP/1.0 request with any Transfer-Encoding is refused too: that
// version knows no transfer codings, so an intermediary of that version
// would not have delimited the body as chunks. A Content-Length beside
// Transfer-Encoding is refused by Beast's parser itself, in either order.
class HeadParser final : public http::basic_parser<true> {
 public:
  explicit HeadParser(RequestText& request) : request_(request) {}
  BodySink* sink = nullptr;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    request_.method = request_.Append({method.data(), method.size()});
    request_.target = request_.Append({target.data(), target.size()});
    request_.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(http::field known, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (known == http::field::transfer_encoding &&
        !TakesTransferEncoding({value.data(), value.size()})) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    FieldRef field;
    field.name = request_.Append({name.data(), name.size()});
    field.value = request_.Append({value.data(), value.size()});
    request_.fields.push_back(field);
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return Take(body);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    return Take(body);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  // True when the Transfer-Encoding field `value` (blanks around it already
  // taken off by Beast) leaves a body this reader decodes: see the class.
  bool TakesTransferEncoding(std::string_view value) {
    if (request_.version < 11 || transfer_encoding_seen_) return false;
    transfer_encoding_seen_ = true;
    return EqualsIgnoreAsciiCase(value, "chunked");
  }

  std::size_t Take(boost::beast::string_view body) {
    if (sink == nullptr) return 0;
    if (sink->discard) {
      sink->written += body.size();
      return body.size();
    }
    const std::size_t n = std::min(body.size(), sink->space - sink->written);
    std::memcpy(sink->data + sink->written, body.data(), n);
    sink->written += n;
    return n;
  }

  RequestText& request_;
  bool transfer_encoding_seen_ = false;
};

}  // namespace

// Beast's parser cannot start over, so each request gets a fresh one, built
// in place.
struct RequestReader::Parsing {
  std::optional<HeadParser> parser;
};

RequestReader::RequestReader(std::uint32_t max_header_size, std::uint64_t max_body_size)
    : max_header_size_(max_header_size),
      max_body_size_(max_body_size),
      parsing_(std::make_unique<Parsing>()) {
  text_.text.reserve(1024);
  text_.fields.reserve(16);
  Reset();
}

RequestReader::~RequestReader() = default;

void RequestReader::Reset() {
  simple_ = false;
  head_size_ = 0;
  line_searched_ = 0;
  line_ended_ = false;
  StartParser();
}

void RequestReader::StartParser() {
  text_.Clear();
  HeadParser& parser = parsing_->parser.emplace(text_);
  parser.header_limit(max_header_size_);
  parser.body_limit(max_body_size_);
}

bool RequestReader::GotSome() const { return parsing_->parser->got_some(); }

namespace {

enum class SimpleLine {
  kNo,          // not a request line without version
  kUnfinished,  // may still become one: its line end has not come
  kComplete,    // "GET target" and its line end (`size` bytes)
};

// How the first line of `input` reads as "GET target" without a protocol
// version: a target of visible ASCII characters, then LF or CR LF.
SimpleLine ReadSimpleLine(std::string_view input, std::string_view& target, std::size_t& size) {
  constexpr std::string_view kGet = "GET ";
  const std::size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  if (line.substr(0, kGet.size()) != kGet.substr(0, std::min(line.size(), kGet.size())))
    return SimpleLine::kNo;
  std::string_view rest = line.size() > kGet.size() ? line.substr(kGet.size()) : std::string_view();
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  for (unsigned char c : rest) {
    if (c <= ' ' || c >= 0x7f) return SimpleLine::kNo;
  }
  if (end == std::string_view::npos) return SimpleLine::kUnfinished;
  if (rest.empty()) return SimpleLine::kNo;
  target = rest;
  size = end + 1;
  return SimpleLine::kComplete;
}

}  // namespace

RequestReader::HeadResult RequestReader::Refused(int status) {
  HeadResult result;
  result.state = HeadState::kRefused;
  result.status = status;
  return result;
}

RequestReader::HeadResult RequestReader::ParseHead(std::string_view input) {
  // Beast resumes a head it could not finish only once the empty line that
  // ends it has come, and a request line without version has none: until
  // the request line is parsed (nothing of the head is used before that),
  // each call after its line end has come parses it again from the
  // request's first byte. Until then the search goes over new bytes only.
  if (text_.method.size == 0) {
    if (!line_ended_) {
      line_ended_ =
          input.find('\n', std::min(line_searched_, input.size())) != std::string_view::npos;
      line_searched_ = input.size();
    }
    if (line_ended_ && parsing_->parser->got_some()) StartParser();
  }
  HeadParser& parser = *parsing_->parser;
  boost::beast::error_code ec;
  HeadResult result;
  result.used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  head_size_ += result.used;
  if (!ec || ec == http::error::need_more) {
    // Beast's limit applies to what one call sees after the request line;
    // this one to the whole head. An unfinished head of the limit's size
    // can only end beyond it.
    const std::size_t seen = ec ? head_size_ + (input.size() - result.used) : head_size_;
    if (seen > max_header_size_ || (ec && seen == max_header_size_)) return Refused(431);
    result.state = ec ? HeadState::kNeedMore : HeadState::kComplete;
    return result;
  }
  if (text_.method.size == 0) {
    // The first line is not HTTP/1.x; it may be a request without version.
    std::string_view target;
    std::size_t size = 0;
    switch (ReadSimpleLine(input, target, size)) {
      case SimpleLine::kUnfinished:
        if (input.size() >= max_header_size_) return Refused(431);
        return HeadResult{HeadState::kNeedMore, 0, 0};
      case SimpleLine::kComplete: {
        if (size > max_header_size_) return Refused(431);
        // `target` points into `input`, not into the text being rebuilt.
        text_.Clear();
        text_.method = text_.Append("GET");
        text_.target = text_.Append(target);
        text_.version = 9;
        simple_ = true;
        return HeadResult{HeadState::kSimple, size, 0};
      }
      case SimpleLine::kNo:
        break;
    }
  }
  return Refused(ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400);
}

RequestReader::BodyResult RequestReader::ReadBody(std::string_view input, char* out,
                                                  std::size_t space) {
  BodyResult result;
  if (simple_) return result;
  HeadParser& parser = *parsing_->parser;
  BodySink sink{out, space, 0, out == nullptr};
  parser.sink = &sink;
  while (!parser.is_done() && (sink.discard || sink.written < sink.space)) {
    if (result.used == input.size()) {
      result.need_more = true;
      break;
    }
    boost::beast::error_code ec;
    result.used +=
        parser.put(boost::asio::buffer(input.data() + result.used, input.size() - result.used), ec);
    if (ec == http::error::need_more) {
      result.need_more = true;
      break;
    }
    if (ec) {
      result.status = ec == http::error::body_limit ? 413 : 400;
      break;
    }
  }
  parser.sink = nullptr;
  result.written = sink.written;
  return result;
}

bool RequestReader::BodyDone() const { return simple_ || parsing_->parser->is_done(); }

std::optional<std::uint64_t> RequestReader::ContentLength() const {
  if (simple_) return std::nullopt;
  const auto length = parsing_->parser->content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

bool RequestReader::KeepAlive() const { return !simple_ && parsing_->parser->keep_alive(); }

namespace {

// True when a Connection field's comma-separated list holds "close".
bool ListsCloseToken(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (EqualsIgnoreAsciiCase(Trim(list.substr(0, comma), kSpacesAndTabs), "close")) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

int PrepareRequest(RequestReader& reader, std::string_view script_name, PreparedRequest& out) {
  RequestText& request = reader.Text();
  out = PreparedRequest{};
  out.simple = reader.Simple();
  out.keep_alive = reader.KeepAlive();
  const std::string_view target = request.At(request.target);
  const std::size_t question = target.find('?');
  const std::string_view raw_path = target.substr(0, question);
  // The target must be a path as sent ("/..."), not one that only decodes to
  // it ("%2F..."). Read here: the reserve below may move the text.
  const bool target_is_path = !raw_path.empty() && raw_path.front() == '/';
  const std::uint32_t query_offset = request.target.offset +
                                     static_cast<std::uint32_t>(raw_path.size()) +
                                     (question == std::string_view::npos ? 0 : 1);
  const std::uint32_t query_size = request.target.size - (query_offset - request.target.offset);
  TextSpan content_type;
  bool content_type_found = false;
  if (!out.simple) {
    int host_fields = 0;
    for (const FieldRef& field : request.fields) {
      if (EqualsIgnoreAsciiCase(request.At(field.name), "Host") && host_fields++ == 0)
        out.host = field.value;
    }
    if (!AcceptsHostFields(request.version, host_fields, request.At(out.host))) return 400;
    for (const FieldRef& field : request.fields) {
      const std::string_view name = request.At(field.name);
      if (EqualsIgnoreAsciiCase(name, "Content-Type") && !content_type_found) {
        content_type = field.value;
        content_type_found = true;
      } else if (EqualsIgnoreAsciiCase(name, "Connection") &&
                 ListsCloseToken(request.At(field.value))) {
        // Beast keeps an HTTP/1.0 connection that also names keep-alive.
        out.keep_alive = false;
      } else if (EqualsIgnoreAsciiCase(name, "Expect")) {
        if (!EqualsIgnoreAsciiCase(request.At(field.value), "100-continue")) return 417;
        out.expect_continue = request.version >= 11;
      }
    }
  }
  // The strings below are copied out of the same text they are appended to:
  // room for all of them first, so that no append reallocates the text while
  // a view into it is being read (the decoded path is appended byte by byte).
  request.text.reserve(request.text.size() + 2 * request.method.size + 3 * target.size() +
                       content_type.size + 64);
  out.request_line = request.AppendTerminated([&] {
    request.text.append(request.At(request.method));
    request.text.push_back(' ');
    request.text.append(request.At(request.target));
    if (!out.simple) request.text.append(request.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
  });
  out.method = request.AppendTerminated([&] { request.text.append(request.At(request.method)); });
  out.head_only = request.At(out.method) == "HEAD";
  bool path_ok = true;
  out.url = request.AppendTerminated([&] {
    path_ok = AppendDecodedPath(
        request.text,
        request.At({request.target.offset, static_cast<std::uint32_t>(raw_path.size())}));
  });
  const std::string_view url = request.At(out.url);
  if (!path_ok || !target_is_path || url.empty() || url.front() != '/') return 400;
  if (!script_name.empty() &&
      !(EqualsIgnoreAsciiCase(url.substr(0, script_name.size()), script_name) &&
        (url.size() == script_name.size() || url[script_name.size()] == '/'))) {
    return 404;
  }
  out.path_info = {out.url.offset + static_cast<std::uint32_t>(script_name.size()),
                   out.url.size - static_cast<std::uint32_t>(script_name.size())};
  out.route = RouteOfPath(request.At(out.path_info));
  out.query = request.AppendTerminated([&] {
    request.text.append(request.At({query_offset, query_size}));
  });
  out.content_type =
      request.AppendTerminated([&] { request.text.append(request.At(content_type)); });
  return 0;
}

void SetContentLength(RequestText& text, PreparedRequest& request,
                      std::optional<std::uint64_t> total) {
  request.content_length = text.AppendTerminated([&] {
    if (!total) return;
    char digits[24];
    text.text.append(digits, std::to_chars(digits, digits + sizeof digits, *total).ptr);
  });
}

}  // namespace pedidos
