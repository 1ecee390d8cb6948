// nginx with the shipped configuration (deploy/nginx) in front of
// pedidos-httpd instances on one database of the Firebird server, all on
// loopback: TLS with a certificate made here, the suppliers' calls balanced
// over two instances, one instance stopped in the middle of a load of stock
// updates while the other carries on, and the published addresses naming the
// proxy. Who may reach what through it: nginx_access_test.cpp.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "deploy/nginx_proxy.h"
#include "funcoes/criptografia.h"

namespace pedidos::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char16_t kKey[] = u"chave";
constexpr char kTrue[] = R"(<return xsi:type="xsd:boolean">true</return>)";

class NginxTest : public ProxyTest {
 protected:
  // Two instances for the suppliers. The load below is 160 calls from one
  // address in a few seconds, so the suppliers' rate limit (tested by
  // nginx_access_test.cpp) is lifted here.
  void SetUp() override {
    Layout layout;
    layout.supplier_instances = 2;
    layout.config_changes = {{"rate=2r/s", "rate=10000r/s"}};
    Start(layout);
  }
};

TEST_F(NginxTest, TheLoadCarriesOnWhenAnInstanceStops) {
  const std::string initial =
      database_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2");
  const fs::path body = folder_ / "call.xml";
  std::ofstream(body) << "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
                         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                         "<SOAP-ENV:Body><NS1:AtualizarEstoqueProduto "
                         "xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\"><CodigoProduto>"
                      << Encipher(u"2", kKey) << "</CodigoProduto><Qntde>" << Encipher(u"1", kKey)
                      << "</Qntde><Operacao>+</Operacao></NS1:AtualizarEstoqueProduto></"
                         "SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::vector<std::string> call = {
      "-H",
      "Content-Type: text/xml",
      "-H",
      "SOAPAction: \"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto\"",
      "--data-binary",
      "@" + body.string()};

  constexpr int kClients = 4;
  constexpr int kCallsPerClient = 40;
  constexpr int kStopAfter = 50;  // calls answered before one instance is stopped
  std::atomic<int> answered{0};
  std::atomic<int> answered_true{0};
  std::atomic<bool> stopped{false};
  std::mutex failures_mutex;
  std::vector<std::string> failures_after_stop;  // guarded by failures_mutex
  int other_answers = 0;                         // guarded by failures_mutex

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kCallsPerClient; ++i) {
        const bool after_stop = stopped.load();
        const RunResult result = Fetch(Block::kSuppliers, "/soap/Ifuncoes", {}, call);
        ++answered;
        if (result.exit_code == 0 && result.output.find(kTrue) != std::string::npos) {
          ++answered_true;
          continue;
        }
        const std::lock_guard<std::mutex> lock(failures_mutex);
        ++other_answers;
        if (after_stop) failures_after_stop.push_back(result.output);
      }
    });
  }
  const auto deadline = Clock::now() + 30s;
  while (answered.load() < kStopAfter && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  suppliers_[0]->Signal(SIGTERM);
  EXPECT_EQ(suppliers_[0]->Wait(30s), 0)
      << suppliers_[0]->Output() << "\nlast requests:\n"
      << [&] {
           const std::string log = suppliers_[0]->AccessLog();
           return log.substr(log.size() > 800 ? log.size() - 800 : 0);
         }();
  stopped = true;
  const int answered_at_stop = answered.load();
  // Read once the instance has ended: its access log reaches the file once a
  // second and at exit, so a log read during a fast load may still be empty.
  const std::size_t calls_on_stopped = Count(suppliers_[0]->AccessLog(), "POST /soap/Ifuncoes");
  for (std::thread& client : clients) client.join();

  // Both instances had their share before the stop; afterwards every call
  // went to the one left and was answered.
  EXPECT_GT(calls_on_stopped, 0u);
  // The survivor still runs: its log reaches the file within a second.
  std::size_t calls_on_survivor = 0;
  for (const auto until = Clock::now() + 5s; calls_on_survivor == 0 && Clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    calls_on_survivor = Count(suppliers_[1]->AccessLog(), "POST /soap/Ifuncoes");
  }
  EXPECT_GT(calls_on_survivor, 0u);
  EXPECT_LT(answered_at_stop, kClients * kCallsPerClient) << "the load ended before the stop";
  EXPECT_TRUE(failures_after_stop.empty())
      << failures_after_stop.size() << " failed, the first: " << failures_after_stop.front();
  EXPECT_EQ(answered.load(), kClients * kCallsPerClient);
  // A call answered True was applied once; any other was not applied.
  const std::string final_stock =
      database_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2");
  EXPECT_EQ(std::stoi(final_stock), std::stoi(initial) + answered_true.load())
      << answered_true.load() << " answered True, " << other_answers << " otherwise";
  EXPECT_GE(answered_true.load(), kClients * kCallsPerClient - kClients);
}

TEST_F(NginxTest, PublishedAddressesNameTheProxy) {
  const std::string suppliers = ProxyUrl(Block::kSuppliers);
  const std::string back_office = ProxyUrl(Block::kBackOffice);
  const Client office{.credentials = true};
  struct Case {
    Block block;
    const char* path;
    std::vector<std::string> expected;
  } cases[] = {
      {Block::kSuppliers, "/wsdl/Ifuncoes", {"location=\"" + suppliers + "/soap/Ifuncoes\""}},
      {Block::kBackOffice,
       "/",
       {"href=\"" + back_office + "?intf=Ifuncoes\"", "href=\"" + back_office + "/wsdl/Ifuncoes\"",
        "href=\"" + back_office + "/inspection.wsil\""}},
      {Block::kBackOffice, "/wsdl/Ifuncoes", {"location=\"" + back_office + "/soap/Ifuncoes\""}},
      {Block::kBackOffice,
       "/wsdl/IDMPedidos",
       {"location=\"" + back_office + "/soap/IDMPedidos\""}},
      {Block::kBackOffice,
       "/wsdl/IWSDLPublish",
       {"location=\"" + back_office + "/soap/IWSDLPublish\""}},
      {Block::kBackOffice,
       "/inspection.wsil",
       {"location=\"" + back_office + "/wsdl/Ifuncoes\"",
        "location=\"" + back_office + "/wsdl/IDMPedidos\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.block == Block::kSuppliers ? "suppliers " : "back office ") +
                 c.path);
    const RunResult result =
        Fetch(c.block, c.path, c.block == Block::kBackOffice ? office : Client{});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(StatusOf(result), "200");
    for (const std::string& piece : c.expected) {
      EXPECT_NE(result.output.find(piece), std::string::npos)
          << piece << " in " << result.output.substr(0, 2000);
    }
    // No address of an instance and none with the wrong scheme.
    for (const auto& instance : suppliers_) {
      EXPECT_EQ(result.output.find("127.0.0.1:" + std::to_string(instance->port())),
                std::string::npos);
    }
    EXPECT_EQ(result.output.find("127.0.0.1:" + std::to_string(back_office_->port())),
              std::string::npos);
    EXPECT_EQ(result.output.find("http://127.0.0.1"), std::string::npos);
  }
  // A SOAP call is balanced too and passes untouched.
  const RunResult soap = Post(Block::kSuppliers, "/soap/Ifuncoes", {"\"urn:nada#X\""}, "x");
  EXPECT_NE(soap.output.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos)
      << soap.output;
}

// One id follows a call through nginx's log, the instance's access log and
// its error line, and the instance logs the client nginx took the call from,
// not nginx; what the client itself wrote into X-Forwarded-For is ignored.
TEST_F(NginxTest, OneRequestIdAndTheClientsAddressFollowACallThroughBothLogs) {
  const Client client{.source_address = "127.0.0.2"};
  const RunResult soap =
      Post(Block::kSuppliers, "/soap/Ifuncoes", {"\"urn:nada#X\""}, "x", client,
           {"-H", "X-Forwarded-For: 6.6.6.6", "-H", "X-Request-Id: forged-by-the-client"});
  ASSERT_NE(soap.output.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos)
      << soap.output;
  // nginx writes its line once the answer is sent.
  std::string nginx_log;
  for (int attempt = 0; attempt < 50 && nginx_log.find("request=") == std::string::npos;
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    nginx_log = ReadAll(folder_ / "pedidos-access.log");
  }
  const std::size_t at = nginx_log.find("request=");
  ASSERT_NE(at, std::string::npos) << nginx_log;
  const std::string id = nginx_log.substr(at + 8, nginx_log.find('\n', at) - at - 8);
  ASSERT_EQ(id.size(), 32u) << nginx_log;
  EXPECT_EQ(nginx_log.rfind("127.0.0.2 - ", 0), 0u) << nginx_log;
  std::string instance_log;
  std::string instance_output;
  for (int attempt = 0; attempt < 100; ++attempt) {
    instance_log.clear();
    instance_output.clear();
    for (const auto& instance : suppliers_) {
      instance_log += instance->AccessLog();
      instance_output += instance->Output();
    }
    // The access log is written within a second.
    if (instance_output.find("request=" + id) != std::string::npos &&
        instance_log.find("request=" + id) != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(instance_log.find("127.0.0.2 - - ["), std::string::npos) << instance_log;
  EXPECT_NE(instance_log.find("\"POST /soap/Ifuncoes HTTP/1.1\" 500 "), std::string::npos)
      << instance_log;
  EXPECT_TRUE(instance_log.find(" request=" + id + "\n") != std::string::npos)
      << id << " in " << instance_log;
  EXPECT_NE(instance_output.find("pedidos: error request=" + id + " operation="), std::string::npos)
      << instance_output;
  for (const std::string& forged : {std::string("6.6.6.6"), std::string("forged-by-the-client")}) {
    EXPECT_EQ(instance_log.find(forged), std::string::npos) << instance_log;
    EXPECT_EQ(instance_output.find(forged), std::string::npos) << instance_output;
  }
}

}  // namespace
}  // namespace pedidos::testing
