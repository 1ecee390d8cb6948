// The front end's request handling: each input is sent as the raw bytes of
// one connection to an HttpServer on loopback (the client then closes its
// sending side), and the answer is read until the server closes. Requests go
// to an extension that echoes what it was given (echo_extension.cpp), so the
// parser, the server variables, ReadClient, response framing and keep-alive
// all see the input.
//
// Timeouts are short so that incomplete requests end quickly; a connection
// that stays open well beyond them is a hang and stops the run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "frontend/access_log.h"
#include "frontend/extension_library.h"
#include "frontend/http_server.h"
#include "frontend/server_options.h"

namespace {

std::uint16_t ServerPort() {
  static const std::uint16_t port = [] {
    pedidos::ServerOptions options;
    options.port = 0;
    options.extension_path = PEDIDOS_ECHO_EXTENSION_PATH;
    options.threads = 2;
    options.max_body_size = 64u << 10;
    options.max_header_size = 4u << 10;
    options.preread_size = 1000;
    options.idle_timeout = std::chrono::milliseconds(300);
    options.read_timeout = std::chrono::milliseconds(300);
    options.write_timeout = std::chrono::milliseconds(300);
    options.access_log = "off";
    auto* extension = new pedidos::ExtensionLibrary(options.extension_path);
    extension->Start();
    auto* log = new pedidos::AccessLog(options.access_log);
    auto* server = new pedidos::HttpServer(options, *extension, *log);
    std::thread([server] { server->Run(); }).detach();
    return server->port();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint16_t port = ServerPort();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Every connection leaves a TIME_WAIT entry behind on the server's side for a
  // minute; thousands of inputs a second would soon reuse the 4-tuple of one
  // of them and wait on TCP rather than on the server. Spreading the source
  // over the loopback network gives each source address its own ports.
  static std::uint32_t next_source = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000001u + (next_source++ % 250u) * 256u + 1u);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  const auto start = std::chrono::steady_clock::now();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == ECONNRESET) break;
      __builtin_trap();  // still open after 5 s of silence: the server hangs
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) __builtin_trap();
  }
  ::close(fd);
  return 0;
}
