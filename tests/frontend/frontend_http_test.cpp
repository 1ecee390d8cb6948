// The front end over real HTTP, against the probe extension: framing,
// keep-alive, request bodies, server variables, limits, timeouts, the
// connection limit, start-up failures and shutdown.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "frontend/http_test_support.h"

namespace pedidos::testing {
namespace {

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kProbe = PEDIDOS_PROBE_EXTENSION_PATH;

// Repeats the alphabet, so lost, doubled or shifted bytes show up in a comparison: Pattern(3) is
// "abc" and Pattern(28) ends in "zab". The probe's /fixed and /chunks answers are compared with
// it.
std::string Pattern(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Must yield the same number as the hash the probe reports from /echo, starting value included.
// The multiplication wraps modulo 2^64, and the unsigned char keeps bytes above 127 from being
// sign-extended.
std::uint64_t Fnv(const std::string& data) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Sizes are written in hex, as chunked coding requires: 1000 bytes in pieces of 7000 become one
// chunk headed "3e8". An empty body gives the closing chunk alone. `piece` must not be 0, or the
// loop would never advance.
std::string Chunked(const std::string& body, std::size_t piece) {
  std::ostringstream out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    out << std::hex << part.size() << "\r\n" << part << "\r\n";
  }
  out << "0\r\n\r\n";
  return out.str();
}

// Every case runs with the probe answering on the network thread and with it
// answering later from a thread of its own.
class ProbeTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess(kHttpd, {"--extension", kProbe, "--threads", "4"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  int port() const { return server_->port(); }
  std::string Path(const std::string& probe) const { return GetParam() + probe; }

  static ServerProcess* server_;
};
ServerProcess* ProbeTest::server_ = nullptr;

INSTANTIATE_TEST_SUITE_P(Completion, ProbeTest, ::testing::Values("", "/async"),
                         [](const auto& test_info) {
                           return test_info.param.empty() ? "Synchronous" : "Asynchronous";
                         });

TEST_P(ProbeTest, FramesBodiesOfEverySizeWithTheirLength) {
  // Covers the empty body, which must still carry a length of 0, both sides of 65536 bytes, and a
  // body several times that size.
  for (std::size_t size : {0u, 1u, 8191u, 65535u, 65536u, 65537u, 300000u}) {
    SCOPED_TRACE(size);
    const auto response = Exchange(port(), Request("GET", Path("/fixed?") + std::to_string(size)));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(response->Header("content-length"), std::to_string(size));
    EXPECT_EQ(response->body, Pattern(size));
    EXPECT_FALSE(response->Header("date").empty());
  }
}

TEST_P(ProbeTest, ResponsesWithoutLengthAreMeasuredOrChunked) {
  struct Case {
    std::size_t piece, count;
    bool http10;
    const char* framing;  // "length", "chunked" or "close"
  } cases[] = {
      {100, 3, false, "length"},     // short: the front end measures it
      {40000, 5, false, "chunked"},  // longer than the response buffer
      {40000, 5, true, "close"},     // HTTP/1.0 cannot take chunks
      {0, 0, false, "length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.piece) + "x" + std::to_string(c.count) +
                 (c.http10 ? " 1.0" : " 1.1"));
    std::string request =
        Request("GET", Path("/chunks?") + std::to_string(c.piece) + "," + std::to_string(c.count));
    if (c.http10) request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    HttpConnection connection(port());
    ASSERT_TRUE(connection.Send(request));
    const auto response = connection.Read();
    ASSERT_TRUE(response);
    std::string expected;
    for (std::size_t i = 0; i < c.count; ++i) expected += Pattern(c.piece);
    EXPECT_EQ(response->body, expected);
    const std::string framing = c.framing;
    EXPECT_EQ(response->chunked, framing == "chunked");
    EXPECT_EQ(response->HasHeader("content-length"), framing == "length");
    if (framing == "close") {
      EXPECT_EQ(response->Header("connection"), "close");
    }
  }
}

TEST_P(ProbeTest, KeepsTheConnectionForSuccessiveAndPipelinedRequests) {
  HttpConnection connection(port());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(connection.Send(Request("GET", Path("/fixed?") + std::to_string(i))));
    const auto response = connection.Read();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->body, Pattern(static_cast<std::size_t>(i)));
    EXPECT_FALSE(response->HasHeader("connection"));
  }
  ASSERT_TRUE(connection.Send(Request("POST", Path("/echo"), {}, std::string("abc")) +
                              Request("GET", Path("/fixed?7")) + Request("GET", Path("/fixed?2"))));
  const auto echo = connection.Read();
  const auto seven = connection.Read();
  const auto two = connection.Read();
  ASSERT_TRUE(echo && seven && two);
  EXPECT_EQ(echo->body, "available=3 total=3 read=3 hash=" + std::to_string(Fnv("abc")) + " ok=1");
  EXPECT_EQ(seven->body, Pattern(7));
  EXPECT_EQ(two->body, Pattern(2));

  // HTTP/1.0 keeps the connection only when asked to.
  ASSERT_TRUE(
      connection.Send("GET " + Path("/fixed?1") + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const auto kept = connection.Read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Header("connection"), "keep-alive");
  ASSERT_TRUE(connection.Send("GET " + Path("/fixed?1") + " HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(connection.Read());
  EXPECT_TRUE(connection.ClosedWithin(5s));
}

// The thread that completes a request goes on with the connection's next
// one: a long pipeline must be answered in order, whether the requests are
// answered at once (on the network thread) or from the extension's threads,
// without the stack growing with every request.
TEST_P(ProbeTest, ALongPipelineIsAnsweredInOrder) {
  constexpr int kRequests = 5000;
  HttpConnection connection(port());
  // Sending has a thread of its own: if nobody read the answers while 5000 requests were written,
  // the socket buffers could fill in both directions and both sides would wait for each other.
  std::thread sender([&] {
    std::string batch;
    for (int i = 0; i < kRequests; ++i) {
      // Lengths run from 0 to 6 and around again, so neighbouring answers differ and a swapped or
      // missing one is noticed.
      batch += Request("GET", Path("/fixed?") + std::to_string(i % 7));
      // Sends in blocks of a little over 16384 bytes; the second condition sends the remainder
      // with the last request.
      if (batch.size() > 16384 || i + 1 == kRequests) {
        if (!connection.Send(batch)) return;
        batch.clear();
      }
    }
  });
  int answered = 0;
  // Stops at the first missing or wrong answer, so `answered` in a failure names the position
  // where the order broke.
  for (; answered < kRequests; ++answered) {
    const auto response = connection.Read();
    if (!response) break;
    if (response->body != Pattern(static_cast<std::size_t>(answered % 7))) break;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

// The whole body has arrived before the extension is called, so that none
// of its threads waits for a client: the control block holds all of it,
// chunked or not, and its length is known.
TEST_P(ProbeTest, HandsOverTheWholeBodyInTheControlBlock) {
  struct Case {
    std::size_t size;
    bool chunked;
    std::size_t available;
    std::uint64_t total;
  } cases[] = {
      {0, false, 0, 0},
      {1000, false, 1000, 1000},
      {49152, false, 49152, 49152},
      {200000, false, 200000, 200000},  // beyond the connection's own part: from the shared memory
      {1000, true, 1000, 1000},
      {200000, true, 200000, 200000},
      {3000000, true, 3000000, 3000000},  // grown several times while it arrives
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    const std::string body = Pattern(c.size);
    std::string request;
    if (c.chunked) {
      request = "POST " + Path("/echo") +
                " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 7000);
    } else {
      request = Request("POST", Path("/echo"), {"Content-Type: application/octet-stream"}, body);
    }
    const auto response = Exchange(port(), request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "available=" + std::to_string(c.available) + " total=" +
                                  std::to_string(c.total) + " read=" + std::to_string(c.size) +
                                  " hash=" + std::to_string(Fnv(body)) + " ok=1");
  }
}

TEST_P(ProbeTest, ServerVariablesAndTheirBufferSizes) {
  const std::string target = Path("/var?");
  struct Case {
    std::string variable;
    std::vector<std::string> headers;
    std::string value;  // "" with known=false: unknown variable
    bool known = true;
  } cases[] = {
      {"SERVER_PROTOCOL", {}, "HTTP/1.1"},
      {"REQUEST_METHOD", {}, "POST"},
      {"QUERY_STRING", {}, "QUERY_STRING"},
      {"PATH_INFO", {}, Path("/var")},
      {"URL", {}, Path("/var")},
      {"SCRIPT_NAME", {}, ""},
      {"CONTENT_LENGTH", {}, "2"},
      {"CONTENT_TYPE", {"Content-Type: text/xml; charset=utf-8"}, "text/xml; charset=utf-8"},
      {"REMOTE_ADDR", {}, "127.0.0.1"},
      {"SERVER_NAME", {}, "127.0.0.1"},
      {"SERVER_PORT", {}, std::to_string(port())},
      {"HTTPS", {}, "off"},
      {"HTTP_HOST", {}, "127.0.0.1"},
      {"HTTP_SOAPACTION", {"SOAPAction: \"urn:x#y\""}, "\"urn:x#y\""},
      {"HTTP_X_CUSTOM_HEADER", {"x-custom-header: one", "X-Custom-Header: two"}, "one, two"},
      {"HTTP_X_LONG", {"X-Long: " + std::string(5000, 'L')}, std::string(5000, 'L')},
      {"HTTP_X_ABSENT", {}, "", false},
      {"NO_SUCH_VARIABLE", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    const auto response =
        Exchange(port(), Request("POST", target + c.variable, c.headers, std::string("{}")));
    ASSERT_TRUE(response);
    if (!c.known) {
      EXPECT_EQ(response->status, 404);
      continue;
    }
    EXPECT_EQ(response->body, "size=" + std::to_string(c.value.size() + 1) + " value=" + c.value);
  }
}

TEST_P(ProbeTest, StatusAndFieldsComeFromTheExtensionButFramingFromTheFrontEnd) {
  // The status line follows the status text, not dwHttpStatusCode.
  const auto status = Exchange(port(), Request("GET", Path("/status?207")));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(status->body, "ok");

  HttpConnection connection(port());
  ASSERT_TRUE(connection.Send(Request("GET", Path("/headers"))));
  const auto headers = connection.Read();
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(headers->Header("x-good"), "1");
  // The first field is passed on, but these three are not: the connection and its framing are the
  // front end's to decide, whatever the extension writes.
  EXPECT_FALSE(headers->HasHeader("x-injected"));
  EXPECT_FALSE(headers->HasHeader("keep-alive"));
  EXPECT_FALSE(headers->HasHeader("connection"));
  EXPECT_FALSE(headers->chunked);
  EXPECT_EQ(headers->body, "ok");
  // The extension's "Connection: close" did not end the connection.
  ASSERT_TRUE(connection.Send(Request("GET", Path("/fixed?3"))));
  const auto next = connection.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "abc");

  // A failure in the extension still reaches the client as a complete answer.
  const auto failed = Exchange(port(), Request("GET", Path("/error")));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);

  // HEAD reports the length GET would have, without the body. For /chunks the extension gives no
  // length, so the front end has to measure 10 bytes twice to arrive at 20.
  const auto head = Exchange(port(), Request("HEAD", Path("/fixed?10")));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("content-length"), "10");
  const auto head_measured = Exchange(port(), Request("HEAD", Path("/chunks?10,2")));
  ASSERT_TRUE(head_measured);
  EXPECT_EQ(head_measured->Header("content-length"), "20");
}

// This is the HTTP/0.9 form: one line, no headers, and an answer without a status line that lasts
// until the connection closes. Hence ReadToEnd instead of Read, and an empty protocol with only
// its null counted.
TEST_P(ProbeTest, ARequestWithoutProtocolVersionGetsTheBodyAlone) {
  HttpConnection connection(port());
  ASSERT_TRUE(connection.Send("GET " + Path("/var?SERVER_PROTOCOL") + "\r\n"));
  EXPECT_EQ(connection.ReadToEnd(), "size=1 value=");
}

TEST(FrontEndLimitsTest, RefusesOversizedRequestsAndSlowClients) {
  ServerProcess server(
      kHttpd, {"--extension", kProbe, "--max-body-size", "100000", "--max-header-size", "8192",
               "--read-timeout", "0.5", "--idle-timeout", "1"});
  const int port = server.port();
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"length over the limit", Request("POST", "/echo", {}, Pattern(100001)), 413},
      {"length at the limit", Request("POST", "/echo", {}, Pattern(100000)), 200},
      {"chunked over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(Pattern(100001), 200000),
       413},
      {"header over the limit", Request("GET", "/fixed?1", {"X-Big: " + std::string(9000, 'b')}),
       431},
      {"malformed request line", "GET\r\n\r\n", 400},
      {"unsupported expectation", Request("POST", "/echo", {"Expect: magic"}, std::string("x")),
       417},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto response = Exchange(port, c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
  }

  // A header that stops arriving is answered with 408 after the read timeout.
  {
    HttpConnection slow(port);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.Send("GET /fixed?1 HTTP/1.1\r\nHost: x\r\n"));
    const auto response = slow.Read(10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 408);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // So is a body that stops arriving before the pre-read part is complete.
  {
    HttpConnection slow(port);
    ASSERT_TRUE(slow.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
    const auto response = slow.Read(10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 408);
  }
  // So is one that stops beyond the pre-read part: the extension is never
  // called with a body that has not arrived whole.
  {
    HttpConnection slow(port);
    ASSERT_TRUE(slow.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" +
                          Pattern(50000)));
    const auto response = slow.Read(10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 408);
    EXPECT_EQ(response->Header("connection"), "close");
  }
  // An idle connection is closed after the idle timeout.
  {
    HttpConnection idle(port);
    ASSERT_TRUE(idle.connected());
    EXPECT_TRUE(idle.ClosedWithin(5s));
  }
  // Expect: 100-continue gets the interim answer before the body is sent.
  {
    HttpConnection patient(port);
    ASSERT_TRUE(patient.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    const auto interim = patient.Read(5s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(patient.Send("xyz"));
    const auto response = patient.Read(5s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body,
              "available=3 total=3 read=3 hash=" + std::to_string(Fnv("xyz")) + " ok=1");
  }
  // Each refusal said why on standard error, with its request's id.
  const std::string output = server.Output();
  for (const char* reason : {
           "413 Payload Too Large: the body exceeds 100000 bytes (--max-body-size)",
           "431 Request Header Fields Too Large: the request line or fields exceed 8192 bytes "
           "(--max-header-size)",
           "400 Bad Request: the request is malformed",
           "417 Expectation Failed: the Expect field asks for other than 100-continue",
           "408 Request Timeout: the header did not arrive within 0.5 s (--read-timeout)",
           "408 Request Timeout: the body came slower than 500 bytes a second over 0.5 s "
           "(--min-body-rate)",
       }) {
    const std::regex line(
        std::string(R"((^|\n)pedidos-httpd: refused request=[0-9a-f]{8}-\d+ from 127\.0\.0\.1: )") +
        std::regex_replace(reason, std::regex(R"([().\-])"), R"(\$&)") + "\n");
    EXPECT_TRUE(std::regex_search(output, line)) << reason << "\n" << output;
  }
}

// A body must arrive whole within --max-body-time, however steadily its
// bytes come; one that is fast enough is served.
TEST(FrontEndLimitsTest, ABodyMustArriveWholeWithinItsTime) {
  ServerProcess server(kHttpd, {"--extension", kProbe, "--max-body-time", "1", "--min-body-rate",
                                "1", "--read-timeout", "5"});
  const int port = server.port();
  ASSERT_NE(port, 0) << server.Output();
  HttpConnection steady(port);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(steady.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  std::optional<HttpResponse> response;
  for (int i = 0; i < 100 && !response; ++i) {
    steady.Send("b");  // a byte every 100 ms: well above the least rate
    response = steady.Read(100ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(response) << "the body went on for 10 s";
  EXPECT_EQ(response->status, 408);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_NE(
      server.Output().find(
          ": 408 Request Timeout: the body did not arrive whole within 1 s (--max-body-time)\n"),
      std::string::npos)
      << server.Output();
  const auto fast = Exchange(port, Request("POST", "/echo", {}, Pattern(100000)));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
}

// The port of the metrics listener, from the start-up line.
int MetricsPort(const ServerProcess& server) {
  const std::string output = server.Output();
  const std::string marker = "pedidos-httpd: metrics on http://127.0.0.1:";
  const std::size_t at = output.find(marker);
  return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + marker.size());
}

// The value of one sample line "name value" of a scrape; -1 when absent.
double Sample(int metrics_port, const std::string& name) {
  const auto scrape = Exchange(metrics_port, Request("GET", "/metrics"), 5s);
  if (!scrape || scrape->status != 200) return -1;
  const std::size_t at = scrape->body.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(scrape->body.substr(at + name.size() + 2));
}

// Bodies beyond each connection's own part share --max-body-memory: a body
// that finds it in use gets 503, a small body is served all the same, and
// every byte comes back once the bodies are done.
TEST(FrontEndLimitsTest, BodiesBeyondTheirMemoryGet503AndSmallOnesAreServed) {
  ServerProcess server(kHttpd, {"--extension", kProbe, "--max-body-size", "200000",
                                "--max-body-memory", "300000", "--metrics-port", "0"});
  ASSERT_NE(server.port(), 0) << server.Output();
  const int metrics = MetricsPort(server);
  ASSERT_NE(metrics, 0) << server.Output();
  const std::string body = Pattern(200000);
  // Three quarters of a 200000-byte body hold 200000 bytes of room, 150848
  // of them (beyond the 49152 of its own) from the shared memory.
  HttpConnection holding(server.port());
  ASSERT_TRUE(holding.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" +
                           body.substr(0, 150000)));
  double in_use = 0;
  for (int attempt = 0; attempt < 100 && in_use != 150848; ++attempt) {
    in_use = Sample(metrics, "pedidos_http_body_memory_bytes");
    if (in_use != 150848) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(in_use, 150848);

  const auto refused = Exchange(server.port(), Request("POST", "/echo", {}, body));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("connection"), "close");
  const auto small = Exchange(server.port(), Request("POST", "/echo", {}, Pattern(40000)));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "available=40000 total=40000 read=40000 hash=" +
                             std::to_string(Fnv(Pattern(40000))) + " ok=1");

  ASSERT_TRUE(holding.Send(body.substr(150000)));
  const auto held = holding.Read(5s);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "available=200000 total=200000 read=200000 hash=" +
                            std::to_string(Fnv(body)) + " ok=1");
  const auto again = Exchange(server.port(), Request("POST", "/echo", {}, body));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // A connection gives its room back once its answer is sent, which may be
  // a moment after the client has read it.
  in_use = Sample(metrics, "pedidos_http_body_memory_bytes");
  for (int attempt = 0; attempt < 100 && in_use != 0; ++attempt) {
    std::this_thread::sleep_for(20ms);
    in_use = Sample(metrics, "pedidos_http_body_memory_bytes");
  }
  EXPECT_EQ(in_use, 0) << "every byte given back";
  EXPECT_EQ(Sample(metrics, "pedidos_http_refusals_total{kind=\"body-memory\"}"), 1);
  EXPECT_NE(server.Output().find(
                ": 503 Service Unavailable: the memory for request bodies is in use (300000 bytes, "
                "--max-body-memory)\n"),
            std::string::npos)
      << server.Output();
}

// One client cannot take every connection: beyond its own limit it gets 503
// while other clients are served. Loopback, where the shipped nginx
// connects from, is exempt unless told otherwise, and so is a trusted proxy.
TEST(FrontEndLimitsTest, AClientBeyondItsConnectionsGets503WhileOthersAreServed) {
  constexpr int kLimit = 3;
  struct Case {
    const char* what;
    std::vector<std::string> trusted;  // --trusted-proxy values
    std::vector<std::string> limited, unlimited;
  } cases[] = {
      {"loopback exempt by default", {}, {}, {"127.0.0.1", "127.0.0.2"}},
      {"nothing exempt", {"none"}, {"127.0.0.1", "127.0.0.2"}, {}},
      {"one trusted proxy", {"127.0.0.1"}, {"127.0.0.2"}, {"127.0.0.1"}},
      {"a trusted network", {"127.0.0.0/31"}, {"127.0.0.2"}, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--extension", kProbe, "--max-connections-per-client",
                                     std::to_string(kLimit)};
    for (const std::string& proxy : c.trusted) {
      args.push_back("--trusted-proxy");
      args.push_back(proxy);
    }
    ServerProcess server(kHttpd, args);
    ASSERT_NE(server.port(), 0) << server.Output();
    // Opens and uses a connection from `source`; true when it was served.
    std::vector<std::unique_ptr<HttpConnection>> open;
    const auto served = [&](const std::string& source) {
      open.push_back(std::make_unique<HttpConnection>(server.port(), source));
      if (!open.back()->connected() || !open.back()->Send(Request("GET", "/fixed?2"))) return false;
      const auto response = open.back()->Read(5s);
      return response && response->status == 200;
    };
    for (const std::string& source : c.limited) {
      SCOPED_TRACE(source);
      for (int i = 0; i < kLimit; ++i) ASSERT_TRUE(served(source)) << i;
      // The next one is answered 503 at once, before it sends anything.
      HttpConnection beyond(server.port(), source);
      const auto refused = beyond.Read(5s);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 503);
      EXPECT_TRUE(beyond.ClosedWithin(2s));
    }
    for (const std::string& source : c.unlimited) {
      SCOPED_TRACE(source);
      for (int i = 0; i < 2 * kLimit; ++i) ASSERT_TRUE(served(source)) << i;
    }
    // A client that closes one of its connections may open another.
    if (!c.limited.empty()) {
      const std::string& source = c.limited.front();
      open.erase(open.begin());
      bool again = false;
      for (int attempt = 0; attempt < 100 && !again; ++attempt) {
        again = served(source);
        if (!again) {
          open.pop_back();
          std::this_thread::sleep_for(20ms);
        }
      }
      EXPECT_TRUE(again);
      EXPECT_NE(
          server.Output().find("pedidos-httpd: refused a connection from " + source +
                               ": 503 Service Unavailable: 3 connections are open from this client "
                               "(--max-connections-per-client)\n"),
          std::string::npos)
          << server.Output();
    }
  }
}

// Connections to the metrics listener that bring no request are closed
// within a second or two, and however many there are, a scrape is answered.
TEST(FrontEndMetricsTest, IdleConnectionsNeverKeepAScrapeOut) {
  ServerProcess server(kHttpd, {"--extension", kProbe, "--metrics-port", "0"});
  const int metrics = MetricsPort(server);
  ASSERT_NE(metrics, 0) << server.Output();
  for (const std::string_view idle_kind : {"silent", "half a head"}) {
    SCOPED_TRACE(idle_kind);
    std::vector<std::unique_ptr<HttpConnection>> idle;
    for (int i = 0; i < 100; ++i) {
      idle.push_back(std::make_unique<HttpConnection>(metrics));
      ASSERT_TRUE(idle.back()->connected());
      if (idle_kind != "silent") {
        ASSERT_TRUE(idle.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
      }
    }
    for (int scrape = 0; scrape < 5; ++scrape) {
      const auto start = std::chrono::steady_clock::now();
      const auto answer = Exchange(metrics, Request("GET", "/metrics"), 5s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_NE(answer->body.find("pedidos_http_open_connections"), std::string::npos);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    for (auto& connection : idle) EXPECT_TRUE(connection->ClosedWithin(3s));
  }
}

TEST(FrontEndLimitsTest, RefusesConnectionsBeyondTheLimit) {
  ServerProcess server(kHttpd, {"--extension", kProbe, "--max-connections", "3"});
  std::vector<std::unique_ptr<HttpConnection>> open;
  // Reading an answer on each connection makes sure that the server has accepted it and counts it,
  // so that the next one is certainly the fourth.
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(open.back()->Send(Request("GET", "/fixed?1")));
    ASSERT_TRUE(open.back()->Read());  // accepted and served
  }
  const auto refused = Exchange(server.port(), Request("GET", "/fixed?1"));
  ASSERT_TRUE(refused);
  // The surplus client gets a proper answer rather than a dropped connection.
  EXPECT_EQ(refused->status, 503);
  open.pop_back();
  // The closed connection's place is free again once the server has seen the close.
  std::optional<HttpResponse> again;
  // The server learns of the close in its own time, so this tries up to 100 times, 20 ms apart.
  // Answers of 503 in the meantime are expected.
  for (int attempt = 0; attempt < 100; ++attempt) {
    again = Exchange(server.port(), Request("GET", "/fixed?1"));
    if (again && again->status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Started with room for 300 descriptors only, the server lowers its
// connection limit to what leaves descriptors for everything else, so the
// connection beyond it is refused with 503 instead of left unanswered (and
// the extension keeps descriptors for its database).
TEST(FrontEndLimitsTest, FitsTheConnectionLimitToTheDescriptorLimit) {
  ServerProcess server("/usr/bin/prlimit", {"--nofile=300:300", kHttpd, "--extension", kProbe});
  ASSERT_NE(server.port(), 0) << server.Output();
  EXPECT_NE(
      server.Output().find("only 300 descriptors may be open; serving at most 150 connections "
                           "at once instead of 1024"),
      std::string::npos)
      << server.Output();
  std::vector<std::unique_ptr<HttpConnection>> open;
  for (int i = 0; i < 150; ++i) {
    open.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(open.back()->Send(Request("GET", "/fixed?1")));
    ASSERT_TRUE(open.back()->Read()) << i;
  }
  const auto refused = Exchange(server.port(), Request("GET", "/fixed?1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
}

TEST(FrontEndMountTest, ServesTheExtensionUnderItsScriptName) {
  // The name is given with a slash at the end but reported without it: SCRIPT_NAME is "/pedidos",
  // 8 characters and the null making 9.
  ServerProcess server(kHttpd, {"--extension", kProbe, "--script-name", "/pedidos/"});
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/pedidos/var?SCRIPT_NAME", 200, "size=9 value=/pedidos"},
      {"/pedidos/var?PATH_INFO", 200, "size=5 value=/var"},
      {"/PEDIDOS/var?URL", 200, "size=13 value=/PEDIDOS/var"},
      {"/pedidos", 404, "no such probe"},
      {"/pedidosx/var?URL", 404, "Not Found\n"},
      {"/other", 404, "Not Found\n"},
  };
  // The prefix matches in any case, while URL keeps the spelling of the request. It has to end at
  // a path boundary, so "/pedidosx" is outside. The two 404 bodies tell who answered: "no such
  // probe" comes from the extension, "Not Found" from the front end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = Exchange(server.port(), Request("GET", c.target));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }
  EXPECT_NE(server.Output().find("http://127.0.0.1:" + std::to_string(server.port()) + "/pedidos/"),
            std::string::npos);
}

TEST(FrontEndStartTest, ReportsWrongArgumentsAndRefusedStarts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    std::string output;
  } cases[] = {
      {{"--help"}, {}, 0, "Usage: pedidos-httpd"},
      {{"--bogus", "1"}, {}, 2, "unknown option '--bogus'"},
      {{"--port"}, {}, 2, "--port needs a value"},
      {{"--port", "70000"}, {}, 2, "--port takes a whole number from 0 to 65535, not '70000'"},
      {{"--script-name", "x"}, {}, 2, "--script-name must start with '/'"},
      {{"--extension", "/nonexistent/lib.so", "--port", "0"},
       {},
       3,
       "cannot load extension /nonexistent/lib.so"},
      {{"--extension", kProbe, "--port", "0"},
       {"PEDIDOS_PROBE_REFUSE=1"},
       3,
       "refused to start: probe refused: PEDIDOS_PROBE_REFUSE is set"},
      {{"--extension", kProbe, "--listen", "not-an-address", "--port", "0"},
       {},
       2,
       "pedidos-httpd: --listen takes a numeric IPv4 or IPv6 address, not 'not-an-address'\n"
       "Try 'pedidos-httpd --help' for the options.\n"},
      {{"--threads", "x"},
       {},
       2,
       "pedidos-httpd: --threads takes a whole number from 1 to 1024, not 'x'\n"
       "Try 'pedidos-httpd --help' for the options.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const RunResult result = RunToEnd(kHttpd, c.args, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
    if (c.exit_code == 2) {
      EXPECT_EQ(result.output.find("Usage:"), std::string::npos) << "one line and a hint";
    }
  }
}

TEST(FrontEndStartTest, AnAddressInUseIsNamedWithItsPort) {
  ServerProcess first(kHttpd, {"--extension", kProbe});
  ASSERT_NE(first.port(), 0);
  const std::string port = std::to_string(first.port());
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"--extension", kProbe, "--port", port},
       "pedidos-httpd: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
      {{"--extension", kProbe, "--port", "0", "--metrics-port", port},
       "pedidos-httpd: cannot listen for metrics on 127.0.0.1:" + port +
           ": Address already in use\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = RunToEnd(kHttpd, c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("/usr/include"), std::string::npos) << result.output;
  }
}

int MetricsPortOf(const ServerProcess& server) {
  const std::string output = server.Output();
  const std::string marker = "pedidos-httpd: metrics on http://127.0.0.1:";
  const std::size_t at = output.find(marker);
  return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + marker.size());
}

// A stop drains: the listening socket closes at once (a proxy passes new
// connections on), while connections already open may still bring a request
// for the drain time, answered with Connection: close, a head begun before
// the stop included; then the idle ones are closed, and the process exits.
// /ready says "draining" from the stop's first moment, /healthz stays 200.
TEST(FrontEndDrainTest, ConnectionsAlreadyOpenAreAnsweredUntilTheDrainEnds) {
  ServerProcess server(kHttpd, {"--extension", kProbe, "--metrics-port", "0", "--drain-time", "2"});
  ASSERT_NE(server.port(), 0) << server.Output();
  const int metrics = MetricsPortOf(server);
  ASSERT_NE(metrics, 0) << server.Output();
  const auto ready = Exchange(metrics, Request("GET", "/ready"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready\n");

  HttpConnection idle(server.port());
  ASSERT_TRUE(idle.Send(Request("GET", "/fixed?1")));
  ASSERT_TRUE(idle.Read());
  HttpConnection begun(server.port());
  ASSERT_TRUE(begun.Send("GET /fixed?2 HTTP/1.1\r\nHo"));
  HttpConnection untouched(server.port());
  ASSERT_TRUE(untouched.Send(Request("GET", "/fixed?1")));
  ASSERT_TRUE(untouched.Read());
  HttpConnection running(server.port());
  ASSERT_TRUE(running.Send(Request("GET", "/async/sleep?3000")));  // holds no network thread
  std::this_thread::sleep_for(200ms);
  const auto started = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    refused = ConnectionRefused(server.port());
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "the listening socket closes at once";
  const auto draining = Exchange(metrics, Request("GET", "/ready"));
  ASSERT_TRUE(draining);
  EXPECT_EQ(draining->status, 503);
  EXPECT_EQ(draining->body, "not ready: draining\n");
  const auto alive = Exchange(metrics, Request("GET", "/healthz"));
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  EXPECT_EQ(alive->body, "alive\n");

  // Within the drain time: a request on the idle connection, and the rest
  // of the head begun before the stop, are answered, each with the close.
  ASSERT_TRUE(idle.Send(Request("GET", "/fixed?3")));
  const auto late = idle.Read(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->Header("connection"), "close");
  EXPECT_TRUE(idle.ClosedWithin(1s));
  ASSERT_TRUE(begun.Send("st: x\r\n\r\n"));
  const auto finished_head = begun.Read(5s);
  ASSERT_TRUE(finished_head);
  EXPECT_EQ(finished_head->status, 200);
  EXPECT_EQ(finished_head->Header("connection"), "close");
  // The connection that brought nothing is closed once the drain is over,
  // not before.
  EXPECT_FALSE(untouched.ClosedWithin(1s));
  EXPECT_TRUE(untouched.ClosedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  const auto slept = running.Read(10s);
  ASSERT_TRUE(slept);
  EXPECT_EQ(slept->body, "slept");
  EXPECT_EQ(slept->Header("connection"), "close");
  EXPECT_EQ(server.Wait(10s), 0) << server.Output();
}

// READY=1 goes to the service manager once the front end listens with its
// extension started, STOPPING=1 when the stop begins; each with a STATUS.
TEST(FrontEndDrainTest, TheServiceManagerHearsOfTheStartAndTheStop) {
  const std::string socket_path =
      (std::filesystem::temp_directory_path() / ("pedidos-notify-" + std::to_string(getpid())))
          .string();
  std::filesystem::remove(socket_path);
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto next_message = [&](std::chrono::milliseconds timeout) {
    pollfd descriptor{notify, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) <= 0) return std::string();
    char buffer[512];
    const ssize_t n = ::recv(notify, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };
  {
    ServerProcess server(kHttpd, {"--extension", kProbe}, {"NOTIFY_SOCKET=" + socket_path});
    ASSERT_NE(server.port(), 0) << server.Output();
    EXPECT_EQ(next_message(5s),
              "READY=1\nSTATUS=serving on http://127.0.0.1:" + std::to_string(server.port()) + "/");
    server.Signal(SIGTERM);
    EXPECT_EQ(next_message(5s), "STOPPING=1\nSTATUS=stopping on SIGTERM");
    EXPECT_EQ(server.Wait(10s), 0);
  }
  ::close(notify);
  std::filesystem::remove(socket_path);
}

// Behind a trusted proxy the access log and the refusal lines name the
// client the proxy forwards for, and the proxy's request id follows the
// request into the extension; a peer that is no trusted proxy names only
// itself, whatever it sends. REMOTE_ADDR stays the peer's either way.
TEST(FrontEndProxyTest, ATrustedProxyNamesItsClientAndItsRequestId) {
  const std::string proxy_id = "0f3c9a7e2b1d4c5a8e6f7a9b0c1d2e3f";
  const std::vector<std::string> forwarded = {"X-Forwarded-For: 6.6.6.6, 203.0.113.9",
                                              "X-Request-Id: " + proxy_id};
  struct Case {
    std::vector<std::string> options;
    std::string client;
    bool takes_proxy_id;
  } cases[] = {
      {{}, "203.0.113.9", true},  // loopback is trusted unless told otherwise
      {{"--trusted-proxy", "none"}, "127.0.0.1", false},
      {{"--trusted-proxy", "10.0.0.0/8"}, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? std::string("default") : c.options.back());
    std::vector<std::string> args = {"--extension", kProbe};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ServerProcess server(kHttpd, args);
    ASSERT_NE(server.port(), 0) << server.Output();
    const auto id = Exchange(server.port(), Request("GET", "/var?REQUEST_ID", forwarded));
    const auto peer = Exchange(server.port(), Request("GET", "/var?REMOTE_ADDR", forwarded));
    std::vector<std::string> refused_headers = forwarded;
    refused_headers.push_back("Expect: magic");
    const auto refused =
        Exchange(server.port(), Request("POST", "/echo", refused_headers, std::string("x")));
    ASSERT_TRUE(id && peer && refused);
    const std::string id_value = id->body.substr(id->body.find("value=") + 6);
    if (c.takes_proxy_id) {
      EXPECT_EQ(id_value, proxy_id);
    } else {
      EXPECT_TRUE(std::regex_match(id_value, std::regex("[0-9a-f]{8}-1"))) << id_value;
    }
    EXPECT_EQ(peer->body, "size=10 value=127.0.0.1");
    EXPECT_EQ(refused->status, 417);
    const std::string own_id = c.takes_proxy_id ? proxy_id : "[0-9a-f]{8}-3";
    std::string output;
    std::string log;
    for (int attempt = 0; attempt < 50; ++attempt) {
      output = server.Output();
      log = server.AccessLog();
      if (output.find("refused request=") != std::string::npos &&
          std::count(log.begin(), log.end(), '\n') == 3)
        break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(std::regex_search(
        output, std::regex("pedidos-httpd: refused request=" + own_id + " from " +
                           std::regex_replace(c.client, std::regex("\\."), "\\.") + ": 417 ")))
        << output;
    std::istringstream lines(log);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      EXPECT_EQ(line.rfind(c.client + " - - [", 0), 0u) << line;
      if (c.takes_proxy_id) {
        EXPECT_TRUE(line.ends_with(" request=" + proxy_id)) << line;
      }
    }
    EXPECT_EQ(count, 3) << log;
  }
}

TEST(FrontEndShutdownTest, FinishesRunningRequestsThenTerminatesTheExtension) {
  const std::string marker = (std::filesystem::temp_directory_path() /
                              ("pedidos-httpd-terminate-" + std::to_string(getpid())))
                                 .string();
  std::filesystem::remove(marker);
  ServerProcess server(kHttpd, {"--extension", kProbe}, {"PEDIDOS_PROBE_TERMINATE_FILE=" + marker});
  ASSERT_NE(server.port(), 0);
  HttpConnection idle(server.port());
  ASSERT_TRUE(idle.Send(Request("GET", "/fixed?1")));
  ASSERT_TRUE(idle.Read());
  HttpConnection half_a_head(server.port());
  ASSERT_TRUE(half_a_head.Send("GET /fixed?1 HTTP/1.1\r\nHo"));
  std::vector<std::unique_ptr<HttpConnection>> running;
  for (const char* target : {"/sleep?1500", "/async/sleep?1500", "/async/sleep?1000"}) {
    running.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(running.back()->Send(Request("GET", target)));
  }
  std::this_thread::sleep_for(300ms);  // the requests are under way
  server.Signal(SIGTERM);
  // New connections are refused at once; the idle one, and the one whose
  // head has not arrived, are closed.
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    refused = ConnectionRefused(server.port());
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(idle.ClosedWithin(2s));
  EXPECT_TRUE(half_a_head.ClosedWithin(2s));
  for (auto& connection : running) {
    const auto response = connection->Read(10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "slept");
    EXPECT_EQ(response->Header("connection"), "close");
  }
  EXPECT_EQ(server.Wait(10s), 0);
  // The start, the stop's beginning and its end, each with what it took.
  const std::string output = server.Output();
  for (
      const char* expected :
      {R"(\npedidos-httpd: started in \d+\.\d{3} s \(version [0-9.]+, commit (?:[0-9a-f]{12}(?:-modified)?|unknown), pid \d+\)\n)",
       R"(\npedidos-httpd: stopping on SIGTERM: \d+ connections open, \d requests running\n)",
       R"(\npedidos-httpd: stopped on SIGTERM in \d+\.\d{3} s\n)"}) {
    EXPECT_TRUE(std::regex_search(output, std::regex(expected))) << expected << " in " << output;
  }
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "terminated after 4 requests");
  std::filesystem::remove(marker);

  // One access log line per request, in the common log format.
  const std::string log = server.AccessLog();
  const std::regex line_format(
      R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] "GET /async/sleep\?1000 HTTP/1\.1" 200 5)");
  EXPECT_TRUE(std::regex_search(log, line_format)) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

}  // namespace
}  // namespace pedidos::testing
