/*
 * Counts answered requests and refusals in fixed arrays of atomics and prints them as Prometheus
 * text. A route, status or refusal kind becomes an array index when it is counted, and RouteName
 * and RefusalName turn the index back into a label when AppendText walks the arrays. The relaxed
 * counters are read one by one without a common snapshot, so text written during traffic may show
 * a request in one metric and not yet in another.
 */
#include "frontend/server_metrics.h"

#include "common/ascii_text.h"

namespace pedidos {

MetricsRoute RouteOfPath(std::string_view path_info) noexcept {
  const auto starts_with = [path_info](std::string_view prefix) {
    return path_info.size() >= prefix.size() &&
           EqualsIgnoreAsciiCase(path_info.substr(0, prefix.size()), prefix);
  };
  // Only the prefix counts, so "/SOAP/orders" and "/soapbox" both give kSoap. kFrontEnd never
  // comes from a path; callers pass it themselves.
  if (starts_with("/soap")) return MetricsRoute::kSoap;
  if (starts_with("/wsdl")) return MetricsRoute::kWsdl;
  if (starts_with("/inspection.wsil")) return MetricsRoute::kInspection;
  return MetricsRoute::kPage;
}

std::string_view RouteName(MetricsRoute route) noexcept {
  switch (route) {
    case MetricsRoute::kSoap:
      return "soap";
    case MetricsRoute::kWsdl:
      return "wsdl";
    case MetricsRoute::kInspection:
      return "inspection";
    case MetricsRoute::kPage:
      return "page";
    case MetricsRoute::kFrontEnd:
      return "front-end";
  }
  // Reached only for a value outside the enumeration. With no default label above, compilers can
  // warn when a new enumerator has no name.
  return "page";
}

std::string_view RefusalName(RefusalKind kind) noexcept {
  switch (kind) {
    case RefusalKind::kMalformed:
      return "malformed";
    case RefusalKind::kHostOrPath:
      return "host-or-path";
    case RefusalKind::kExpectation:
      return "expectation";
    case RefusalKind::kHeaderTooLarge:
      return "header-too-large";
    case RefusalKind::kBodyTooLarge:
      return "body-too-large";
    case RefusalKind::kHeaderTime:
      return "header-time";
    case RefusalKind::kBodyRate:
      return "body-rate";
    case RefusalKind::kBodyTime:
      return "body-time";
    case RefusalKind::kBodyMemory:
      return "body-memory";
    case RefusalKind::kConnections:
      return "connections";
    case RefusalKind::kClientConnections:
      return "client-connections";
  }
  return "malformed";
}

void ServerMetrics::CountRequest(MetricsRoute route, int status_code,
                                 std::chrono::nanoseconds latency) noexcept {
  // Status 404 gets index 304. 99 and 600 both count as 599, which is index 499, the last one;
  // without this the index would leave the array.
  const int status = status_code < kLowestStatus || status_code >= kLowestStatus + kStatusCount
                         ? 599
                         : status_code;
  const auto r = static_cast<std::size_t>(route);
  requests_[r][static_cast<std::size_t>(status - kLowestStatus)].fetch_add(
      1, std::memory_order_relaxed);
  latency_[r].Observe(latency);
}

void ServerMetrics::CountRefusedConnection() noexcept {
  // The zero latency also enters the front-end route's histogram. The kind of the refusal is not
  // counted here; that takes a CountRefusal call.
  CountRequest(MetricsRoute::kFrontEnd, 503, std::chrono::nanoseconds(0));
}

void ServerMetrics::AppendText(std::string& out) const {
  AppendMetricHeader(out, "pedidos_http_requests_total", "counter",
                     "Requests answered, by route and status.");
  for (std::size_t r = 0; r < kMetricsRouteCount; ++r) {
    for (int i = 0; i < kStatusCount; ++i) {
      const std::uint64_t count =
          requests_[r][static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
      // The table has 5 times 500 cells, so statuses not seen yet are left out. The refusal kinds
      // further down are few and are written even at zero.
      if (count == 0) continue;
      const std::string labels = "route=\"" + std::string(RouteName(static_cast<MetricsRoute>(r))) +
                                 "\",status=\"" + std::to_string(kLowestStatus + i) + "\"";
      AppendSample(out, "pedidos_http_requests_total", labels, count);
    }
  }
  AppendMetricHeader(out, "pedidos_http_request_duration_seconds", "histogram",
                     "Time from the end of a request's header to the end of its answer, by route.");
  for (std::size_t r = 0; r < kMetricsRouteCount; ++r) {
    latency_[r].AppendTo(out, "pedidos_http_request_duration_seconds",
                         "route=\"" + std::string(RouteName(static_cast<MetricsRoute>(r))) + "\"");
  }
  AppendMetricHeader(out, "pedidos_http_refusals_total", "counter",
                     "Requests and connections the front end turned away itself, by why.");
  for (std::size_t k = 0; k < kRefusalKindCount; ++k) {
    AppendSample(out, "pedidos_http_refusals_total",
                 "kind=\"" + std::string(RefusalName(static_cast<RefusalKind>(k))) + "\"",
                 refusals_[k].load(std::memory_order_relaxed));
  }
  AppendMetricHeader(out, "pedidos_http_open_connections", "gauge", "Client connections open now.");
  // Read once, so that the test and the cast see the same value. Cast directly, -1 would show as
  // 18446744073709551615.
  const std::int64_t open = OpenConnections();
  AppendSample(out, "pedidos_http_open_connections", "",
               open < 0 ? 0 : static_cast<std::uint64_t>(open));
}

}  // namespace pedidos
