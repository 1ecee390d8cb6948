// The front end's request handling: each input is sent as the raw bytes of
// one connection to an HttpServer on loopback (the client then closes its
// sending side), and the answer is read until the server closes. Requests go
// to an extension that echoes what it was given (echo_extension.cpp), so the
// parser, the server variables, ReadClient, response framing and keep-alive
// all see the input.
//
// Timeouts are short so that incomplete requests end quickly; a connection
// that stays open well beyond them is a hang and stops the run.
//
// libFuzzer's timeout watch raises SIGALRM every few seconds without
// SA_RESTART, so any of the client's system calls here may fail with EINTR;
// each one is retried, and the client's waits are measured against its own
// deadlines rather than socket timeouts that an interrupted call restarts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

using Clock = std::chrono::steady_clock;

[[noreturn]] void Hang(const char* what) {
  std::fprintf(stderr, "frontend_fuzzer: %s\n", what);
  __builtin_trap();
}

// Waits for `events` on `fd` until `deadline`; false when it passed first.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd descriptor{fd, events, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// connect() that an interrupting signal does not cut short.
bool Connect(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  // The connection goes on in the background; its outcome is in SO_ERROR.
  if (!WaitFor(fd, POLLOUT, Clock::now() + std::chrono::seconds(5))) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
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
  if (!Connect(fd, address)) {
    ::close(fd);
    return 0;
  }
  // Sending waits at most 5 s whenever the server takes no bytes.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
               WaitFor(fd, POLLOUT, Clock::now() + std::chrono::seconds(5))) {
      continue;
    } else {
      break;  // the server may answer and close before reading everything
    }
  }
  ::shutdown(fd, SHUT_WR);
  // The server must close within 10 s, and may stay silent 5 s at most.
  const auto end = Clock::now() + std::chrono::seconds(10);
  char buffer[65536];
  for (;;) {
    const auto silence_end = std::min(end, Clock::now() + std::chrono::seconds(5));
    if (!WaitFor(fd, POLLIN, silence_end)) {
      Hang(silence_end == end ? "the server did not close the connection within 10 s"
                              : "the server neither answered nor closed the connection for 5 s");
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNRESET) break;
      std::fprintf(stderr, "frontend_fuzzer: recv failed: %s\n", std::strerror(errno));
      __builtin_trap();
    }
  }
  ::close(fd);
  return 0;
}
