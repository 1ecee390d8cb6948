// A pedidos-httpd instance on a fixed loopback port that a test stops and
// starts again on the same port, as an operator restarts pedidos-httpd@PORT
// behind nginx: SIGTERM, the exit, a new process, and the wait until it
// serves. Each run appends to one output file and one access log, so a
// failure shows every run of the instance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "frontend/http_test_support.h"

namespace pedidos::testing {

class RestartableInstance {
 public:
  // Nothing runs until Start(). Each run gets `args` followed by --port
  // `port`, --metrics-port 0 and --access-log, and the environment of this
  // process plus `env` ("NAME=value").
  RestartableInstance(std::string executable, std::vector<std::string> args,
                      std::vector<std::string> env, int port);
  // Kills (SIGKILL) a run still going.
  ~RestartableInstance();
  RestartableInstance(const RestartableInstance&) = delete;
  RestartableInstance& operator=(const RestartableInstance&) = delete;

  // Starts a run and waits up to `timeout` until it serves (Serving()).
  // False when the run ended or did not serve in time; Output() says why.
  [[nodiscard]] bool Start(std::chrono::milliseconds timeout = 20s);
  // True when the current run serves: its metrics listener answers GET
  // /ready with 200. A front end whose metrics listener knows no /ready
  // (404) serves once GET /wsdl/Ifuncoes answers 200 on its port; so does
  // one whose metrics line is not printed yet.
  [[nodiscard]] bool Serving() const;
  void Signal(int signal_number) const;
  // Waits for the current run to end: its exit code, -signal when killed,
  // nullopt on timeout (the run goes on).
  [[nodiscard]] std::optional<int> Wait(std::chrono::milliseconds timeout);

  [[nodiscard]] int port() const { return port_; }
  // The current run's process id, -1 when none runs.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Standard output and error of every run so far.
  [[nodiscard]] std::string Output() const;
  // The access log of every run so far (each run writes it within a second
  // and at its exit).
  [[nodiscard]] std::string AccessLog() const;

 private:
  // The current run's metrics port from its output; 0 while not printed.
  [[nodiscard]] int MetricsPort() const;

  std::string executable_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  int port_;
  std::string output_path_;
  std::string log_path_;
  pid_t pid_ = -1;
  std::size_t run_output_begins_ = 0;  // where the current run's output begins
};

}  // namespace pedidos::testing
