// The front end's metrics: requests by route and status, their latency, and
// the connections open, written in the Prometheus text format for the
// metrics listener (metrics_listener.h).
//
// A request costs a few relaxed atomic additions and no lock. The route is
// the first step of the request's path inside the script name, one of a
// fixed few, so that no client can make the label set grow.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/metrics_text.h"

namespace pedidos {

enum class MetricsRoute : std::uint8_t {
  kSoap,        // /soap...
  kWsdl,        // /wsdl...
  kInspection,  // /inspection.wsil
  kPage,        // any other path the extension answers
  kFrontEnd,    // answered by the front end itself (400, 404, 408, 413, 417, 431, 503)
};
inline constexpr std::size_t kMetricsRouteCount = 5;

// Why the front end turned a request or a connection away itself.
enum class RefusalKind : std::uint8_t {
  kMalformed,          // 400: a head or a chunked body that does not parse
  kHostOrPath,         // 400: a Host field or a path that is not well-formed
  kExpectation,        // 417: an Expect field other than 100-continue
  kHeaderTooLarge,     // 431: beyond --max-header-size
  kBodyTooLarge,       // 413: beyond --max-body-size
  kHeaderTime,         // 408: the header took longer than --read-timeout
  kBodyRate,           // 408: the body came slower than --min-body-rate
  kBodyTime,           // 408: the body took longer than --max-body-time
  kBodyMemory,         // 503: --max-body-memory was in use
  kConnections,        // 503: --max-connections were open
  kClientConnections,  // 503: --max-connections-per-client were open from the client
};
inline constexpr std::size_t kRefusalKindCount = 11;
[[nodiscard]] std::string_view RefusalName(RefusalKind kind) noexcept;

// The route of a path inside the script name (PATH_INFO), case ignored.
[[nodiscard]] MetricsRoute RouteOfPath(std::string_view path_info) noexcept;
[[nodiscard]] std::string_view RouteName(MetricsRoute route) noexcept;

class ServerMetrics {
 public:
  // A request answered with `status_code` (100 to 599; others count as 599)
  // after `latency` from the end of its header. Thread-safe, lock-free.
  void CountRequest(MetricsRoute route, int status_code, std::chrono::nanoseconds latency) noexcept;
  // A connection answered with 503 at once, before any request was read.
  void CountRefusedConnection() noexcept;
  // A refusal of `kind` (besides its request's count). Thread-safe, lock-free.
  void CountRefusal(RefusalKind kind) noexcept {
    refusals_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t Refusals(RefusalKind kind) const noexcept {
    return refusals_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
  }
  void ConnectionOpened() noexcept { open_connections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() noexcept { open_connections_.fetch_sub(1, std::memory_order_relaxed); }
  [[nodiscard]] std::int64_t OpenConnections() const noexcept {
    return open_connections_.load(std::memory_order_relaxed);
  }

  // Appends pedidos_http_requests_total, pedidos_http_request_duration_seconds,
  // pedidos_http_refusals_total and pedidos_http_open_connections.
  void AppendText(std::string& out) const;

 private:
  static constexpr int kLowestStatus = 100;
  static constexpr int kStatusCount = 500;  // 100 to 599

  std::array<std::array<std::atomic<std::uint64_t>, kStatusCount>, kMetricsRouteCount> requests_{};
  std::array<DurationHistogram, kMetricsRouteCount> latency_{};
  std::array<std::atomic<std::uint64_t>, kRefusalKindCount> refusals_{};
  std::atomic<std::int64_t> open_connections_{0};
};

}  // namespace pedidos
