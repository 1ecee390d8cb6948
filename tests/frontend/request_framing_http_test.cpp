// Requests whose body the front end cannot delimit, and HTTP/1.1 requests
// without Host, over real HTTP against the probe extension: each is answered
// 400 and closed by the front end itself, and neither it nor a request hidden
// in its body reaches the extension, however the bytes arrive.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "frontend/http_test_support.h"

namespace pedidos::testing {
namespace {

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kProbe = PEDIDOS_PROBE_EXTENSION_PATH;

// A request hidden where the body should be, whose answer would show as
// "abcdefg"; the connection would end after it.
const std::string kSmuggled = "GET /fixed?7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

std::string Post(const std::string& version, const std::string& fields) {
  return "POST /echo " + version + "\r\n" + fields + "\r\n" + kSmuggled;
}

// The requests the probe was handed so far, its own counting queries left out.
std::string Calls(int port) {
  const auto response = Exchange(port, Request("GET", "/calls"));
  return response ? response->body : "(no answer)";
}

// How many responses `bytes` holds: the status lines at their start.
int CountResponses(const std::string& bytes) {
  int count = 0;
  for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = bytes.find("HTTP/1.1 ", at + 1)) {
    if (at == 0 || bytes.compare(at - 2, 2, "\r\n") == 0 || bytes.compare(at - 1, 1, "\n") == 0)
      ++count;
  }
  return count;
}

TEST(FrontEndFramingTest, AnUndelimitedBodyIsRefusedAndNeverReadAsARequest) {
  ServerProcess server(kHttpd, {"--extension", kProbe});
  ASSERT_NE(server.port(), 0) << server.Output();
  const std::string before = Calls(server.port());
  ASSERT_EQ(before, "calls=0");

  // What is taken: a chunked body, whose end is known, and the request after it.
  {
    HttpConnection connection(server.port());
    ASSERT_TRUE(connection.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
        kSmuggled));
    const auto echo = connection.Read();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->status, 200);
    EXPECT_EQ(echo->body.substr(0, 27), "available=0 total=0 read=0 ");
    const auto next = connection.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "abcdefg");
  }
  ASSERT_EQ(Calls(server.port()), "calls=2");

  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"gzip", Post("HTTP/1.1", "Host: x\r\nTransfer-Encoding: gzip\r\n")},
      {"identity", Post("HTTP/1.1", "Host: x\r\nTransfer-Encoding: identity\r\n")},
      {"xchunked", Post("HTTP/1.1", "Host: x\r\nTransfer-Encoding: xchunked\r\n")},
      {"chunked, identity",
       Post("HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked, identity\r\n")},
      {"gzip, chunked", Post("HTTP/1.1", "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n")},
      {"an empty element", Post("HTTP/1.1", "Host: x\r\nTransfer-Encoding: chunked,\r\n")},
      {"an empty field", Post("HTTP/1.1", "Host: x\r\nTransfer-Encoding:\r\n")},
      {"two fields: chunked, identity",
       Post("HTTP/1.1",
            "Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n")},
      {"two fields: gzip, chunked",
       Post("HTTP/1.1", "Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n")},
      {"gzip and a length",
       Post("HTTP/1.1", "Host: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n")},
      {"a length and chunked",
       Post("HTTP/1.1", "Host: x\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n")},
      {"chunked in HTTP/1.0",
       Post("HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n")},
      {"HTTP/1.1 without Host", Post("HTTP/1.1", "Content-Length: 0\r\n")},
  };
  for (const auto& c : cases) {
    const std::size_t head_end = c.request.find("\r\n\r\n") + 4;
    // At once, and the head alone first, with the rest once the head has been read.
    for (const bool head_first : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (head_first ? ", the head first" : ", at once"));
      HttpConnection connection(server.port());
      if (head_first) {
        ASSERT_TRUE(connection.Send(c.request.substr(0, head_end)));
        std::this_thread::sleep_for(50ms);
        (void)connection.Send(c.request.substr(head_end));  // the server may have closed already
      } else {
        ASSERT_TRUE(connection.Send(c.request));
      }
      const auto bytes = connection.ReadToEnd(10s);
      ASSERT_TRUE(bytes) << "the connection stayed open";
      EXPECT_EQ(bytes->substr(0, 25), "HTTP/1.1 400 Bad Request\r");
      EXPECT_NE(bytes->find("\r\nConnection: close\r\n"), std::string::npos) << *bytes;
      EXPECT_EQ(CountResponses(*bytes), 1) << *bytes;
      EXPECT_EQ(bytes->find("abcdefg"), std::string::npos) << "the body was served as a request";
    }
  }
  EXPECT_EQ(Calls(server.port()), "calls=2") << "a refused request reached the extension";
}

}  // namespace
}  // namespace pedidos::testing
