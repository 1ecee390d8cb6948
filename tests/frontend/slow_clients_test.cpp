// Slow and greedy clients against pedidos-httpd with the service library on
// an embedded demo database: bodies that trickle in just above the least
// rate must not keep the service's workers from other clients' calls, and a
// flood of requests the front end or the library refuses must not flood
// standard error.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/http_test_support.h"
#include "funcoes/criptografia.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;

std::string Enc(const std::string& plain) {
  return Encipher(std::u16string(plain.begin(), plain.end()), u"chave");
}

std::string SoapCall(const std::string& operation, const std::string& arguments,
                     const std::vector<std::string>& extra_headers = {}) {
  std::vector<std::string> headers = {"Content-Type: text/xml",
                                      "SOAPAction: \"urn:funcoesIntf-Ifuncoes#" + operation + "\""};
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  return Request(
      "POST", "/soap/Ifuncoes", headers,
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><NS1:" +
          operation + " xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">" + arguments +
          "</NS1:" + operation + "></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

std::string StatusUpdate() {
  return SoapCall("AlterarStatusPedido",
                  "<CodigoPedido>" + Enc("1") + "</CodigoPedido><Status>" + Enc("A") + "</Status>");
}

std::size_t LinesWith(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size()))
    ++count;
  return count;
}

class SlowClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kService.empty())
      GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
    database_ = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  }
  std::vector<std::string> Environment() const {
    return {"PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + database_->path(),
            "PEDIDOS_USER_NAME=SYSDBA", "PEDIDOS_CHAVECRIPTOGRAFIA=chave"};
  }
  std::unique_ptr<TestDatabase> database_;
};

// 30 clients send bodies of 1 MB at 600 bytes a second, just above the
// least rate of 500, after a first part beyond what the front end reads on
// its own (48 KiB). They may keep their connections, but no worker of the
// service may wait for them: a database call and a description page, each on
// a fresh connection, are answered promptly all the while.
TEST_F(SlowClientsTest, SlowBodiesHoldNoWorkerWhileOthersAreAnswered) {
  ServerProcess server(kHttpd, {"--extension", kService, "--read-timeout", "2"}, Environment());
  ASSERT_NE(server.port(), 0) << server.Output();
  constexpr int kSlowClients = 30;
  constexpr std::size_t kFirstPart = 60000;
  constexpr int kBytesPerTenth = 60;  // 600 bytes a second
  std::vector<std::unique_ptr<HttpConnection>> slow;
  const std::string head =
      "POST /soap/Ifuncoes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: "
      "\"urn:funcoesIntf-Ifuncoes#AlterarStatusPedido\"\r\nContent-Length: 1000000\r\n\r\n";
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(slow.back()->Send(head + std::string(kFirstPart, ' ')));
  }
  // Sends each slow client its next bytes every tenth of a second, until it
  // goes.
  struct Trickle {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Trickle() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } trickle;
  trickle.thread = std::thread([&] {
    const std::string piece(kBytesPerTenth, ' ');
    while (!trickle.stop) {
      for (auto& client : slow) client->Send(piece);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);  // every slow body is past its first part

  struct Probe {
    const char* what;
    std::string request;
    std::string answer;
  } probes[] = {
      {"AlterarStatusPedido", StatusUpdate(), "Pedido atualizado com sucesso!"},
      {"GET /wsdl/Ifuncoes", Request("GET", "/wsdl/Ifuncoes"), "<definitions"},
  };
  std::vector<double> latencies;
  const auto end = Clock::now() + 6s;
  while (Clock::now() < end) {
    for (const Probe& probe : probes) {
      SCOPED_TRACE(probe.what);
      const auto start = Clock::now();
      const auto response = Exchange(server.port(), probe.request, 10s);
      const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      latencies.push_back(took);
      ASSERT_TRUE(response) << "no answer within 10 s";
      EXPECT_EQ(response->status, 200);
      EXPECT_NE(response->body.find(probe.answer), std::string::npos)
          << response->body.substr(0, 300);
      // 100 ms is the aim; the bound holds on a loaded 2-core machine.
      EXPECT_LT(took, 2000) << "answered after " << took << " ms";
    }
    std::this_thread::sleep_for(50ms);
  }
  std::sort(latencies.begin(), latencies.end());
  std::cout << "[slow clients] " << kSlowClients << " slow bodies: " << latencies.size()
            << " probes, median " << latencies[latencies.size() / 2] << " ms, max "
            << latencies.back() << " ms" << std::endl;
  // The slow clients kept their connections: nothing was answered to them.
  for (auto& client : slow) EXPECT_FALSE(client->ClosedWithin(1ms));
}

// A flood of refused requests, of each kind a client can cause, writes at
// most the error log's burst of lines and then 100 a second; the rest is
// counted in the metrics. Without the bound each refusal would write a line
// (the foreign origin's of up to 800 bytes).
TEST_F(SlowClientsTest, AFloodOfRefusedRequestsWritesABoundedAmountToStandardError) {
  ServerProcess server(kHttpd,
                       {"--extension", kService, "--metrics-port", "0", "--trusted-proxy",
                        "127.0.0.1", "--max-connections-per-client", "2"},
                       Environment());
  ASSERT_NE(server.port(), 0) << server.Output();
  const std::string output = server.Output();
  const std::string marker = "pedidos-httpd: metrics on http://127.0.0.1:";
  const int metrics = std::atoi(output.c_str() + output.find(marker) + marker.size());
  constexpr int kRequests = 3000;
  // An Origin of bytes beyond ASCII, each logged as \xHH.
  const std::string foreign =
      SoapCall("AlterarStatusPedido", "", {"Origin: http://" + std::string(190, '\xe9')});
  struct Case {
    const char* what;
    std::string line;              // what each refusal's line holds
    std::string metric;            // the count of lines held back
    std::function<bool()> refuse;  // one refused request; false when it was not refused
  } cases[] = {
      {"foreign origin (the library's lines)", "pedidos: refused a request from a foreign origin",
       "pedidos_log_lines_held_back_total",
       [&] {
         const auto response = Exchange(server.port(), foreign, 5s);
         return response && response->status == 403;
       }},
      {"malformed request (the front end's)", ": 400 Bad Request: the request is malformed",
       "pedidos_http_log_lines_held_back_total",
       [&] {
         const auto response =
             Exchange(server.port(), "GET / HTTP/1.1\r\nBad header line\r\n\r\n", 5s);
         return response && response->status == 400;
       }},
      {"a client beyond its connections (the front end's)",
       ": 503 Service Unavailable: 2 connections are open",
       "pedidos_http_log_lines_held_back_total",
       [&] {
         HttpConnection beyond(server.port(), "127.0.0.3");
         const auto response = beyond.Read(5s);
         return response && response->status == 503;
       }},
  };
  // The third case's client holds its two connections throughout.
  HttpConnection first(server.port(), "127.0.0.3"), second(server.port(), "127.0.0.3");
  for (HttpConnection* held : {&first, &second}) {
    ASSERT_TRUE(held->Send(Request("GET", "/wsdl/Ifuncoes")));
    ASSERT_TRUE(held->Read(5s));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t lines_before = LinesWith(server.Output(), c.line);
    const auto start = Clock::now();
    int refused = 0;
    for (int i = 0; i < kRequests; ++i) refused += c.refuse() ? 1 : 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(refused, kRequests);
    // The burst of 1000 is shared with the cases before on the same bound.
    std::this_thread::sleep_for(200ms);
    const std::string after = server.Output();
    const std::size_t lines = LinesWith(after, c.line) - lines_before;
    std::cout << "[slow clients] " << c.what << ": " << kRequests << " refusals in " << seconds
              << " s wrote " << lines << " lines" << std::endl;
    EXPECT_GT(lines, 0u);
    EXPECT_LE(lines, 1000u + static_cast<std::size_t>(100 * (seconds + 1)))
        << "over " << seconds << " s";
    EXPECT_LT(lines, static_cast<std::size_t>(kRequests));
    const auto scrape = Exchange(metrics, Request("GET", "/metrics"), 5s);
    ASSERT_TRUE(scrape);
    const std::size_t at = scrape->body.find("\n" + c.metric + " ");
    ASSERT_NE(at, std::string::npos) << scrape->body;
    EXPECT_GT(std::stod(scrape->body.substr(at + c.metric.size() + 2)), 0) << c.metric;
  }
  // Each part's bound reports what it held back with the first line it
  // writes a second after the last report.
  std::this_thread::sleep_for(1100ms);
  for (const Case& c : cases) EXPECT_TRUE(c.refuse()) << c.what;
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(LinesWith(server.Output(), "pedidos: error log: "), 2u)
      << "the library's and the front end's";
  EXPECT_NE(server.Output().find(" lines not written (more than 100 a second)\n"),
            std::string::npos);
  EXPECT_LE(server.Output().size(), 8u << 20)
      << "standard error grew by more than the bound allows";
}

}  // namespace
}  // namespace pedidos::testing
