// TISAPIRequest: the read-only request object laid over the extension control
// block of one request.
//
// The control block's own strings (method, query, path info, translated path)
// are read directly; every other attribute is a server variable asked for when
// it is read (CGI names such as "SERVER_PROTOCOL", "HTTP_HOST"). The content is
// the part of the body the server has already read (cbAvailable bytes at
// lpbData); the rest comes through ReadClient.
//
// A request object belongs to one request on one thread and must not outlive
// its control block. Nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/extension_api.h"

namespace pedidos {

enum class TMethodType { mtAny, mtGet, mtPut, mtPost, mtHead };

// "GET", "PUT", "POST" and "HEAD", case ignored, give their type; anything
// else gives mtAny.
[[nodiscard]] TMethodType MethodTypeOf(std::string_view method) noexcept;

// A date attribute: seconds since 1970-01-01 00:00:00 UTC, or kNoDate.
using HttpDate = std::int64_t;
inline constexpr HttpDate kNoDate = -1;

// Parses an HTTP date in the RFC 1123 form ("Sun, 06 Nov 1994 08:49:37 GMT"),
// the RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") or the asctime form
// ("Sun Nov  6 08:49:37 1994"). Empty or unreadable text gives kNoDate.
[[nodiscard]] HttpDate ParseHttpDate(std::string_view text) noexcept;

class TISAPIRequest {
 public:
  // Values of the header lookup must fit this buffer with their zero byte.
  static constexpr std::uint32_t kFieldBufferSize = 4096;

  // Reads nothing yet; the method type is derived here, once.
  explicit TISAPIRequest(ExtensionControlBlock& ecb);
  TISAPIRequest(const TISAPIRequest&) = delete;
  TISAPIRequest& operator=(const TISAPIRequest&) = delete;

  [[nodiscard]] ExtensionControlBlock& Ecb() const { return ecb_; }

  // The control block's strings (empty for a null pointer).
  [[nodiscard]] TMethodType MethodType() const { return method_type_; }
  [[nodiscard]] std::string_view Method() const;
  [[nodiscard]] std::string_view Query() const;
  [[nodiscard]] std::string_view PathInfo() const;
  [[nodiscard]] std::string_view PathTranslated() const;

  // "SERVER_PROTOCOL", read once and kept.
  [[nodiscard]] const std::string& ProtocolVersion() const;
  [[nodiscard]] std::string Url() const { return ServerVariable("URL"); }
  [[nodiscard]] std::string CacheControl() const { return ServerVariable("HTTP_CACHE_CONTROL"); }
  [[nodiscard]] HttpDate Date() const { return ParseHttpDate(ServerVariable("HTTP_DATE")); }
  [[nodiscard]] std::string Accept() const { return ServerVariable("HTTP_ACCEPT"); }
  [[nodiscard]] std::string From() const { return ServerVariable("HTTP_FROM"); }
  [[nodiscard]] std::string Host() const { return ServerVariable("HTTP_HOST"); }
  [[nodiscard]] HttpDate IfModifiedSince() const {
    return ParseHttpDate(ServerVariable("HTTP_IF_MODIFIED_SINCE"));
  }
  [[nodiscard]] std::string Referer() const { return ServerVariable("HTTP_REFERER"); }
  [[nodiscard]] std::string UserAgent() const { return ServerVariable("HTTP_USER_AGENT"); }
  [[nodiscard]] std::string ContentEncoding() const {
    return ServerVariable("HTTP_CONTENT_ENCODING");
  }
  [[nodiscard]] std::string ContentType() const { return ServerVariable("CONTENT_TYPE"); }
  // "CONTENT_LENGTH" read once and kept; see IntegerVariable.
  [[nodiscard]] std::int64_t ContentLength() const;
  [[nodiscard]] std::string ContentVersion() const {
    return ServerVariable("HTTP_CONTENT_VERSION");
  }
  [[nodiscard]] std::string DerivedFrom() const { return ServerVariable("HTTP_DERIVED_FROM"); }
  [[nodiscard]] HttpDate Expires() const { return ParseHttpDate(ServerVariable("HTTP_EXPIRES")); }
  [[nodiscard]] std::string Title() const { return ServerVariable("HTTP_TITLE"); }
  [[nodiscard]] std::string RemoteAddr() const { return ServerVariable("REMOTE_ADDR"); }
  [[nodiscard]] std::string RemoteHost() const { return ServerVariable("REMOTE_HOST"); }
  [[nodiscard]] std::string ScriptName() const { return ServerVariable("SCRIPT_NAME"); }
  [[nodiscard]] std::int64_t ServerPort() const { return IntegerVariable("SERVER_PORT"); }
  [[nodiscard]] std::string Connection() const { return ServerVariable("HTTP_CONNECTION"); }
  [[nodiscard]] std::string Cookie() const { return ServerVariable("HTTP_COOKIE"); }
  [[nodiscard]] std::string Authorization() const { return ServerVariable("HTTP_AUTHORIZATION"); }

  // The first cbAvailable bytes of the body, at lpbData; not the rest of a
  // longer body. Valid as long as the control block.
  [[nodiscard]] std::string_view Content() const;

  // The server variable `name`, whatever its length; empty when the server
  // does not know it.
  [[nodiscard]] std::string ServerVariable(const char* name) const;
  // The variable's decimal text as a number; -1 when it is empty. Fails with
  // EConvertError("'<text>' is not a valid integer value") otherwise.
  [[nodiscard]] std::int64_t IntegerVariable(const char* name) const;

  // Header lookup: the server variable `name`, else "HTTP_" followed by
  // `name`, else empty. A value that does not fit kFieldBufferSize bytes with
  // its zero byte counts as not found.
  [[nodiscard]] std::string GetFieldByName(std::string_view name) const;

  // The value of the query field `name` (keys compared without regard to
  // ASCII case; "+" and %XX decoded); empty when the query has no such field.
  [[nodiscard]] std::string QueryField(std::string_view name) const;

  // Reads up to `count` further body bytes into `buffer` through the server's
  // ReadClient. Returns the bytes read (0 at the end of the body), or -1 when
  // the server reports failure.
  [[nodiscard]] int ReadClient(void* buffer, int count) const;
  // The same into a text; a result of 0 or less gives an empty text.
  [[nodiscard]] std::string ReadString(int count) const;
  // The body bytes the request has had so far: the pre-read part and what
  // ReadClient gave.
  [[nodiscard]] std::uint64_t BodyBytesReceived() const {
    return std::uint64_t{ecb_.cbAvailable} + bytes_read_;
  }

 private:
  // Copies the variable into `buffer`; false when unknown or too long.
  bool TryVariable(const char* name, char* buffer, std::uint32_t& size) const;

  // Fixed after construction.
  ExtensionControlBlock& ecb_;
  const TMethodType method_type_;

  // Read on first use.
  mutable std::optional<std::string> protocol_version_;
  mutable std::optional<std::int64_t> content_length_;
  // Counted by ReadClient.
  mutable std::uint64_t bytes_read_ = 0;
};

}  // namespace pedidos
