/*
 * Carries one client connection from its first read to its close: it reads a head and a body,
 * passes the finished request to the extension, or answers an error itself and closes. Control
 * runs from ReadRequest through ReadMore, OnRead, ParseHeader and ReadBody to CallExtension, and a
 * refusal leaves that path for RespondError and LingeringClose. The bytes between read_begin_ and
 * read_end_ are received but unparsed, and may already belong to the next request. Sweep shares
 * wait_ and deadline_ with the reads and ends those that wait too long. While detached_ is set,
 * socket_ does not own fd_, so Attach must precede an asynchronous read.
 */
#include "frontend/internal/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/ascii_text.h"
#include "frontend/access_log.h"
#include "frontend/forwarded_client.h"
#include "frontend/internal/socket_send.h"
#include "frontend/response_head.h"

namespace pedidos {

Connection::Connection(HttpServer::Impl& server, NetworkThread& thread, Socket socket,
                       std::optional<ClientConnectionLimit::ClientKey> client)
    : server_(server),
      thread_(thread),
      socket_(std::move(socket)),
      client_(client),
      read_buffer_(new char[server.options_.max_header_size + kReadChunk]),
      read_capacity_(server.options_.max_header_size + kReadChunk),
      reader_(server.options_.max_header_size, server.options_.max_body_size),
      body_(server.body_memory_, server.options_.preread_size),
      framer_(kResponseBufferSize) {
  scratch_.reserve(256);
}

// Gives the client's place back to the limit; an exempt connection has no key and so nothing to
// give back. A detached descriptor is unknown to socket_, whose destructor would leave it open.
Connection::~Connection() {
  if (client_) server_.client_connections_.Close(*client_);
  server_.Unregister(thread_, this);
  if (detached_) ::close(fd_);
}

// A failed endpoint query leaves its texts empty and does not stop the connection. protocol_ is
// kept because Attach needs it to give the descriptor back to socket_.
void Connection::Start() {
  boost::system::error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec) {
    remote_address_ = remote.address().to_string();
    remote_port_ = std::to_string(remote.port());
    from_trusted_proxy_ = IsTrustedProxy(remote_address_, server_.options_.trusted_proxies);
  }
  const auto local = socket_.local_endpoint(ec);
  if (!ec) {
    local_address_ = local.address().to_string();
    protocol_ = local.protocol();
  }
  fd_ = socket_.native_handle();
  socket_.set_option(tcp::no_delay(true), ec);
  ReadRequest();
}

// Cancels the pending read when its deadline has passed, or when `drained` is set and no body is
// being read. It closes nothing itself: the cancelled read completes with operation_aborted, and
// its handler decides between an answer and a close.
void Connection::Sweep(Clock::time_point now, bool drained) {
  const Wait wait = wait_.load(std::memory_order_acquire);
  if (wait == Wait::kNone) return;
  const bool late = now.time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
  if (late || (drained && (wait == Wait::kIdle || wait == Wait::kHeader))) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
}

// Starts a request with clean state. Pipelined bytes left in the buffer are parsed at once, since
// waiting for the socket first could wait for a client that has already sent everything.
void Connection::ReadRequest() {
  reading_head_ = true;
  reader_.Reset();
  ResetResponse();
  if (read_begin_ < read_end_) {
    ParseHeader();
  } else {
    ReadMore(Clock::now() + server_.options_.idle_timeout);
  }
}

void Connection::ReadMore(Clock::time_point deadline) {
  const Wait wait = !reading_head_ ? Wait::kBody : reader_.GotSome() ? Wait::kHeader : Wait::kIdle;
  // During shutdown a wait for a head is given up once HeadWaitsEnded says so; a body under way
  // may still finish.
  if (server_.stopping_ && wait != Wait::kBody && server_.HeadWaitsEnded(Clock::now())) {
    Close();
    return;
  }
  // Moving the unread bytes to the front comes first, so that a full buffer below means unparsed
  // bytes and not space already used up.
  Compact();
  if (read_end_ == read_capacity_) {
    // Only a head (or a chunk's size line) can fill the buffer unparsed.
    if (reading_head_) {
      Refuse(431, RefusalKind::kHeaderTooLarge);
    } else {
      Refuse(400, RefusalKind::kMalformed);
    }
    return;
  }
  if (!Attach()) return;
  // The deadline is stored before the release store of wait_, so that Sweep, which loads wait_
  // with acquire, cannot pair the new wait with an old deadline.
  deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  wait_.store(wait, std::memory_order_release);
  socket_.async_read_some(asio::buffer(read_buffer_.get() + read_end_, read_capacity_ - read_end_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->OnRead(ec, n);
                          });
}

void Connection::OnRead(boost::system::error_code ec, std::size_t n) {
  // Taking the wait out stops Sweep from cancelling for a read that is already done, and keeps its
  // kind for choosing the answer below.
  const Wait wait = wait_.exchange(Wait::kNone, std::memory_order_acq_rel);
  if (ec) {
    // A timeout while a request is under way is answered; an idle
    // connection, a closed one, a broken one or one whose head the
    // shutdown cut short just ends.
    const bool late =
        Clock::now().time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
    const bool answered = wait == Wait::kBody || (wait == Wait::kHeader && !server_.stopping_);
    // The abort alone does not prove a timeout, because Sweep also cancels waits that are not late
    // when the server drains.
    if (ec == asio::error::operation_aborted && late && answered) {
      Refuse(408, wait == Wait::kBody ? BodyTimeoutKind() : RefusalKind::kHeaderTime);
    } else {
      Close();
    }
    return;
  }
  read_end_ += n;
  if (reading_head_) {
    ParseHeader();
  } else {
    // Counted before ReadBody runs, so that the deadline it works out already includes these
    // bytes.
    CountBodyBytes(n);
    ReadBody();
  }
}

// Feeds the unread bytes to the reader and acts on its verdict. The head's deadline is set while
// the reader has taken nothing yet, so later pieces of the same head do not extend it.
void Connection::ParseHeader() {
  if (!reader_.GotSome() && read_begin_ < read_end_)
    header_deadline_ = Clock::now() + server_.options_.read_timeout;
  const RequestReader::HeadResult head = reader_.ParseHead(Unread());
  read_begin_ += head.used;
  switch (head.state) {
    case RequestReader::HeadState::kNeedMore:
      if (header_deadline_ <= Clock::now()) {
        Refuse(408, RefusalKind::kHeaderTime);
      } else {
        ReadMore(header_deadline_);
      }
      return;
    case RequestReader::HeadState::kRefused:
      Refuse(head.status, head.status == 431   ? RefusalKind::kHeaderTooLarge
                          : head.status == 413 ? RefusalKind::kBodyTooLarge
                                               : RefusalKind::kMalformed);
      return;
    case RequestReader::HeadState::kSimple:
      // When Prepare returns false the error is already answered and the connection is closing, so
      // nothing more may be done here.
      if (!Prepare()) return;
      CallExtension();
      return;
    case RequestReader::HeadState::kComplete:
      break;
  }
  if (!Prepare()) return;
  reading_head_ = false;
  body_started_ = Clock::now();
  body_window_start_ = body_started_;
  body_window_bytes_ = 0;
  // Sent after Prepare has accepted the head, so a refused request gets its error instead of an
  // invitation to send the body. A body that is already complete needs no invitation.
  if (!reader_.BodyDone() && request_.expect_continue &&
      !SendText(fd_, "HTTP/1.1 100 Continue\r\n\r\n", server_.options_.write_timeout)) {
    Close();
    return;
  }
  ReadBody();
}

bool Connection::Prepare() {
  request_started_ = Clock::now();
  // The proxy's request id must be taken before AssignRequestId, which makes a new one just when
  // none is set.
  if (from_trusted_proxy_) TakeForwardedIdentity();
  AssignRequestId();
  const int refusal = PrepareRequest(reader_, server_.options_.script_name, request_);
  if (refusal == 404) {
    RespondError(404);
    return false;
  }
  if (refusal != 0) {
    Refuse(refusal, refusal == 417 ? RefusalKind::kExpectation : RefusalKind::kHostOrPath);
    return false;
  }
  return true;
}

// Decodes what is buffered into body_, asks for more when the reader runs dry, and calls the
// extension once the body is complete. It is entered again after each read, so its progress lives
// in reader_ and body_.
void Connection::ReadBody() {
  // The body ends within this many bytes: the reader refuses more (413).
  const std::uint64_t expected = reader_.ContentLength().value_or(server_.options_.max_body_size);
  while (!reader_.BodyDone()) {
    // Once body_ holds all it may, the reader still needs somewhere to write while it looks for
    // the body's end. A byte landing here shows that the body is longer than `expected`, which
    // gives the 413 below.
    char end_only[1];
    char* out = end_only;
    std::size_t space = sizeof end_only;
    // Free space is used before more is asked for. With 100 bytes expected and a capacity of 64,
    // the first 64 fill what is there, then MakeBodyRoom is called; at a capacity of 100 it is not
    // called again.
    if (body_.space_size() > 0 || (body_.capacity() < expected && MakeBodyRoom(expected))) {
      out = body_.space();
      space = body_.space_size();
    } else if (body_.capacity() < expected) {
      Refuse(503, RefusalKind::kBodyMemory);
      return;
    }
    // A body as long as `expected` has nothing but its end left (a
    // chunked body's last chunk and trailer), which writes no byte.
    const RequestReader::BodyResult body = reader_.ReadBody(Unread(), out, space);
    read_begin_ += body.used;
    if (out == end_only && body.written > 0) {
      Refuse(413, RefusalKind::kBodyTooLarge);
      return;
    }
    if (out != end_only) body_.Commit(body.written);
    if (body.status != 0) {
      Refuse(body.status,
             body.status == 413 ? RefusalKind::kBodyTooLarge : RefusalKind::kMalformed);
      return;
    }
    if (body.need_more) {
      const Clock::time_point deadline = BodyDeadline();
      if (deadline <= Clock::now()) {
        Refuse(408, BodyTimeoutKind());
      } else {
        ReadMore(deadline);
      }
      return;
    }
  }
  CallExtension();
}

// Turns a failed allocation into the same false as a refusal by MakeRoom, so that ReadBody answers
// both with 503.
bool Connection::MakeBodyRoom(std::uint64_t expected) {
  try {
    return body_.MakeRoom(expected);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Restarts the rate window once enough bytes have come. With min_body_rate 500 and read_timeout
// 10000 ms the quota is 5000 bytes; a client that sends less within one window runs into
// BodyDeadline. A quota that works out as 0 is raised to 1, so any received byte restarts the
// window.
void Connection::CountBodyBytes(std::size_t n) {
  body_window_bytes_ += n;
  const std::uint64_t quota = static_cast<std::uint64_t>(server_.options_.min_body_rate) *
                              static_cast<std::uint64_t>(server_.options_.read_timeout.count()) /
                              1000;
  if (body_window_bytes_ >= std::max<std::uint64_t>(quota, 1)) {
    body_window_start_ = Clock::now();
    body_window_bytes_ = 0;
  }
}

// The earlier of the rate window's end and the limit for the whole body. With a read_timeout of 10
// s and a max_body_time of 60 s, a window begun at 55 s ends at 60 s, not 65 s.
Clock::time_point Connection::BodyDeadline() const {
  return std::min(body_window_start_ + server_.options_.read_timeout,
                  body_started_ + server_.options_.max_body_time);
}

RefusalKind Connection::BodyTimeoutKind() const {
  return Clock::now() >= body_started_ + server_.options_.max_body_time ? RefusalKind::kBodyTime
                                                                        : RefusalKind::kBodyRate;
}

// Logs the refusal, answers it and begins closing the connection; callers must return right after
// it. The id is assigned first because the log line carries it.
void Connection::Refuse(int status_code, RefusalKind kind) {
  AssignRequestId();
  server_.LogRefusal(kind, status_code, ClientAddress(), RequestId());
  RespondError(status_code);
}

void Connection::RespondError(int status_code) {
  body_.Clear();
  std::string response;
  const std::string_view reason = ReasonPhrase(status_code);
  response.append("HTTP/1.1 ");
  response.append(std::to_string(status_code));
  response.push_back(' ');
  response.append(reason);
  response.append("\r\nDate: ");
  response.append(CurrentHttpDate());
  response.append("\r\nContent-Type: text/plain\r\nContent-Length: ");
  // One more than the phrase for the newline after it: "Not Found" has 9 characters, so the length
  // is 10.
  response.append(std::to_string(reason.size() + 1));
  response.append("\r\nConnection: close\r\n\r\n");
  response.append(reason);
  response.push_back('\n');
  SendText(fd_, response, server_.options_.write_timeout);
  const std::string_view line = request_.request_line.size > 0
                                    ? reader_.Text().At(request_.request_line)
                                    : std::string_view("-");
  AssignRequestId();
  server_.log_.Write({ClientAddress(), line, status_code, reason.size() + 1, RequestId()});
  // A request refused before Prepare has no start time yet; without this its duration would be
  // counted from the clock's epoch.
  if (request_started_ == Clock::time_point{}) request_started_ = Clock::now();
  server_.metrics_.CountRequest(MetricsRoute::kFrontEnd, status_code,
                                Clock::now() - request_started_);
  LingeringClose();
}

// Ends the sending side but goes on reading for a while. Closing a TCP socket with unread input
// can reset the connection and cost the client the answer just sent. The deadline is set once
// here, so data that keeps arriving does not prolong the wait.
void Connection::LingeringClose() {
  if (::shutdown(fd_, SHUT_WR) != 0) {
    Close();
    return;
  }
  const auto linger = std::min<Clock::duration>(kLingerTime, server_.options_.read_timeout);
  deadline_.store((Clock::now() + linger).time_since_epoch().count(), std::memory_order_relaxed);
  Drain();
}

// Reads over the whole buffer, whose contents no longer matter, until the client closes, an error
// occurs or Sweep cancels.
void Connection::Drain() {
  if (!Attach()) return;
  wait_.store(Wait::kLinger, std::memory_order_release);
  socket_.async_read_some(asio::buffer(read_buffer_.get(), read_capacity_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            self->wait_.store(Wait::kNone, std::memory_order_release);
                            if (ec) {
                              self->Close();
                            } else {
                              self->Drain();
                            }
                          });
}

void Connection::Close() {
  wait_.store(Wait::kNone, std::memory_order_release);
  if (detached_) {
    ::close(fd_);
    detached_ = false;
  } else {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  fd_ = -1;
}

// Takes the descriptor out of socket_ without closing it; fd_ stays valid for direct calls. No
// asynchronous read may be pending, since release cancels it.
void Connection::Detach() {
  if (detached_ || fd_ < 0) return;
  boost::system::error_code ec;
  socket_.release(ec);
  if (!ec) detached_ = true;
}

// Undoes Detach. On failure the connection is already closed, and the caller must return.
bool Connection::Attach() {
  if (!detached_) return true;
  boost::system::error_code ec;
  socket_.assign(protocol_, fd_, ec);
  if (ec) {
    Close();
    return false;
  }
  detached_ = false;
  return true;
}

std::string_view Connection::Unread() const {
  return {read_buffer_.get() + read_begin_, read_end_ - read_begin_};
}

void Connection::TakeForwardedIdentity() {
  const RequestText& text = reader_.Text();
  std::vector<std::string_view> forwarded_for;
  std::string_view request_id;
  int request_id_fields = 0;
  for (const FieldRef& field : text.fields) {
    const std::string_view name = text.At(field.name);
    if (EqualsIgnoreAsciiCase(name, "X-Forwarded-For")) {
      forwarded_for.push_back(text.At(field.value));
    } else if (EqualsIgnoreAsciiCase(name, "X-Request-Id")) {
      request_id = text.At(field.value);
      ++request_id_fields;
    }
  }
  if (!forwarded_for.empty()) {
    forwarded_address_ =
        ForwardedClientAddress(remote_address_, forwarded_for, server_.options_.trusted_proxies);
  }
  // Two X-Request-Id fields leave it open which one is meant, so neither is used and
  // AssignRequestId makes one.
  if (request_id_fields == 1 && IsPlainRequestId(request_id) && request_id_size_ == 0) {
    std::memcpy(request_id_, request_id.data(), request_id.size());
    request_id_[request_id.size()] = '\0';
    request_id_size_ = static_cast<std::uint32_t>(request_id.size());
  }
}

std::string_view Connection::ClientAddress() const {
  return forwarded_address_.empty() ? std::string_view(remote_address_)
                                    : std::string_view(forwarded_address_);
}

void Connection::AssignRequestId() {
  if (request_id_size_ != 0) return;
  const std::string& prefix = server_.request_id_prefix_;
  // The 22 bytes kept free hold the dash, the 20 digits of the largest 64-bit number and the final
  // zero; a longer prefix is cut. Prefix "ab" and number 5 give "ab-5".
  const std::size_t length = std::min(prefix.size(), sizeof request_id_ - 22);
  std::memcpy(request_id_, prefix.data(), length);
  request_id_[length] = '-';
  const std::uint64_t number =
      server_.next_request_number_.fetch_add(1, std::memory_order_relaxed) + 1;
  char* end =
      std::to_chars(request_id_ + length + 1, request_id_ + sizeof request_id_ - 1, number).ptr;
  *end = '\0';
  request_id_size_ = static_cast<std::uint32_t>(end - request_id_);
}

// With read_begin_ 300 and read_end_ 1000, the 700 unread bytes move to the front and the indices
// become 0 and 700. The ranges may overlap, hence memmove.
void Connection::Compact() {
  if (read_begin_ == 0) return;
  std::memmove(read_buffer_.get(), read_buffer_.get() + read_begin_, read_end_ - read_begin_);
  read_end_ -= read_begin_;
  read_begin_ = 0;
}

// Clears what belongs to a single request. A request id left over would be reused, because
// AssignRequestId keeps one that is set.
void Connection::ResetResponse() {
  body_.Clear();
  request_ = PreparedRequest{};
  request_id_size_ = 0;
  forwarded_address_.clear();
  request_started_ = {};
}

}  // namespace pedidos
