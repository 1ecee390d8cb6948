// pedidos-httpd's HTTP/1.1 server: accepts connections, reads requests with
// Boost.Beast's parser and hands each one to the extension library through an
// extension control block, then frames what the extension writes as an
// HTTP/1.1 response.
//
// What a client can count on:
// - keep-alive (HTTP/1.1 by default, HTTP/1.0 on request) and pipelined
//   requests; request bodies with Content-Length or chunked;
// - a request body over max_body_size gets 413, a request line and fields over
//   max_header_size get 431, a malformed request 400, a path outside the script
//   name 404; a connection beyond max_connections, or beyond
//   max_connections_per_client from its client (trusted proxies aside), and a
//   body that finds max_body_memory in use get 503; each of these closes the
//   connection;
// - a header must arrive within read_timeout (else 408); a body must arrive
//   whole within max_body_time, and at min_body_rate over each read_timeout
//   (else 408); each wait to take response bytes is bounded by write_timeout;
//   an idle keep-alive connection is closed after idle_timeout;
// - a response carries the extension's Content-Length when it gave one, else
//   the front end's own when the whole response was written before the request
//   completed, else chunked framing (HTTP/1.1) or the end of the connection
//   (HTTP/1.0); HEAD, 1xx, 204 and 304 responses carry no body; a request line
//   without a protocol version (HTTP/0.9) gets the body alone;
// - Shutdown stops accepting, closes idle connections, lets every request whose
//   header has arrived finish (up to shutdown_timeout) and then returns from Run.
//
// Every refusal of the front end's own (the 4xx and 503 answers above, but
// 404) is written as one line on standard error, under the error log's flood
// bound, and counted by kind in the metrics.
//
// The extension sees one call of HttpExtensionProc per request, made once the
// whole body has arrived: no thread of the extension ever waits for a client.
// The control block holds the whole body (cbAvailable == cbTotalBytes, and
// CONTENT_LENGTH its length, chunked or not); ReadClient gives nothing more.
// The extension may complete the request before returning or later, from any
// thread, through DONE_WITH_SESSION.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "frontend/access_log.h"
#include "frontend/extension_library.h"
#include "frontend/server_options.h"

namespace pedidos {

class HttpServer {
 public:
  // Binds and listens on the options' address and port, and on the metrics
  // address and port when the options ask for metrics. Fails with
  // std::runtime_error naming the address, port and cause ("cannot listen on
  // 127.0.0.1:8080: Address already in use"). The extension and the log must
  // outlive the server.
  HttpServer(const ServerOptions& options, const ExtensionLibrary& extension, AccessLog& log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port and "http://ADDRESS:PORT/SCRIPT-NAME".
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string url() const;
  // "http://ADDRESS:PORT/metrics" of the metrics listener; empty without one.
  [[nodiscard]] std::string metrics_url() const;

  // Serves on the option's number of threads (the caller's among them) until a
  // shutdown has drained, SIGTERM and SIGINT starting one. Returns true when
  // every running request finished, false when shutdown_timeout cut them off.
  bool Run();
  // Starts a shutdown. Thread-safe; does not wait. The start of a shutdown
  // is one line on standard output: "pedidos-httpd: stopping on SIGTERM: N
  // connections open, M requests running".
  void Shutdown();

  // After Run: what stopped the server ("SIGTERM", "SIGINT", "a shutdown
  // request"), the time since the stop began, and the requests the
  // extension still has.
  [[nodiscard]] std::string StopReason() const;
  [[nodiscard]] std::chrono::steady_clock::duration StopTime() const;
  [[nodiscard]] int RequestsRunning() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pedidos
