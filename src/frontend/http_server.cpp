#include "frontend/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/ascii_text.h"
#include "common/error_log.h"
#include "common/mutex.h"
#include "frontend/body_memory.h"
#include "frontend/client_connections.h"
#include "frontend/forwarded_client.h"
#include "frontend/metrics_listener.h"
#include "frontend/process_metrics.h"
#include "frontend/readiness.h"
#include "frontend/request_reader.h"
#include "frontend/response_framer.h"
#include "frontend/response_head.h"
#include "frontend/server_metrics.h"
#include "frontend/server_variables.h"
#include "frontend/service_manager.h"

namespace pedidos {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Sockets bound to one io_context's executor: no type-erased executor per operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

namespace {

// Response bytes an extension writes are kept until this many are pending,
// then sent; a response shorter than this goes out in one send with its own
// Content-Length.
constexpr std::size_t kResponseBufferSize = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// What AwaitNextRequest may hold: pedidos.so runs 25 workers.
constexpr int kMaxHolding = 25;
constexpr int kHoldMilliseconds = 1;
// How often /ready's answer is asked of the extension, and how old an answer
// may be before the instance counts as not ready (a check that hangs).
constexpr auto kReadinessInterval = std::chrono::seconds(2);
constexpr auto kReadinessStaleAfter = std::chrono::seconds(10);

// How many calls of HttpExtensionProc this thread is inside. A request that
// completes within one hands its connection back through the connection's
// network thread, so that a client pipelining requests the extension answers
// at once cannot deepen the stack without end.
thread_local int t_extension_calls = 0;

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
bool SendAll(int fd, std::span<iovec> all, std::chrono::milliseconds timeout) {
  iovec* parts = all.data();
  std::size_t count = all.size();
  while (count > 0) {
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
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

bool SendText(int fd, std::string_view text, std::chrono::milliseconds timeout) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  return SendAll(fd, {&part, 1}, timeout);
}

unsigned ThreadCount(const ServerOptions& options) {
  return options.threads != 0 ? options.threads : 4u;
}

// How often each network thread looks for waits that ran out: an eighth of
// the shortest wait, so that a timeout fires at most an eighth late.
Clock::duration SweepPeriod(const ServerOptions& options) {
  const auto shortest = std::min({options.read_timeout, options.idle_timeout, options.max_body_time,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime)});
  return std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

// "30", "0.5": an option's seconds as it would be given.
std::string SecondsText(std::chrono::milliseconds duration) {
  std::string text = std::to_string(duration.count() / 1000);
  if (const auto rest = duration.count() % 1000; rest != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(rest));
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text;
}

// What a refusal's log line says after its status.
std::string RefusalDetail(RefusalKind kind, const ServerOptions& options) {
  switch (kind) {
    case RefusalKind::kMalformed: return "the request is malformed";
    case RefusalKind::kHostOrPath: return "the Host field or the path is malformed";
    case RefusalKind::kExpectation: return "the Expect field asks for other than 100-continue";
    case RefusalKind::kHeaderTooLarge:
      return "the request line or fields exceed " + std::to_string(options.max_header_size) +
             " bytes (--max-header-size)";
    case RefusalKind::kBodyTooLarge:
      return "the body exceeds " + std::to_string(options.max_body_size) + " bytes (--max-body-size)";
    case RefusalKind::kHeaderTime:
      return "the header did not arrive within " + SecondsText(options.read_timeout) + " s (--read-timeout)";
    case RefusalKind::kBodyRate:
      return "the body came slower than " + std::to_string(options.min_body_rate) +
             " bytes a second over " + SecondsText(options.read_timeout) + " s (--min-body-rate)";
    case RefusalKind::kBodyTime:
      return "the body did not arrive whole within " + SecondsText(options.max_body_time) +
             " s (--max-body-time)";
    case RefusalKind::kBodyMemory:
      return "the memory for request bodies is in use (" + std::to_string(options.max_body_memory) +
             " bytes, --max-body-memory)";
    case RefusalKind::kConnections:
      return std::to_string(options.max_connections) + " connections are open (--max-connections)";
    case RefusalKind::kClientConnections:
      return std::to_string(options.max_connections_per_client) +
             " connections are open from this client (--max-connections-per-client)";
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

class Connection;

// One network thread: its own io_context, so that a connection's handlers
// all run on the thread that waits for its socket, with no hand-off between
// threads; the connections it serves; and the sweep that ends their waits
// when they run out.
struct NetworkThread {
  explicit NetworkThread(Clock::duration sweep_period) : io(1), keep_running(io.get_executor()), sweep(io), period(sweep_period) {}

  // Declared before the io_context: connections that pending handlers still
  // hold unregister while it goes.
  Mutex mutex;
  std::unordered_set<Connection*> connections GUARDED_BY(mutex);

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running;
  asio::steady_timer sweep;
  const Clock::duration period;
  // Calls of HttpExtensionProc this thread is inside: an extension that
  // handles requests on the server's threads may hold it for long, and new
  // connections then go to other threads.
  std::atomic<int> busy{0};
};

namespace {
// The network thread the current thread runs, if it runs one.
thread_local NetworkThread* t_network_thread = nullptr;
}  // namespace

class HttpServer::Impl {
 public:
  Impl(const ServerOptions& options, const ExtensionLibrary& extension, AccessLog& log);

  ~Impl() { destroying_ = true; }

  // Destroyed after the network threads: connections count themselves out
  // and give back their clients' places and their bodies' memory.
  ServerMetrics metrics_;
  std::atomic<std::size_t> open_connections_{0};
  std::atomic<bool> destroying_{false};
  ClientConnectionLimit client_connections_;
  BodyMemoryBudget body_memory_;

  // Fixed after construction.
  const ServerOptions options_;
  const ExtensionLibrary& extension_;
  AccessLog& log_;
  std::vector<std::unique_ptr<NetworkThread>> threads_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string server_port_text_;
  // Request identifiers are this prefix, drawn at random per process, a '-'
  // and the request's number in the process.
  std::string request_id_prefix_;
  std::atomic<std::uint64_t> next_request_number_{0};
  std::unique_ptr<MetricsListener> metrics_listener_;
  // What /ready says of the extension; with the metrics listener only.
  std::unique_ptr<ReadinessProbe> readiness_;

  std::atomic<bool> stopping_{false};
  // Why and when the stop began; set on the main thread before stopping_.
  std::string stop_reason_ = "a shutdown request";
  Clock::time_point stop_began_{};
  // Until when connections already open may still bring a request once the
  // stop has begun (steady clock ticks; no end before it).
  std::atomic<Clock::rep> drain_end_{std::numeric_limits<Clock::rep>::max()};
  [[nodiscard]] bool HeadWaitsEnded(Clock::time_point now) const {
    return now.time_since_epoch().count() >= drain_end_.load(std::memory_order_relaxed);
  }
  // The reason the instance is not ready, empty when it is (for /ready).
  [[nodiscard]] std::string NotReadyReason() const;
  std::atomic<bool> abandoned_{false};

  // Requests the extension has, and threads waiting for a connection's next
  // request (see Connection::AwaitNextRequest): a thread waits only while
  // the two together, itself counted, are at most kMaxHolding, the
  // extension's workers, so that the waits never keep a worker from a
  // request that is already there. A request that comes from another
  // connection meanwhile waits in the extension's queue until a waiting
  // thread's own request comes (it queues behind) or its wait ends.
  std::atomic<int> running_{0};
  std::atomic<int> holding_{0};
  bool TryHold() {
    if (holding_.fetch_add(1, std::memory_order_relaxed) + 1 + running_.load(std::memory_order_relaxed) <= kMaxHolding) {
      return true;
    }
    holding_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void EndHold() { holding_.fetch_sub(1, std::memory_order_relaxed); }

  [[nodiscard]] asio::io_context& MainIo() { return threads_.front()->io; }
  void Accept();
  void BeginShutdown();
  void StopAll();
  [[nodiscard]] std::string MetricsText() const;
  void Register(NetworkThread& thread, Connection* connection);
  void Unregister(NetworkThread& thread, Connection* connection);
  // Counts and logs (under the error log's flood bound) a refusal; `request_id`
  // empty for a connection refused before any request.
  void LogRefusal(RefusalKind kind, int status_code, std::string_view remote_address,
                  std::string_view request_id);

 private:
  asio::signal_set signals_;
  asio::steady_timer flush_timer_;
  asio::steady_timer shutdown_timer_;
  asio::steady_timer drain_timer_;
  std::size_t next_thread_ = 0;  // on the main thread only

  NetworkThread& NextThread();
  // Serves an accepted connection on `thread`, or refuses it beyond the
  // connection limits.
  void Serve(NetworkThread& thread, Socket socket);
  // Answers 503 to a connection that is not served and closes it at once.
  void RefuseConnection(Socket& socket, RefusalKind kind, std::string_view remote_address);
  void ScheduleFlush();
  void ScheduleSweep(NetworkThread& thread);
  void Sweep(NetworkThread& thread);
};

// One client connection. Lives as long as a handler, the running request or
// a sweep holds it.
//
// Threads: the connection belongs to one thread at a time. While it waits for
// bytes, that is its network thread, which runs the read's handler. From the
// call of HttpExtensionProc to the completion of the request, it is whichever
// thread the extension calls back from (the extension calls one at a time
// per control block). The thread that completes the request sends the answer
// and goes on with the connection itself: it reads the next request if its
// bytes are here, else starts the wait for them. So a worker that finishes a
// request costs the network thread no wake-up. Nothing here is guarded by a
// mutex: the atomic completed_ decides which of the two completions (return
// value or DONE_WITH_SESSION) counts, and the network thread's sweep reads
// only the atomic wait_ and deadline_.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `client`: the key the connection counts under in the server's
  // per-client limit, when it counts.
  Connection(HttpServer::Impl& server, NetworkThread& thread, Socket socket,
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
  ~Connection() {
    if (client_) server_.client_connections_.Close(*client_);
    server_.Unregister(thread_, this);
    if (detached_) ::close(fd_);
  }

  void Start() {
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

  // On the network thread, under its lock: ends a wait that ran out, and a
  // wait for a request's head once the stop's drain time is over. Cancelling makes the
  // read's handler run with operation_aborted, and the handler decides by
  // the deadline. (A cancel that comes before the read is under way is
  // lost; the next sweep cancels again.)
  void Sweep(Clock::time_point now, bool drained) {
    const Wait wait = wait_.load(std::memory_order_acquire);
    if (wait == Wait::kNone) return;
    const bool late = now.time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
    if (late || (drained && (wait == Wait::kIdle || wait == Wait::kHeader))) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
  }

 private:
  // What the pending read waits for, for the sweep: the first byte of a
  // request, the rest of its head, its body, or the client's close.
  enum class Wait : std::uint8_t { kNone, kIdle, kHeader, kBody, kLinger };

  // ---- reading the request, on the thread that owns the connection ----

  void ReadRequest() {
    reading_head_ = true;
    reader_.Reset();
    ResetResponse();
    if (read_begin_ < read_end_) {
      ParseHeader();
    } else {
      ReadMore(Clock::now() + server_.options_.idle_timeout);
    }
  }

  // Reads more bytes into the buffer by `deadline`, then continues where the
  // state says. Nothing may touch the connection after this call: its
  // handler may already run.
  void ReadMore(Clock::time_point deadline) {
    const Wait wait = !reading_head_ ? Wait::kBody : reader_.GotSome() ? Wait::kHeader : Wait::kIdle;
    if (server_.stopping_ && wait != Wait::kBody && server_.HeadWaitsEnded(Clock::now())) {
      Close();
      return;
    }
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
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    wait_.store(wait, std::memory_order_release);
    socket_.async_read_some(asio::buffer(read_buffer_.get() + read_end_, read_capacity_ - read_end_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(boost::system::error_code ec, std::size_t n) {
    const Wait wait = wait_.exchange(Wait::kNone, std::memory_order_acq_rel);
    if (ec) {
      // A timeout while a request is under way is answered; an idle
      // connection, a closed one, a broken one or one whose head the
      // shutdown cut short just ends.
      const bool late = Clock::now().time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
      const bool answered = wait == Wait::kBody || (wait == Wait::kHeader && !server_.stopping_);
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
      CountBodyBytes(n);
      ReadBody();
    }
  }

  void ParseHeader() {
    if (!reader_.GotSome() && read_begin_ < read_end_) header_deadline_ = Clock::now() + server_.options_.read_timeout;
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
    if (!reader_.BodyDone() && request_.expect_continue &&
        !SendText(fd_, "HTTP/1.1 100 Continue\r\n\r\n", server_.options_.write_timeout)) {
      Close();
      return;
    }
    ReadBody();
  }

  // Checks the head; answers the request itself (and returns false) when it
  // cannot go to the extension.
  bool Prepare() {
    request_started_ = Clock::now();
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

  // Reads the whole body into body_ on the connection's own thread, the
  // network thread from its first wait on, then calls the extension: no
  // thread of the extension ever waits for a client's bytes.
  void ReadBody() {
    // The body ends within this many bytes: the reader refuses more (413).
    const std::uint64_t expected = reader_.ContentLength().value_or(server_.options_.max_body_size);
    while (!reader_.BodyDone()) {
      char end_only[1];
      char* out = end_only;
      std::size_t space = sizeof end_only;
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
        Refuse(body.status, body.status == 413 ? RefusalKind::kBodyTooLarge : RefusalKind::kMalformed);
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

  bool MakeBodyRoom(std::uint64_t expected) {
    try {
      return body_.MakeRoom(expected);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Hands the request to the extension. Nothing may touch the connection
  // after this call: the request may be complete, and the next one under
  // way on another thread.
  void CallExtension() {
    reading_head_ = false;
    SetContentLength(reader_.Text(), request_, body_.size());
    framer_.Begin(reader_.Text().version, request_.head_only, request_.keep_alive);

    const RequestText& text = reader_.Text();
    ecb_ = ExtensionControlBlock{};
    ecb_.cbSize = sizeof(ExtensionControlBlock);
    ecb_.dwVersion = PEDIDOS_EXTENSION_VERSION;
    ecb_.ConnID = this;
    ecb_.dwHttpStatusCode = 200;
    ecb_.lpszMethod = text.CString(request_.method);
    ecb_.lpszQueryString = text.CString(request_.query);
    ecb_.lpszPathInfo = text.CString(request_.path_info);
    ecb_.lpszPathTranslated = "";
    ecb_.lpszContentType = text.CString(request_.content_type);
    // The whole body, read before the call (max_body_size keeps it within
    // what cbAvailable counts).
    ecb_.cbTotalBytes = body_.size();
    ecb_.cbAvailable = static_cast<std::uint32_t>(body_.size());
    ecb_.lpbData = body_.data();
    ecb_.GetServerVariable = &Connection::GetServerVariableEntry;
    ecb_.WriteClient = &Connection::WriteClientEntry;
    ecb_.ReadClient = &Connection::ReadClientEntry;
    ecb_.ServerSupportFunction = &Connection::ServerSupportFunctionEntry;

    running_self_ = shared_from_this();
    completed_.store(false, std::memory_order_relaxed);
    server_.running_.fetch_add(1, std::memory_order_relaxed);
    NetworkThread* const network_thread = t_network_thread;
    if (network_thread != nullptr) network_thread->busy.fetch_add(1, std::memory_order_relaxed);
    ++t_extension_calls;
    const std::uint32_t status = server_.extension_.HttpExtensionProc(&ecb_);
    if (status != PEDIDOS_HSE_STATUS_PENDING) Complete();
    --t_extension_calls;
    if (network_thread != nullptr) network_thread->busy.fetch_sub(1, std::memory_order_relaxed);
  }

  // ---- the extension's callbacks, on any thread ----

  static Connection* From(void* conn_id) { return static_cast<Connection*>(conn_id); }

  static int GetServerVariableEntry(void* conn_id, const char* name, void* buffer, uint32_t* size) {
    if (conn_id == nullptr || name == nullptr || size == nullptr) return 0;
    Connection& connection = *From(conn_id);
    const ConnectionFacts facts{connection.remote_address_, connection.remote_port_, connection.local_address_,
                                connection.server_.server_port_text_, connection.server_.options_.script_name,
                                connection.RequestId()};
    return CopyServerVariable(
        ServerVariableValue(name, connection.reader_.Text(), connection.request_, facts, connection.scratch_),
        static_cast<char*>(buffer), size);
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
  // The end of the current window, or of the body's whole time when that
  // comes first.
  [[nodiscard]] Clock::time_point BodyDeadline() const {
    return std::min(body_window_start_ + server_.options_.read_timeout,
                    body_started_ + server_.options_.max_body_time);
  }
  [[nodiscard]] RefusalKind BodyTimeoutKind() const {
    return Clock::now() >= body_started_ + server_.options_.max_body_time ? RefusalKind::kBodyTime
                                                                          : RefusalKind::kBodyRate;
  }

  // The whole body was in the control block: there is nothing left to read.
  bool ReadClient(char*, uint32_t* size) {
    if (completed_.load(std::memory_order_relaxed)) return false;
    *size = 0;
    return true;
  }

  bool SendResponseHeader(std::string_view status_text, std::string_view header_block) {
    if (!framer_.SetHeader(status_text, header_block)) return false;
    return !framer_.FlushDue() || Flush(false);
  }

  bool WriteBody(const char* data, std::size_t size) {
    if (!framer_.Write(data, size)) return false;
    return !framer_.FlushDue() || Flush(false);
  }

  // Sends the head (when still pending) and the buffered body; `last` also
  // ends a chunked body. False when the client is gone or too slow.
  bool Flush(bool last) {
    if (framer_.broken()) return false;
    const std::span<iovec> parts = framer_.Frame(last, server_.stopping_, CurrentHttpDate());
    const bool ok = SendAll(fd_, parts, server_.options_.write_timeout);
    framer_.Sent(ok);
    return ok;
  }

  // The request is complete: finish the response, log it and go on with the
  // connection. The first call counts.
  void Complete() {
    if (completed_.exchange(true, std::memory_order_acq_rel)) return;
    if (!framer_.header_set()) {
      // The extension failed without answering (or answered nothing at all).
      static constexpr std::string_view kBody = "The request could not be handled.\n";
      LogUnansweredRequest();
      framer_.SetHeader("500 Internal Server Error", "Content-Type: text/plain\r\n\r\n");
      framer_.Write(kBody.data(), kBody.size());
    }
    framer_.Finish();
    Flush(true);
    server_.log_.Write({ClientAddress(), reader_.Text().At(request_.request_line), framer_.status_code(),
                        framer_.body_sent(), RequestId()});
    body_.Clear();
    server_.metrics_.CountRequest(request_.route, framer_.status_code(), Clock::now() - request_started_);
    server_.running_.fetch_sub(1, std::memory_order_relaxed);
    if (t_extension_calls == 0) AwaitNextRequest();
    std::shared_ptr<Connection> self = std::move(running_self_);
    if (t_extension_calls > 0) {
      asio::post(thread_.io, [self] { self->AfterResponse(); });
    } else {
      self->AfterResponse();
    }
  }

  // While few requests are under way, the thread that answered waits a
  // moment for the client's next request on this connection, so that it can
  // hand it to the extension itself: a client that sends its requests one
  // after the other is then served with one wake-up per request (the
  // kernel's), not three. Waits only when the connection can go on and
  // nothing of the next request is here yet.
  void AwaitNextRequest() {
    if (!framer_.keep_alive() || framer_.broken() || server_.stopping_ || read_begin_ < read_end_) return;
    if (!server_.TryHold()) return;
    // Out of the network thread's epoll set while this thread waits: else
    // the client's next bytes would wake that thread too, for nothing.
    Detach();
    const int fd = fd_;
    pollfd descriptor{fd, POLLIN, 0};
    if (::poll(&descriptor, 1, kHoldMilliseconds) > 0 && (descriptor.revents & POLLIN) != 0) {
      Compact();
      const ssize_t n = ::recv(fd, read_buffer_.get() + read_end_, read_capacity_ - read_end_, MSG_DONTWAIT);
      if (n > 0) read_end_ += static_cast<std::size_t>(n);
    }
    server_.EndHold();
  }

  // A response that announced no close leaves the connection open for the
  // next request, also when a stop began after it was framed: the client
  // (a proxy's kept connection) may send that request at once, and is then
  // answered within the drain time, with the close.
  void AfterResponse() {
    if (!framer_.keep_alive() || framer_.broken()) {
      LingeringClose();
      return;
    }
    ReadRequest();
  }

  // ---- answers of the front end itself ----

  // Answers a request the front end turns away, and says why on standard
  // error (under the error log's flood bound) and in the metrics.
  void Refuse(int status_code, RefusalKind kind) {
    AssignRequestId();
    server_.LogRefusal(kind, status_code, ClientAddress(), RequestId());
    RespondError(status_code);
  }

  void RespondError(int status_code) {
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
    response.append(std::to_string(reason.size() + 1));
    response.append("\r\nConnection: close\r\n\r\n");
    response.append(reason);
    response.push_back('\n');
    SendText(fd_, response, server_.options_.write_timeout);
    const std::string_view line =
        request_.request_line.size > 0 ? reader_.Text().At(request_.request_line) : std::string_view("-");
    AssignRequestId();
    server_.log_.Write({ClientAddress(), line, status_code, reason.size() + 1, RequestId()});
    if (request_started_ == Clock::time_point{}) request_started_ = Clock::now();
    server_.metrics_.CountRequest(MetricsRoute::kFrontEnd, status_code, Clock::now() - request_started_);
    LingeringClose();
  }

  // Ends the sending side, then drops what the client still sends for a
  // moment, so that a response sent before the request was read in full
  // reaches the client instead of being reset.
  void LingeringClose() {
    if (::shutdown(fd_, SHUT_WR) != 0) {
      Close();
      return;
    }
    const auto linger = std::min<Clock::duration>(kLingerTime, server_.options_.read_timeout);
    deadline_.store((Clock::now() + linger).time_since_epoch().count(), std::memory_order_relaxed);
    Drain();
  }

  void Drain() {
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

  void Close() {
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

  // The socket leaves asio's hands (and the network thread's epoll set)
  // while a thread that owns the connection waits on it itself; Attach gives
  // it back before asio waits on it again. Only with no operation pending.
  void Detach() {
    if (detached_ || fd_ < 0) return;
    boost::system::error_code ec;
    socket_.release(ec);
    if (!ec) detached_ = true;
  }
  bool Attach() {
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

  // ---- helpers ----

  [[nodiscard]] std::string_view Unread() const {
    return {read_buffer_.get() + read_begin_, read_end_ - read_begin_};
  }

  // For a request from a trusted proxy: the client it forwards for and the
  // id it gave the request, see forwarded_client.h.
  void TakeForwardedIdentity() {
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
    if (request_id_fields == 1 && IsPlainRequestId(request_id) && request_id_size_ == 0) {
      std::memcpy(request_id_, request_id.data(), request_id.size());
      request_id_[request_id.size()] = '\0';
      request_id_size_ = static_cast<std::uint32_t>(request_id.size());
    }
  }
  // The client for the logs: the peer, or the one a trusted proxy named.
  [[nodiscard]] std::string_view ClientAddress() const {
    return forwarded_address_.empty() ? std::string_view(remote_address_) : std::string_view(forwarded_address_);
  }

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
      std::string operation(reader_.Text().At(request_.method));
      operation.push_back(' ');
      operation.append(reader_.Text().At(request_.path_info));
      const RequestLogScope scope(RequestId(), operation);
      LogRequestError("the extension completed the request without answering it");
    } catch (...) {
      // Out of memory: the 500 still goes out.
    }
  }

  void Compact() {
    if (read_begin_ == 0) return;
    std::memmove(read_buffer_.get(), read_buffer_.get() + read_begin_, read_end_ - read_begin_);
    read_end_ -= read_begin_;
    read_begin_ = 0;
  }

  void ResetResponse() {
    body_.Clear();
    request_ = PreparedRequest{};
    request_id_size_ = 0;
    forwarded_address_.clear();
    request_started_ = {};
  }

  // Fixed after construction.
  HttpServer::Impl& server_;
  NetworkThread& thread_;
  Socket socket_;
  const std::optional<ClientConnectionLimit::ClientKey> client_;
  int fd_ = -1;                 // the socket's descriptor, attached to socket_ or not
  bool detached_ = false;       // see Detach
  tcp protocol_ = tcp::v4();
  std::unique_ptr<char[]> read_buffer_;
  const std::size_t read_capacity_;
  std::string remote_address_, remote_port_, local_address_;
  bool from_trusted_proxy_ = false;

  // For the sweep: what the pending read waits for, and until when (steady
  // clock ticks).
  std::atomic<Wait> wait_{Wait::kNone};
  std::atomic<Clock::rep> deadline_{0};

  // Connection state, with the thread that owns the connection.
  bool reading_head_ = true;  // the pending read is for the request's head, not its body
  std::size_t read_begin_ = 0, read_end_ = 0;
  Clock::time_point header_deadline_{};
  // When the body began (the header's end), and the current window of its
  // arrival (see CountBodyBytes).
  Clock::time_point body_started_{};
  Clock::time_point body_window_start_{};
  std::uint64_t body_window_bytes_ = 0;
  std::shared_ptr<Connection> running_self_;  // keeps the connection while the extension has it
  std::atomic<bool> completed_{false};

  // The request.
  RequestReader reader_;
  PreparedRequest request_;
  BodyBuffer body_;
  ExtensionControlBlock ecb_{};
  std::string scratch_;
  // The front end's own id, or a trusted proxy's (kMaxForwardedRequestIdBytes).
  char request_id_[72] = {};
  std::string forwarded_address_;  // empty: the peer is the client
  std::uint32_t request_id_size_ = 0;
  Clock::time_point request_started_{};

  // The response.
  ResponseFramer framer_;
};

// ---------------------------------------------------------------------------

HttpServer::Impl::Impl(const ServerOptions& options, const ExtensionLibrary& extension, AccessLog& log)
    : client_connections_(options.max_connections_per_client, options.trusted_proxies),
      body_memory_(options.max_body_memory),
      options_(options),
      extension_(extension),
      log_(log),
      threads_([&] {
        std::vector<std::unique_ptr<NetworkThread>> threads;
        for (unsigned i = 0; i < ThreadCount(options); ++i) {
          threads.push_back(std::make_unique<NetworkThread>(SweepPeriod(options)));
        }
        return threads;
      }()),
      acceptor_(MainIo()),
      signals_(MainIo(), SIGTERM, SIGINT),
      flush_timer_(MainIo()),
      shutdown_timer_(MainIo()),
      drain_timer_(MainIo()) {
  ListenOn(acceptor_, options.listen_address, options.port, "");
  port_ = acceptor_.local_endpoint().port();
  server_port_text_ = std::to_string(port_);
  if (options.metrics_port) {
    metrics_listener_ = std::make_unique<MetricsListener>(
        MainIo(), options.metrics_listen_address, *options.metrics_port, [this] { return MetricsText(); },
        [this] { return NotReadyReason(); });
    readiness_ = std::make_unique<ReadinessProbe>(
        [&extension = extension_](std::string& reason) { return extension.Healthy(reason); }, kReadinessInterval,
        kReadinessStaleAfter);
  }
  {
    std::random_device random;
    const std::uint32_t prefix = random();
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", prefix);
    request_id_prefix_ = hex;
  }
  signals_.async_wait([this](boost::system::error_code ec, int signal_number) {
    if (ec) return;
    stop_reason_ = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
    BeginShutdown();
  });
  ScheduleFlush();
  for (const auto& thread : threads_) ScheduleSweep(*thread);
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

void HttpServer::Impl::ScheduleSweep(NetworkThread& thread) {
  thread.sweep.expires_after(thread.period);
  thread.sweep.async_wait([this, &thread](boost::system::error_code ec) {
    if (ec) return;
    Sweep(thread);
    ScheduleSweep(thread);
  });
}

void HttpServer::Impl::Sweep(NetworkThread& thread) {
  const Clock::time_point now = Clock::now();
  const bool drained = stopping_ && HeadWaitsEnded(now);
  const MutexLock lock(thread.mutex);
  for (Connection* connection : thread.connections) connection->Sweep(now, drained);
}

NetworkThread& HttpServer::Impl::NextThread() {
  // The first thread accepts (and keeps the timers of the whole server);
  // connections go to the others in turn, passing over one that is inside
  // the extension, so that an extension that holds a thread delays neither
  // the accepting nor new connections. With one thread, it does everything.
  const std::size_t first = threads_.size() > 1 ? 1 : 0;
  const std::size_t count = threads_.size() - first;
  for (std::size_t tries = 0; tries < count; ++tries) {
    NetworkThread& candidate = *threads_[first + next_thread_];
    next_thread_ = (next_thread_ + 1) % count;
    if (candidate.busy.load(std::memory_order_relaxed) == 0 || tries + 1 == count) return candidate;
  }
  return *threads_[first];
}

void HttpServer::Impl::Accept() {
  NetworkThread& thread = NextThread();
  acceptor_.async_accept(thread.io, [this, &thread](boost::system::error_code ec, Socket socket) {
    if (stopping_) return;
    if (!ec) {
      Serve(thread, std::move(socket));
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of file descriptors: wait a little instead of spinning.
      auto retry = std::make_shared<asio::steady_timer>(MainIo(), std::chrono::milliseconds(50));
      retry->async_wait([this, retry](boost::system::error_code) { Accept(); });
      return;
    }
    Accept();
  });
}

void HttpServer::Impl::Serve(NetworkThread& thread, Socket socket) {
  boost::system::error_code unknown;
  const tcp::endpoint remote = socket.remote_endpoint(unknown);
  const std::string remote_address = unknown ? std::string() : remote.address().to_string();
  if (open_connections_.load(std::memory_order_relaxed) >= options_.max_connections) {
    RefuseConnection(socket, RefusalKind::kConnections, remote_address);
    return;
  }
  bool over_client_limit = false;
  std::optional<ClientConnectionLimit::ClientKey> client;
  if (!unknown) client = client_connections_.Open(remote.address(), over_client_limit);
  if (over_client_limit) {
    RefuseConnection(socket, RefusalKind::kClientConnections, remote_address);
    return;
  }
  auto connection = std::make_shared<Connection>(*this, thread, std::move(socket), client);
  Register(thread, connection.get());
  // Started here: its first read's handler runs on its own thread.
  connection->Start();
}

void HttpServer::Impl::RefuseConnection(Socket& socket, RefusalKind kind, std::string_view remote_address) {
  metrics_.CountRefusedConnection();
  LogRefusal(kind, 503, remote_address, {});
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n"
      "Connection: close\r\n\r\nService Unavailable\n";
  const int fd = socket.native_handle();
  // Whatever of the request is here already is read and dropped, so that
  // the close does not reset the connection before the client reads the
  // answer; the descriptor is not kept for what comes later.
  char dropped[4096];
  while (::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) > 0) {
  }
  ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  socket.close(ignored);
}

void HttpServer::Impl::LogRefusal(RefusalKind kind, int status_code, std::string_view remote_address,
                                  std::string_view request_id) {
  metrics_.CountRefusal(kind);
  try {
    std::string line = "pedidos-httpd: refused ";
    if (request_id.empty()) {
      line += "a connection";
    } else {
      line += "request=";
      line += request_id;
    }
    line += " from ";
    line += remote_address.empty() ? std::string_view("-") : remote_address;
    line += ": ";
    line += std::to_string(status_code);
    line += ' ';
    line += ReasonPhrase(status_code);
    line += ": ";
    line += RefusalDetail(kind, options_);
    LogClientCausedLine(line);
  } catch (...) {
    // Out of memory: the refusal stands without its line.
  }
}

void HttpServer::Impl::Register(NetworkThread& thread, Connection* connection) {
  open_connections_.fetch_add(1, std::memory_order_relaxed);
  metrics_.ConnectionOpened();
  const MutexLock lock(thread.mutex);
  thread.connections.insert(connection);
}

std::string HttpServer::Impl::MetricsText() const {
  std::string out;
  out.reserve(16 * 1024);
  metrics_.AppendText(out);
  AppendMetricHeader(out, "pedidos_http_body_memory_bytes", "gauge",
                     "Memory held for request bodies beyond each connection's own part (--max-body-memory).");
  AppendSample(out, "pedidos_http_body_memory_bytes", "", body_memory_.InUse());
  AppendMetricHeader(out, "pedidos_http_log_lines_held_back_total", "counter",
                     "Lines of the front end (refusals, errors) not written on standard error, beyond 100 a second.");
  AppendSample(out, "pedidos_http_log_lines_held_back_total", "", HeldBackLogLines());
  out.append(extension_.Metrics());
  AppendProcessMetrics(out);
  return out;
}

void HttpServer::Impl::Unregister(NetworkThread& thread, Connection* connection) {
  {
    const MutexLock lock(thread.mutex);
    thread.connections.erase(connection);
  }
  metrics_.ConnectionClosed();
  const bool drained = open_connections_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (drained && stopping_ && !destroying_) {
    asio::post(MainIo(), [this] {
      if (open_connections_.load(std::memory_order_acquire) == 0) StopAll();
    });
  }
}

std::string HttpServer::Impl::NotReadyReason() const {
  if (stopping_) return "draining";
  if (!readiness_) return {};
  ReadinessProbe::State state = readiness_->Current();
  return state.ready ? std::string() : std::move(state.reason);
}

void HttpServer::Impl::BeginShutdown() {
  if (stopping_.exchange(true)) return;
  // A thread that sees stopping_ before the drain's end still takes the
  // drain as under way.
  stop_began_ = Clock::now();
  drain_end_.store((stop_began_ + options_.drain_time).time_since_epoch().count(), std::memory_order_relaxed);
  // New connections are refused from now on: a proxy passes them to another
  // instance, since they never reached this one. Those the kernel has
  // already completed are taken first and served like any connection open
  // at the stop: closing the socket would reset them, and a proxy may have
  // sent a request on one already, which it would not send again.
  boost::system::error_code ignored;
  acceptor_.non_blocking(true, ignored);
  for (int taken = 0; taken < 4096; ++taken) {
    NetworkThread& thread = NextThread();
    Socket socket(thread.io);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) break;
    Serve(thread, std::move(socket));
  }
  acceptor_.close(ignored);
  NotifyStopping("stopping on " + stop_reason_);
  if (readiness_) readiness_->Stop();
  {
    const std::string line = "pedidos-httpd: stopping on " + stop_reason_ + ": " +
                             std::to_string(open_connections_.load(std::memory_order_relaxed)) +
                             " connections open, " + std::to_string(running_.load(std::memory_order_relaxed)) +
                             " requests running\n";
    WriteProgramLine(STDOUT_FILENO, line, LogPriority::kInfo);
  }
  signals_.cancel(ignored);
  // The metrics listener stays until the end: /ready says "draining".
  // Connections waiting for a request may still bring one until the drain
  // ends, then those still waiting are closed; every other one ends once its
  // request is done, and each answer from now on says Connection: close.
  const auto sweep_all = [this] {
    for (const auto& thread : threads_) {
      asio::post(thread->io, [this, &thread = *thread] { Sweep(thread); });
    }
  };
  sweep_all();
  drain_timer_.expires_after(options_.drain_time);
  drain_timer_.async_wait([sweep_all](boost::system::error_code ec) {
    if (!ec) sweep_all();
  });
  shutdown_timer_.expires_after(options_.shutdown_timeout);
  shutdown_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    abandoned_ = true;
    StopAll();
  });
  if (open_connections_.load(std::memory_order_acquire) == 0) StopAll();
}

void HttpServer::Impl::StopAll() {
  for (const auto& thread : threads_) {
    thread->keep_running.reset();
    thread->io.stop();
  }
}

// ---------------------------------------------------------------------------

HttpServer::HttpServer(const ServerOptions& options, const ExtensionLibrary& extension, AccessLog& log)
    : impl_(std::make_unique<Impl>(options, extension, log)) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::StopReason() const { return impl_->stop_reason_; }

std::chrono::steady_clock::duration HttpServer::StopTime() const {
  return impl_->stop_began_ == Clock::time_point{} ? Clock::duration::zero() : Clock::now() - impl_->stop_began_;
}

int HttpServer::RequestsRunning() const { return impl_->running_.load(std::memory_order_relaxed); }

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
  asio::post(impl_->MainIo(), [impl = impl_.get()] { impl->BeginShutdown(); });
}

bool HttpServer::Run() {
  std::vector<std::thread> threads;
  threads.reserve(impl_->threads_.size() - 1);
  for (std::size_t i = 1; i < impl_->threads_.size(); ++i) {
    threads.emplace_back([thread = impl_->threads_[i].get()] {
      t_network_thread = thread;
      thread->io.run();
    });
  }
  t_network_thread = impl_->threads_.front().get();
  impl_->MainIo().run();
  t_network_thread = nullptr;
  for (std::thread& thread : threads) thread.join();
  impl_->log_.Flush();
  return !impl_->abandoned_;
}

}  // namespace pedidos
