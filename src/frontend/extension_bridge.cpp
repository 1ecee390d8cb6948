// The bridge between a connection and the extension: the control block a
// request goes out with, the callbacks the extension answers through, and the
// completion that sends the answer and goes on with the connection.
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "common/error_log.h"
#include "frontend/access_log.h"
#include "frontend/internal/connection.h"
#include "frontend/internal/socket_send.h"
#include "frontend/server_variables.h"

namespace pedidos {

namespace {

// How many calls of HttpExtensionProc this thread is inside. A request that
// completes within one hands its connection back through the connection's
// network thread, so that a client pipelining requests the extension answers
// at once cannot deepen the stack without end.
thread_local int t_extension_calls = 0;

}  // namespace

// Fills the control block from the parsed request and calls the extension, which may finish before
// it returns, or return pending and finish later from another thread.
void Connection::CallExtension() {
  reading_head_ = false;
  SetContentLength(reader_.Text(), request_, body_.size());
  framer_.Begin(reader_.Text().version, request_.head_only, request_.keep_alive);

  const RequestText& text = reader_.Text();
  ecb_ = ExtensionControlBlock{};
  ecb_.cbSize = sizeof(ExtensionControlBlock);
  ecb_.dwVersion = PEDIDOS_EXTENSION_VERSION;
  // The callbacks are plain functions; they find their connection again through this pointer.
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

  // Keeps the connection alive while the extension holds ConnID, even when no read is pending.
  // Complete takes the reference back.
  running_self_ = shared_from_this();
  // Must be cleared before the call, because the extension may answer and complete on another
  // thread before HttpExtensionProc returns.
  completed_.store(false, std::memory_order_relaxed);
  server_.running_.fetch_add(1, std::memory_order_relaxed);
  // Null on a thread that is not a network thread, as when a completion on another thread goes
  // straight on to a pipelined request.
  NetworkThread* const network_thread = t_network_thread;
  if (network_thread != nullptr) network_thread->busy.fetch_add(1, std::memory_order_relaxed);
  ++t_extension_calls;
  const std::uint32_t status = server_.extension_.HttpExtensionProc(&ecb_);
  // After a pending status another thread may already have moved this connection on, so the lines
  // below touch just locals and thread-locals.
  if (status != PEDIDOS_HSE_STATUS_PENDING) Complete();
  // Lowered after Complete, so that Complete still sees it is inside a call and posts the next
  // step instead of running it here.
  --t_extension_calls;
  if (network_thread != nullptr) network_thread->busy.fetch_sub(1, std::memory_order_relaxed);
}

int Connection::GetServerVariableEntry(void* conn_id, const char* name, void* buffer,
                                       uint32_t* size) {
  if (conn_id == nullptr || name == nullptr || size == nullptr) return 0;
  Connection& connection = *From(conn_id);
  const ConnectionFacts facts{connection.remote_address_,
                              connection.remote_port_,
                              connection.local_address_,
                              connection.server_.server_port_text_,
                              connection.server_.options_.script_name,
                              connection.RequestId()};
  return CopyServerVariable(ServerVariableValue(name, connection.reader_.Text(),
                                                connection.request_, facts, connection.scratch_),
                            static_cast<char*>(buffer), size);
}

// A null buffer is accepted with a count of zero. Once the request is complete, a late write is
// turned away with 0; on failure *bytes is left as it was.
int Connection::WriteClientEntry(void* conn_id, const void* buffer, uint32_t* bytes, uint32_t) {
  if (conn_id == nullptr || bytes == nullptr || (buffer == nullptr && *bytes > 0)) return 0;
  Connection* connection = From(conn_id);
  if (connection->completed_.load(std::memory_order_acquire)) return 0;
  return connection->WriteBody(static_cast<const char*>(buffer), *bytes) ? 1 : 0;
}

int Connection::ReadClientEntry(void* conn_id, void* buffer, uint32_t* size) {
  if (conn_id == nullptr || size == nullptr || (buffer == nullptr && *size > 0)) return 0;
  return From(conn_id)->ReadClient(static_cast<char*>(buffer), size) ? 1 : 0;
}

int Connection::ServerSupportFunctionEntry(void* conn_id, uint32_t request, void* buffer, uint32_t*,
                                           void* data) {
  if (conn_id == nullptr) return 0;
  Connection* connection = From(conn_id);
  switch (request) {
    // A null status stands for "200 OK" and a null header block for an empty one. A header that
    // comes after completion is refused.
    case PEDIDOS_HSE_REQ_SEND_RESPONSE_HEADER:
      if (connection->completed_.load(std::memory_order_acquire)) return 0;
      return connection->SendResponseHeader(
                 buffer != nullptr ? static_cast<const char*>(buffer) : "200 OK",
                 data != nullptr ? static_cast<const char*>(data) : "")
                 ? 1
                 : 0;
    // The way a pending request is finished. It reports success even when the request was already
    // complete, since Complete ignores repeats.
    case PEDIDOS_HSE_REQ_DONE_WITH_SESSION:
      connection->Complete();
      return 1;
    default:
      return 0;
  }
}

// The whole body already went out through lpbData, so there is nothing left to read: success with
// zero bytes tells the extension it is at the end.
bool Connection::ReadClient(char*, uint32_t* size) {
  if (completed_.load(std::memory_order_relaxed)) return false;
  *size = 0;
  return true;
}

bool Connection::SendResponseHeader(std::string_view status_text, std::string_view header_block) {
  if (!framer_.SetHeader(status_text, header_block)) return false;
  return !framer_.FlushDue() || Flush(false);
}

// Output gathers in the framer and goes to the socket when the framer says a flush is due; what
// remains is sent by Complete.
bool Connection::WriteBody(const char* data, std::size_t size) {
  if (!framer_.Write(data, size)) return false;
  return !framer_.FlushDue() || Flush(false);
}

// Sends what the framer holds, `last` marking the end of the response. The result goes back to the
// framer, and a broken one sends nothing more.
bool Connection::Flush(bool last) {
  if (framer_.broken()) return false;
  const std::span<iovec> parts = framer_.Frame(last, server_.stopping_, CurrentHttpDate());
  const bool ok = SendAll(fd_, parts, server_.options_.write_timeout);
  framer_.Sent(ok);
  return ok;
}

void Connection::Complete() {
  // The extension's return and DONE_WITH_SESSION can both lead here, from different threads; the
  // exchange lets one through, so the response, the log line and the running_ count happen once.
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
  // Logged before the connection moves on, because the next request resets the reader and the
  // framer this line is taken from.
  server_.log_.Write({ClientAddress(), reader_.Text().At(request_.request_line),
                      framer_.status_code(), framer_.body_sent(), RequestId()});
  body_.Clear();
  server_.metrics_.CountRequest(request_.route, framer_.status_code(),
                                Clock::now() - request_started_);
  server_.running_.fetch_sub(1, std::memory_order_relaxed);
  // Skipped inside HttpExtensionProc, where waiting would hold up a call the extension has not yet
  // returned from.
  if (t_extension_calls == 0) AwaitNextRequest();
  // Moved out first, because AfterResponse may start the next request, which sets running_self_
  // anew. The local copy keeps the object alive until this method is done.
  std::shared_ptr<Connection> self = std::move(running_self_);
  if (t_extension_calls > 0) {
    asio::post(thread_.io, [self] { self->AfterResponse(); });
  } else {
    self->AfterResponse();
  }
}

// Waits up to kHoldMilliseconds on this thread for the client's next request, so that it can be
// handled here without a trip through the network thread. It is skipped when the connection will
// not go on or when bytes are already buffered. TryHold decides whether this thread may wait, and
// EndHold must follow each success.
void Connection::AwaitNextRequest() {
  if (!framer_.keep_alive() || framer_.broken() || server_.stopping_ || read_begin_ < read_end_)
    return;
  if (!server_.TryHold()) return;
  // Out of the network thread's epoll set while this thread waits: else
  // the client's next bytes would wake that thread too, for nothing.
  Detach();
  const int fd = fd_;
  pollfd descriptor{fd, POLLIN, 0};
  if (::poll(&descriptor, 1, kHoldMilliseconds) > 0 && (descriptor.revents & POLLIN) != 0) {
    // Nothing is unread at this point, so this sets both indices to 0 and leaves the whole buffer
    // to recv.
    Compact();
    const ssize_t n =
        ::recv(fd, read_buffer_.get() + read_end_, read_capacity_ - read_end_, MSG_DONTWAIT);
    // End of stream and errors are passed over here; the next asynchronous read meets them again
    // and closes the connection.
    if (n > 0) read_end_ += static_cast<std::size_t>(n);
  }
  server_.EndHold();
}

// Lingers instead of closing at once, so that input still arriving does not cost the client the
// response. Otherwise ReadRequest goes on, and ReadMore attaches the socket again if it was
// detached.
void Connection::AfterResponse() {
  if (!framer_.keep_alive() || framer_.broken()) {
    LingeringClose();
    return;
  }
  ReadRequest();
}

void Connection::LogUnansweredRequest() {
  try {
    std::string operation(reader_.Text().At(request_.method));
    operation.push_back(' ');
    operation.append(reader_.Text().At(request_.path_info));
    // Needs a name: an unnamed temporary would end before the log call it is meant to cover.
    const RequestLogScope scope(RequestId(), operation);
    LogRequestError("the extension completed the request without answering it");
  } catch (...) {
    // Out of memory: the 500 still goes out.
  }
}

}  // namespace pedidos
