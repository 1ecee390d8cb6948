/*
 * Renders one response from its fields and pushes it out through the callbacks of the request's
 * control block. The setters only change state; nothing reaches the server before SendResponse,
 * which builds the status text and header block from the fields as they are then and writes the
 * body after them. Text and stream content share one length field that the content setters keep
 * and HeaderBlock prints. When both text and a stream are present, the stream is what goes out.
 */
#include "host/isapi_response.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/ascii_text.h"

namespace pedidos {
namespace {

// An empty value drops the whole line, name included, which is how unset fields stay out of the
// header block.
void AppendLine(std::string& block, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  block.append(name).append(": ").append(value).append("\r\n");
}

void AppendDate(std::string& block, std::string_view name, HttpDate date) {
  if (date > 0) AppendLine(block, name, FormatHttpDate(date));
}

// Hands `bytes` to WriteClient straight from where they are: in one call,
// unless they are longer than one call can carry.
void WriteAll(ExtensionControlBlock& ecb, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteClient takes its size as 32 bits, so a longer body is split: 5,000,000,000 bytes go out
    // as 4,294,967,295 and then 705,032,705.
    const std::size_t n =
        std::min<std::size_t>(bytes.size(), std::numeric_limits<std::uint32_t>::max());
    std::uint32_t size = static_cast<std::uint32_t>(n);
    // A zero return means failure: the remaining bytes are dropped, and the caller is not told.
    if (ecb.WriteClient(ecb.ConnID, bytes.data(), &size, 0) == 0) return;
    bytes.remove_prefix(n);
  }
}

// Pads to two digits and keeps only the last two: 7 gives "07", 123 gives "23". The value must not
// be negative.
void AppendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

// The views point at string literals, so they never dangle. Several texts differ from the usual
// modern ones (302, 406, 412), and clients see them as written here.
std::string_view ReasonTextOf(int status_code) noexcept {
  switch (status_code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "None Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Unless True";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // The empty text has an effect: StatusText then answers "200 OK". For a code not listed above,
    // call SetReasonString after SetStatusCode.
    default:
      return {};
  }
}

std::string FormatHttpDate(HttpDate date) {
  // Own name tables keep the English names that HTTP requires, whatever the process locale is.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = static_cast<std::time_t>(date);
  std::tm tm{};
  // The reentrant call fills a local struct, so threads formatting dates at once do not share a
  // buffer.
  gmtime_r(&seconds, &tm);
  std::string out;
  // 29 characters is the full length with a four-digit year.
  out.reserve(29);
  out.append(kDays[static_cast<std::size_t>(tm.tm_wday)]).append(", ");
  AppendTwoDigits(out, tm.tm_mday);
  out.append(" ").append(kMonths[static_cast<std::size_t>(tm.tm_mon)]).append(" ");
  out.append(std::to_string(tm.tm_year + 1900)).append(" ");
  AppendTwoDigits(out, tm.tm_hour);
  out += ':';
  AppendTwoDigits(out, tm.tm_min);
  out += ':';
  AppendTwoDigits(out, tm.tm_sec);
  out.append(" GMT");
  return out;
}

std::size_t TStringStream::Read(char* buffer, std::size_t count) {
  // The inner min keeps the subtraction from wrapping below zero. With 10 bytes, position 8 and
  // count 4, n is 2; the next call gives 0, the end.
  const std::size_t n = std::min(count, data_.size() - std::min(position_, data_.size()));
  if (n > 0) std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return n;
}

void TStringStream::Seek(std::uint64_t position) {
  // Clamped while still 64 bits wide, so a huge position lands at the end instead of being cut to
  // a small one where size_t is narrower.
  position_ = static_cast<std::size_t>(std::min<std::uint64_t>(position, data_.size()));
}

// The view borrows data_ and is valid only while the stream lives. Unlike Read, this leaves the
// position alone.
std::optional<std::string_view> TStringStream::InMemory() const {
  return std::string_view(data_).substr(std::min(position_, data_.size()));
}

TISAPIResponse::TISAPIResponse(const TISAPIRequest& request) : request_(request) {
  if (request.ProtocolVersion().empty()) version = "1.0";
}

void TISAPIResponse::SetStatusCode(int code) {
  // Setting the current code again keeps a reason given through SetReasonString; a real change,
  // such as 200 to 404, overwrites it.
  if (code == status_code_) return;
  status_code_ = code;
  reason_ = ReasonTextOf(code);
}

void TISAPIResponse::SetCustomHeader(std::string_view name, std::string_view value) {
  for (auto& [existing_name, existing_value] : custom_headers_) {
    // A replaced header keeps its place and its first spelling: setting "X-A" and then "x-a" still
    // writes "X-A".
    if (EqualsIgnoreAsciiCase(existing_name, name)) {
      existing_value = value;
      return;
    }
  }
  custom_headers_.emplace_back(name, value);
}

void TISAPIResponse::SetContent(std::string content) {
  content_ = std::move(content);
  content_stream_.reset();
  // Measured on content_, because the parameter has been moved from.
  content_length_ = static_cast<std::int64_t>(content_.size());
}

void TISAPIResponse::SetContentStream(std::unique_ptr<TStream> stream) {
  content_stream_ = std::move(stream);
  content_length_ = content_stream_ ? static_cast<std::int64_t>(content_stream_->Size()) : 0;
}

std::string TISAPIResponse::StatusText() const {
  if (reason_.empty() || status_code_ <= 0) return "200 OK";
  std::string text = std::to_string(status_code_);
  text += ' ';
  text += reason_;
  return text;
}

std::string TISAPIResponse::HeaderBlock() const {
  std::string block;
  block.reserve(128);
  AppendLine(block, "Location", location);
  AppendLine(block, "Allow", allow);
  // Cookies need a list of their own: SetCustomHeader holds one value per name and would keep just
  // the last.
  for (const std::string& cookie : cookies) AppendLine(block, "Set-Cookie", cookie);
  AppendLine(block, "Derived-From", derived_from);
  AppendDate(block, "Expires", expires);
  AppendDate(block, "Last-Modified", last_modified);
  AppendLine(block, "Title", title);
  // The realm is written only as part of this line, and without added quotes: "Basic" with realm x
  // gives "Basic Realm=x".
  if (!www_authenticate.empty()) {
    block.append("WWW-Authenticate: ").append(www_authenticate);
    if (!realm.empty()) block.append(" Realm=").append(realm);
    block.append("\r\n");
  }
  for (const auto& [name, value] : custom_headers_) AppendLine(block, name, value);
  AppendLine(block, "Content-Version", content_version);
  AppendLine(block, "Content-Encoding", content_encoding);
  AppendLine(block, "Content-Type", content_type);
  // An empty stream still announces a length of 0, while a response with neither text nor stream
  // gets no Content-Length line.
  if (!content_.empty() || content_stream_) {
    // A 64-bit number needs at most 20 characters with its sign, so to_chars cannot run out of
    // room.
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), content_length_);
    AppendLine(block, "Content-Length", std::string_view(digits.data(), end.ptr - digits.data()));
  }
  block.append("\r\n");
  return block;
}

void TISAPIResponse::SendResponse() {
  ExtensionControlBlock& ecb = request_.Ecb();
  if (!request_.ProtocolVersion().empty()) {
    // The callback receives raw pointers into these strings, so they must live until it returns.
    // No length is passed for the headers; their terminating zero marks the end.
    std::string status = StatusText();
    std::string headers = HeaderBlock();
    ecb.dwHttpStatusCode = static_cast<std::uint32_t>(status_code_);
    if (ecb.ServerSupportFunction != nullptr) {
      std::uint32_t status_size = static_cast<std::uint32_t>(status.size());
      ecb.ServerSupportFunction(ecb.ConnID, PEDIDOS_HSE_REQ_SEND_RESPONSE_HEADER, status.data(),
                                &status_size, headers.data());
    }
  }
  if (ecb.WriteClient != nullptr) {
    if (content_stream_) {
      if (const std::optional<std::string_view> bytes = content_stream_->InMemory()) {
        WriteAll(ecb, *bytes);
      } else {
        std::array<char, kStreamChunkSize> chunk;
        // Ends at the stream's end or at the first failed write. A stream of 20,000 bytes goes out
        // as 8192, 8192 and 3616.
        for (;;) {
          const std::size_t n = content_stream_->Read(chunk.data(), chunk.size());
          if (n == 0) break;
          std::uint32_t bytes_read = static_cast<std::uint32_t>(n);
          if (ecb.WriteClient(ecb.ConnID, chunk.data(), &bytes_read, 0) == 0) break;
        }
      }
      content_stream_->Seek(0);
    } else {
      WriteAll(ecb, content_);
    }
  }
  // Set even if a callback failed or was null, so that a caller checking Sent does not send a
  // second time.
  sent_ = true;
}

}  // namespace pedidos
