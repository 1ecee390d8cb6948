// HttpServer::Impl: the state of the whole front end that its connections
// share (the options, the extension, the logs and metrics, the limits, the
// stop), and the network threads that serve the connections. Private to the
// front end: http_server.cpp runs it, connection.cpp and extension_bridge.cpp
// read it.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "frontend/access_log.h"
#include "frontend/body_memory.h"
#include "frontend/client_connections.h"
#include "frontend/extension_library.h"
#include "frontend/http_server.h"
#include "frontend/metrics_listener.h"
#include "frontend/readiness.h"
#include "frontend/server_metrics.h"
#include "frontend/server_options.h"

namespace pedidos {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Sockets bound to one io_context's executor: no type-erased executor per operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

// Response bytes an extension writes are kept until this many are pending,
// then sent; a response shorter than this goes out in one send with its own
// Content-Length.
inline constexpr std::size_t kResponseBufferSize = 64 * 1024;
inline constexpr std::size_t kReadChunk = 16 * 1024;
inline constexpr auto kLingerTime = std::chrono::seconds(2);
// What AwaitNextRequest may hold: pedidos.so runs 25 workers.
inline constexpr int kMaxHolding = 25;
inline constexpr int kHoldMilliseconds = 1;
// How often /ready's answer is asked of the extension, and how old an answer
// may be before the instance counts as not ready (a check that hangs).
inline constexpr auto kReadinessInterval = std::chrono::seconds(2);
inline constexpr auto kReadinessStaleAfter = std::chrono::seconds(10);

class Connection;

// One network thread: its own io_context, so that a connection's handlers
// all run on the thread that waits for its socket, with no hand-off between
// threads; the connections it serves; and the sweep that ends their waits
// when they run out.
struct NetworkThread {
  explicit NetworkThread(Clock::duration sweep_period)
      : io(1), keep_running(io.get_executor()), sweep(io), period(sweep_period) {}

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

// The network thread the current thread runs, if it runs one.
extern thread_local constinit NetworkThread* t_network_thread;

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
    if (holding_.fetch_add(1, std::memory_order_relaxed) + 1 +
            running_.load(std::memory_order_relaxed) <=
        kMaxHolding) {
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

}  // namespace pedidos
