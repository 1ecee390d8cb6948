/*
 * Assembles one response at a time from what the extension writes and hands it out as buffers for
 * a gathering send. SetHeader fills head_ through AppendResponseHead, Write gathers the body in
 * body_ and lent_, and the first Frame settles the framing and closes the head. The calls go
 * Begin, SetHeader and Write, with Frame and Sent whenever FlushDue is true, then Finish before
 * the last Frame, since it may still end keep-alive. Sent empties the buffers, so each Frame needs
 * its Sent.
 */
#include "frontend/response_framer.h"

#include <charconv>

#include "frontend/response_head.h"

namespace pedidos {

namespace {

// to_chars writes no terminating zero, so the end pointer it returns bounds the append. The
// largest 64-bit value has 20 digits and fits the 24 bytes.
void AppendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

ResponseFramer::ResponseFramer(std::size_t flush_size) : flush_size_(flush_size) {
  head_.reserve(512);
}

void ResponseFramer::Begin(int version, bool head_only, bool keep_alive) {
  version_ = version;
  head_only_ = head_only;
  keep_alive_ = keep_alive && version != 9;
  header_set_ = false;
  broken_ = false;
  no_body_ = false;
  has_date_ = false;
  framing_ = Framing::kUndecided;
  declared_length_.reset();
  status_code_ = 200;
  body_written_ = 0;
  body_sent_ = 0;
  head_.clear();
  body_.clear();
  lent_ = {};
}

bool ResponseFramer::SetHeader(std::string_view status_text, std::string_view header_block) {
  if (header_set_) return false;
  header_set_ = true;
  const ResponseHead head = AppendResponseHead(head_, status_text, header_block);
  status_code_ = head.status_code;
  declared_length_ = head.content_length;
  has_date_ = head.has_date;
  no_body_ = head_only_ || StatusForbidsBody(status_code_);
  if (version_ == 9) {
    head_.clear();
    framing_ = Framing::kRaw;
  }
  // The prefix is a view into header_block, and Write may lend it instead of copying it, so
  // header_block has to stay in place until Sent. This comes last because Write needs the declared
  // length and no_body_ set above.
  if (!head.body_prefix.empty()) return Write(head.body_prefix.data(), head.body_prefix.size());
  return true;
}

bool ResponseFramer::Write(const char* data, std::size_t size) {
  if (broken_) return false;
  if (!header_set_ && !SetHeader("200 OK", "")) return false;
  body_written_ += size;
  if (no_body_) return true;
  if (declared_length_ && body_written_ > *declared_length_) {
    // More than announced: the excess would corrupt the next response.
    const std::uint64_t excess = body_written_ - *declared_length_;
    // With 10 bytes declared and 8 already written, a write of 5 makes body_written_ 13, so the
    // excess is 3 and 2 bytes are kept. A further write of 4 has an excess of 7, capped at 4, and
    // keeps none.
    size -= static_cast<std::size_t>(std::min<std::uint64_t>(excess, size));
    keep_alive_ = false;
  }
  if (size == 0) return true;
  if (!lent_.empty()) {
    // A caller that writes again before sending what it lent (its bytes
    // still there): those bytes are copied first, so that the order holds.
    body_.append(lent_);
    lent_ = {};
  }
  const bool completes = declared_length_ && body_written_ >= *declared_length_;
  if (body_.size() + size >= flush_size_ || completes) {
    lent_ = {data, size};
  } else {
    body_.append(data, size);
  }
  return true;
}

bool ResponseFramer::FlushDue() const {
  return !broken_ && (!lent_.empty() || body_.size() >= flush_size_);
}

void ResponseFramer::Finish() {
  if (declared_length_ && !no_body_ && body_written_ < *declared_length_) {
    keep_alive_ = false;  // fewer bytes than announced: only closing ends the response
  }
  // A 1xx status as the final answer: the client would wait on the
  // connection for the response still to come.
  if (status_code_ < 200) keep_alive_ = false;
}

void ResponseFramer::AppendFramingFields(bool last, bool stopping, std::string_view date) {
  if (declared_length_) {
    framing_ = Framing::kLength;
  } else if (last) {
    framing_ = Framing::kLength;
    // Nothing has been sent yet, so Pending() is the whole body. For a bodiless response Write
    // dropped the bytes, and only body_written_ knows how many there were.
    declared_length_ = no_body_ ? body_written_ : Pending();
  } else if (version_ >= 11) {
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kToClose;
    keep_alive_ = false;
  }
  if (stopping) keep_alive_ = false;
  if (!has_date_) {
    head_.append("Date: ");
    head_.append(date);
    head_.append("\r\n");
  }
  // A 1xx or 204 response never has a length; a 304 has one only for
  // HEAD, where it is the length the body would have had.
  const bool length_allowed =
      !StatusForbidsBody(status_code_) || (head_only_ && status_code_ == 304);
  if (framing_ == Framing::kLength && length_allowed) {
    head_.append("Content-Length: ");
    AppendNumber(head_, *declared_length_);
    head_.append("\r\n");
  } else if (framing_ == Framing::kChunked && !no_body_) {
    head_.append("Transfer-Encoding: chunked\r\n");
  }
  if (!keep_alive_) {
    head_.append("Connection: close\r\n");
  } else if (version_ == 10) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
}

std::span<iovec> ResponseFramer::Frame(bool last, bool stopping, std::string_view date) {
  if (!header_set_) SetHeader("200 OK", "");
  if (framing_ == Framing::kUndecided) AppendFramingFields(last, stopping, date);
  static constexpr char kChunkEnd[] = "\r\n";
  static constexpr char kLastChunk[] = "0\r\n\r\n";
  std::size_t count = 0;
  parts_[count++] = {head_.data(), head_.size()};
  const bool chunked = framing_ == Framing::kChunked && !no_body_;
  const std::size_t pending = Pending();
  // A chunk of size zero would end the body, so an empty flush writes no chunk. 300 pending bytes
  // give "12c" and CR LF before the data.
  if (chunked && pending > 0) {
    std::size_t length = static_cast<std::size_t>(
        std::to_chars(chunk_size_, chunk_size_ + 20, pending, 16).ptr - chunk_size_);
    chunk_size_[length++] = '\r';
    chunk_size_[length++] = '\n';
    parts_[count++] = {chunk_size_, length};
  }
  parts_[count++] = {body_.data(), body_.size()};
  parts_[count++] = {const_cast<char*>(lent_.data()), lent_.size()};
  if (chunked && pending > 0) parts_[count++] = {const_cast<char*>(kChunkEnd), 2};
  if (chunked && last) parts_[count++] = {const_cast<char*>(kLastChunk), 5};
  return {parts_, count};
}

void ResponseFramer::Sent(bool ok) {
  // Counted before the buffers are cleared, since Pending() reads them; the bytes of a failed send
  // count too.
  body_sent_ += Pending();
  head_.clear();
  body_.clear();
  lent_ = {};
  if (!ok) {
    broken_ = true;
    keep_alive_ = false;
  }
}

}  // namespace pedidos
