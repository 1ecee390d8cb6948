// The description as real tools see it, through pedidos-httpd and the service
// library on an embedded demo database: PHP's SoapClient builds its client from
// our WSDL and calls every Ifuncoes operation and IWSDLPublish; headless
// Chromium renders the service page, whose links must all resolve, and leaves
// a screenshot among the test artefacts. Skips when the build has no service
// library or a tool is not installed (scripts/install-deps installs both).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "frontend/http_test_support.h"
#include "funcoes/criptografia.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

// Runs one server process over one demo database for the whole suite and lets outside programs
// talk to it over HTTP. SetUpTestSuite starts both, SetUp skips or fails a test before its body if
// there is nothing to talk to, and each test then looks up its tool and runs it to the end. The
// PHP test changes rows in the shared database, while the browser test only fetches pages and
// documents, so neither depends on the other having run.
const std::string kHttpd = PEDIDOS_HTTPD_PATH;
// Empty when the build has no service library; the fixture tests for that before it touches the
// server.
const std::string kService = PEDIDOS_SERVICE_EXTENSION_PATH;
const std::string kClientScript = PEDIDOS_DESCRIPTION_CLIENT;
const std::string kArtifacts = PEDIDOS_TEST_ARTIFACTS;
// Must equal the key passed to the server in SetUpTestSuite, or the service could not recover the
// values that Enc() produces.
constexpr char16_t kKey[] = u"chave";
// Used for starting the server, for building addresses and for cutting the request target out of a
// link, so the three stay in step.
constexpr const char* kScriptName = "/pedidos";

// Widens the text char by char into UTF-16 units, which is correct for ASCII only: a UTF-8 letter
// of two bytes would become two wrong characters.
std::string Enc(const std::string& plain) {
  return Encipher(std::u16string(plain.begin(), plain.end()), kKey);
}

class DescriptionToolsTest : public ::testing::Test {
 protected:
  // Without a service library both pointers stay null, and SetUp skips every test before they are
  // used.
  static void SetUpTestSuite() {
    if (kService.empty()) return;
    // release() hands the database over to the raw static pointer; TearDownTestSuite deletes it.
    // It has to exist before the server starts, because its path goes into the server's
    // environment.
    database_ = TestDatabase::Embedded(TestDatabase::Content::kDemo).release();
    server_ =
        new ServerProcess(kHttpd, {"--extension", kService, "--script-name", kScriptName},
                          {"PEDIDOS_SETTINGS=/dev/null", "PEDIDOS_DATABASE=" + database_->path(),
                           "PEDIDOS_USER_NAME=SYSDBA", "PEDIDOS_CHAVECRIPTOGRAFIA=chave"});
  }
  // The server goes first, since it works on the database that is deleted after it. If nothing was
  // started, deleting the null pointers does nothing.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete database_;
    database_ = nullptr;
  }
  // The skip has to come before the port check, as server_ is null in that case. Port 0 means that
  // the server did not come up, and its output is then shown as the reason.
  void SetUp() override {
    if (kService.empty()) GTEST_SKIP() << "the build has no service library (pedidos_extension)";
    ASSERT_NE(server_->port(), 0) << server_->Output();
  }
  // Built on each call because the port is known only once the server runs. There is no slash at
  // the end, so callers can append "/", "?intf=" or "/wsdl/".
  static std::string BaseUrl() {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + kScriptName;
  }

  static TestDatabase* database_;
  static ServerProcess* server_;
};
TestDatabase* DescriptionToolsTest::database_ = nullptr;
ServerProcess* DescriptionToolsTest::server_ = nullptr;

TEST_F(DescriptionToolsTest, PhpSoapClientFromOurWsdlCallsEveryOperation) {
  const std::string php = FindProgram("php");
  if (php.empty()) GTEST_SKIP() << "php is not installed (php8.2-cli, php8.2-soap)";
  // The script receives values that are already enciphered, in a fixed order. Product 2, order 1
  // and status F return in the database checks at the end of this test.
  const RunResult run =
      RunToEnd(php, {"-d", "display_errors=stderr", kClientScript, BaseUrl(), Enc("2"), Enc("5"),
                     Enc("central"), Enc("central123"), Enc("1"), Enc("F")});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Seven entries, some joined from several literals. The delimiter j is needed because the texts
  // contain a closing bracket followed by a quote, which would end a plain raw string. The port
  // type list includes InquireSoap, which the HTML pages do not show.
  const std::string expected[] = {
      R"j({"operation":"functions","value":["string MontaPedidos()",)j"
      R"j("boolean AtualizarEstoqueProduto(string $CodigoProduto, string $Qntde, string $Operacao)",)j"
      R"j("string AlterarStatusPedido(string $CodigoPedido, string $Status)",)j"
      R"j("list(boolean $return, string $Codigo, string $Nome) IdentificaFornecedor(string $Usuario, )j"
      R"j(string $Senha, string $Codigo, string $Nome)"]})j",
      R"j({"operation":"AtualizarEstoqueProduto","value":true})j",
      R"j({"operation":"IdentificaFornecedor","value":{"return":true,"Codigo":"1",)j"
      R"j("Nome":"Distribuidora Central"}})j",
      R"j({"operation":"AlterarStatusPedido","value":"Pedido atualizado com sucesso!"})j",
      R"j({"operation":"MontaPedidos","value":"Pedidos encaminhados aos fornecedores com sucesso!"})j",
      R"j({"operation":"GetPortTypeList","value":["InquireSoap","IWSDLPublish","IAppServer",)j"
      R"j("IAppServerSOAP","IDMPedidos","Ifuncoes"]})j",
      R"j({"operation":"GetWSDLForPortType","value":"<?xml version=\"1.0\" encoding=\"utf-8\"?>"})j",
  };
  std::istringstream lines(run.output);
  std::string line;
  std::vector<std::string> reported;
  while (std::getline(lines, line)) {
    // Keeps only lines that begin as a report, so other output between them does no harm.
    if (line.rfind("{\"operation\"", 0) == 0) reported.push_back(line);
  }
  // Must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(reported.size(), std::size(expected)) << run.output;
  for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_EQ(reported[i], expected[i]);
  // Reads the rows directly, so the test does not rely on the service's own answers as proof that
  // the updates were stored.
  EXPECT_EQ(database_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "65");
  EXPECT_EQ(database_->Scalar("SELECT PED_STATUS FROM PEDIDOS WHERE PED_CODIGO = 1"), "F");
}

TEST_F(DescriptionToolsTest, ChromiumRendersTheServicePageAndItsLinksResolve) {
  const std::string chromium = FindProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  std::filesystem::create_directories(kArtifacts);
  const std::string screenshot = kArtifacts + "/service_page.png";
  // Removes the picture of an earlier run; otherwise the existence check below could pass without
  // a new one.
  std::filesystem::remove(screenshot);
  // Each run gets a new empty profile: a second browser on the same profile
  // would hand its work to the first, still closing, and print nothing.
  int runs = 0;
  const auto run_chromium = [&](std::vector<std::string> extra, const std::string& url) {
    // The process id keeps parallel test runs apart and the counter the calls within one run. A
    // directory left by an earlier process with the same id is cleared first.
    const std::filesystem::path profile =
        std::filesystem::temp_directory_path() /
        ("pedidos-chromium-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    std::filesystem::remove_all(profile);
    std::filesystem::create_directories(profile);
    std::vector<std::string> flags = {"--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + profile.string(),
                                      "--window-size=1280,1400"};
    // Chromium refuses to start as root with its sandbox on, which is the usual case in a
    // container.
    if (::geteuid() == 0) flags.push_back("--no-sandbox");
    // Only standard output is wanted: Chromium writes its own logs to standard error.
    std::vector<std::string> args = {"-c", "exec \"$@\" 2>/dev/null", "sh", chromium};
    // In the shell call "sh" becomes $0 and everything from the browser's path on becomes "$@", so
    // no argument needs quoting. exec replaces the shell, so the exit code is the browser's own.
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    RunResult result = RunToEnd("/bin/sh", args);
    std::filesystem::remove_all(profile);
    return result;
  };

  const RunResult shot = run_chromium({"--screenshot=" + screenshot}, BaseUrl() + "/");
  EXPECT_EQ(shot.exit_code, 0) << shot.output;
  EXPECT_TRUE(std::filesystem::exists(screenshot)) << shot.output;
  // Asks for the size only if the file exists, since file_size() would throw. A missing picture
  // counts as 0 and fails the check without ending the test.
  EXPECT_GT(std::filesystem::exists(screenshot) ? std::filesystem::file_size(screenshot) : 0,
            10000u);

  // Prints the document as the browser holds it after parsing, so the links below are those a user
  // could follow, not just text in the response.
  const RunResult dom = run_chromium({"--dump-dom"}, BaseUrl() + "/");
  ASSERT_EQ(dom.exit_code, 0) << dom.output;
  ASSERT_NE(dom.output.find("pedidos - Service Info Page"), std::string::npos) << dom.output;

  std::set<std::string> links;
  // The delimiter rx is needed because the pattern itself contains a bracket followed by a quote.
  // Group 1 is the address without its quotes.
  const std::regex href(R"rx(href="([^"]*)")rx");
  for (auto match = std::sregex_iterator(dom.output.begin(), dom.output.end(), href);
       match != std::sregex_iterator(); ++match) {
    links.insert((*match)[1].str());
  }
  const std::string base = BaseUrl();
  // Eleven links: the inspection document and two for each of the five port types. Comparing whole
  // sets reports missing and unexpected links alike; repeated ones count once.
  std::set<std::string> expected_links = {base + "/inspection.wsil"};
  for (const char* name :
       {"IAppServer", "IAppServerSOAP", "IDMPedidos", "Ifuncoes", "IWSDLPublish"}) {
    expected_links.insert(base + "?intf=" + name);
    expected_links.insert(base + "/wsdl/" + name);
  }
  EXPECT_EQ(links, expected_links);

  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    const std::string target = link.substr(link.find(kScriptName));
    const auto response = Exchange(server_->port(), Request("GET", target));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    if (link.find("?intf=") != std::string::npos) {
      const std::string name = link.substr(link.find('=') + 1);
      EXPECT_EQ(response->Header("content-type"), "text/html");
      // The name stands in a span only in the detail view; the overview puts it in a link. A
      // fallback to the overview would therefore be noticed even with status 200.
      EXPECT_NE(response->body.find("<span class=\"IntfName\">" + name + "</span>"),
                std::string::npos);
    } else if (link.find("/wsdl/") != std::string::npos) {
      EXPECT_EQ(response->Header("content-type"), "text/xml");
      EXPECT_NE(response->body.find("<definitions "), std::string::npos);
    } else {
      // What remains is the inspection document, the only expected link that has neither ?intf=
      // nor /wsdl/ in it.
      EXPECT_EQ(response->Header("content-type"), "text/xml");
      EXPECT_NE(response->body.find("<inspection "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pedidos::testing
