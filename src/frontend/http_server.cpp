// HttpServer: the listener, the network threads and the stop. Each accepted
// connection is served by a Connection (internal/connection.h).
#include "frontend/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "common/error_log.h"
#include "common/metrics_text.h"
#include "frontend/internal/connection.h"
#include "frontend/internal/server_impl.h"
#include "frontend/process_metrics.h"
#include "frontend/response_head.h"
#include "frontend/service_manager.h"

namespace pedidos {

thread_local constinit NetworkThread* t_network_thread = nullptr;

namespace {

unsigned ThreadCount(const ServerOptions& options) {
  return options.threads != 0 ? options.threads : 4u;
}

// How often each network thread looks for waits that ran out: an eighth of
// the shortest wait, so that a timeout fires at most an eighth late.
Clock::duration SweepPeriod(const ServerOptions& options) {
  const auto shortest =
      std::min({options.read_timeout, options.idle_timeout, options.max_body_time,
                std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime)});
  return std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(5),
                                     std::chrono::milliseconds(250));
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
    case RefusalKind::kMalformed:
      return "the request is malformed";
    case RefusalKind::kHostOrPath:
      return "the Host field or the path is malformed";
    case RefusalKind::kExpectation:
      return "the Expect field asks for other than 100-continue";
    case RefusalKind::kHeaderTooLarge:
      return "the request line or fields exceed " + std::to_string(options.max_header_size) +
             " bytes (--max-header-size)";
    case RefusalKind::kBodyTooLarge:
      return "the body exceeds " + std::to_string(options.max_body_size) +
             " bytes (--max-body-size)";
    case RefusalKind::kHeaderTime:
      return "the header did not arrive within " + SecondsText(options.read_timeout) +
             " s (--read-timeout)";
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

HttpServer::Impl::Impl(const ServerOptions& options, const ExtensionLibrary& extension,
                       AccessLog& log)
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
        MainIo(), options.metrics_listen_address, *options.metrics_port,
        [this] { return MetricsText(); }, [this] { return NotReadyReason(); });
    readiness_ = std::make_unique<ReadinessProbe>(
        [&extension = extension_](std::string& reason) { return extension.Healthy(reason); },
        kReadinessInterval, kReadinessStaleAfter);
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

void HttpServer::Impl::RefuseConnection(Socket& socket, RefusalKind kind,
                                        std::string_view remote_address) {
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

void HttpServer::Impl::LogRefusal(RefusalKind kind, int status_code,
                                  std::string_view remote_address, std::string_view request_id) {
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
  AppendMetricHeader(
      out, "pedidos_http_body_memory_bytes", "gauge",
      "Memory held for request bodies beyond each connection's own part (--max-body-memory).");
  AppendSample(out, "pedidos_http_body_memory_bytes", "", body_memory_.InUse());
  AppendMetricHeader(out, "pedidos_http_log_lines_held_back_total", "counter",
                     "Lines of the front end (refusals, errors) not written on standard error, "
                     "beyond 100 a second.");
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
  drain_end_.store((stop_began_ + options_.drain_time).time_since_epoch().count(),
                   std::memory_order_relaxed);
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
    const std::string line =
        "pedidos-httpd: stopping on " + stop_reason_ + ": " +
        std::to_string(open_connections_.load(std::memory_order_relaxed)) + " connections open, " +
        std::to_string(running_.load(std::memory_order_relaxed)) + " requests running\n";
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

HttpServer::HttpServer(const ServerOptions& options, const ExtensionLibrary& extension,
                       AccessLog& log)
    : impl_(std::make_unique<Impl>(options, extension, log)) {}

HttpServer::~HttpServer() = default;

std::string HttpServer::StopReason() const { return impl_->stop_reason_; }

std::chrono::steady_clock::duration HttpServer::StopTime() const {
  return impl_->stop_began_ == Clock::time_point{} ? Clock::duration::zero()
                                                   : Clock::now() - impl_->stop_began_;
}

int HttpServer::RequestsRunning() const { return impl_->running_.load(std::memory_order_relaxed); }

std::uint16_t HttpServer::port() const { return impl_->port_; }

std::string HttpServer::url() const {
  return "http://" + HostAndPort(impl_->options_.listen_address, impl_->port_) +
         impl_->options_.script_name + "/";
}

std::string HttpServer::metrics_url() const {
  if (!impl_->metrics_listener_) return {};
  return "http://" +
         HostAndPort(impl_->options_.metrics_listen_address, impl_->metrics_listener_->port()) +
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
