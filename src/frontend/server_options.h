// Command line of pedidos-httpd: where it listens, which extension library it
// loads and under which script name, and the limits it puts on connections and
// requests.
//
// Kept apart from main() so that the parsing runs in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/client_connections.h"

namespace pedidos {

// Exit codes of pedidos-httpd; 0 to 2 mean what they mean for the admin tool.
inline constexpr int kHttpdExitOk = 0;
inline constexpr int kHttpdExitFailure =
    1;  // the server could not start (address in use, ...) or failed
inline constexpr int kHttpdExitUsage = 2;  // wrong arguments
// The extension library could not be loaded or refused to start (for the
// service library: missing or invalid settings). Starting again without a
// change fails the same way, so a supervisor should not retry.
inline constexpr int kHttpdExitExtension = 3;

struct ServerOptions {
  // Address to listen on; loopback unless told otherwise.
  std::string listen_address = "127.0.0.1";
  // TCP port; 0 takes an ephemeral port (the bound URL is printed).
  std::uint16_t port = 8080;
  // Path of the extension library; empty means pedidos.so beside the executable.
  std::string extension_path;
  // The extension's mount point: "" (the root) or "/name" without a trailing
  // slash. SCRIPT_NAME is this text; PATH_INFO is the rest of the path.
  std::string script_name;
  // Threads that run the network loop and call HttpExtensionProc. An extension
  // that handles requests on the caller's thread can run at most this many at
  // once.
  // Network threads; 0 for the default of 4. They only read requests, hand
  // them to the extension and go on; the extension answers from threads of
  // its own. Every idle network thread waits on the event loop's condition
  // variable, which each answer handed back from an extension thread must
  // signal, so more threads than needed cost: on 15 processors, GET
  // /wsdl/Ifuncoes at 25 connections served 50 000 requests a second with one
  // thread per processor and 150 000 with 4.
  unsigned threads = 0;
  std::size_t max_connections = 1024;
  // Connections one client (an IPv4 address, an IPv6 /64) may hold open at
  // once; beyond them it gets 503 and the connection is closed, and other
  // clients are served. 64 is well above the 25 requests the service runs
  // at once, so one client can still keep every worker busy, and leaves
  // room for 16 such clients within max_connections.
  std::size_t max_connections_per_client = 64;
  // Clients whose connections are not counted per client: proxies, which
  // carry many clients over one address and limit them themselves. By
  // default loopback, where the shipped nginx connects from.
  std::vector<ClientNetwork> trusted_proxies = LoopbackNetworks();
  // Larger bodies are answered with 413. At most 4 GiB - 1: a body is handed
  // to the extension whole, in one buffer.
  std::uint64_t max_body_size = 16u << 20;
  std::uint32_t max_header_size = 16u << 10;  // request line and fields; 431 beyond
  // Body bytes each connection buffers in memory of its own; beyond them a
  // body takes from max_body_memory.
  std::uint32_t preread_size = 48u << 10;
  // Memory for the parts of bodies beyond preread_size, for all connections
  // together, from the first byte received to the end of the request: a
  // body that would need more than is left gets 503. At least max_body_size,
  // so that the largest body fits when nothing else holds the memory.
  std::uint64_t max_body_memory = 256u << 20;
  // A keep-alive connection without a new request is closed after this.
  std::chrono::milliseconds idle_timeout{30'000};
  // A request's header must arrive within this; each later wait for body
  // bytes is bounded by it too.
  std::chrono::milliseconds read_timeout{30'000};
  // A body must arrive at this many bytes per second at least, averaged over
  // each read_timeout: a client that trickles it slower is answered 408
  // instead of holding its connection and memory for as long as it likes.
  std::uint32_t min_body_rate = 500;
  // A body must arrive whole within this from the end of its header, however
  // fast its parts come, else 408: the largest body (16 MiB) fits at 280 KB
  // a second.
  std::chrono::milliseconds max_body_time{60'000};
  // Each wait for the client to take response bytes is bounded by this.
  std::chrono::milliseconds write_timeout{30'000};
  // On SIGTERM or SIGINT, running requests get this long to finish.
  std::chrono::milliseconds shutdown_timeout{120'000};
  // On SIGTERM or SIGINT the listening socket closes at once; connections
  // already open may still bring a request for this long (each answered
  // with Connection: close), and then the idle ones are closed. A proxy
  // that keeps connections to the instance (nginx's keepalive) may have
  // picked one of them for a request just as the instance closes it; within
  // the drain time it instead gets its answer and the close, and picks a
  // connection to another instance for the next request.
  std::chrono::milliseconds drain_time{1'000};
  // Access log destination: "-" for standard output, "off", or a file path
  // (appended to).
  std::string access_log = "-";
  // The metrics listener (GET /metrics, Prometheus text format) on a socket
  // of its own: off unless a port is given; 0 takes an ephemeral port.
  std::string metrics_listen_address = "127.0.0.1";
  std::optional<std::uint16_t> metrics_port;
};

// Result of parsing a command line: options, or help text to show, or an error.
struct ParsedCommandLine {
  std::optional<ServerOptions> options;  // set when the server is to start
  bool show_help = false;
  bool show_version = false;
  std::string error;  // set for wrong arguments
};

// Parses the arguments (without the program name). Never throws.
[[nodiscard]] ParsedCommandLine ParseServerCommandLine(const std::vector<std::string>& args);

// The --help text.
[[nodiscard]] const char* ServerUsage();

}  // namespace pedidos
