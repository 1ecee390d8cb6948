// The service library behind pedidos-httpd over real HTTP: the routes, the
// SOAP endpoint with the four Ifuncoes operations on an embedded demo
// database, both fault paths, the header-lookup limit and a request without
// protocol version; and, while requests wait on a row lock of the server
// database, direct mode with its module-set limit and a stop by SIGTERM.
// Skips when the build has no service library.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "data/sql_connection.h"
#include "data/sql_query.h"
#include "frontend/http_test_support.h"
#include "funcoes/criptografia.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
constexpr char16_t kKey[] = u"chave";

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Enc(const std::string& plain) { return Encipher(Wide(plain), kKey); }

// The environment of a service on `db` with the tests' key and no settings
// file.
std::vector<std::string> ServiceEnvironment(const TestDatabase& db) {
  return {"PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + db.settings().database,
          "PEDIDOS_USER_NAME=" + db.settings().user_name,
          "PEDIDOS_PASSWORD=" + db.settings().password, "PEDIDOS_CHAVECRIPTOGRAFIA=chave"};
}

// Opens `holder` and takes the row lock of product 2 in a transaction left
// open: every stock update of that product waits until `holder` ends it.
void HoldProductTwo(SqlConnection& holder) {
  holder.Open();
  holder.StartTransaction();
  SqlQuery lock("sqlLock", holder);
  lock.SetSql("UPDATE PRODUTOS SET PRO_DESCRICAO = PRO_DESCRICAO WHERE PRO_CODIGO = 2");
  lock.Execute();
}

// How many stock updates of other attachments are running now (waiting for
// a row lock, in these tests).
int WaitingStockUpdates(const TestDatabase& db) {
  return std::stoi(
      db.Scalar("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND MON$ATTACHMENT_ID <> "
                "CURRENT_CONNECTION AND MON$SQL_TEXT CONTAINING 'PRO_ESTOQUEATUAL + '"));
}

std::string Envelope(const std::string& operation, const std::string& arguments) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
         "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><NS1:" +
         operation + " xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">" + arguments + "</NS1:" + operation +
         "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string SoapCall(const std::string& operation, const std::string& arguments) {
  return Request(
      "POST", "/soap/Ifuncoes",
      {"Content-Type: text/xml", "SOAPAction: \"urn:funcoesIntf-Ifuncoes#" + operation + "\""},
      Envelope(operation, arguments));
}

class ServiceHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kService.empty()) return;
    database_ = TestDatabase::Embedded(TestDatabase::Content::kDemo).release();
    server_ = new ServerProcess(kHttpd, {"--extension", kService}, Environment());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete database_;
    database_ = nullptr;
  }
  static std::vector<std::string> Environment() { return Environment(database_->path()); }
  static std::vector<std::string> Environment(const std::string& database) {
    return {"PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + database,
            "PEDIDOS_USER_NAME=SYSDBA", "PEDIDOS_CHAVECRIPTOGRAFIA=chave"};
  }
  void SetUp() override {
    if (kService.empty())
      GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
    ASSERT_NE(server_->port(), 0) << server_->Output();
  }
  static int port() { return server_->port(); }

  static TestDatabase* database_;
  static ServerProcess* server_;
};
TestDatabase* ServiceHttpTest::database_ = nullptr;
ServerProcess* ServiceHttpTest::server_ = nullptr;

TEST_F(ServiceHttpTest, RoutesByMethodAndPath) {
  const auto page = Exchange(port(), Request("GET", "/"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("content-type"), "text/html");
  struct Case {
    std::string request;
    const char* answered_by;  // "page", "soap" or "publisher"
  } cases[] = {
      {Request("GET", "/soap"), "page"},
      {Request("GET", "/nothing/here"), "page"},
      {Request("PUT", "/soap/Ifuncoes", {}, std::string("x")), "page"},
      {Request("POST", "/SOAP/anything", {"SOAPAction: \"urn:nada#X\""}, std::string("x")), "soap"},
      {Request("POST", "/soap", {"SOAPAction: \"urn:nada#X\""}, std::string("x")), "soap"},
      {Request("GET", "/wsdl"), "publisher"},
      {Request("POST", "/wsdl", {"SOAPAction: \"urn:nada#X\""}, std::string("x")), "publisher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const auto response = Exchange(port(), c.request);
    ASSERT_TRUE(response);
    const std::string by = c.answered_by;
    if (by == "page") {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, page->body);
    } else if (by == "soap") {
      EXPECT_EQ(response->status, 500);
      EXPECT_NE(response->body.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos);
    } else {
      EXPECT_EQ(response->body.find("<faultcode>"), std::string::npos);
      EXPECT_NE(response->body, page->body);
    }
  }
}

TEST_F(ServiceHttpTest, BindingErrorsAre500AndInvokerFaults200) {
  const auto binding = Exchange(
      port(), Request("POST", "/soap", {"SOAPAction: \"urn:a&b<c>#X\""}, std::string("x")));
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->status, 500);
  EXPECT_EQ(binding->Header("content-type"), "text/xml; charset=\"utf-8\"");
  EXPECT_NE(binding->body.find("urn:a&amp;b&lt;c&gt;#X"), std::string::npos) << binding->body;

  const auto invoker =
      Exchange(port(), Request("POST", "/soap/Ifuncoes",
                               {"SOAPAction: \"urn:funcoesIntf-Ifuncoes#MontaPedidos\""},
                               std::string("<not-an-envelope/>")));
  ASSERT_TRUE(invoker);
  EXPECT_EQ(invoker->status, 200);
  EXPECT_EQ(invoker->Header("content-type"), "text/xml; charset=\"utf-8\"");
  EXPECT_NE(invoker->body.find("SOAP-ENV:Fault"), std::string::npos) << invoker->body;
}

TEST_F(ServiceHttpTest, TheFourOperationsEndToEnd) {
  struct Case {
    const char* operation;
    std::string arguments;
    std::vector<std::string> expected;  // pieces of the response
    const char* database_check;         // statement whose result must equal `database_value`
    const char* database_value;
  } cases[] = {
      {"AtualizarEstoqueProduto",
       "<CodigoProduto>" + Enc("2") + "</CodigoProduto><Qntde>" + Enc("5") +
           "</Qntde><Operacao>*</Operacao>",
       {R"(<return xsi:type="xsd:boolean">false</return>)"},
       "SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2",
       "60"},
      {"AtualizarEstoqueProduto",
       "<CodigoProduto>" + Enc("2") + "</CodigoProduto><Qntde>" + Enc("5") +
           "</Qntde><Operacao>+</Operacao>",
       {R"(<return xsi:type="xsd:boolean">true</return>)"},
       "SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2",
       "65"},
      {"IdentificaFornecedor",
       "<Usuario>" + Enc("central") + "</Usuario><Senha>" + Enc("central123") +
           "</Senha><Codigo></Codigo><Nome></Nome>",
       {R"(<return xsi:type="xsd:boolean">true</return>)",
        R"(<Codigo xsi:type="xsd:string">1</Codigo>)", "Distribuidora Central"},
       nullptr,
       nullptr},
      {"IdentificaFornecedor",
       "<Usuario>" + Enc("central") + "</Usuario><Senha>" + Enc("wrong") +
           "</Senha><Codigo></Codigo><Nome></Nome>",
       {R"(<return xsi:type="xsd:boolean">false</return>)"},
       nullptr,
       nullptr},
      {"AlterarStatusPedido",
       "<CodigoPedido>" + Enc("1") + "</CodigoPedido><Status>" + Enc("F") + "</Status>",
       {"Pedido atualizado com sucesso!"},
       "SELECT PED_STATUS FROM PEDIDOS WHERE PED_CODIGO = 1",
       "F"},
      {"MontaPedidos",
       "",
       {"Pedidos encaminhados aos fornecedores com sucesso!"},
       "SELECT COUNT(*) FROM PEDIDOS WHERE PED_STATUS = 'A'",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const auto response = Exchange(port(), SoapCall(c.operation, c.arguments));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Header("content-type"), "text/xml; charset=\"utf-8\"");
    EXPECT_NE(response->body.find(std::string("<NS1:") + c.operation + "Response"),
              std::string::npos)
        << response->body;
    for (const std::string& piece : c.expected) {
      EXPECT_NE(response->body.find(piece), std::string::npos) << piece << " in " << response->body;
    }
    if (c.database_check != nullptr && c.database_value != nullptr) {
      EXPECT_EQ(database_->Scalar(c.database_check), c.database_value);
    } else if (c.database_check != nullptr) {
      EXPECT_NE(database_->Scalar(c.database_check), "0");
    }
  }
}

TEST_F(ServiceHttpTest, AHeaderOver4095BytesReadsEmpty) {
  // Read in full, this SOAP action would name no interface (status 500); read
  // as empty, the call is looked up by its path and reaches Ifuncoes.
  const std::string action = "\"urn:nada#" + std::string(5000, 'x') + "\"";
  const auto response = Exchange(
      port(),
      Request("POST", "/soap/Ifuncoes", {"SOAPAction: " + action}, Envelope("MontaPedidos", "")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200) << response->body.substr(0, 400);
}

TEST_F(ServiceHttpTest, ARequestWithoutProtocolVersionGetsThePageAlone) {
  // No status line, no fields: the page's own bytes (its links lack the host,
  // since such a request names none), then the end of the connection.
  HttpConnection connection(port());
  ASSERT_TRUE(connection.Send("GET /\r\n"));
  const auto body = connection.ReadToEnd();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->rfind("<html>", 0), 0u) << body->substr(0, 200);
  EXPECT_NE(body->find("</html>"), std::string::npos);
}

// On the server database, where another connection can hold the row lock
// that keeps 32 calls in the library: the front end hands a request to the
// library only once its whole body is here, so a call that waits on a lock
// is what holds a module set for long.
TEST(ServiceDirectModeTest, RefusesTheRequestBeyondTheModuleSetLimit) {
  if (kService.empty())
    GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
  auto db = TestDatabase::OnServer(TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  // A copy of the front end named httpd.exe: the library handles requests on
  // the server's threads, at most 32 at once.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("pedidos-direct-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "httpd.exe";
  std::filesystem::copy_file(kHttpd, copy, std::filesystem::copy_options::overwrite_existing);
  {
    ServerProcess direct(copy.string(), {"--extension", kService, "--threads", "40"},
                         ServiceEnvironment(*db));
    ASSERT_NE(direct.port(), 0) << direct.Output();
    SqlConnection holder("sqlLock", db->settings());
    HoldProductTwo(holder);
    // 32 stock updates of the locked row: each holds a module set while it
    // waits for the lock.
    const std::string update = SoapCall("AtualizarEstoqueProduto",
                                        "<CodigoProduto>" + Enc("2") + "</CodigoProduto><Qntde>" +
                                            Enc("1") + "</Qntde><Operacao>+</Operacao>");
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < 32; ++i) {
      held.push_back(std::make_unique<HttpConnection>(direct.port()));
      ASSERT_TRUE(held.back()->Send(update));
    }
    std::optional<HttpResponse> refused;
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::this_thread::sleep_for(100ms);
      refused = Exchange(direct.port(), Request("GET", "/"));
      if (refused && refused->status == 500) break;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(
        refused->status_line,
        "HTTP/1.1 500 Maximum number of concurrent connections exceeded.  Please try again later");
    EXPECT_NE(refused->body.find("Exception: EWebHostException<br>"), std::string::npos)
        << refused->body;
    holder.Commit();  // the held calls go on and end
    for (auto& connection : held) {
      const auto answer = connection->Read(30s);
      ASSERT_TRUE(answer);
      EXPECT_NE(answer->body.find(">true</return>"), std::string::npos) << answer->body;
    }
    std::optional<HttpResponse> served;
    for (int attempt = 0; attempt < 50; ++attempt) {
      served = Exchange(direct.port(), Request("GET", "/"));
      if (served && served->status == 200) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
  }
  std::filesystem::remove_all(folder);
}

// SIGTERM lets running requests finish, also one that waits in the database:
// the database client, which also watches SIGTERM, must not end the
// attachments under it. On the server, where another connection can hold the
// row lock the request waits for. The lock is let go once the server has
// taken the signal: a handler the client puts in front of the server's runs
// first and wakes the client's shutdown, so by then any shutdown on the
// signal is under way (pedidos-httpd's own handler replaces the client's,
// and the service refuses such a shutdown besides).
TEST(ServiceStopTest, ARequestWaitingOnARowLockFinishesAfterSigterm) {
  if (kService.empty())
    GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
  auto db = TestDatabase::OnServer(TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  const std::string before =
      db->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2");
  ServerProcess server(kHttpd, {"--extension", kService}, ServiceEnvironment(*db));
  ASSERT_NE(server.port(), 0) << server.Output();

  SqlConnection holder("sqlLock", db->settings());
  HoldProductTwo(holder);

  auto answer = std::async(std::launch::async, [&] {
    return Exchange(server.port(),
                    SoapCall("AtualizarEstoqueProduto", "<CodigoProduto>" + Enc("2") +
                                                            "</CodigoProduto><Qntde>" + Enc("5") +
                                                            "</Qntde><Operacao>+</Operacao>"),
                    60s);
  });
  // Until the service's UPDATE waits for the lock.
  bool waiting = false;
  for (int attempt = 0; attempt < 300 && !waiting; ++attempt) {
    waiting = WaitingStockUpdates(*db) > 0;
    if (!waiting) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(waiting) << server.Output();
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.WaitForOutput(
      "pedidos-httpd: stopping on SIGTERM: 1 connections open, 1 requests running", 20s))
      << server.Output();
  holder.Commit();

  const auto response = answer.get();
  ASSERT_TRUE(response) << server.Output();
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body.find(R"(<return xsi:type="xsd:boolean">true</return>)"),
            std::string::npos)
      << response->body;
  EXPECT_EQ(db->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"),
            std::to_string(std::stoi(before) + 5));
  EXPECT_EQ(server.Wait(60s), 0) << server.Output();
}

// --shutdown-timeout bounds the exit: a request that waits on a row lock
// past it does not hold the process (the library's own end would wait for
// it), and its unfinished update is undone, never half written.
TEST(ServiceStopTest, TheShutdownTimeoutBoundsTheExitWhileARequestWaitsOnARowLock) {
  if (kService.empty())
    GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
  auto db = TestDatabase::OnServer(TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  const std::string before =
      db->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2");
  ServerProcess server(kHttpd, {"--extension", kService, "--shutdown-timeout", "1"},
                       ServiceEnvironment(*db));
  ASSERT_NE(server.port(), 0) << server.Output();

  SqlConnection holder("sqlLock", db->settings());
  HoldProductTwo(holder);

  auto answer = std::async(std::launch::async, [&] {
    return Exchange(server.port(),
                    SoapCall("AtualizarEstoqueProduto", "<CodigoProduto>" + Enc("2") +
                                                            "</CodigoProduto><Qntde>" + Enc("5") +
                                                            "</Qntde><Operacao>+</Operacao>"),
                    60s);
  });
  bool waiting = false;
  for (int attempt = 0; attempt < 300 && !waiting; ++attempt) {
    waiting = WaitingStockUpdates(*db) > 0;
    if (!waiting) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(waiting) << server.Output();
  server.Signal(SIGTERM);
  // The lock is held far longer than the timeout; the library alone would
  // wait two minutes for its worker.
  EXPECT_EQ(server.Wait(30s), 1) << server.Output();
  EXPECT_NE(
      server.Output().find("pedidos-httpd: requests still running after the shutdown timeout\n"),
      std::string::npos)
      << server.Output();
  EXPECT_TRUE(std::regex_search(
      server.Output(),
      std::regex(R"(\npedidos-httpd: stopped on SIGTERM in 1\.\d{3} s, 1 requests cut off\n)")))
      << server.Output();
  const auto response = answer.get();
  EXPECT_FALSE(response && response->status == 200) << "the request was cut off, not answered";
  holder.Commit();
  holder.Close();
  EXPECT_EQ(db->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), before);
}

// The description needs no database: while every worker of the library
// waits on a row lock (more stock updates of one product than workers, the
// row held by another connection), GET /wsdl/Ifuncoes and the service page
// are still answered at once.
TEST(ServiceDescriptionTest, DescriptionRoutesAreAnsweredWhileEveryWorkerWaitsOnTheDatabase) {
  if (kService.empty())
    GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
  auto db = TestDatabase::OnServer(TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  const std::string before =
      db->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2");
  ServerProcess server(kHttpd, {"--extension", kService}, ServiceEnvironment(*db));
  ASSERT_NE(server.port(), 0) << server.Output();

  SqlConnection holder("sqlLock", db->settings());
  HoldProductTwo(holder);

  constexpr int kBlocked = 30;  // more than the library's 25 workers
  std::vector<std::future<std::optional<HttpResponse>>> updates;
  for (int i = 0; i < kBlocked; ++i) {
    updates.push_back(std::async(std::launch::async, [&] {
      return Exchange(server.port(),
                      SoapCall("AtualizarEstoqueProduto", "<CodigoProduto>" + Enc("2") +
                                                              "</CodigoProduto><Qntde>" + Enc("1") +
                                                              "</Qntde><Operacao>+</Operacao>"),
                      60s);
    }));
  }
  // Until every worker waits for the lock.
  bool all_waiting = false;
  for (int attempt = 0; attempt < 300 && !all_waiting; ++attempt) {
    all_waiting = WaitingStockUpdates(*db) >= 25;
    if (!all_waiting) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(all_waiting) << server.Output();
  for (const char* path : {"/wsdl/Ifuncoes", "/", "/wsdl"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto answer = Exchange(server.port(), Request("GET", path), 10s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200) << path;
    // A hang detector with room for a loaded machine; it takes milliseconds.
    EXPECT_LT(took, 2s) << path << " waited behind the database";
  }
  holder.Commit();
  for (auto& update : updates) {
    const auto response = update.get();
    ASSERT_TRUE(response);
    EXPECT_NE(response->body.find(R"(<return xsi:type="xsd:boolean">true</return>)"),
              std::string::npos);
  }
  EXPECT_EQ(db->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"),
            std::to_string(std::stoi(before) + kBlocked));
}

}  // namespace
}  // namespace pedidos::testing
