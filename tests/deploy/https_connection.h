// A kept HTTPS connection to nginx on loopback, for the deployment tests'
// clients: requests one after the other on one connection, as a SOAP client
// with keep-alive sends them, the proxy's certificate checked against a CA
// file, every wait bounded. Not thread-safe: one per client thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pedidos::testing {

struct HttpsAnswer {
  int status = 0;  // 0: no answer came (see error)
  std::string body;
  std::string error;  // why no answer came
};

class HttpsConnection {
 public:
  // Connects at the first request.
  HttpsConnection(int port, std::string ca_file);
  ~HttpsConnection();
  HttpsConnection(const HttpsConnection&) = delete;
  HttpsConnection& operator=(const HttpsConnection&) = delete;

  // POSTs `body` to `target` with the header `fields` (name, value) and
  // reads the answer, within `timeout`. Goes on on the same connection
  // unless the proxy ended it with its answer ("Connection: close"); then
  // the next request opens a new one. A request is never sent twice: when
  // the connection fails under it, the answer says so and the connection is
  // dropped.
  [[nodiscard]] HttpsAnswer Post(const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::string& body,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // How many connections it has opened so far.
  [[nodiscard]] int connections_opened() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pedidos::testing
