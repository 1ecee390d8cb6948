// The service library behind pedidos-httpd as an operator meets it: the
// start-up line, the starts an embedded database refuses (missing, read-only,
// held by another process), a server that cannot be reached (the start goes
// on and every failure is logged with the request id of its access-log
// line), and the metrics listener scraped under a load of concurrent clients.
// Skips when the build has no service library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "data/sql_connection.h"
#include "frontend/http_test_support.h"
#include "funcoes/criptografia.h"
#include "support/loopback_port.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

const std::string kHttpd = PEDIDOS_HTTPD_PATH;
// Empty in a build without the service library, which SetUp turns into a skip.
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
// Must be the same key as PEDIDOS_CHAVECRIPTOGRAFIA in Environment(), or the service cannot
// decipher what Enc() sends.
constexpr char16_t kKey[] = u"chave";
// A distinctive text on purpose: the tests search the server's output and answers for it and
// expect not to find it.
constexpr const char* kPassword = "s3cr3t-Pa55";

// Widens byte by byte, so it suits ASCII only; a UTF-8 sequence would become several wrong
// characters.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Enc(const std::string& plain) { return Encipher(Wide(plain), kKey); }

std::string SoapCall(const std::string& operation, const std::string& arguments) {
  // The operation name has to agree in the SOAPAction header and in the opening and closing
  // element. `arguments` goes in as raw XML, without escaping.
  return Request(
      "POST", "/soap/Ifuncoes",
      {"Content-Type: text/xml", "SOAPAction: \"urn:funcoesIntf-Ifuncoes#" + operation + "\""},
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><NS1:" +
          operation + " xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\">" + arguments +
          "</NS1:" + operation + "></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

std::string StockUpdate(const std::string& code, const std::string& quantity) {
  // Code and quantity travel enciphered, the operation sign in the clear. StockUpdate("2", "1")
  // raises the stock of product 2 by one, which the tests then read back from PRODUTOS.
  return SoapCall("AtualizarEstoqueProduto", "<CodigoProduto>" + Enc(code) +
                                                 "</CodigoProduto><Qntde>" + Enc(quantity) +
                                                 "</Qntde><Operacao>+</Operacao>");
}

std::vector<std::string> Environment(const std::string& database) {
  return {"PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + database, "PEDIDOS_USER_NAME=SYSDBA",
          std::string("PEDIDOS_PASSWORD=") + kPassword, "PEDIDOS_CHAVECRIPTOGRAFIA=chave"};
}

std::string Flattened(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp before folder_ is set, and TearDown still runs, with an empty
    // path.
    if (kService.empty())
      GTEST_SKIP() << "the build has no service library (target pedidos_extension)";
    // The pid and the test's name make the folder its own, so tests running at the same time do
    // not share files.
    folder_ = std::filesystem::temp_directory_path() /
              ("pedidos-operations-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path folder_;
};

TEST_F(OperationsTest, AnEmbeddedDatabaseThatCannotBeOpenedRefusesTheStart) {
  const std::string missing = (folder_ / "missing.fdb").string();
  auto database = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  const std::string read_only = (folder_ / "read-only.fdb").string();
  // The copy is a good database in all but its mode, so the refusal can only come from the missing
  // write permission, and the original stays writable.
  std::filesystem::copy_file(database->path(), read_only);
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  const std::string prefix =
      "pedidos-httpd: extension " + kService + " refused to start: The service cannot start: ";
  // Each expected text runs to the end of its line, newline included, so a match also shows that
  // nothing more follows the cause.
  struct Case {
    std::string database;
    std::string output;
  } cases[] = {
      {missing, prefix + "the database " + missing +
                    " cannot be opened: I/O error during \"open\" operation for file \"" + missing +
                    "\" -Error while trying to open file -No such file or directory\n"},
      {read_only, prefix + "the database " + read_only +
                      " cannot be opened: no permission for read-write access to database " +
                      read_only + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database);
    // RunToEnd adds no arguments of its own, unlike ServerProcess, so port 0 is asked for here.
    // Should a start succeed by mistake, the default timeout of 20 s kills the server and
    // exit_code is -1 instead of 3.
    const RunResult result =
        RunToEnd(kHttpd, {"--extension", kService, "--port", "0"}, Environment(c.database));
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
    // A refusal must name the database without giving away the password it was configured with.
    EXPECT_EQ(result.output.find(kPassword), std::string::npos);
  }
}

TEST_F(OperationsTest, AnEmbeddedDatabaseHeldByAnotherProcessRefusesTheStart) {
  auto database = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  const std::string path = database->path();
  // The message is kept in two parts because the second refusal below names the other process
  // between them, while the first goes straight on to the advice.
  const std::string refusal = "pedidos-httpd: extension " + kService +
                              " refused to start: The service cannot start: the database " + path +
                              " is in use by another process";
  const std::string advice =
      ": the embedded engine serves one process at a time (put the database on a Firebird server "
      "to share it)";
  {
    // This process has the database open.
    SqlConnection held("sqlTeste", database->settings());
    // The connection must be open while the server tries to start, and gone before `first` starts
    // below; the enclosing block sees to the latter.
    held.Open();
    const RunResult result =
        RunToEnd(kHttpd, {"--extension", kService, "--port", "0"}, Environment(path));
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_NE(result.output.find(
                  refusal + advice + ": I/O error during \"lock\" operation for file \"" + path +
                  "\" -Database already opened with engine instance, incompatible with current\n"),
              std::string::npos)
        << result.output;
  }
  // Another instance serves it, idle between requests: the second start is
  // refused all the same, and names the first.
  ServerProcess first(kHttpd, {"--extension", kService}, Environment(path));
  // port() is 0 when the start failed, and nothing below makes sense without the first instance.
  ASSERT_NE(first.port(), 0) << first.Output();
  EXPECT_NE(first.Output().find("pedidos-httpd: serving " + kService +
                                " on http://127.0.0.1:" + std::to_string(first.port()) +
                                "/ (database " + path + " on the embedded engine)\n"),
            std::string::npos)
      << first.Output();
  const RunResult second =
      RunToEnd(kHttpd, {"--extension", kService, "--port", "0"}, Environment(path));
  EXPECT_EQ(second.exit_code, 3);
  // The pid is compared with that of the child started above, so the message has to identify the
  // actual holder and not just say that there is one.
  EXPECT_NE(second.output.find(refusal + " (process " + std::to_string(first.pid()) +
                               ", another instance of the service)" + advice + "\n"),
            std::string::npos)
      << second.output;
  // The first goes on serving, and this process can still read the database
  // while the first is idle.
  const auto answer = Exchange(first.port(), StockUpdate("2", "1"));
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find(">true</return>"), std::string::npos) << answer->body;
  // The demo content starts product 2 at 60, so one update of 1 gives 61.
  EXPECT_EQ(database->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "61");
}

// name{labels} -> value of every sample in a scrape.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space because label values may contain spaces themselves:
    // `a_total{kind="x"} 3` gives the key `a_total{kind="x"}` and the value 3. This relies on
    // samples without a timestamp after the value.
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

int MetricsPort(const ServerProcess& server) {
  const std::string output = server.Output();
  const std::string marker = "pedidos-httpd: metrics on http://127.0.0.1:";
  const std::size_t at = output.find(marker);
  // atoi stops at the first character after the digits. The result is 0 when the server printed no
  // metrics line, which callers check or let fail on the connection.
  return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + marker.size());
}

TEST_F(OperationsTest, AnUnreachableServerIsLoggedAtStartAndOnEveryFailureWithTheRequestId) {
  // A port that was just free has no listener, so a connection to it is refused at once and the
  // test need not sit through a network timeout.
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string database =
      "127.0.0.1/" + std::to_string(port) + ":" + (folder_ / "orders.fdb").string();
  ServerProcess server(kHttpd, {"--extension", kService, "--metrics-port", "0"},
                       Environment(database));
  ASSERT_NE(server.port(), 0) << server.Output();
  // In an error line the cause stands between quotes, so its own quotes appear as \" and its line
  // break as \n. The start-up warning below is not quoted: it shows plain quotes, but the line
  // break is still written as \n.
  const std::string unreachable =
      "Unable to complete network request to host \\\"127.0.0.1\\\".\\n-Failed to establish a "
      "connection.";
  EXPECT_NE(server.Output().find(
                "pedidos: warning: the database " + database +
                " cannot be reached at start; the service starts and tries again on every call: "
                "Unable to complete network request to host \"127.0.0.1\".\\n-Failed to establish "
                "a connection.\n"),
            std::string::npos)
      << server.Output();
  EXPECT_NE(server.Output().find("(database " + database + " on a Firebird server)\n"),
            std::string::npos);

  // The first three requests reach for the database and fail there; the last two are refused
  // before that, one for its body and one for its unknown SOAP action. The counts expected from
  // the metrics at the end, 3 and 2, follow from this split, so a new case changes them too.
  struct Case {
    std::string request;
    std::string answer;     // part of the body
    std::string operation;  // in the error line
    std::string cause;
  } cases[] = {
      {SoapCall("MontaPedidos", ""), "Problemas na montagem dos pedidos!", "Ifuncoes.MontaPedidos",
       unreachable},
      {StockUpdate("7777", "31337"), ">false</return>", "Ifuncoes.AtualizarEstoqueProduto",
       unreachable},
      {SoapCall("IdentificaFornecedor", "<Usuario>" + Enc("central") + "</Usuario><Senha>" +
                                            Enc("central123") +
                                            "</Senha><Codigo></Codigo><Nome></Nome>"),
       ">false</return>", "Ifuncoes.IdentificaFornecedor", unreachable},
      {Request("POST", "/soap/Ifuncoes", {"SOAPAction: \"urn:funcoesIntf-Ifuncoes#MontaPedidos\""},
               std::string("<not-an-envelope/>")),
       "SOAP-ENV:Fault", "Ifuncoes", ""},
      {Request("POST", "/soap", {"SOAPAction: \"urn:nada#X\""}, std::string("x")), "SOAP-ENV:Fault",
       "POST /soap", "No interface  registered for soap action '<value>'"},
  };
  // One request at a time, each on its own connection and answered before the next is sent, so the
  // order of arrival is the order of `cases`. Matching ids to cases below depends on it.
  for (const Case& c : cases) {
    const auto response = Exchange(server.port(), c.request);
    ASSERT_TRUE(response);
    EXPECT_NE(response->body.find(c.answer), std::string::npos) << response->body;
  }
  // The access log is written within a second.
  std::string log;
  for (int attempt = 0; attempt < 50; ++attempt) {
    log = server.AccessLog();
    // The log is complete when it has one line per request. After 50 tries of 100 ms the loop
    // gives up, and the assertions below report what was there.
    if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) == std::size(cases))
      break;
    std::this_thread::sleep_for(100ms);
  }
  // The captured id is eight hex digits, a dash and a decimal counter, as in 0f3a9c12-4.
  const std::regex line(
      R"(^127\.0\.0\.1 - - \[[^\]]+\] "POST [^"]+ HTTP/1\.1" \d+ \d+ request=([0-9a-f]{8}-\d+)$)");
  std::istringstream lines(log);
  std::string text;
  std::vector<std::string> ids;
  while (std::getline(lines, text)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    ids.push_back(match[1]);
  }
  // The loops below index `cases` by position in `ids`, so the two must have the same length.
  ASSERT_EQ(ids.size(), std::size(cases)) << log;
  // A request's access-log line is written once its answer is sent, so the
  // next request's line may come first; the ids count the requests in the
  // order they arrived, which is the order of the cases.
  const auto counter = [](const std::string& id) {
    // Compares the part after the dash as a number: as text "10" would sort before "9".
    return std::stoull(id.substr(id.find('-') + 1));
  };
  std::sort(ids.begin(), ids.end(),
            [&](const std::string& a, const std::string& b) { return counter(a) < counter(b); });
  // Standard error reaches the test through a pipe of its own, which may be
  // read later than the access log: wait for the last request's line too.
  std::string output;
  for (int attempt = 0; attempt < 50; ++attempt) {
    output = server.Output();
    // The space after the id keeps a counter such as 1 from matching 10.
    if (output.find("pedidos: error request=" + ids.back() + " ") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].operation);
    // The text ends with the cause and leaves out the closing quote, so more may follow it. The
    // empty cause of the envelope case thus accepts whatever the parser reports.
    const std::string expected = "pedidos: error request=" + ids[i] + " operation=\"" +
                                 cases[i].operation + "\" cause=\"" + cases[i].cause;
    const std::size_t at = output.find(expected);
    EXPECT_NE(at, std::string::npos) << output;
    // Searches on from behind the first match; a second line with the same id would mean that one
    // failure was logged twice.
    EXPECT_EQ(output.find("request=" + ids[i] + " ", at + expected.size()), std::string::npos)
        << "logged once: " << output;
  }
  // Not ready while the database does not answer, and why; alive all the
  // same.
  std::optional<HttpResponse> ready;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ready = Exchange(MetricsPort(server), Request("GET", "/ready"));
    ASSERT_TRUE(ready);
    // Right after the start the answer may be that the database has not answered yet, which is a
    // 503 as well; only the later answer carries the cause checked below. Waits for about 5 s at
    // most.
    if (ready->body.find("has not answered yet") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ready->status, 503);
  // rfind from position 0 tests for a prefix: the answer must begin with this text, and what
  // follows is left open.
  EXPECT_EQ(ready->body.rfind("not ready: the database " + database +
                                  " does not answer: Unable to complete network "
                                  "request to host \"127.0.0.1\".",
                              0),
            0u)
      << ready->body;
  EXPECT_EQ(ready->body.find(kPassword), std::string::npos);
  // Liveness does not depend on the database: a server that is not ready still answers 200 here.
  const auto alive = Exchange(MetricsPort(server), Request("GET", "/healthz"));
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);

  // The three calls that reached for the database failed by it; the two
  // requests the service could not read are the client's.
  const auto scrape = Exchange(MetricsPort(server), Request("GET", "/metrics"));
  ASSERT_TRUE(scrape && scrape->status == 200);
  std::map<std::string, double> samples = Samples(scrape->body);
  // Looking up a sample that is absent gives 0, so a count above 0 also proves that the sample was
  // in the scrape.
  EXPECT_EQ((samples["pedidos_failures_total{kind=\"database\"}"]), 3) << scrape->body;
  EXPECT_EQ((samples["pedidos_failures_total{kind=\"client\"}"]), 2) << scrape->body;
  EXPECT_EQ((samples["pedidos_failures_total{kind=\"other\"}"]), 0) << scrape->body;
  // Apart from the database password these are arguments sent enciphered in the requests above.
  // The service deciphers them, so a log line that quoted its arguments would show them in the
  // clear.
  for (const std::string& secret : {std::string(kPassword), std::string("31337"),
                                    std::string("7777"), std::string("central123")}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in " << output;
  }
  EXPECT_EQ(Flattened(output).find("chave"), std::string::npos);
}

// A client that enciphers with another key than the service's sends
// arguments that decipher to bytes that are no number: the database refuses
// them, and the failure is the client's, logged as such and counted under
// kind "client" like a request the service cannot read; the database's
// count stays 0.
TEST_F(OperationsTest, AClientsMistakesAreCountedAsTheClientsNotTheDatabases) {
  auto database = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  ServerProcess server(kHttpd, {"--extension", kService, "--metrics-port", "0"},
                       Environment(database->path()));
  ASSERT_NE(server.port(), 0) << server.Output();
  const int metrics_port = MetricsPort(server);
  // Without this check a missing metrics line would show up later only as a failed exchange with
  // port 0.
  ASSERT_NE(metrics_port, 0) << server.Output();
  const std::u16string other_key = u"outra";
  const auto enc_other = [&](const std::string& plain) {
    return Encipher(Wide(plain), other_key, 0x41);
  };
  // These are the three values sent below under the wrong key. The check enciphers them anew, so
  // it speaks for the requests only while enc_other gives the same result for the same text.
  for (const std::string& plain : {std::string("2"), std::string("12"), std::string("1")}) {
    const std::string deciphered = Decipher(enc_other(plain), kKey);
    // One character outside this set is enough to rule out a number. Without the check, a wrong
    // key that happened to yield digits would make the update valid and the test fail for no
    // visible reason.
    ASSERT_NE(deciphered.find_first_not_of("0123456789 +-.eE"), std::string::npos)
        << "the wrong key must not decipher " << plain << " to a number";
  }
  const std::string wrong_key_stock = SoapCall(
      "AtualizarEstoqueProduto", "<CodigoProduto>" + enc_other("2") + "</CodigoProduto><Qntde>" +
                                     enc_other("12") + "</Qntde><Operacao>+</Operacao>");
  // Only the order code uses the wrong key; the status is enciphered correctly, so the failure
  // comes from the code alone.
  const std::string wrong_key_status =
      SoapCall("AlterarStatusPedido", "<CodigoPedido>" + enc_other("1") +
                                          "</CodigoPedido><Status>" + Enc("F") + "</Status>");
  const std::string not_an_envelope =
      Request("POST", "/soap/Ifuncoes", {"SOAPAction: \"urn:funcoesIntf-Ifuncoes#MontaPedidos\""},
              std::string("<not-an-envelope/>"));
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {wrong_key_stock, ">false</return>"},
      {wrong_key_status, "Problemas com a atualiza"},
      {not_an_envelope, "SOAP-ENV:Fault"},
  };
  for (const Case& c : cases) {
    const auto response = Exchange(server.port(), c.request);
    ASSERT_TRUE(response);
    EXPECT_NE(response->body.find(c.answer), std::string::npos) << response->body;
  }
  const auto scrape = Exchange(metrics_port, Request("GET", "/metrics"));
  ASSERT_TRUE(scrape && scrape->status == 200);
  std::map<std::string, double> samples = Samples(scrape->body);
  // One failure for each of the three cases: two undecipherable arguments and one body that is no
  // envelope.
  EXPECT_EQ((samples["pedidos_failures_total{kind=\"client\"}"]), 3) << scrape->body;
  EXPECT_EQ((samples["pedidos_failures_total{kind=\"database\"}"]), 0) << scrape->body;
  EXPECT_EQ((samples["pedidos_failures_total{kind=\"other\"}"]), 0) << scrape->body;
  // The log shows the literal placeholder <value> where the database's message quotes the
  // offending text, so what the client sent is not repeated. The inner quotes are escaped because
  // the cause itself is quoted.
  const std::string cause =
      "cause=\"A deciphered argument is not a value of its column (as when the client enciphers "
      "with another "
      "key than the service's): conversion error from string \\\"<value>\\\"\"";
  std::string output;
  for (int attempt = 0; attempt < 50; ++attempt) {
    output = server.Output();
    // The status call was sent after the stock call, so once its line is there the earlier one is
    // expected to be there too.
    if (output.find("operation=\"Ifuncoes.AlterarStatusPedido\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const char* operation :
       {"Ifuncoes.AtualizarEstoqueProduto", "Ifuncoes.AlterarStatusPedido"}) {
    EXPECT_NE(output.find(std::string("operation=\"") + operation + "\" " + cause),
              std::string::npos)
        << operation << ": " << output;
  }
  // The refused update left the stock at its initial 60.
  EXPECT_EQ(database->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "60");
}

// The bucket lines that start with `prefix` ("name_bucket{labels"): 15
// bounds, cumulative, the last (+Inf) holding `count`.
void ExpectMonotonicBuckets(const std::string& text, const std::string& prefix, double count) {
  const std::string& histogram = prefix;
  std::istringstream lines(text);
  std::string line;
  double previous = 0;
  int buckets = 0;
  while (std::getline(lines, line)) {
    // The prefix leaves the label set open, so it matches the lines for all bounds of one route
    // and passes over other routes and other metrics.
    if (line.rfind(prefix, 0) != 0) continue;
    const double value = std::stod(line.substr(line.rfind(' ') + 1));
    // Each bucket includes the ones below it, so in the order printed the counts 2, 2, 5 are right
    // and 2, 1 would not be. Equal neighbours are normal for a bound that caught nothing new.
    EXPECT_GE(value, previous) << line;
    previous = value;
    ++buckets;
  }
  EXPECT_EQ(buckets, 15) << histogram;
  // `previous` now holds the value of the last matching line, which is the +Inf bucket.
  EXPECT_EQ(previous, count) << histogram << ": the +Inf bucket holds every observation";
}

TEST_F(OperationsTest, MetricsCountEveryRequestOfConcurrentClients) {
  auto database = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  ServerProcess server(kHttpd, {"--extension", kService, "--metrics-port", "0"},
                       Environment(database->path()));
  ASSERT_NE(server.port(), 0) << server.Output();
  const int metrics_port = MetricsPort(server);
  ASSERT_NE(metrics_port, 0) << server.Output();
  ASSERT_NE(metrics_port, server.port());

  constexpr int kClients = 8;
  // 8 clients with 15 rounds make 120 requests for each of the two routes.
  constexpr int kRoundsPerClient = 15;  // one WSDL read and one stock update each
  std::atomic<int> finished{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      // One connection serves all 30 requests of a client, so the server has connections open for
      // the scrapes below to see.
      HttpConnection connection(server.port());
      // `failed` is shared, so after one client's failure the others stop at their next round
      // instead of finishing the load.
      for (int round = 0; round < kRoundsPerClient && !failed; ++round) {
        for (const std::string& request :
             {Request("GET", "/wsdl/Ifuncoes"), StockUpdate("2", "1")}) {
          if (!connection.Send(request)) failed = true;
          const auto response = connection.Read();
          if (!response || response->status != 200) failed = true;
        }
      }
      // Counted before `connection` is destroyed at the end of the lambda, so connections may
      // still be open when the count reaches kClients.
      ++finished;
    });
  }
  double most_open = 0;
  while (finished < kClients) {
    const auto scrape = Exchange(metrics_port, Request("GET", "/metrics"));
    ASSERT_TRUE(scrape && scrape->status == 200);
    // Keeps the highest value seen, because a single scrape may fall before the clients connect or
    // after they leave.
    most_open = std::max(most_open, Samples(scrape->body)["pedidos_http_open_connections"]);
    std::this_thread::sleep_for(5ms);
  }
  for (std::thread& client : clients) client.join();
  ASSERT_FALSE(failed);
  EXPECT_GT(most_open, 0) << "connections were open during the load";

  // The clients' connections close; then every count is final.
  std::string text;
  std::map<std::string, double> samples;
  // The server notices the closed connections a little after the clients are joined. `text` and
  // `samples` keep the last scrape, so the checks below all look at the same moment.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto scrape = Exchange(metrics_port, Request("GET", "/metrics"));
    ASSERT_TRUE(scrape && scrape->status == 200);
    EXPECT_EQ(scrape->Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    text = scrape->body;
    samples = Samples(text);
    if (samples["pedidos_http_open_connections"] == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  constexpr double kEach = kClients * kRoundsPerClient;
  EXPECT_EQ(samples["pedidos_http_open_connections"], 0) << text;
  EXPECT_EQ((samples["pedidos_http_requests_total{route=\"wsdl\",status=\"200\"}"]), kEach) << text;
  EXPECT_EQ((samples["pedidos_http_requests_total{route=\"soap\",status=\"200\"}"]), kEach) << text;
  EXPECT_EQ((samples["pedidos_http_request_duration_seconds_count{route=\"soap\"}"]), kEach)
      << text;
  EXPECT_GT((samples["pedidos_http_request_duration_seconds_sum{route=\"soap\"}"]), 0) << text;
  ExpectMonotonicBuckets(text, "pedidos_http_request_duration_seconds_bucket{route=\"soap\"",
                         kEach);
  ExpectMonotonicBuckets(text, "pedidos_http_request_duration_seconds_bucket{route=\"wsdl\"",
                         kEach);
  // Every request went through the library's worker queue.
  EXPECT_EQ(samples["pedidos_worker_queue_wait_seconds_count"], 2 * kEach) << text;
  ExpectMonotonicBuckets(text, "pedidos_worker_queue_wait_seconds_bucket", 2 * kEach);
  EXPECT_EQ(samples["pedidos_worker_queue_length"], 0) << text;
  EXPECT_EQ((samples["pedidos_failures_total{kind=\"database\"}"]), 0) << text;
  // 60 + 8 * 15 = 180: the concurrent updates all add to the same row, and a lost one would leave
  // less.
  EXPECT_EQ(database->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"),
            std::to_string(60 + kClients * kRoundsPerClient));

  // Its database answers: ready.
  std::optional<HttpResponse> ready;
  // Readiness may lag behind the start, so a first answer other than 200 is asked for again, for
  // about 5 s at most.
  for (int attempt = 0; attempt < 100; ++attempt) {
    ready = Exchange(metrics_port, Request("GET", "/ready"));
    ASSERT_TRUE(ready);
    if (ready->status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(ready->body, "ready\n");

  // The process's own metrics, and the build.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\npedidos_build_info\\{version=\"[0-9]+\\.[0-9]+\\.[0-9]+\","
                       "commit=\"([0-9a-f]{12}(-modified)?|unknown)\"\\} 1\n")))
      << text;
  EXPECT_GT(samples["process_cpu_seconds_total"], 0) << text;
  // 1 << 20 is 1 MiB, a floor that catches a value reported in pages or kilobytes rather than a
  // real estimate of the size.
  EXPECT_GT(samples["process_resident_memory_bytes"], 1 << 20) << text;
  EXPECT_GE(samples["process_virtual_memory_bytes"], samples["process_resident_memory_bytes"])
      << text;
  // Standard input, output and error already make three; the listening sockets must add to them.
  EXPECT_GT(samples["process_open_fds"], 3) << text;
  EXPECT_GE(samples["process_max_fds"], samples["process_open_fds"]) << text;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The server was started by this test, so a start within the last ten minutes is generous; the 5
  // s ahead allow for rounding and clock differences.
  EXPECT_GT(samples["process_start_time_seconds"], now - 600) << text;
  EXPECT_LT(samples["process_start_time_seconds"], now + 5) << text;
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
        "process_start_time_seconds", "pedidos_build_info"}) {
    // The space after the name makes sure that a longer name with the same beginning does not
    // match.
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  }

  // Metrics are on their own socket only; the listener answers nothing else.
  const auto on_service_port = Exchange(server.port(), Request("GET", "/metrics"));
  ASSERT_TRUE(on_service_port);
  // Looks at the body and not the status: whatever the service port answers to this path, it must
  // not be the metrics.
  EXPECT_EQ(on_service_port->body.find("pedidos_http_requests_total"), std::string::npos);
  const auto other_path = Exchange(metrics_port, Request("GET", "/"));
  ASSERT_TRUE(other_path);
  EXPECT_EQ(other_path->status, 404);
}

// The attachment metrics: with kept attachments, a load of more clients
// than the capacity attaches no more than the capacity and waits for them;
// without, every call attaches once.
TEST_F(OperationsTest, AttachmentMetricsShowWhatTheServiceKeepsOpen) {
  constexpr int kClients = 8;
  constexpr int kCalls = 10;
  // Each value gets a database and a server of its own, so the counters start from zero and the
  // stock from 60 both times.
  for (const int kept : {0, 3}) {
    SCOPED_TRACE("KeptAttachments = " + std::to_string(kept));
    auto database = TestDatabase::Embedded(TestDatabase::Content::kDemo);
    std::vector<std::string> environment = Environment(database->path());
    environment.push_back("PEDIDOS_KEPTATTACHMENTS=" + std::to_string(kept));
    // Held by pointer so that the server can be stopped in the middle of the loop body, before the
    // database is read.
    auto server = std::make_unique<ServerProcess>(
        kHttpd, std::vector<std::string>{"--extension", kService, "--metrics-port", "0"},
        environment);
    ASSERT_NE(server->port(), 0) << server->Output();
    const int metrics_port = MetricsPort(*server);
    ASSERT_NE(metrics_port, 0) << server->Output();
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        HttpConnection connection(server->port());
        for (int call = 0; call < kCalls && !failed; ++call) {
          if (!connection.Send(StockUpdate("2", "1"))) failed = true;
          const auto response = connection.Read();
          // The body decides here, since a failed update is also answered, with >false</return>.
          if (!response || response->body.find(">true</return>") == std::string::npos)
            failed = true;
        }
      });
    }
    for (std::thread& client : clients) client.join();
    ASSERT_FALSE(failed);
    const auto scrape = Exchange(metrics_port, Request("GET", "/metrics"));
    ASSERT_TRUE(scrape && scrape->status == 200);
    std::map<std::string, double> samples = Samples(scrape->body);
    const std::string& text = scrape->body;
    // The clients have been joined with all their answers read, so no call can still be using an
    // attachment.
    EXPECT_EQ((samples["pedidos_db_attachments{state=\"busy\"}"]), 0) << text;
    if (kept == 0) {
      // The start-up check's and one per call.
      EXPECT_EQ(samples["pedidos_db_attaches_total"], 1 + kClients * kCalls) << text;
      EXPECT_EQ((samples["pedidos_db_attachments{state=\"idle\"}"]), 0) << text;
      EXPECT_EQ(samples["pedidos_db_attachment_wait_seconds_count"], 0) << text;
    } else {
      // An upper bound and not an equality: the pool attaches on demand, and calls that do not
      // overlap enough need fewer than 3.
      EXPECT_LE(samples["pedidos_db_attaches_total"], kept) << text;
      // As many idle as were ever attached means that none was dropped and replaced during the
      // load.
      EXPECT_EQ((samples["pedidos_db_attachments{state=\"idle\"}"]),
                samples["pedidos_db_attaches_total"])
          << text;
      // The start-up check's take and one per call.
      EXPECT_EQ(samples["pedidos_db_attachment_wait_seconds_count"], 1 + kClients * kCalls) << text;
      ExpectMonotonicBuckets(text, "pedidos_db_attachment_wait_seconds_bucket",
                             1 + kClients * kCalls);
    }
    // The embedded engine serves one process: the kept attachments go with
    // the service.
    server.reset();
    // 60 + 8 * 10 = 140, with and without kept attachments; the updates were committed before the
    // kill.
    EXPECT_EQ(database->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"),
              std::to_string(60 + kClients * kCalls));
  }
}

}  // namespace
}  // namespace pedidos::testing
