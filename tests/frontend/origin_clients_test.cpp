// Real clients against pedidos-httpd and the service library on an embedded
// demo database. A page of another origin (a second loopback port, served by
// this test) drives headless Chromium to post a stock change twice, by a
// no-cors fetch with content type text/plain and by an auto-submitted form
// with enctype text/plain: the service answers both with 403 before any work,
// logs each refusal, and the stock stays as it was. Let that origin in and the
// same page does change the stock, so the page is a real attack. PHP's
// SoapClient, zeep and curl, which send no Origin, work unchanged. Skips what
// the machine lacks (scripts/install-deps installs chromium, php8.2-soap,
// python3-zeep and curl).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "frontend/http_test_support.h"
#include "funcoes/criptografia.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
const std::string kPhpClient = PEDIDOS_PHP_CLIENT;
const std::string kZeepClient = PEDIDOS_ZEEP_CLIENT;
constexpr char16_t kKey[] = u"chave";

std::string Enc(const std::string& plain) {
  return Encipher(std::u16string(plain.begin(), plain.end()), kKey);
}

// The envelope of AtualizarEstoqueProduto raising product 2 by `quantity`.
std::string StockRaiseEnvelope(const std::string& quantity) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><NS1:AtualizarEstoqueProduto xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">"
         "<CodigoProduto>" +
         Enc("2") + "</CodigoProduto><Qntde>" + Enc(quantity) +
         "</Qntde><Operacao>+</Operacao></NS1:AtualizarEstoqueProduto></SOAP-ENV:Body></"
         "SOAP-ENV:Envelope>";
}

std::string HtmlAttribute(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"') {
      out += "&quot;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The attacker's page: a no-cors fetch raising the stock by 5, then a form
// whose text/plain body ("name=value") is an envelope raising it by 7. The
// form answers into a frame, so that the page stays and its title tells how
// far it got: "done" once the form's answer has arrived.
std::string AttackPage(int service_port) {
  const std::string target = "http://127.0.0.1:" + std::to_string(service_port) + "/soap/Ifuncoes";
  const std::string form_envelope = StockRaiseEnvelope("7");
  // The form's body is name, "=", value: the split falls inside an attribute.
  const std::size_t split = form_envelope.find("<CodigoProduto>");
  const std::string name = form_envelope.substr(0, split - 1) + " x";
  const std::string value = "\"y\">" + form_envelope.substr(split);
  std::string fetch_body;
  for (const char c : StockRaiseEnvelope("5")) {
    if (c == '"' || c == '\\') fetch_body += '\\';
    fetch_body += c;
  }
  return "<!doctype html><html><head><title>prize</title></head><body>"
         "<iframe name=\"sink\" onload=\"if (window.submitted) document.title = 'done';\"></iframe>"
         "<form id=\"f\" target=\"sink\" method=\"post\" enctype=\"text/plain\" action=\"" +
         target +
         "\">"
         "<input type=\"hidden\" name=\"" +
         HtmlAttribute(name) + "\" value=\"" + HtmlAttribute(value) +
         "\">"
         "</form><script>"
         "fetch(\"" +
         target +
         "\", {method: \"POST\", mode: \"no-cors\", "
         "headers: {\"Content-Type\": \"text/plain\"}, body: \"" +
         fetch_body +
         "\"})"
         ".catch(function () {}).finally(function () {"
         "window.submitted = true; document.getElementById(\"f\").submit(); });"
         "</script></body></html>";
}

// A web site of its own origin on a free loopback port, serving one page at
// "/attack.html" (and 404 for anything else) from a thread of its own.
class AttackerSite {
 public:
  AttackerSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~AttackerSite() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void SetPage(std::string page) {
    const std::lock_guard<std::mutex> lock(page_mutex_);
    page_ = std::move(page);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int PagesServed() const { return pages_served_; }

 private:
  // Accepts until stopped; each connection is answered on a thread of its
  // own, since a browser may hold a connection open without a request on it.
  void Serve() {
    std::vector<std::thread> connections;
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client >= 0) connections.emplace_back([this, client] { Answer(client); });
    }
    for (std::thread& connection : connections) connection.join();
  }

  void Answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && !stop_) {
      pollfd readable{client, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const bool page = request.rfind("GET /attack.html ", 0) == 0;
    std::string body = "not here\n";
    if (page) {
      const std::lock_guard<std::mutex> lock(page_mutex_);
      body = page_;
    }
    const std::string response = std::string(page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                 "\r\nContent-Type: " + (page ? "text/html" : "text/plain") +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
    if (!request.empty()) {
      std::size_t sent = 0;
      while (sent < response.size()) {
        const ssize_t n =
            ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (page) ++pages_served_;
    }
    ::close(client);
  }

  std::mutex page_mutex_;
  std::string page_;  // guarded by page_mutex_
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> pages_served_{0};
  std::thread thread_;
};

// Headless Chromium on `url` with a fresh profile, given virtual time for the
// page's script and the navigation it starts; the final DOM.
RunResult RunChromium(const std::string& chromium, const std::string& url) {
  static int runs = 0;
  const std::filesystem::path profile =
      std::filesystem::temp_directory_path() /
      ("pedidos-origin-chromium-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  std::filesystem::remove_all(profile);
  std::filesystem::create_directories(profile);
  std::vector<std::string> args = {"-c",
                                   "exec \"$@\" 2>/dev/null",
                                   "sh",
                                   chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--virtual-time-budget=10000",
                                   "--dump-dom",
                                   url};
  RunResult result = RunToEnd("/bin/sh", args);
  std::filesystem::remove_all(profile);
  return result;
}

class OriginClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kService.empty()) GTEST_SKIP() << "the build has no service library (pedidos_extension)";
    database_ = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  }
  std::unique_ptr<ServerProcess> StartService(const std::string& allowed_origins) {
    auto server = std::make_unique<ServerProcess>(
        kHttpd, std::vector<std::string>{"--extension", kService},
        std::vector<std::string>{"PEDIDOS_SETTINGS=/dev/null",
                                 "PEDIDOS_DATABASE=" + database_->path(),
                                 "PEDIDOS_USER_NAME=SYSDBA", "PEDIDOS_CHAVECRIPTOGRAFIA=chave",
                                 "PEDIDOS_ALLOWEDORIGINS=" + allowed_origins});
    EXPECT_NE(server->port(), 0) << server->Output();
    return server;
  }
  std::string Stock() const {
    return database_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2");
  }

  std::unique_ptr<TestDatabase> database_;
};

TEST_F(OriginClientsTest, APageOfAnotherOriginCannotDriveTheServiceFromABrowser) {
  const std::string chromium = FindProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  ASSERT_EQ(Stock(), "60");
  {
    const auto service = StartService("https://intranet.example");
    ASSERT_NE(service->port(), 0);
    AttackerSite site;
    ASSERT_NE(site.port(), 0);
    site.SetPage(AttackPage(service->port()));
    const RunResult browser = RunChromium(chromium, site.Origin() + "/attack.html");
    EXPECT_EQ(browser.exit_code, 0) << browser.output;
    EXPECT_EQ(site.PagesServed(), 1);
    EXPECT_NE(browser.output.find("<title>done</title>"), std::string::npos) << browser.output;
    EXPECT_EQ(Stock(), "60");
    // Each refusal is logged once, with the front end's request id.
    const std::string output = service->Output();
    const std::regex refusal(
        "pedidos: refused a request from a foreign origin: request=[0-9a-f]+-[0-9]+ "
        "\"POST\" \"/soap/Ifuncoes\" Origin \"" +
        site.Origin() + "\"\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(output.begin(), output.end(), refusal),
                            std::sregex_iterator()),
              2)
        << output;
  }
  {
    // The same page, its origin let in: both requests change the stock.
    AttackerSite site;
    ASSERT_NE(site.port(), 0);
    const auto service = StartService("https://intranet.example, " + site.Origin());
    ASSERT_NE(service->port(), 0);
    site.SetPage(AttackPage(service->port()));
    const RunResult browser = RunChromium(chromium, site.Origin() + "/attack.html");
    EXPECT_EQ(browser.exit_code, 0) << browser.output;
    EXPECT_EQ(site.PagesServed(), 1);
    EXPECT_NE(browser.output.find("<title>done</title>"), std::string::npos) << browser.output;
    EXPECT_EQ(Stock(), "72");
    EXPECT_EQ(service->Output().find("refused"), std::string::npos) << service->Output();
  }
}

TEST_F(OriginClientsTest, SoapToolKitsWithoutOriginWorkUnchanged) {
  const auto service = StartService("");
  ASSERT_NE(service->port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(service->port());
  int clients = 0;

  if (const std::string php = FindProgram("php"); !php.empty()) {
    ++clients;
    const RunResult run =
        RunToEnd(php, {"-d", "display_errors=stderr", kPhpClient, base, Enc("2"), Enc("5"),
                       Enc("central"), Enc("central123"), Enc("1"), Enc("F")});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find(R"j({"operation":"AtualizarEstoqueProduto","value":true})j"),
              std::string::npos)
        << run.output;
    EXPECT_NE(
        run.output.find(
            R"j({"operation":"MontaPedidos","value":"Pedidos encaminhados aos fornecedores com sucesso!"})j"),
        std::string::npos)
        << run.output;
    EXPECT_EQ(Stock(), "65");
  }

  // The system's Python, where Debian's python3-zeep lives.
  if (::access("/usr/bin/python3", X_OK) == 0 &&
      RunToEnd("/usr/bin/python3", {"-c", "import zeep"}).exit_code == 0) {
    ++clients;
    const std::string before = Stock();
    const RunResult run = RunToEnd("/usr/bin/python3", {kZeepClient, base, Enc("2"), Enc("3"),
                                                        Enc("central"), Enc("central123")});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find(R"j({"operation": "AtualizarEstoqueProduto", "value": true})j"),
              std::string::npos)
        << run.output;
    EXPECT_NE(
        run.output.find(
            R"j({"operation": "IdentificaFornecedor", "value": {"return": true, "Codigo": "1", )j"
            R"j("Nome": "Distribuidora Central"}})j"),
        std::string::npos)
        << run.output;
    EXPECT_EQ(Stock(), std::to_string(std::stoi(before) + 3));
  }

  if (const std::string curl = FindProgram("curl"); !curl.empty()) {
    ++clients;
    const std::string before = Stock();
    const auto post = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = {
          "-sS",
          "--max-time",
          "15",
          "-o",
          "-",
          "-w",
          "\n%{http_code}",
          "-H",
          "Content-Type: text/xml; charset=utf-8",
          "-H",
          "SOAPAction: \"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto\"",
          "--data-binary",
          StockRaiseEnvelope("4")};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(base + "/soap/Ifuncoes");
      return RunToEnd(curl, args);
    };
    const RunResult plain = post({});
    EXPECT_EQ(plain.exit_code, 0) << plain.output;
    EXPECT_NE(plain.output.find("<return xsi:type=\"xsd:boolean\">true</return>"),
              std::string::npos)
        << plain.output;
    EXPECT_TRUE(plain.output.ends_with("\n200")) << plain.output;
    EXPECT_EQ(Stock(), std::to_string(std::stoi(before) + 4));

    // A client that claims an origin is a browser's page to the service.
    const std::string refused_text =
        "Forbidden: this service does not answer requests from web pages of other origins\n\n403";
    for (const std::vector<std::string>& origin :
         {std::vector<std::string>{"-H", "Origin: http://evil.example"},
          std::vector<std::string>{"-H", "Origin: null"},
          std::vector<std::string>{"-H", "Origin: http://127.0.0.1", "-H",
                                   "Origin: http://127.0.0.1"}}) {
      const RunResult refused = post(origin);
      EXPECT_EQ(refused.output, refused_text);
    }
    EXPECT_EQ(Stock(), std::to_string(std::stoi(before) + 4));
    const std::string output = service->Output();
    EXPECT_NE(output.find("Origin \"http://evil.example\"\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Origin \"null\"\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Origin \"http://127.0.0.1, http://127.0.0.1\"\n"), std::string::npos)
        << output;
  }
  if (clients == 0) GTEST_SKIP() << "none of php, /usr/bin/python3 with zeep and curl is installed";
}

}  // namespace
}  // namespace pedidos::testing
