// Requests whose Host header is not a plain host[:port], and HTTP/1.1
// requests without one, are answered 400 by the front end itself, before the
// extension sees them.
#include <gtest/gtest.h>

#include "frontend/http_test_support.h"

namespace pedidos::testing {
namespace {

// Starts one server with the probe extension and runs a table of requests against it, each through
// its own Exchange call. The body shows who answered: "abc" for /fixed?3 comes from the probe,
// "Bad Request" from the front end.
const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kProbe = PEDIDOS_PROBE_EXTENSION_PATH;

TEST(FrontEndHostTest, AMissingMalformedOrRepeatedHostIsRefusedWith400) {
  ServerProcess server(kHttpd, {"--extension", kProbe});
  ASSERT_NE(server.port(), 0) << server.Output();
  const auto raw = [](const std::string& host_lines) {
    return "GET /fixed?3 HTTP/1.1\r\n" + host_lines + "Connection: close\r\n\r\n";
  };
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {raw("Host: localhost\r\n"), 200},
      {raw("Host: 127.0.0.1:8080\r\n"), 200},
      {raw("Host: [::1]:80\r\n"), 200},
      {raw("Host:   spaced.example  \r\n"), 200},
      {"GET /fixed?3 HTTP/1.0\r\n\r\n", 200},
      {"GET /fixed?3 HTTP/1.0\r\nHost: localhost\r\n\r\n", 200},
      {raw(""), 400},
      {"GET /fixed?3 HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {raw("Host: evil@localhost\r\n"), 400},
      {raw("Host: localhost:\r\n"), 400},
      {raw("Host: local host\r\n"), 400},
      {raw("Host: \r\n"), 400},
      {raw("Host: [::1\r\n"), 400},
      {raw("Host: ::1]\r\n"), 400},
      {raw("Host: localhost:80:80\r\n"), 400},
      {raw("Host: localhost/evil\r\n"), 400},
      {raw("Host: l\x01ocalhost\r\n"), 400},
      {raw("Host: localhost\r\nHost: localhost\r\n"), 400},
      {raw("Host: localhost\r\nhost: evil.example\r\n"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto response = Exchange(server.port(), c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(response->body, "Bad Request\n");
      EXPECT_EQ(response->Header("connection"), "close");
    } else {
      EXPECT_EQ(response->body, "abc");
    }
  }
}

}  // namespace
}  // namespace pedidos::testing
