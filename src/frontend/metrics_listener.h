// The metrics listener of pedidos-httpd: a socket of its own, apart from the
// service port, that answers GET (or HEAD) of three paths and closes each
// connection after one answer. Off unless --metrics-port is given.
//
//   /metrics  the Prometheus text format (what `render` returns);
//   /ready    200 "ready" while the instance serves and its database
//             answers (what `readiness` says), 503 with the reason
//             otherwise, among them "draining" once a stop has begun: for a
//             load balancer's health check and for restart scripts;
//   /healthz  200 "alive" while the process answers at all, draining too:
//             for a liveness check, which should restart the instance only
//             when this fails.
//
// Idle connections cannot keep a scrape out: a connection must bring its
// request head within 1 s, and when 64 connections are open a new one takes
// the place of the oldest that has not brought its request yet.
//
// Also the bind-and-listen step that both listeners share, with errors that
// name the address and port.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pedidos {

// Opens, binds and listens on address:port. Fails with std::runtime_error
// "cannot listen on 127.0.0.1:8080: Address already in use" (`purpose`
// "" ; "for metrics " gives "cannot listen for metrics on ...").
void ListenOn(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address,
              std::uint16_t port, std::string_view purpose);

// "ADDRESS:PORT", IPv6 addresses in brackets.
[[nodiscard]] std::string HostAndPort(const std::string& address, std::uint16_t port);

class MetricsListener {
 public:
  // Listens on address:port (see ListenOn) and serves on `io`, which must be
  // run by one thread: every handler, and `render` once per scrape, runs on
  // it.
  // `readiness` returns the reason the instance is not ready, empty when it
  // is; it runs on io's thread and must not block.
  MetricsListener(boost::asio::io_context& io, const std::string& address, std::uint16_t port,
                  std::function<std::string()> render, std::function<std::string()> readiness);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // Stops accepting; scrapes under way finish. Call on one of io's threads
  // or before they run.
  void Close();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pedidos
