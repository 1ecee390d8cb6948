// Test support for the front end: pedidos-httpd started as a child process on
// an ephemeral loopback port, and a small blocking HTTP client whose every
// wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pedidos::testing {

using namespace std::chrono_literals;

// A running pedidos-httpd. Killed (SIGKILL) by the destructor when still running.
class ServerProcess {
 public:
  // Starts `executable` with `args` (plus --port 0 and --access-log into a
  // file of its own) and the extra environment `env` ("NAME=value"), then
  // waits up to 20 s for the line with the bound URL. Fails the test (ADD_FAILURE)
  // and leaves port() at 0 when the server does not come up.
  ServerProcess(const std::string& executable, std::vector<std::string> args,
                std::vector<std::string> env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void Signal(int signal_number) const;
  // Waits for the process to end; its exit code, -signal when killed, nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  [[nodiscard]] std::string Output() const;  // standard output and error so far
  // Waits up to `timeout` for `text` to appear in Output(); false when it does not.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  [[nodiscard]] std::string AccessLog() const;  // the access log file so far

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string output_path_;
  std::string log_path_;
};

// The events the probe extension reports as they happen (its
// PEDIDOS_PROBE_EVENTS), so that a test waits for the event itself instead
// of for a time that is usually enough: a FIFO of its own, removed by the
// destructor.
class ProbeEvents {
 public:
  ProbeEvents();
  ~ProbeEvents();
  ProbeEvents(const ProbeEvents&) = delete;
  ProbeEvents& operator=(const ProbeEvents&) = delete;

  // "PEDIDOS_PROBE_EVENTS=<the FIFO>", for the server's environment.
  [[nodiscard]] std::string Environment() const;
  // Waits up to `timeout` for the next line to be `event` (earlier lines of
  // other events are dropped); false when it does not come in time.
  bool WaitFor(const std::string& event, std::chrono::milliseconds timeout);

 private:
  std::string path_;
  int fd_ = -1;
  std::string buffer_;
};

// Runs `executable` with `args` to its end (at most `timeout`, then it is
// killed); exit code and output.
// Starts `executable` with `args` and this process's environment followed by
// `env`; both output streams go to `output_path` (truncated, or appended to
// with `append`), standard input is /dev/null. The pid, or minus the error
// number when it cannot be started.
pid_t SpawnProcess(const std::string& executable, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& output_path,
                   bool append);

struct RunResult {
  int exit_code = -1;
  std::string output;
};
RunResult RunToEnd(const std::string& executable, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}, std::chrono::seconds timeout = 20s);

// The program `name` on PATH (/usr/bin:/bin without one), or empty.
std::string FindProgram(const std::string& name);

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::map<std::string, std::string>
      headers;  // names in lower case; repeated fields joined by ", "
  std::string body;
  bool chunked = false;
  [[nodiscard]] std::string Header(const std::string& lower_name) const {
    const auto found = headers.find(lower_name);
    return found == headers.end() ? std::string() : found->second;
  }
  [[nodiscard]] bool HasHeader(const std::string& lower_name) const {
    return headers.count(lower_name) != 0;
  }
};

// One TCP connection to 127.0.0.1:port.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  // From `source_address`, a numeric IPv4 address of this machine
  // ("127.0.0.2": another client on loopback).
  HttpConnection(int port, const std::string& source_address);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one response; nullopt when the connection ends or `timeout` passes first.
  // `head_request`: the response to a HEAD carries no body.
  std::optional<HttpResponse> Read(std::chrono::milliseconds timeout = 20s,
                                   bool head_request = false);
  // Reads until the peer closes; the bytes, or nullopt on timeout.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds timeout = 20s);
  // True when the peer has closed (end of stream or reset) within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout);

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// Sends `request` on a fresh connection and reads its response.
std::optional<HttpResponse> Exchange(int port, const std::string& request,
                                     std::chrono::milliseconds timeout = 20s);

// "METHOD target HTTP/1.1" with Host, the extra header lines and the body
// (with Content-Length when `body` is set).
std::string Request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& header_lines = {},
                    const std::optional<std::string>& body = std::nullopt);

// True when a TCP connection to 127.0.0.1:port is refused.
bool ConnectionRefused(int port);

}  // namespace pedidos::testing
