// Connection: one client connection of the front end, from its first byte
// to its close. connection.cpp reads its requests and gives the front end's
// own answers; extension_bridge.cpp hands each request to the extension and
// carries the extension's callbacks to the response.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract/extension_api.h"
#include "frontend/body_memory.h"
#include "frontend/client_connections.h"
#include "frontend/internal/server_impl.h"
#include "frontend/request_reader.h"
#include "frontend/response_framer.h"
#include "frontend/server_metrics.h"

namespace pedidos {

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
             std::optional<ClientConnectionLimit::ClientKey> client);
  ~Connection();

  void Start();

  // On the network thread, under its lock: ends a wait that ran out, and a
  // wait for a request's head once the stop's drain time is over. Cancelling makes the
  // read's handler run with operation_aborted, and the handler decides by
  // the deadline. (A cancel that comes before the read is under way is
  // lost; the next sweep cancels again.)
  void Sweep(Clock::time_point now, bool drained);

 private:
  // What the pending read waits for, for the sweep: the first byte of a
  // request, the rest of its head, its body, or the client's close.
  enum class Wait : std::uint8_t { kNone, kIdle, kHeader, kBody, kLinger };

  // ---- reading the request, on the thread that owns the connection ----

  void ReadRequest();

  // Reads more bytes into the buffer by `deadline`, then continues where the
  // state says. Nothing may touch the connection after this call: its
  // handler may already run.
  void ReadMore(Clock::time_point deadline);

  void OnRead(boost::system::error_code ec, std::size_t n);

  void ParseHeader();

  // Checks the head; answers the request itself (and returns false) when it
  // cannot go to the extension.
  bool Prepare();

  // Reads the whole body into body_ on the connection's own thread, the
  // network thread from its first wait on, then calls the extension: no
  // thread of the extension ever waits for a client's bytes.
  void ReadBody();

  bool MakeBodyRoom(std::uint64_t expected);

  // The body arrives in windows of the read timeout, the first starting at
  // the header's end: each must bring min_body_rate bytes per second of the
  // timeout (or the body's end) before it runs out, and the bytes that fill
  // one start the next. A client that trickles its body is cut off within
  // two windows, however much it sent at first.
  void CountBodyBytes(std::size_t n);
  // The end of the current window, or of the body's whole time when that
  // comes first.
  [[nodiscard]] Clock::time_point BodyDeadline() const;
  [[nodiscard]] RefusalKind BodyTimeoutKind() const;

  // Hands the request to the extension. Nothing may touch the connection
  // after this call: the request may be complete, and the next one under
  // way on another thread.
  void CallExtension();

  // ---- the extension's callbacks, on any thread (extension_bridge.cpp) ----

  static Connection* From(void* conn_id) { return static_cast<Connection*>(conn_id); }

  static int GetServerVariableEntry(void* conn_id, const char* name, void* buffer, uint32_t* size);
  static int WriteClientEntry(void* conn_id, const void* buffer, uint32_t* bytes, uint32_t);
  static int ReadClientEntry(void* conn_id, void* buffer, uint32_t* size);
  static int ServerSupportFunctionEntry(void* conn_id, uint32_t request, void* buffer, uint32_t*,
                                        void* data);

  // The whole body was in the control block: there is nothing left to read.
  bool ReadClient(char*, uint32_t* size);

  bool SendResponseHeader(std::string_view status_text, std::string_view header_block);

  bool WriteBody(const char* data, std::size_t size);

  // Sends the head (when still pending) and the buffered body; `last` also
  // ends a chunked body. False when the client is gone or too slow.
  bool Flush(bool last);

  // The request is complete: finish the response, log it and go on with the
  // connection. The first call counts.
  void Complete();

  // While few requests are under way, the thread that answered waits a
  // moment for the client's next request on this connection, so that it can
  // hand it to the extension itself: a client that sends its requests one
  // after the other is then served with one wake-up per request (the
  // kernel's), not three. Waits only when the connection can go on and
  // nothing of the next request is here yet.
  void AwaitNextRequest();

  // A response that announced no close leaves the connection open for the
  // next request, also when a stop began after it was framed: the client
  // (a proxy's kept connection) may send that request at once, and is then
  // answered within the drain time, with the close.
  void AfterResponse();

  // ---- answers of the front end itself ----

  // Answers a request the front end turns away, and says why on standard
  // error (under the error log's flood bound) and in the metrics.
  void Refuse(int status_code, RefusalKind kind);

  void RespondError(int status_code);

  // Ends the sending side, then drops what the client still sends for a
  // moment, so that a response sent before the request was read in full
  // reaches the client instead of being reset.
  void LingeringClose();

  void Drain();

  void Close();

  // The socket leaves asio's hands (and the network thread's epoll set)
  // while a thread that owns the connection waits on it itself; Attach gives
  // it back before asio waits on it again. Only with no operation pending.
  void Detach();
  bool Attach();

  // ---- helpers ----

  [[nodiscard]] std::string_view Unread() const;

  // For a request from a trusted proxy: the client it forwards for and the
  // id it gave the request, see forwarded_client.h.
  void TakeForwardedIdentity();
  // The client for the logs: the peer, or the one a trusted proxy named.
  [[nodiscard]] std::string_view ClientAddress() const;

  // Gives the current request its identifier, once.
  void AssignRequestId();
  [[nodiscard]] std::string_view RequestId() const { return {request_id_, request_id_size_}; }

  // The extension completed the request without a word: the front end's own
  // 500 goes out, and the error log says so.
  void LogUnansweredRequest();

  void Compact();

  void ResetResponse();

  // Fixed after construction.
  HttpServer::Impl& server_;
  NetworkThread& thread_;
  Socket socket_;
  const std::optional<ClientConnectionLimit::ClientKey> client_;
  int fd_ = -1;            // the socket's descriptor, attached to socket_ or not
  bool detached_ = false;  // see Detach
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

}  // namespace pedidos
