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

// The route of a path inside the script name (PATH_INFO), case ignored.
[[nodiscard]] MetricsRoute RouteOfPath(std::string_view path_info) noexcept;
[[nodiscard]] std::string_view RouteName(MetricsRoute route) noexcept;

class ServerMetrics {
 public:
  // A request answered with `status_code` (100 to 599; others count as 599)
  // after `latency` from the end of its header. Thread-safe, lock-free.
  void CountRequest(MetricsRoute route, int status_code, std::chrono::nanoseconds latency) noexcept;
  // A connection answered with 503 at once, beyond max_connections.
  void CountRefusedConnection() noexcept;
  void ConnectionOpened() noexcept { open_connections_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() noexcept { open_connections_.fetch_sub(1, std::memory_order_relaxed); }
  [[nodiscard]] std::int64_t OpenConnections() const noexcept {
    return open_connections_.load(std::memory_order_relaxed);
  }

  // Appends pedidos_http_requests_total, pedidos_http_request_duration_seconds
  // and pedidos_http_open_connections.
  void AppendText(std::string& out) const;

 private:
  static constexpr int kLowestStatus = 100;
  static constexpr int kStatusCount = 500;  // 100 to 599

  std::array<std::array<std::atomic<std::uint64_t>, kStatusCount>, kMetricsRouteCount> requests_{};
  std::array<DurationHistogram, kMetricsRouteCount> latency_{};
  std::atomic<std::int64_t> open_connections_{0};
};

}  // namespace pedidos
