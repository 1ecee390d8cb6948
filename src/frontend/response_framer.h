// The framing of one response, without any I/O: what an extension writes
// (its status, its header block, its body bytes) becomes the bytes of an
// HTTP/1.1 (or 1.0, or bodiless simple) response, ready for one gathering
// send at a time.
//
// The rules a client can count on:
// - the extension's Content-Length when it declared exactly one valid value;
//   else, when the whole body is known before the first send, a
//   Content-Length of the front end's own; else chunked framing for HTTP/1.1
//   and the end of the connection for HTTP/1.0;
// - no body for HEAD, 1xx, 204 and 304 (HEAD keeps the length the body would
//   have had, but a 1xx or 204 response never has a length); bytes beyond a
//   declared length are dropped and the connection closes after the
//   response, as it does when fewer bytes came than declared, and after a
//   1xx status given as the final answer;
// - a request without a protocol version gets the body alone;
// - "Connection: close" whenever the connection ends after the response and
//   the head has not gone out yet (the head goes with the first bytes sent:
//   a write beyond the declared length after the whole declared body was
//   sent only ends the connection), "Connection: keep-alive" for an HTTP/1.0
//   client that keeps it; a Date field unless the extension wrote one.
// Not thread-safe: one response is framed by one thread at a time.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pedidos {

class ResponseFramer {
 public:
  // Body bytes are kept until `flush_size` of them are pending.
  explicit ResponseFramer(std::size_t flush_size);

  // Starts the response to a request of protocol `version` (9 for a request
  // without one, 10, 11); `keep_alive` is what the request asks.
  void Begin(int version, bool head_only, bool keep_alive);

  // The extension's status text ("200 OK") and header block (fields ended by
  // CR LF, maybe the empty line and the start of the body). False when a
  // header was already set. See response_head.h for what is kept of them.
  bool SetHeader(std::string_view status_text, std::string_view header_block);
  // Takes body bytes; without a header so far, "200 OK" with no fields is set
  // first. False once a send failed. Bytes that are to go out at once (a
  // write that reaches the flush size, or that completes the declared
  // length) are not copied: the framer refers to them and FlushDue() is
  // true, and the caller sends them (Frame, Sent) before they go away. So a
  // whole answer written in one call goes from the writer's own buffer to
  // the socket.
  bool Write(const char* data, std::size_t size);
  // True when the pending body bytes should be sent now (Frame(false)).
  [[nodiscard]] bool FlushDue() const;
  // The extension is done: ends keep-alive when fewer bytes came than the
  // extension declared.
  void Finish();

  // The bytes to send next: the head, when it has not gone yet, and the
  // pending body; `last` also ends a chunked body. `date` is the Date
  // field's value, used unless the extension wrote one; `stopping` ends
  // keep-alive. The parts stay valid until Sent.
  std::span<iovec> Frame(bool last, bool stopping, std::string_view date);
  // The parts of the last Frame went out (`ok`) or could not.
  void Sent(bool ok);

  [[nodiscard]] bool header_set() const { return header_set_; }
  [[nodiscard]] bool broken() const { return broken_; }
  [[nodiscard]] bool keep_alive() const { return keep_alive_; }
  void EndKeepAlive() { keep_alive_ = false; }
  [[nodiscard]] int status_code() const { return status_code_; }
  // Body bytes framed so far (the access log's size).
  [[nodiscard]] std::uint64_t body_sent() const { return body_sent_; }

 private:
  enum class Framing { kUndecided, kLength, kChunked, kToClose, kRaw };

  void AppendFramingFields(bool last, bool stopping, std::string_view date);
  [[nodiscard]] std::size_t Pending() const { return body_.size() + lent_.size(); }

  const std::size_t flush_size_;
  int version_ = 11;
  bool head_only_ = false;
  bool keep_alive_ = false;
  bool header_set_ = false;
  bool broken_ = false;
  bool no_body_ = false;
  bool has_date_ = false;
  Framing framing_ = Framing::kUndecided;
  std::optional<std::uint64_t> declared_length_;
  int status_code_ = 200;
  std::uint64_t body_written_ = 0;  // as the extension wrote them, before any cut
  std::uint64_t body_sent_ = 0;
  std::string head_;
  std::string body_;
  // Body bytes after body_ that stay the writer's until Sent (see Write).
  std::string_view lent_;
  char chunk_size_[24] = {};
  iovec parts_[6] = {};
};

}  // namespace pedidos
