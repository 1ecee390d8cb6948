// TISAPIResponse: the response object of one request, and how it goes out
// through the server's callbacks.
//
// A response starts as status 200 "OK", content type "text/html", no dates,
// version "1.0" when the request carries no protocol version. Sending it
// writes, for a request with a protocol version, the status text and the
// header block through ServerSupportFunction (send response header), then the
// body through WriteClient: content text in one call, a content stream from
// its position, in one call when the stream holds its bytes in memory, else in
// chunks of kStreamChunkSize bytes. A request without protocol version gets
// the body only.
//
// A response belongs to one request on one thread; nothing here is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/isapi_request.h"

namespace pedidos {

// The reason text of an HTTP status code; empty for a code the table lacks.
[[nodiscard]] std::string_view ReasonTextOf(int status_code) noexcept;

// "Sun, 06 Nov 1994 08:49:37 GMT" for `date` (seconds since 1970, UTC).
[[nodiscard]] std::string FormatHttpDate(HttpDate date);

// A readable sequence of bytes with a position, the body of a response.
class TStream {
 public:
  virtual ~TStream() = default;
  // Copies up to `count` bytes from the position into `buffer` and advances;
  // returns the bytes copied, 0 at the end.
  virtual std::size_t Read(char* buffer, std::size_t count) = 0;
  [[nodiscard]] virtual std::uint64_t Size() const = 0;
  [[nodiscard]] virtual std::uint64_t Position() const = 0;
  virtual void Seek(std::uint64_t position) = 0;
  // The bytes from the position to the end when the stream holds them in
  // memory, so that they can be written without copying them out first;
  // nullopt for a stream that must be read.
  [[nodiscard]] virtual std::optional<std::string_view> InMemory() const { return std::nullopt; }
};

// A stream over a text it owns.
class TStringStream final : public TStream {
 public:
  explicit TStringStream(std::string data) : data_(std::move(data)) {}
  std::size_t Read(char* buffer, std::size_t count) override;
  [[nodiscard]] std::uint64_t Size() const override { return data_.size(); }
  [[nodiscard]] std::uint64_t Position() const override { return position_; }
  void Seek(std::uint64_t position) override;
  [[nodiscard]] std::optional<std::string_view> InMemory() const override;

 private:
  std::string data_;
  std::size_t position_ = 0;
};

class TISAPIResponse {
 public:
  static constexpr std::size_t kStreamChunkSize = 8192;

  // The response to `request`, which must outlive it.
  explicit TISAPIResponse(const TISAPIRequest& request);
  TISAPIResponse(const TISAPIResponse&) = delete;
  TISAPIResponse& operator=(const TISAPIResponse&) = delete;

  [[nodiscard]] int StatusCode() const { return status_code_; }
  // A new code also sets the reason text from the table (empty when the
  // table lacks the code).
  void SetStatusCode(int code);
  [[nodiscard]] const std::string& ReasonString() const { return reason_; }
  void SetReasonString(std::string reason) { reason_ = std::move(reason); }

  // The text fields; an empty one is left out of the header block.
  std::string version;
  std::string server;
  std::string www_authenticate;
  std::string realm;
  std::string allow;
  std::string location;
  std::string content_encoding;
  std::string content_type = "text/html";
  std::string content_version;
  std::string derived_from;
  std::string title;
  // Dates, seconds since 1970 UTC; written only when above 0.
  HttpDate date = kNoDate;
  HttpDate expires = kNoDate;
  HttpDate last_modified = kNoDate;
  // One "Set-Cookie" line each, in order.
  std::vector<std::string> cookies;

  // Custom headers, written in order after "WWW-Authenticate". Setting a name
  // that is already there (case ignored) replaces its value.
  void SetCustomHeader(std::string_view name, std::string_view value);
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& CustomHeaders() const {
    return custom_headers_;
  }

  // Content text; sets the content length to its size and drops a stream.
  void SetContent(std::string content);
  [[nodiscard]] const std::string& Content() const { return content_; }
  // Content stream, owned by the response; sets the content length to its size.
  void SetContentStream(std::unique_ptr<TStream> stream);
  [[nodiscard]] TStream* ContentStream() const { return content_stream_.get(); }
  [[nodiscard]] std::int64_t ContentLength() const { return content_length_; }

  // "200 OK" style: the code and the reason text, or "200 OK" when the reason
  // text is empty or the code not above 0.
  [[nodiscard]] std::string StatusText() const;
  // The header lines in their fixed order, each ended by CR LF, then an empty
  // line.
  [[nodiscard]] std::string HeaderBlock() const;

  // Sends status text and headers (when the request has a protocol version)
  // and the body, and marks the response sent. Failures of the server's
  // callbacks are not reported: the connection is the server's to close.
  void SendResponse();
  [[nodiscard]] bool Sent() const { return sent_; }

 private:
  // Fixed after construction.
  const TISAPIRequest& request_;

  int status_code_ = 200;
  std::string reason_ = "OK";
  std::vector<std::pair<std::string, std::string>> custom_headers_;
  std::string content_;
  std::unique_ptr<TStream> content_stream_;
  std::int64_t content_length_ = 0;
  bool sent_ = false;
};

}  // namespace pedidos
