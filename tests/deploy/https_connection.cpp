/*
 * Sends HTTPS POST requests over one kept TLS connection and turns each outcome into a status and
 * body or an error text. Post opens the connection when none stands, then writes the request and
 * reads the answer by asynchronous operations that are run to their end before it returns, so
 * callers see a blocking call with a time limit. The presence of the stream is the whole
 * connection state: a failure or a closing answer resets it, and the next Post connects anew.
 */
#include "deploy/https_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

namespace pedidos::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct HttpsConnection::State {
  State(int port_number, const std::string& ca_file) : port(port_number) {
    // Throws when the CA file cannot be loaded, so construction fails instead of the first
    // request.
    tls.load_verify_file(ca_file);
    tls.set_verify_mode(ssl::verify_peer);
  }

  // Runs the operations started on the stream to their end; the stream's
  // expiry cancels whatever still waits past the timeout.
  void RunToEnd() {
    // A context that has run out of work is stopped; without the restart the next run would return
    // at once.
    io.restart();
    io.run();
  }

  // A new connection with its TLS handshake; an empty text when it stands.
  std::string Open(std::chrono::milliseconds timeout) {
    stream.emplace(io, tls);
    stream->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    auto& socket = beast::get_lowest_layer(*stream);
    // Set once, so connecting and the handshake share this time.
    socket.expires_after(timeout);
    beast::error_code failure;
    socket.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
        [&](beast::error_code ec) { failure = ec; });
    RunToEnd();
    if (!failure) {
      stream->async_handshake(ssl::stream_base::client,
                              [&](beast::error_code ec) { failure = ec; });
      RunToEnd();
    }
    if (failure) {
      stream.reset();
      return "cannot connect: " + failure.message();
    }
    ++connections_opened;
    return {};
  }

  // The context and the TLS settings come before the stream that uses them, so the stream is
  // destroyed first.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
  beast::flat_buffer buffer;
  int port;
  int connections_opened = 0;
};

HttpsConnection::HttpsConnection(int port, std::string ca_file)
    : state_(std::make_unique<State>(port, ca_file)) {}

HttpsConnection::~HttpsConnection() = default;

int HttpsConnection::connections_opened() const { return state_->connections_opened; }

HttpsAnswer HttpsConnection::Post(const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  const std::string& body, std::chrono::milliseconds timeout) {
  HttpsAnswer answer;
  State& state = *state_;
  if (!state.stream) {
    answer.error = state.Open(timeout);
    if (!answer.error.empty()) return answer;
    // Bytes left from an earlier connection would otherwise be parsed as the start of the new
    // answer.
    state.buffer.clear();
  }
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(state.port));
  // Setting replaces a field of the same name, so of two equal names the last value is sent.
  for (const auto& [name, value] : fields) request.set(name, value);
  request.body() = body;
  request.prepare_payload();

  // Renews the deadline for this exchange; a kept connection still carries that of its previous
  // one.
  beast::get_lowest_layer(*state.stream).expires_after(timeout);
  beast::error_code failure;
  http::response<http::string_body> response;
  // The read starts inside the write's handler, so a single run covers both, and the captured
  // locals outlive the handlers.
  http::async_write(*state.stream, request, [&](beast::error_code ec, std::size_t) {
    failure = ec;
    if (ec) return;
    http::async_read(*state.stream, state.buffer, response,
                     [&](beast::error_code read_ec, std::size_t) { failure = read_ec; });
  });
  state.RunToEnd();
  if (failure) {
    answer.error = "no answer: " + failure.message();
    state.stream.reset();
    return answer;
  }
  answer.status = static_cast<int>(response.result_int());
  answer.body = std::move(response.body());
  if (!response.keep_alive()) state.stream.reset();
  return answer;
}

}  // namespace pedidos::testing
