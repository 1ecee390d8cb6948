// A Firebird server instance of the test's own, so that a test may kill,
// stop and restart it while other tests go on using the machine's shared
// server on port 3050.
//
// The instance runs the server binary of the installed package with a root
// folder made here: its own firebird.conf (a free loopback port, Super
// server mode), links to the package's plugins, character sets and
// messages, and a copy of the machine's security database, so that the
// SYSDBA password of the shared server (PEDIDOS_TEST_SERVER_PASSWORD, set by
// scripts/test) is valid here too. Lock and temporary files live in folders
// of its own (FIREBIRD_LOCK, FIREBIRD_TMP). Its databases live in its own
// folder and are never opened by any other engine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "data/sql_connection.h"

namespace pedidos::testing {

class PrivateFirebirdServer {
 public:
  using Clock = std::chrono::steady_clock;

  // Prepares the folder and starts the server; nullptr with `why` filled in
  // when this machine cannot run one (no server package, no readable
  // security database, no password in the environment).
  static std::unique_ptr<PrivateFirebirdServer> Start(std::string& why);

  // Kills the server (SIGCONT first, should it be stopped) and removes its folder.
  ~PrivateFirebirdServer();
  PrivateFirebirdServer(const PrivateFirebirdServer&) = delete;
  PrivateFirebirdServer& operator=(const PrivateFirebirdServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Settings for a database file of this server: "127.0.0.1/PORT:FOLDER/NAME".
  [[nodiscard]] ConnectionSettings DatabaseSettings(const std::string& file_name) const;

  // Kills the server process (SIGKILL) and reaps it.
  void Kill();
  // Stops (SIGSTOP) and continues (SIGCONT) the server process. A stopped
  // server keeps its listening socket: connections are accepted by the
  // kernel and never answered.
  void Stop();
  void Continue();
  // Starts the server process again and waits (at most 20 s) until its port
  // accepts connections; the moment it was first seen listening. Fails the
  // test when it does not come up.
  Clock::time_point Restart();

  // The server's own log so far (firebird.log in its root folder).
  [[nodiscard]] std::string Log() const;

 private:
  PrivateFirebirdServer() = default;
  [[nodiscard]] bool Launch(std::string& why);
  [[nodiscard]] bool Listening() const;

  std::filesystem::path folder_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string user_name_;
  std::string password_;
};

}  // namespace pedidos::testing
