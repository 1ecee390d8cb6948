#include "frontend/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/ascii_text.h"
#include "common/error_log.h"
#include "common/percent_decoding.h"
#include "frontend/host_header.h"
#include "frontend/metrics_listener.h"
#include "frontend/response_head.h"
#include "frontend/server_metrics.h"

namespace pedidos {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Response bytes an extension writes are kept until this many are pending,
// then sent; a response shorter than this goes out in one send with its own
// Content-Length.
constexpr std::size_t kResponseBufferSize = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::string_view kServerSoftware = "pedidos-httpd/0.1";

// "HTTP_" variable suffix against a field name: upper case, '-' read as '_'.
bool FieldMatchesVariable(std::string_view field, std::string_view suffix) {
  if (field.size() != suffix.size()) return false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char f = field[i] == '-' ? '_' : AsciiUpper(field[i]);
    if (f != AsciiUpper(suffix[i])) return false;
  }
  return true;
}

void AppendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd descriptor{fd, events, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Sends every byte of `parts`, waiting at most `timeout` each time the socket
// is full. Safe on any thread while no other operation uses the socket.
bool SendAll(int fd, iovec* parts, int count, std::chrono::milliseconds timeout) {
  while (count > 0) {
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!WaitReady(fd, POLLOUT, Clock::now() + timeout)) return false;
      continue;
    }
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

// Where the parser puts body bytes: a window of the caller's memory, or
// nowhere (bytes are counted and dropped).
struct BodySink {
  char* data = nullptr;
  std::size_t space = 0;
  std::size_t written = 0;
  bool discard = false;
};

// One field of the request header, as offsets into the request's text.
struct FieldRef {
  std::uint32_t name_offset, name_size, value_offset, value_size;
};

// Everything the parser learns of one request. Its text lives in `text`; the
// offsets stay valid for the whole request.
struct RequestText {
  std::string text;
  std::vector<FieldRef> fields;
  std::uint32_t method_offset = 0, method_size = 0;
  std::uint32_t target_offset = 0, target_size = 0;
  int version = 11;

  void Clear() {
    text.clear();
    fields.clear();
  }
  std::uint32_t Append(std::string_view piece) {
    const auto offset = static_cast<std::uint32_t>(text.size());
    text.append(piece);
    return offset;
  }
  [[nodiscard]] std::string_view At(std::uint32_t offset, std::uint32_t size) const {
    return std::string_view(text).substr(offset, size);
  }
};

// Beast's request parser with the header kept in RequestText (no allocation
// per field once the buffers have grown) and the body put into a BodySink.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(RequestText& request) : request_(request) {}
  BodySink* sink = nullptr;

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code&) override {
    request_.method_size = static_cast<std::uint32_t>(method.size());
    request_.method_offset = request_.Append({method.data(), method.size()});
    request_.target_size = static_cast<std::uint32_t>(target.size());
    request_.target_offset = request_.Append({target.data(), target.size()});
    request_.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    FieldRef field{};
    field.name_size = static_cast<std::uint32_t>(name.size());
    field.name_offset = request_.Append({name.data(), name.size()});
    field.value_size = static_cast<std::uint32_t>(value.size());
    field.value_offset = request_.Append({value.data(), value.size()});
    request_.fields.push_back(field);
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return Take(body);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    return Take(body);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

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
};

unsigned ThreadCount(const ServerOptions& options) {
  return options.threads != 0 ? options.threads : 4u;
}

}  // namespace

// ---------------------------------------------------------------------------

class Connection;

class HttpServer::Impl {
 public:
  Impl(const ServerOptions& options, const ExtensionLibrary& extension, AccessLog& log);

  ~Impl() { destroying_ = true; }

  // Destroyed last: connections that pending handlers still hold unregister
  // while the io_context goes.
  std::mutex connections_mutex_;  // guards connections_
  std::unordered_set<Connection*> connections_;
  std::atomic<bool> destroying_{false};
  // Destroyed after the io_context too: connections count themselves out.
  ServerMetrics metrics_;

  // Fixed after construction.
  const ServerOptions options_;
  const ExtensionLibrary& extension_;
  AccessLog& log_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string server_port_text_;
  // Request identifiers are this prefix, drawn at random per process, a '-'
  // and the request's number in the process.
  std::string request_id_prefix_;
  std::atomic<std::uint64_t> next_request_number_{0};
  std::unique_ptr<MetricsListener> metrics_listener_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};

  void Accept();
  void BeginShutdown();
  [[nodiscard]] std::string MetricsText() const;
  void Register(Connection* connection);
  void Unregister(Connection* connection);

 private:
  asio::signal_set signals_;
  asio::steady_timer flush_timer_;
  asio::steady_timer shutdown_timer_;

  void ScheduleFlush();
  void StopIfDrained();
};

// One client connection. Lives as long as a handler, the running request or
// the server's shutdown holds a reference.
//
// Threads: between requests everything runs on the connection's strand. From
// the call of HttpExtensionProc to the completion of the request, the request
// and response members belong to whichever thread the extension calls back
// from (the extension calls one at a time per control block); the completion
// hands them back to the strand. Nothing here is guarded by a mutex; the
// atomic completed_ decides which of the two completions (return value or
// DONE_WITH_SESSION) counts.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        read_buffer_(new char[server.options_.max_header_size + kReadChunk]),
        read_capacity_(server.options_.max_header_size + kReadChunk) {
    request_.text.reserve(1024);
    request_.fields.reserve(16);
    scratch_.reserve(256);
    head_.reserve(512);
  }
  ~Connection() { server_.Unregister(this); }

  void Start() {
    boost::system::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_address_ = remote.address().to_string();
      remote_port_ = std::to_string(remote.port());
    }
    const auto local = socket_.local_endpoint(ec);
    if (!ec) local_address_ = local.address().to_string();
    socket_.set_option(tcp::no_delay(true), ec);
    ReadRequest();
  }

  // Called through the server on shutdown; closes the connection unless a
  // request is running on it.
  void Stop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kWaitingForHeader) self->Close();
    });
  }

 private:
  enum class State { kWaitingForHeader, kReadingBody, kRunning, kClosing };
  enum class Framing { kUndecided, kLength, kChunked, kToClose, kRaw };

  // ---- reading the request, on the strand ----

  void ReadRequest() {
    state_ = State::kWaitingForHeader;
    request_.Clear();
    parser_.emplace(request_);
    parser_->header_limit(server_.options_.max_header_size);
    parser_->body_limit(server_.options_.max_body_size);
    ResetResponse();
    if (read_begin_ < read_end_) {
      ParseHeader();
    } else {
      ReadMore(server_.options_.idle_timeout);
    }
  }

  // Reads more bytes into the buffer within `timeout`, then continues where
  // the state says.
  void ReadMore(std::chrono::milliseconds timeout) {
    if (server_.stopping_ && state_ == State::kWaitingForHeader && !parser_->got_some()) {
      Close();
      return;
    }
    Compact();
    if (read_end_ == read_capacity_) {
      RespondError(431);
      return;
    }
    timed_out_ = false;
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // cancel() cannot recall a wait whose expiry is already queued: when the
      // strand was held up past the deadline and the read completed too, this
      // handler runs after the read's, and by then a later wait may have set
      // the timer again, or the extension may have the request (and the
      // socket). Only the timer's current deadline having passed means the
      // read now pending is late.
      if (ec || self->timer_.expiry() > Clock::now() || self->state_ == State::kRunning) return;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
    socket_.async_read_some(
        asio::buffer(read_buffer_.get() + read_end_, read_capacity_ - read_end_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          self->timer_.cancel();
          self->OnRead(ec, n);
        });
  }

  void OnRead(boost::system::error_code ec, std::size_t n) {
    if (ec) {
      // A timeout while a request is under way is answered; an idle
      // connection, a closed one or a broken one just ends.
      const bool mid_request = state_ == State::kReadingBody || (parser_ && parser_->got_some());
      if (timed_out_ && mid_request && ec == asio::error::operation_aborted) {
        RespondError(408);
      } else {
        Close();
      }
      return;
    }
    read_end_ += n;
    if (state_ == State::kWaitingForHeader) {
      ParseHeader();
    } else {
      CountBodyBytes(n);
      PreRead();
    }
  }

  void ParseHeader() {
    if (!parser_->got_some() && read_begin_ < read_end_) header_deadline_ = Clock::now() + server_.options_.read_timeout;
    boost::beast::error_code ec;
    const std::size_t used = parser_->put(asio::buffer(read_buffer_.get() + read_begin_, read_end_ - read_begin_), ec);
    read_begin_ += used;
    if (ec == http::error::need_more) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline_ - Clock::now());
      if (left.count() <= 0) {
        RespondError(408);
        return;
      }
      ReadMore(left);
      return;
    }
    if (ec) {
      if (TrySimpleRequest()) return;
      RespondError(ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400);
      return;
    }
    if (!PrepareRequest()) return;
    state_ = State::kReadingBody;
    body_window_start_ = Clock::now();
    body_window_bytes_ = 0;
    if (!parser_->is_done() && expect_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      iovec part{const_cast<char*>(kContinue.data()), kContinue.size()};
      if (!SendAll(socket_.native_handle(), &part, 1, server_.options_.write_timeout)) {
        Close();
        return;
      }
    }
    PreRead();
  }

  // A request line of the form "GET target" without a protocol version.
  bool TrySimpleRequest() {
    std::string_view input(read_buffer_.get() + read_begin_, read_end_ - read_begin_);
    const std::size_t end = input.find('\n');
    if (end == std::string_view::npos || parser_->is_header_done()) return false;
    std::string_view line = input.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 4) != "GET " || line.size() == 4) return false;
    const std::string_view target = line.substr(4);
    for (unsigned char c : target) {
      if (c <= ' ' || c >= 0x7f) return false;
    }
    read_begin_ += end + 1;
    request_.Clear();
    request_.method_size = 3;
    request_.method_offset = request_.Append("GET");
    request_.target_size = static_cast<std::uint32_t>(target.size());
    request_.target_offset = request_.Append(target);
    request_.version = 9;
    simple_request_ = true;
    if (!PrepareRequest()) return true;
    state_ = State::kReadingBody;
    CallExtension();
    return true;
  }

  // Derives the server variables and the control block's strings from the
  // header. Answers the request itself (and returns false) when it cannot go
  // to the extension.
  bool PrepareRequest() {
    request_started_ = Clock::now();
    AssignRequestId();
    const std::string_view target = request_.At(request_.target_offset, request_.target_size);
    const std::size_t question = target.find('?');
    const std::string_view raw_path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    keep_alive_ = !simple_request_ && parser_->keep_alive();
    expect_continue_ = false;
    content_type_ = {};
    host_ = {};
    if (!simple_request_) {
      int host_fields = 0;
      for (const FieldRef& field : request_.fields) {
        const std::string_view name = request_.At(field.name_offset, field.name_size);
        if (EqualsIgnoreAsciiCase(name, "Host") && host_fields++ == 0) host_ = {field.value_offset, field.value_size};
      }
      if (!AcceptsHostFields(host_fields, request_.At(host_.offset, host_.size))) {
        RespondError(400);
        return false;
      }
      for (const FieldRef& field : request_.fields) {
        const std::string_view name = request_.At(field.name_offset, field.name_size);
        const std::string_view value = request_.At(field.value_offset, field.value_size);
        if (EqualsIgnoreAsciiCase(name, "Content-Type") && content_type_.size == 0) {
          content_type_ = {field.value_offset, field.value_size};
        } else if (EqualsIgnoreAsciiCase(name, "Expect")) {
          if (!EqualsIgnoreAsciiCase(value, "100-continue")) {
            RespondError(417);
            return false;
          }
          expect_continue_ = request_.version >= 11;
        }
      }
    }
    // Zero-terminated strings for the control block and the variables.
    request_.text.reserve(request_.text.size() + 3 * target.size() + 256);
    request_line_ = Span::Of(request_, [&] {
      request_.text.append(request_.At(request_.method_offset, request_.method_size));
      request_.text.push_back(' ');
      request_.text.append(request_.At(request_.target_offset, request_.target_size));
      if (!simple_request_) request_.text.append(request_.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
    });
    method_ = Span::Of(request_, [&] { request_.text.append(request_.At(request_.method_offset, request_.method_size)); });
    bool path_ok = true;
    url_ = Span::Of(request_, [&] {
      path_ok = AppendDecodedPath(request_.text, request_.At(request_.target_offset, static_cast<std::uint32_t>(raw_path.size())));
    });
    const std::string_view& script = server_.options_.script_name;
    const std::string_view url = request_.At(url_.offset, url_.size);
    if (!path_ok || url.empty() || url.front() != '/') {
      RespondError(400);
      return false;
    }
    if (!script.empty() && !(EqualsIgnoreAsciiCase(url.substr(0, script.size()), script) &&
                             (url.size() == script.size() || url[script.size()] == '/'))) {
      RespondError(404);
      return false;
    }
    path_info_ = {url_.offset + static_cast<std::uint32_t>(script.size()), url_.size - static_cast<std::uint32_t>(script.size())};
    route_ = RouteOfPath(request_.At(path_info_.offset, path_info_.size));
    query_ = Span::Of(request_, [&] {
      request_.text.append(request_.At(request_.target_offset + static_cast<std::uint32_t>(raw_path.size()) + (question == std::string_view::npos ? 0 : 1),
                                       static_cast<std::uint32_t>(query.size())));
    });
    content_type_ = Span::Of(request_, [&] { request_.text.append(request_.At(content_type_.offset, content_type_.size)); });
    return true;
  }

  // Reads the first part of the body, then calls the extension.
  void PreRead() {
    if (preread_.size() < server_.options_.preread_size) preread_.resize(server_.options_.preread_size);
    std::uint64_t wanted = server_.options_.preread_size;
    if (!simple_request_) {
      if (const auto length = parser_->content_length()) wanted = std::min<std::uint64_t>(wanted, *length);
    }
    if (simple_request_ || parser_->is_done()) wanted = preread_used_;
    while (preread_used_ < wanted) {
      boost::beast::error_code ec;
      const std::size_t got = FeedBody(reinterpret_cast<char*>(preread_.data()) + preread_used_,
                                       static_cast<std::size_t>(wanted - preread_used_), ec);
      preread_used_ += got;
      if (ec == http::error::need_more) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(BodyDeadline() - Clock::now());
        if (left.count() <= 0) {
          RespondError(408);
          return;
        }
        ReadMore(left);
        return;
      }
      if (ec) {
        RespondError(ec == http::error::body_limit ? 413 : 400);
        return;
      }
      if (parser_->is_done()) break;
    }
    CallExtension();
  }

  // Parses buffered bytes into `data` (up to `space` body bytes). Sets
  // need_more when the buffer ran out first.
  std::size_t FeedBody(char* data, std::size_t space, boost::beast::error_code& ec) {
    BodySink sink{data, space, 0, data == nullptr};
    parser_->sink = &sink;
    ec = {};
    while (!parser_->is_done() && (sink.discard || sink.written < sink.space)) {
      if (read_begin_ == read_end_) {
        ec = http::error::need_more;
        break;
      }
      const std::size_t used = parser_->put(asio::buffer(read_buffer_.get() + read_begin_, read_end_ - read_begin_), ec);
      read_begin_ += used;
      if (ec) break;
    }
    parser_->sink = nullptr;
    return sink.written;
  }

  void CallExtension() {
    state_ = State::kRunning;
    const bool length_known = simple_request_ || parser_->is_done() || parser_->content_length().has_value();
    if (simple_request_ || parser_->is_done()) {
      total_bytes_ = preread_used_;
    } else {
      total_bytes_ = length_known ? *parser_->content_length() : std::numeric_limits<std::uint64_t>::max();
    }
    content_length_ = Span::Of(request_, [&] {
      if (length_known) AppendNumber(request_.text, total_bytes_);
    });
    head_only_ = request_.At(method_.offset, method_.size) == "HEAD";

    ecb_ = ExtensionControlBlock{};
    ecb_.cbSize = sizeof(ExtensionControlBlock);
    ecb_.dwVersion = PEDIDOS_EXTENSION_VERSION;
    ecb_.ConnID = this;
    ecb_.dwHttpStatusCode = 200;
    ecb_.lpszMethod = CString(method_);
    ecb_.lpszQueryString = CString(query_);
    ecb_.lpszPathInfo = CString(path_info_);
    ecb_.lpszPathTranslated = "";
    ecb_.lpszContentType = CString(content_type_);
    ecb_.cbTotalBytes = total_bytes_;
    ecb_.cbAvailable = static_cast<std::uint32_t>(preread_used_);
    ecb_.lpbData = preread_.data();
    ecb_.GetServerVariable = &Connection::GetServerVariableEntry;
    ecb_.WriteClient = &Connection::WriteClientEntry;
    ecb_.ReadClient = &Connection::ReadClientEntry;
    ecb_.ServerSupportFunction = &Connection::ServerSupportFunctionEntry;

    running_self_ = shared_from_this();
    completed_.store(false, std::memory_order_relaxed);
    const std::uint32_t status = server_.extension_.HttpExtensionProc(&ecb_);
    if (status != PEDIDOS_HSE_STATUS_PENDING) Complete();
  }

  // ---- the extension's callbacks, on any thread ----

  static Connection* From(void* conn_id) { return static_cast<Connection*>(conn_id); }

  static int GetServerVariableEntry(void* conn_id, const char* name, void* buffer, uint32_t* size) {
    if (conn_id == nullptr || name == nullptr || size == nullptr) return 0;
    return From(conn_id)->GetServerVariable(name, static_cast<char*>(buffer), size);
  }
  static int WriteClientEntry(void* conn_id, const void* buffer, uint32_t* bytes, uint32_t) {
    if (conn_id == nullptr || bytes == nullptr || (buffer == nullptr && *bytes > 0)) return 0;
    Connection* connection = From(conn_id);
    if (connection->completed_.load(std::memory_order_acquire)) return 0;
    return connection->WriteBody(static_cast<const char*>(buffer), *bytes) ? 1 : 0;
  }
  static int ReadClientEntry(void* conn_id, void* buffer, uint32_t* size) {
    if (conn_id == nullptr || size == nullptr || (buffer == nullptr && *size > 0)) return 0;
    return From(conn_id)->ReadClient(static_cast<char*>(buffer), size) ? 1 : 0;
  }
  static int ServerSupportFunctionEntry(void* conn_id, uint32_t request, void* buffer, uint32_t*, void* data) {
    if (conn_id == nullptr) return 0;
    Connection* connection = From(conn_id);
    switch (request) {
      case PEDIDOS_HSE_REQ_SEND_RESPONSE_HEADER:
        if (connection->completed_.load(std::memory_order_acquire)) return 0;
        return connection->SendResponseHeader(buffer != nullptr ? static_cast<const char*>(buffer) : "200 OK",
                                              data != nullptr ? static_cast<const char*>(data) : "")
                   ? 1
                   : 0;
      case PEDIDOS_HSE_REQ_DONE_WITH_SESSION:
        connection->Complete();
        return 1;
      default:
        return 0;
    }
  }

  // The value of a server variable, or nullopt for an unknown one.
  std::optional<std::string_view> Variable(std::string_view name) {
    const auto span = [this](Span s) { return request_.At(s.offset, s.size); };
    if (name.size() > 5 && EqualsIgnoreAsciiCase(name.substr(0, 5), "HTTP_")) {
      const std::string_view suffix = name.substr(5);
      const FieldRef* first = nullptr;
      std::size_t matches = 0;
      for (const FieldRef& field : request_.fields) {
        if (!FieldMatchesVariable(request_.At(field.name_offset, field.name_size), suffix)) continue;
        if (matches++ == 0) {
          first = &field;
        } else {
          if (matches == 2) scratch_.assign(request_.At(first->value_offset, first->value_size));
          scratch_.append(EqualsIgnoreAsciiCase(suffix, "COOKIE") ? "; " : ", ");
          scratch_.append(request_.At(field.value_offset, field.value_size));
        }
      }
      if (matches == 0) return std::nullopt;
      if (matches == 1) return request_.At(first->value_offset, first->value_size);
      return std::string_view(scratch_);
    }
    struct Fixed {
      std::string_view name;
      int which;
    };
    static constexpr Fixed kVariables[] = {
        {"SERVER_PROTOCOL", 0}, {"URL", 1},           {"SCRIPT_NAME", 2},     {"PATH_INFO", 3},
        {"QUERY_STRING", 4},    {"REQUEST_METHOD", 5}, {"CONTENT_TYPE", 6},    {"CONTENT_LENGTH", 7},
        {"REMOTE_ADDR", 8},     {"REMOTE_HOST", 8},   {"REMOTE_PORT", 9},     {"SERVER_NAME", 10},
        {"SERVER_PORT", 11},    {"HTTPS", 12},        {"SERVER_SOFTWARE", 13}, {"GATEWAY_INTERFACE", 14},
        {"PATH_TRANSLATED", 15}, {"ALL_HTTP", 16},    {"REQUEST_ID", 17},
    };
    for (const Fixed& variable : kVariables) {
      if (!EqualsIgnoreAsciiCase(variable.name, name)) continue;
      switch (variable.which) {
        case 0: return simple_request_ ? "" : request_.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
        case 1: return span(url_);
        case 2: return std::string_view(server_.options_.script_name);
        case 3: return span(path_info_);
        case 4: return span(query_);
        case 5: return span(method_);
        case 6: return span(content_type_);
        case 7: return span(content_length_);
        case 8: return std::string_view(remote_address_);
        case 9: return std::string_view(remote_port_);
        case 10: {
          std::string_view host = span(host_);
          if (host.empty()) return std::string_view(local_address_);
          if (host.front() == '[') return host.substr(0, host.find(']') + 1);
          return host.substr(0, host.find(':'));
        }
        case 11: return std::string_view(server_.server_port_text_);
        case 12: return "off";
        case 13: return kServerSoftware;
        case 14: return "CGI/1.1";
        case 15: return "";
        case 16: {
          scratch_.clear();
          for (const FieldRef& field : request_.fields) {
            scratch_.append("HTTP_");
            for (char c : request_.At(field.name_offset, field.name_size)) scratch_.push_back(c == '-' ? '_' : AsciiUpper(c));
            scratch_.push_back(':');
            scratch_.append(request_.At(field.value_offset, field.value_size));
            scratch_.push_back('\n');
          }
          return std::string_view(scratch_);
        }
        case 17: return RequestId();
        default: break;
      }
    }
    return std::nullopt;
  }

  int GetServerVariable(const char* name, char* buffer, uint32_t* size) {
    const std::optional<std::string_view> value = Variable(name);
    if (!value) {
      *size = 0;
      return 0;
    }
    const std::size_t needed = value->size() + 1;
    if (buffer == nullptr || *size < needed) {
      *size = static_cast<uint32_t>(needed);
      return 0;
    }
    std::memcpy(buffer, value->data(), value->size());
    buffer[value->size()] = '\0';
    *size = static_cast<uint32_t>(needed);
    return 1;
  }

  // The body arrives in windows of the read timeout, the first starting at
  // the header's end: each must bring min_body_rate bytes per second of the
  // timeout (or the body's end) before it runs out, and the bytes that fill
  // one start the next. A client that trickles its body is cut off within
  // two windows, however much it sent at first.
  void CountBodyBytes(std::size_t n) {
    body_window_bytes_ += n;
    const std::uint64_t quota =
        static_cast<std::uint64_t>(server_.options_.min_body_rate) *
        static_cast<std::uint64_t>(server_.options_.read_timeout.count()) / 1000;
    if (body_window_bytes_ >= std::max<std::uint64_t>(quota, 1)) {
      body_window_start_ = Clock::now();
      body_window_bytes_ = 0;
    }
  }
  [[nodiscard]] Clock::time_point BodyDeadline() const {
    return body_window_start_ + server_.options_.read_timeout;
  }

  bool ReadClient(char* buffer, uint32_t* size) {
    if (completed_.load(std::memory_order_relaxed) || body_failed_) return false;
    if (simple_request_ || parser_->is_done() || *size == 0) {
      *size = 0;
      return true;
    }
    for (;;) {
      boost::beast::error_code ec;
      const std::size_t got = FeedBody(buffer, *size, ec);
      if (got > 0 || parser_->is_done()) {
        *size = static_cast<uint32_t>(got);
        return true;
      }
      if (ec != http::error::need_more) break;
      Compact();
      const int fd = socket_.native_handle();
      const ssize_t n = ::recv(fd, read_buffer_.get() + read_end_, read_capacity_ - read_end_, MSG_DONTWAIT);
      if (n > 0) {
        read_end_ += static_cast<std::size_t>(n);
        CountBodyBytes(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      const Clock::time_point deadline = BodyDeadline();
      if (deadline <= Clock::now() || !WaitReady(fd, POLLIN, deadline)) break;
    }
    body_failed_ = true;
    keep_alive_ = false;
    return false;
  }

  bool SendResponseHeader(std::string_view status_text, std::string_view header_block) {
    if (header_sent_) return false;
    header_sent_ = true;
    const ResponseHead head = AppendResponseHead(head_, status_text, header_block);
    status_code_ = head.status_code;
    declared_length_ = head.content_length;
    has_date_ = head.has_date;
    no_body_ = head_only_ || StatusForbidsBody(status_code_);
    if (simple_request_) {
      head_.clear();
      framing_ = Framing::kRaw;
    }
    if (!head.body_prefix.empty()) return WriteBody(head.body_prefix.data(), head.body_prefix.size());
    return true;
  }

  bool WriteBody(const char* data, std::size_t size) {
    if (broken_) return false;
    if (!header_sent_ && !SendResponseHeader("200 OK", "")) return false;
    body_written_ += size;
    if (no_body_) return true;
    if (declared_length_ && body_written_ > *declared_length_) {
      // More than announced: the excess would corrupt the next response.
      const std::uint64_t excess = body_written_ - *declared_length_;
      size -= static_cast<std::size_t>(std::min<std::uint64_t>(excess, size));
      keep_alive_ = false;
    }
    body_.append(data, size);
    if (body_.size() >= kResponseBufferSize) return Flush(false);
    return true;
  }

  // Sends the head (when still pending) and the buffered body; `last` also
  // ends a chunked body. False when the client is gone or too slow.
  bool Flush(bool last) {
    if (broken_) return false;
    if (framing_ == Framing::kUndecided) {
      if (declared_length_) {
        framing_ = Framing::kLength;
      } else if (last) {
        framing_ = Framing::kLength;
        declared_length_ = no_body_ ? body_written_ : body_.size();
      } else if (request_.version >= 11) {
        framing_ = Framing::kChunked;
      } else {
        framing_ = Framing::kToClose;
        keep_alive_ = false;
      }
      if (server_.stopping_) keep_alive_ = false;
      if (!has_date_) {
        head_.append("Date: ");
        head_.append(CurrentHttpDate());
        head_.append("\r\n");
      }
      if (framing_ == Framing::kLength && !(StatusForbidsBody(status_code_) && !head_only_)) {
        head_.append("Content-Length: ");
        AppendNumber(head_, *declared_length_);
        head_.append("\r\n");
      } else if (framing_ == Framing::kChunked && !no_body_) {
        head_.append("Transfer-Encoding: chunked\r\n");
      }
      if (!keep_alive_) {
        head_.append("Connection: close\r\n");
      } else if (request_.version == 10) {
        head_.append("Connection: keep-alive\r\n");
      }
      head_.append("\r\n");
    }
    char chunk_size[24];
    std::size_t chunk_size_length = 0;
    static constexpr char kChunkEnd[] = "\r\n";
    static constexpr char kLastChunk[] = "0\r\n\r\n";
    iovec parts[5];
    int count = 0;
    parts[count++] = {head_.data(), head_.size()};
    const bool chunked = framing_ == Framing::kChunked && !no_body_;
    if (chunked && !body_.empty()) {
      chunk_size_length = static_cast<std::size_t>(
          std::to_chars(chunk_size, chunk_size + 20, body_.size(), 16).ptr - chunk_size);
      chunk_size[chunk_size_length++] = '\r';
      chunk_size[chunk_size_length++] = '\n';
      parts[count++] = {chunk_size, chunk_size_length};
    }
    parts[count++] = {body_.data(), body_.size()};
    if (chunked && !body_.empty()) parts[count++] = {const_cast<char*>(kChunkEnd), 2};
    if (chunked && last) parts[count++] = {const_cast<char*>(kLastChunk), 5};
    body_sent_ += body_.size();
    const bool ok = SendAll(socket_.native_handle(), parts, count, server_.options_.write_timeout);
    head_.clear();
    body_.clear();
    if (!ok) {
      broken_ = true;
      keep_alive_ = false;
    }
    return ok;
  }

  // The request is complete: finish the response, log it and hand the
  // connection back to its strand. The first call counts.
  void Complete() {
    if (completed_.exchange(true, std::memory_order_acq_rel)) return;
    if (!header_sent_) {
      // The extension failed without answering (or answered nothing at all).
      static constexpr std::string_view kBody = "The request could not be handled.\n";
      LogUnansweredRequest();
      SendResponseHeader("500 Internal Server Error", "Content-Type: text/plain\r\n\r\n");
      WriteBody(kBody.data(), kBody.size());
    }
    if (declared_length_ && !no_body_ && body_written_ < *declared_length_) {
      keep_alive_ = false;  // fewer bytes than announced: only closing ends the response
    }
    if (!simple_request_ && !parser_->is_done()) {
      // Unread body: drop what is already here; if more is due, close after
      // this response rather than wait for it.
      boost::beast::error_code ec;
      FeedBody(nullptr, 0, ec);
      if (!parser_->is_done()) keep_alive_ = false;
    }
    if (simple_request_) keep_alive_ = false;
    Flush(true);
    server_.log_.Write({remote_address_, request_.At(request_line_.offset, request_line_.size), status_code_, body_sent_,
                        RequestId()});
    server_.metrics_.CountRequest(route_, status_code_, Clock::now() - request_started_);
    std::shared_ptr<Connection> self = std::move(running_self_);
    asio::post(self->socket_.get_executor(), [self] { self->AfterResponse(); });
  }

  void AfterResponse() {
    if (!keep_alive_ || broken_ || server_.stopping_) {
      state_ = State::kClosing;
      LingeringClose();
      return;
    }
    ReadRequest();
  }

  // ---- answers of the front end itself, on the strand ----

  void RespondError(int status_code) {
    state_ = State::kClosing;
    std::string response;
    const std::string_view reason = ReasonPhrase(status_code);
    response.append("HTTP/1.1 ");
    AppendNumber(response, static_cast<std::uint64_t>(status_code));
    response.push_back(' ');
    response.append(reason);
    response.append("\r\nDate: ");
    response.append(CurrentHttpDate());
    response.append("\r\nContent-Type: text/plain\r\nContent-Length: ");
    AppendNumber(response, reason.size() + 1);
    response.append("\r\nConnection: close\r\n\r\n");
    response.append(reason);
    response.push_back('\n');
    iovec part{response.data(), response.size()};
    SendAll(socket_.native_handle(), &part, 1, server_.options_.write_timeout);
    const std::string_view line =
        request_line_.size > 0 ? request_.At(request_line_.offset, request_line_.size) : std::string_view("-");
    AssignRequestId();
    server_.log_.Write({remote_address_, line, status_code, reason.size() + 1, RequestId()});
    if (request_started_ == Clock::time_point{}) request_started_ = Clock::now();
    server_.metrics_.CountRequest(MetricsRoute::kFrontEnd, status_code, Clock::now() - request_started_);
    LingeringClose();
  }

  // Ends the sending side, then drops what the client still sends for a
  // moment, so that a response sent before the request was read in full
  // reaches the client instead of being reset.
  void LingeringClose() {
    state_ = State::kClosing;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    timer_.expires_after(std::min<Clock::duration>(kLingerTime, server_.options_.read_timeout));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) self->Close();
    });
    Drain();
  }

  void Drain() {
    socket_.async_read_some(asio::buffer(read_buffer_.get(), read_capacity_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec) {
                                self->timer_.cancel();
                                self->Close();
                              } else {
                                self->Drain();
                              }
                            });
  }

  void Close() {
    state_ = State::kClosing;
    boost::system::error_code ec;
    timer_.cancel();
    socket_.close(ec);
  }

  // ---- helpers ----

  // Gives the current request its identifier, once.
  void AssignRequestId() {
    if (request_id_size_ != 0) return;
    const std::string& prefix = server_.request_id_prefix_;
    const std::size_t length = std::min(prefix.size(), sizeof request_id_ - 22);
    std::memcpy(request_id_, prefix.data(), length);
    request_id_[length] = '-';
    const std::uint64_t number = server_.next_request_number_.fetch_add(1, std::memory_order_relaxed) + 1;
    char* end = std::to_chars(request_id_ + length + 1, request_id_ + sizeof request_id_ - 1, number).ptr;
    *end = '\0';
    request_id_size_ = static_cast<std::uint32_t>(end - request_id_);
  }
  [[nodiscard]] std::string_view RequestId() const { return {request_id_, request_id_size_}; }

  // The extension completed the request without a word: the front end's own
  // 500 goes out, and the error log says so.
  void LogUnansweredRequest() {
    try {
      std::string operation(request_.At(method_.offset, method_.size));
      operation.push_back(' ');
      operation.append(request_.At(path_info_.offset, path_info_.size));
      const RequestLogScope scope(RequestId(), operation);
      LogRequestError("the extension completed the request without answering it");
    } catch (...) {
      // Out of memory: the 500 still goes out.
    }
  }

  // A piece of request_.text; the string ends with a zero byte.
  struct Span {
    std::uint32_t offset = 0, size = 0;
    template <typename Write>
    static Span Of(RequestText& request, Write write) {
      Span span;
      span.offset = static_cast<std::uint32_t>(request.text.size());
      write();
      span.size = static_cast<std::uint32_t>(request.text.size()) - span.offset;
      request.text.push_back('\0');
      return span;
    }
  };
  const char* CString(Span span) const { return request_.text.c_str() + span.offset; }

  void Compact() {
    if (read_begin_ == 0) return;
    std::memmove(read_buffer_.get(), read_buffer_.get() + read_begin_, read_end_ - read_begin_);
    read_end_ -= read_begin_;
    read_begin_ = 0;
  }

  void ResetResponse() {
    preread_used_ = 0;
    simple_request_ = false;
    header_sent_ = false;
    broken_ = false;
    body_failed_ = false;
    no_body_ = false;
    has_date_ = false;
    head_only_ = false;
    framing_ = Framing::kUndecided;
    declared_length_.reset();
    status_code_ = 200;
    body_written_ = 0;
    body_sent_ = 0;
    head_.clear();
    body_.clear();
    request_line_ = {};
    request_id_size_ = 0;
    request_started_ = {};
    route_ = MetricsRoute::kFrontEnd;
  }

  // Fixed after construction.
  HttpServer::Impl& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::unique_ptr<char[]> read_buffer_;
  const std::size_t read_capacity_;
  std::string remote_address_, remote_port_, local_address_;

  // Connection state, on the strand (or with the running request's thread).
  State state_ = State::kWaitingForHeader;
  std::size_t read_begin_ = 0, read_end_ = 0;
  bool timed_out_ = false;
  Clock::time_point header_deadline_{};
  // The current window of the body's arrival (see CountBodyBytes).
  Clock::time_point body_window_start_{};
  std::uint64_t body_window_bytes_ = 0;
  std::shared_ptr<Connection> running_self_;  // keeps the connection while the extension has it
  std::atomic<bool> completed_{false};

  // The request.
  RequestText request_;
  std::optional<RequestParser> parser_;
  Span request_line_, method_, url_, path_info_, query_, content_type_, host_, content_length_;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool simple_request_ = false;
  bool head_only_ = false;
  std::vector<unsigned char> preread_;
  std::size_t preread_used_ = 0;
  std::uint64_t total_bytes_ = 0;
  bool body_failed_ = false;
  ExtensionControlBlock ecb_{};
  std::string scratch_;
  char request_id_[48] = {};
  std::uint32_t request_id_size_ = 0;
  Clock::time_point request_started_{};
  MetricsRoute route_ = MetricsRoute::kFrontEnd;

  // The response.
  bool header_sent_ = false;
  bool broken_ = false;
  bool no_body_ = false;
  bool has_date_ = false;
  Framing framing_ = Framing::kUndecided;
  std::optional<std::uint64_t> declared_length_;
  int status_code_ = 200;
  std::uint64_t body_written_ = 0;
  std::uint64_t body_sent_ = 0;
  std::string head_;
  std::string body_;
};

// ---------------------------------------------------------------------------

HttpServer::Impl::Impl(const ServerOptions& options, const ExtensionLibrary& extension, AccessLog& log)
    : options_(options),
      extension_(extension),
      log_(log),
      io_(static_cast<int>(ThreadCount(options))),
      acceptor_(io_),
      signals_(io_, SIGTERM, SIGINT),
      flush_timer_(io_),
      shutdown_timer_(io_) {
  ListenOn(acceptor_, options.listen_address, options.port, "");
  port_ = acceptor_.local_endpoint().port();
  server_port_text_ = std::to_string(port_);
  if (options.metrics_port) {
    metrics_listener_ = std::make_unique<MetricsListener>(io_, options.metrics_listen_address, *options.metrics_port,
                                                          [this] { return MetricsText(); });
  }
  {
    std::random_device random;
    const std::uint32_t prefix = random();
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", prefix);
    request_id_prefix_ = hex;
  }
  signals_.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) BeginShutdown();
  });
  ScheduleFlush();
  Accept();
}

void HttpServer::Impl::ScheduleFlush() {
  flush_timer_.expires_after(std::chrono::seconds(1));
  flush_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    log_.Flush();
    ScheduleFlush();
  });
}

void HttpServer::Impl::Accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](boost::system::error_code ec, tcp::socket socket) {
    if (stopping_) return;
    if (!ec) {
      std::size_t open;
      {
        std::lock_guard lock(connections_mutex_);
        open = connections_.size();
      }
      if (open >= options_.max_connections) {
        metrics_.CountRefusedConnection();
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n"
            "Connection: close\r\n\r\nService Unavailable\n";
        ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
      } else {
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        Register(connection.get());
        connection->Start();
      }
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of file descriptors: wait a little instead of spinning.
      auto retry = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
      retry->async_wait([this, retry](boost::system::error_code) { Accept(); });
      return;
    }
    Accept();
  });
}

void HttpServer::Impl::Register(Connection* connection) {
  std::lock_guard lock(connections_mutex_);
  connections_.insert(connection);
  metrics_.ConnectionOpened();
}

std::string HttpServer::Impl::MetricsText() const {
  std::string out;
  out.reserve(16 * 1024);
  metrics_.AppendText(out);
  out.append(extension_.Metrics());
  return out;
}

void HttpServer::Impl::Unregister(Connection* connection) {
  bool drained;
  {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(connection);
    drained = connections_.empty();
    metrics_.ConnectionClosed();
  }
  if (drained && stopping_ && !destroying_) asio::post(io_, [this] { StopIfDrained(); });
}

void HttpServer::Impl::BeginShutdown() {
  if (stopping_.exchange(true)) return;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  if (metrics_listener_) metrics_listener_->Close();
  // Take references under the lock, stop the connections outside it: the
  // reference taken here may turn out to be a connection's last one, and its
  // destructor unregisters the connection, which takes the same lock.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(connections_mutex_);
    open.reserve(connections_.size());
    for (Connection* connection : connections_) {
      if (auto alive = connection->weak_from_this().lock()) open.push_back(std::move(alive));
    }
  }
  for (const auto& connection : open) connection->Stop();
  open.clear();
  shutdown_timer_.expires_after(options_.shutdown_timeout);
  shutdown_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    abandoned_ = true;
    io_.stop();
  });
  StopIfDrained();
}

void HttpServer::Impl::StopIfDrained() {
  std::lock_guard lock(connections_mutex_);
  if (connections_.empty()) io_.stop();
}

// ---------------------------------------------------------------------------

HttpServer::HttpServer(const ServerOptions& options, const ExtensionLibrary& extension, AccessLog& log)
    : impl_(std::make_unique<Impl>(options, extension, log)) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port_; }

std::string HttpServer::url() const {
  return "http://" + HostAndPort(impl_->options_.listen_address, impl_->port_) + impl_->options_.script_name + "/";
}

std::string HttpServer::metrics_url() const {
  if (!impl_->metrics_listener_) return {};
  return "http://" + HostAndPort(impl_->options_.metrics_listen_address, impl_->metrics_listener_->port()) +
         "/metrics";
}

void HttpServer::Shutdown() {
  asio::post(impl_->io_, [impl = impl_.get()] { impl->BeginShutdown(); });
}

bool HttpServer::Run() {
  const unsigned count = ThreadCount(impl_->options_);
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([this] { impl_->io_.run(); });
  impl_->io_.run();
  for (std::thread& thread : threads) thread.join();
  impl_->log_.Flush();
  return !impl_->abandoned_;
}

}  // namespace pedidos
