#include "host/http_soap_dispatcher.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/ascii_text.h"
#include "common/error_log.h"
#include "common/utf8_text.h"

namespace pedidos {
namespace {

constexpr std::string_view kMimePrefix = "multipart/relate";
constexpr std::size_t kReadChunkSize = 64 * 1024;
// The longest boundary a multipart body may have (RFC 2046).
constexpr std::size_t kMaxBoundaryLength = 70;

// Finds one needle in a text, forward from a position: a Boyer-Moore search,
// linear in the text whatever the needle, where string_view::find costs text
// x needle on the worst texts. The searcher's tables are built once, so that
// a body of many small parts, each a search of its own, costs what its bytes
// cost. Holds iterators into its own copy of the needle: neither copied nor
// moved.
class ForwardSearch {
 public:
  explicit ForwardSearch(std::string needle)
      : needle_(std::move(needle)), searcher_(needle_.cbegin(), needle_.cend()) {}
  ForwardSearch(const ForwardSearch&) = delete;
  ForwardSearch& operator=(const ForwardSearch&) = delete;

  [[nodiscard]] std::size_t size() const { return needle_.size(); }

  // The first needle in `text` at or after `from`, or npos.
  [[nodiscard]] std::size_t FindFrom(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::string_view::npos;
    const auto begin = text.begin() + static_cast<std::ptrdiff_t>(from);
    const auto found = searcher_(begin, text.end()).first;
    return found == text.end() ? std::string_view::npos
                               : static_cast<std::size_t>(found - text.begin());
  }

 private:
  const std::string needle_;
  const std::boyer_moore_searcher<std::string::const_iterator> searcher_;
};

// Blanks and tabs dropped at both ends, and a CR at the end: a header line
// split at its LF keeps the CR before it.
std::string_view TrimHeaderText(std::string_view text) {
  return TrimRight(TrimLeft(text, kSpacesAndTabs), " \t\r");
}

// The value of parameter `name` of a content type ("...; boundary=x"), quotes
// removed; empty when absent.
std::string_view ContentTypeParameter(std::string_view content_type, std::string_view name) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = content_type.find(';', at + 1);
    const std::string_view parameter = TrimHeaderText(content_type.substr(at + 1, next - at - 1));
    const std::size_t eq = parameter.find('=');
    if (eq != std::string_view::npos &&
        EqualsIgnoreAsciiCase(TrimHeaderText(parameter.substr(0, eq)), name)) {
      std::string_view value = TrimHeaderText(parameter.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    at = next;
  }
  return {};
}

// The root part of a multipart/related body: the part whose Content-ID is the
// content type's "start" parameter, else the first part. Parts are the
// stretches between "--boundary" lines; a part's headers end at its first
// empty line. The boundary has at most kMaxBoundaryLength characters, and
// every search goes forward through the body once: the work is linear in
// the body.
std::string_view MultipartRootPart(std::string_view content_type, std::string_view body) {
  const std::string_view boundary = ContentTypeParameter(content_type, "boundary");
  if (boundary.empty()) throw ERemotableException("Multipart request without a boundary");
  if (boundary.size() > kMaxBoundaryLength) {
    throw ERemotableException("Multipart request with a boundary of more than 70 characters");
  }
  const std::string_view start = ContentTypeParameter(content_type, "start");
  const ForwardSearch delimiter("--" + std::string(boundary));
  const ForwardSearch line_delimiter("\n--" + std::string(boundary));
  std::size_t at = delimiter.FindFrom(body, 0);
  std::string_view first;
  while (at != std::string_view::npos) {
    std::size_t part_start = at + delimiter.size();
    if (body.substr(part_start, 2) == "--") break;  // closing delimiter
    const std::size_t line_end = body.find('\n', part_start);
    if (line_end == std::string_view::npos) break;
    part_start = line_end + 1;
    std::size_t next = line_delimiter.FindFrom(body, part_start);
    if (next == std::string_view::npos) next = body.size();
    std::string_view part = body.substr(part_start, next - part_start);
    if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
    // Headers, up to the first empty line.
    std::string_view content_id;
    std::size_t header_at = 0;
    std::size_t content_at = std::string_view::npos;
    while (header_at < part.size()) {
      const std::size_t eol = part.find('\n', header_at);
      const std::string_view line = TrimHeaderText(
          part.substr(header_at, eol == std::string_view::npos ? eol : eol - header_at));
      header_at = eol == std::string_view::npos ? part.size() : eol + 1;
      if (line.empty()) {
        content_at = header_at;
        break;
      }
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          EqualsIgnoreAsciiCase(TrimHeaderText(line.substr(0, colon)), "Content-ID")) {
        content_id = TrimHeaderText(line.substr(colon + 1));
      }
    }
    if (content_at != std::string_view::npos) {
      const std::string_view content = part.substr(std::min(content_at, part.size()));
      if (!start.empty() && content_id == start) return content;
      if (first.data() == nullptr) first = content;
    }
    at = next == body.size() ? std::string_view::npos : next + 1;
  }
  if (first.data() == nullptr) throw ERemotableException("Multipart request without a root part");
  return first;
}

// The envelope as the root part of a multipart body.
std::string MultipartBody(std::string_view xml_content_type, std::string_view document) {
  std::string body;
  body.reserve(document.size() + 256);
  body.append("--").append(kMimeBoundary).append("\r\n");
  body.append("Content-Type: ").append(xml_content_type).append("\r\n");
  body.append("Content-ID: ").append(kMimeRootContentId).append("\r\n");
  body.append("Content-Location: ").append(kMimeRootLocation).append("\r\n");
  // Counts the document alone: the CR LF written after it belongs to the closing delimiter.
  body.append("Content-Length: ").append(std::to_string(document.size())).append("\r\n\r\n");
  body.append(document).append("\r\n");
  body.append("--").append(kMimeBoundary).append("--\r\n");
  return body;
}

void SetMultipartAnswer(TISAPIResponse& response, std::string_view xml_content_type,
                        std::string_view document) {
  // The boundary must match the one MultipartBody writes, so both use kMimeBoundary. The start
  // value is quoted because "<", ">" and "@" may not stand bare in a MIME parameter.
  response.content_type = "multipart/related; boundary=" + std::string(kMimeBoundary) +
                          "; start=\"" + std::string(kMimeRootContentId) + "\"";
  response.content_version = "MIME-Version: 1.0";
  response.SetContentStream(
      std::make_unique<TStringStream>(MultipartBody(xml_content_type, document)));
}

void AppendEscaped(std::string& out, char c) {
  switch (c) {
    case '&':
      out.append("&amp;");
      break;
    case '<':
      out.append("&lt;");
      break;
    case '>':
      out.append("&gt;");
      break;
    default:
      // The cast matters where char is signed: bytes from 0x80 up would be negative, pass the "<
      // 0x20" test and turn every non-ASCII UTF-8 character into question marks.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        out += '?';
      } else {
        out += c;
      }
  }
}

}  // namespace

std::string BindingFaultDocument(std::string_view message) {
  std::string doc =
      "<?xml version=\"1.0\" encoding='UTF-8'?> <SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" ><SOAP-ENV:Body> "
      "<SOAP-ENV:Fault> <faultcode>SOAP-ENV:Server</faultcode><faultstring>";
  if (IsValidUtf8(message)) {
    for (const char c : message) AppendEscaped(doc, c);
  } else {
    for (const char c : message) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        AppendEscaped(doc, c);
      } else {
        doc += static_cast<char>(0xC0 | (byte >> 6));
        doc += static_cast<char>(0x80 | (byte & 0x3F));
      }
    }
  }
  doc.append("</faultstring><detail/></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  return doc;
}

THTTPSoapDispatcher::THTTPSoapDispatcher(const SoapEndpoint& endpoint,
                                         TSoapConverterOptions options)
    : TWebDispatchComponent(TMethodType::mtPost, "soap*"), endpoint_(endpoint), options_(options) {}

std::string_view THTTPSoapDispatcher::XmlContentType() const {
  return options_.utf8_in_header ? std::string_view("text/xml; charset=\"utf-8\"")
                                 : std::string_view("text/xml");
}

bool THTTPSoapDispatcher::DispatchRequest(TISAPIRequest& request, TISAPIResponse& response) {
  bool mime = false;
  try {
    const std::string content_type = request.ContentType();
    mime = std::string_view(content_type).starts_with(kMimePrefix);

    std::string soap_action = request.GetFieldByName("SOAPAction");
    if (soap_action.empty()) soap_action = request.GetFieldByName("HTTP_SOAPACTION");

    // The body: the pre-read part as it stands when it is all of it, else a
    // copy completed through ReadClient. Reading stops once the body is
    // larger than the message layer accepts; it refuses such a body unread.
    // A body without an announced length (chunked) ends where a read gives
    // nothing. A body that breaks off before its end is never dispatched:
    // its first part may be a complete envelope, and running the call on it
    // would act on a request the client never finished sending.
    std::string_view body = request.Content();
    std::string whole_body;
    const std::int64_t content_length = request.ContentLength();
    const bool length_known = content_length >= 0;
    if (!length_known || content_length > static_cast<std::int64_t>(body.size())) {
      const std::size_t length =
          length_known ? static_cast<std::size_t>(content_length) : static_cast<std::size_t>(-1);
      const std::size_t limit = endpoint_.limits.max_document_bytes;
      whole_body.reserve(std::min(length_known ? length : body.size() + kReadChunkSize, limit + 1));
      whole_body.append(body);
      bool complete = false;
      while (whole_body.size() < length && whole_body.size() <= limit) {
        const std::size_t want = std::min(length - whole_body.size(), kReadChunkSize);
        const std::size_t old_size = whole_body.size();
        whole_body.resize(old_size + want);
        const int read = request.ReadClient(whole_body.data() + old_size, static_cast<int>(want));
        whole_body.resize(old_size + static_cast<std::size_t>(std::max(read, 0)));
        if (read <= 0) {
          complete = read == 0 && !length_known;
          break;
        }
      }
      if (whole_body.size() >= length || whole_body.size() > limit) complete = true;
      if (!complete) {
        const std::string message =
            length_known ? "The request body ended after " + std::to_string(whole_body.size()) +
                               " of the " + std::to_string(length) + " bytes announced"
                         : "The request body broke off after " + std::to_string(whole_body.size()) +
                               " bytes";
        LogRequestError(message, LogPriority::kWarning);
        AnswerIncompleteBody(response, message, mime);
        return true;
      }
      body = whole_body;
    }

    const std::string_view envelope = mime ? MultipartRootPart(content_type, body) : body;
    std::string answer;
    SoapBindingKind binding_kind = mime ? SoapBindingKind::kMultipart : SoapBindingKind::kPlainXml;
    DispatchSoapCall(endpoint_, request.PathInfo(), soap_action, envelope, answer, binding_kind);

    if (binding_kind == SoapBindingKind::kMultipart) {
      SetMultipartAnswer(response, XmlContentType(), answer);
    } else {
      response.content_type = XmlContentType();
      response.SetContentStream(std::make_unique<TStringStream>(std::move(answer)));
    }
  } catch (const std::exception& error) {
    LogCurrentException();
    AnswerBindingError(response, error.what(), mime);
  } catch (...) {
    LogCurrentException();
    AnswerBindingError(response, "Unknown error", mime);
  }
  return true;
}

void THTTPSoapDispatcher::AnswerIncompleteBody(TISAPIResponse& response, std::string_view message,
                                               bool mime) const {
  // Answered like an envelope the message layer cannot read: a fault with
  // status 200.
  const std::string document = WriteFault(endpoint_, message);
  if (mime) {
    SetMultipartAnswer(response, XmlContentType(), document);
  } else {
    response.content_type = XmlContentType();
    response.SetContent(document);
  }
}

void THTTPSoapDispatcher::AnswerBindingError(TISAPIResponse& response, std::string_view message,
                                             bool mime) const {
  response.SetStatusCode(options_.return_success_for_fault ? 200 : 500);
  const std::string document = BindingFaultDocument(message);
  if (mime) {
    SetMultipartAnswer(response, XmlContentType(), document);
  } else {
    response.content_type = XmlContentType();
    response.SetContent(document);
  }
}

}  // namespace pedidos
