// Who may reach what through the shipped nginx configuration. The back office
// answers only clients with its credentials, in both variants (a client
// certificate of its CA, or a user of its htpasswd file), and nothing without
// them reaches its instance; standard SOAP toolkits (PHP's SoapClient,
// Python's zeep) work through both blocks; the suppliers' block lets no call
// reach a data provider however it is addressed, publishes Ifuncoes alone,
// and its rate limit refuses a flood from one address while another address
// is served.
#include <atomic>
#include <thread>

#include "common/base64.h"
#include "deploy/nginx_proxy.h"
#include "funcoes/criptografia.h"
#include "packets/data_packet.h"
#include "support/packet_fixtures.h"

namespace pedidos::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The toolkit test skips or fails when this is empty, depending on whether the environment demands
// the full set of servers.
const std::string kPhp = PEDIDOS_PHP;  // empty when not found
const std::string kPython = "/usr/bin/python3";
const std::string kPhpClient = PEDIDOS_PROXY_CLIENT_PHP;
const std::string kZeepClient = PEDIDOS_PROXY_CLIENT_ZEEP;
constexpr char16_t kKey[] = u"chave";
constexpr char kTrue[] = R"(<return xsi:type="xsd:boolean">true</return>)";
constexpr char kStockAction[] = "\"urn:funcoesIntf-Ifuncoes#AtualizarEstoqueProduto\"";
constexpr char kIdentifyAction[] = "\"urn:funcoesIntf-Ifuncoes#IdentificaFornecedor\"";
constexpr char kProvidersAction[] = "\"urn:uDMPedidos-IDMPedidos#SAS_ApplyUpdates\"";
// An interface that does not exist: what a refused interface must look like.
constexpr char kNoInterfaceAction[] = "\"urn:nada-INada#SAS_ApplyUpdates\"";

// Widening char by char is enough because the text of an integer holds only ASCII characters: 12
// becomes u"12".
std::u16string Digits(int number) {
  const std::string text = std::to_string(number);
  return std::u16string(text.begin(), text.end());
}

// Product and quantity travel enciphered while the operation sign stays in plain text.
// StockCall(2, 5) therefore asks for 5 more of product 2, the product whose stock the tests read
// back.
std::string StockCall(int product, int quantity) {
  return Envelope(
      "<NS1:AtualizarEstoqueProduto xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\"><CodigoProduto>" +
      Encipher(Digits(product), kKey) + "</CodigoProduto><Qntde>" +
      Encipher(Digits(quantity), kKey) +
      "</Qntde><Operacao>+</Operacao></NS1:AtualizarEstoqueProduto>");
}

// Codigo and Nome go out empty; the answer brings them back filled when the supplier is
// identified, which the toolkit test compares with the database.
std::string IdentifyCall(std::u16string_view user, std::u16string_view password) {
  return Envelope("<NS1:IdentificaFornecedor xmlns:NS1=\"urn:funcoesIntf-Ifuncoes\"><Usuario>" +
                  Encipher(user, kKey) + "</Usuario><Senha>" + Encipher(password, kKey) +
                  "</Senha><Codigo></Codigo><Nome></Nome></NS1:IdentificaFornecedor>");
}

// A delta that inserts product `code` through dspProdutos, as the operation
// `operation` in the namespace `namespace_uri`.
std::string ProductInsert(int code, const std::string& operation = "SAS_ApplyUpdates",
                          const std::string& namespace_uri = "urn:uDMPedidos-IDMPedidos") {
  DataPacket packet;
  packet.fields = {Field("PRO_CODIGO", FieldType::kInteger),
                   Field("FOR_CODIGO", FieldType::kInteger),
                   Field("PRO_DESCRICAO", FieldType::kString, 100),
                   Field("PRO_VALOR", FieldType::kFMTBcd, 15, 2),
                   Field("PRO_ESTOQUEATUAL", FieldType::kInteger),
                   Field("PRO_ESTOQUEMINIMO", FieldType::kInteger),
                   Field("PRO_QNTDECOMPRAAUTO", FieldType::kInteger)};
  // The product's own code and its supplier's are the two required fields, so both get a value
  // below.
  packet.fields[0].required = true;
  packet.fields[1].required = true;
  packet.delta = true;
  // Every value starts as null, one per field, and the indexes below follow the order of the field
  // list. For code 901 the record ends up with 901, supplier 1 and the description "intruso 901";
  // price and stock figures remain null.
  PacketRecord record{RecordState::kInserted,
                      std::vector<PacketValue>(packet.fields.size(), PacketValue::Null())};
  record.values[0] = PacketValue::Of(DbValue::Integer(code));
  record.values[1] = PacketValue::Of(DbValue::Integer(1));
  record.values[2] = PacketValue::Of(DbValue::Text("intruso " + std::to_string(code)));
  packet.records.push_back(record);
  // The packet is binary data held in a string, so it is copied into bytes and sent as Base64
  // inside the envelope.
  const std::string bytes = WritePacket(packet);
  return Envelope(
      "<NS1:" + operation + " xmlns:NS1=\"" + namespace_uri +
      "\"><ProviderName>dspProdutos</ProviderName><Delta xsi:type=\"xsd:base64Binary\">" +
      Base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) +
      "</Delta><MaxErrors>-1</MaxErrors><OwnerData xsi:nil=\"true\"/></NS1:" + operation + ">");
}

// Every product of dspProdutos, as a data packet.
std::string ProductsFetch() {
  // The single parameter is an array within an array: its name PDESCRICAO, the pattern % that
  // matches any description, and two integers.
  return Envelope(
      "<NS1:SAS_GetRecords "
      "xmlns:NS1=\"urn:uDMPedidos-IDMPedidos\"><ProviderName>dspProdutos</ProviderName>"
      "<Count>-1</Count><Options>5</Options><CommandText></CommandText>"
      "<Params xmlns:T=\"urn:example.org:pedidos-types\" T:VarArrayType=\"8204\"><V "
      "T:VarArrayType=\"8204\">"
      "<V xsi:type=\"xsd:string\">PDESCRICAO</V><V xsi:type=\"xsd:string\">%</V><V "
      "xsi:type=\"xsd:int\">1</V>"
      "<V xsi:type=\"xsd:int\">1</V></V></Params><OwnerData "
      "xsi:nil=\"true\"/></NS1:SAS_GetRecords>");
}

// The answer to a call of an interface that does not exist, with `action` in
// place of its SOAP action.
std::string UnknownInterfaceAnswer(const std::string& reference, const std::string& action) {
  // Lets a refused call be compared with the reference answer as a whole, so that a caller could
  // not tell a withheld interface from one that does not exist. The quotation marks belong to both
  // actions and are replaced with them; a reference that does not quote the action comes back
  // unchanged.
  std::string answer = reference;
  const std::size_t at = answer.find(kNoInterfaceAction);
  if (at != std::string::npos) answer.replace(at, std::string(kNoInterfaceAction).size(), action);
  return answer;
}

// Returned as text; callers convert it when they need to add to it.
std::string Stock(const TestDatabase& database) {
  return database.Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2");
}

// ---------------------------------------------------------------------------
// The back office, in both variants.

class BackOfficeTest : public ProxyTest, public ::testing::WithParamInterface<BackOfficeAuth> {
 protected:
  // The layout takes its kind of authentication from the test parameter, so each test of this
  // suite runs once per variant.
  void SetUp() override {
    Layout layout;
    layout.auth = GetParam();
    Start(layout);
  }
};

// Sends the same four requests for each kind of missing or wrong credentials, then one with the
// right ones. Unchanged data alone would not prove that nginx stopped the calls, so the instance's
// own access log is counted at the end as well.
TEST_P(BackOfficeTest, WithoutCredentialsNothingReachesTheInstance) {
  struct Case {
    const char* what;
    Client client;
    const char* status;
    const char* page;  // the title of nginx's page
  };
  // With certificates, nginx has separate pages for none sent and for one that fails verification;
  // a password counts as no certificate at all. With basic authentication the three cases all end
  // in the same 401, as a certificate does not replace the user.
  const std::vector<Case> cases =
      GetParam() == BackOfficeAuth::kClientCertificate
          ? std::vector<Case>{{"no certificate",
                               {},
                               "400",
                               "400 No required SSL certificate was sent"},
                              {"a certificate of another CA",
                               {.foreign_certificate = true},
                               "400",
                               "400 The SSL certificate error"},
                              {"a user name and password instead",
                               {.wrong_password = true},
                               "400",
                               "400 No required SSL certificate was sent"}}
          : std::vector<Case>{
                {"no user", {}, "401", "401 Authorization Required"},
                {"a wrong password", {.wrong_password = true}, "401", "401 Authorization Required"},
                {"a client certificate instead",
                 {.foreign_certificate = true},
                 "401",
                 "401 Authorization Required"}};
  // Taken before the refused calls, as the base for both the unchanged check and the later sum.
  const std::string stock = Stock(*database_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two calls that would write, one that would read and one that would reveal the interface
    // description, so a gap in any of these paths shows.
    const RunResult requests[] = {
        Post(Block::kBackOffice, "/soap/Ifuncoes", {kStockAction}, StockCall(2, 5), c.client),
        Post(Block::kBackOffice, "/soap/IDMPedidos", {kProvidersAction}, ProductInsert(901),
             c.client),
        Post(Block::kBackOffice, "/soap/IDMPedidos", {}, ProductsFetch(), c.client),
        Fetch(Block::kBackOffice, "/wsdl/IDMPedidos", c.client),
    };
    for (const RunResult& result : requests) {
      EXPECT_EQ(StatusOf(result), c.status) << result.output;
      EXPECT_NE(result.output.find(std::string("<title>") + c.page + "</title>"), std::string::npos)
          << result.output;
      // The provider's name stands in the requests and in product data, so finding it here would
      // mean that more than nginx's own page came back.
      EXPECT_EQ(result.output.find("dspProdutos"), std::string::npos);
    }
  }
  EXPECT_EQ(Stock(*database_), stock);
  EXPECT_EQ(database_->Scalar("SELECT COUNT(*) FROM PRODUTOS WHERE PRO_CODIGO = 901"), "0");

  // With them the same call goes through, and it is the only request the
  // instance ever saw.
  const RunResult allowed = Post(Block::kBackOffice, "/soap/Ifuncoes", {kStockAction},
                                 StockCall(2, 5), {.credentials = true});
  EXPECT_EQ(StatusOf(allowed), "200");
  EXPECT_NE(allowed.output.find(kTrue), std::string::npos) << allowed.output;
  // Exactly 5 more than the first reading: had one of the refused stock calls also been applied,
  // the sum would be higher.
  EXPECT_EQ(std::stoi(Stock(*database_)), std::stoi(stock) + 5);
  std::string log;
  // The log line may be written after the client has its answer, so the test polls for up to 5
  // seconds and stops at the first complete line.
  for (const auto until = Clock::now() + 5s; Count(log, "\n") == 0 && Clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    log = back_office_->AccessLog();
  }
  // Three cases of four requests make twelve refused ones; a single line means that none of them
  // was passed on.
  EXPECT_EQ(Count(log, "\n"), 1u) << log;
  EXPECT_EQ(Count(log, "\"POST /soap/Ifuncoes HTTP/1.1\" 200"), 1u) << log;
}

// PHP's SoapClient and zeep, each from the WSDL it fetches through nginx:
// through the back office with its credentials a provider's products and an
// Ifuncoes call, through the suppliers' block with none the Ifuncoes call,
// and neither the providers there nor anything in the back office without
// the credentials.
TEST_P(BackOfficeTest, SoapToolkitsWorkThroughBothBlocks) {
  if (kPhp.empty()) {
    // Where the environment requires the servers, a missing toolkit is a failure, so that the test
    // cannot drop out unnoticed; elsewhere it is skipped.
    if (TestDatabase::ServerRequired()) FAIL() << "php is not installed (scripts/install-deps)";
    GTEST_SKIP() << "php is not installed (scripts/install-deps)";
  }
  // Importing the module is the check for zeep, since Python may be present without it.
  const RunResult zeep = RunToEnd(kPython, {"-c", "import zeep"});
  if (zeep.exit_code != 0) {
    if (TestDatabase::ServerRequired())
      FAIL() << "python3-zeep is not installed (scripts/install-deps)";
    GTEST_SKIP() << "python3-zeep is not installed (scripts/install-deps)";
  }
  const std::string products = database_->Scalar("SELECT COUNT(*) FROM PRODUTOS");
  const std::string name =
      database_->Scalar("SELECT FOR_DESCRICAO FROM FORNECEDORES WHERE FOR_USUARIO = 'central'");
  const std::string code =
      database_->Scalar("SELECT FOR_CODIGO FROM FORNECEDORES WHERE FOR_USUARIO = 'central'");
  ASSERT_FALSE(name.empty());
  // The line a client script prints for the fetch. The number of records announced and the number
  // of rows decoded must both equal the table's count, so a packet cut short does not pass.
  const std::string fetched =
      "{\"operation\":\"SAS_GetRecords\",\"RecsOut\":" + products + ",\"rows\":" + products + "}";
  const std::string identified =
      "{\"operation\":\"IdentificaFornecedor\",\"return\":true,\"Codigo\":\"" + code +
      "\",\"Nome\":\"" + name + "\"}";
  // One argument for the client script: the call's name, then user and password, already
  // enciphered and parted by colons.
  const std::string identify =
      "identify:" + Encipher(u"central", kKey) + ":" + Encipher(u"central123", kKey);

  const struct {
    const char* toolkit;
    std::string program;
    std::vector<std::string> script;
  } toolkits[] = {
      {"PHP SoapClient", kPhp, {"-d", "display_errors=stderr", kPhpClient}},
      {"zeep", kPython, {kZeepClient}},
  };
  for (const auto& toolkit : toolkits) {
    SCOPED_TRACE(toolkit.toolkit);
    // Builds the command line in the order the calls here rely on: the script with its options,
    // the block's address, the CA file, the credentials, then the calls to make.
    const auto run = [&](Block block, const std::string& credentials,
                         std::vector<std::string> calls) {
      std::vector<std::string> args = toolkit.script;
      args.insert(args.end(), {ProxyUrl(block), ProxyCa(), credentials});
      args.insert(args.end(), calls.begin(), calls.end());
      return RunToEnd(toolkit.program, args);
    };
    const RunResult office =
        run(Block::kBackOffice, ClientCredentials(true), {"products", identify});
    EXPECT_EQ(office.exit_code, 0) << office.output;
    // Searching for both lines joined demands that they follow each other in the order of the
    // calls.
    EXPECT_NE(office.output.find(fetched + "\n" + identified + "\n"), std::string::npos)
        << office.output;

    const RunResult supplier = run(Block::kSuppliers, ClientCredentials(false), {identify});
    EXPECT_EQ(supplier.exit_code, 0) << supplier.output;
    EXPECT_NE(supplier.output.find(identified + "\n"), std::string::npos) << supplier.output;

    // Two different reasons for refusal: the suppliers' block does not offer the providers, and
    // the back office offers them but gets no credentials here.
    for (const auto& [block, credentials] :
         {std::pair{Block::kSuppliers, ClientCredentials(false)},
          std::pair{Block::kBackOffice, ClientCredentials(false)}}) {
      const RunResult refused = run(block, credentials, {"products"});
      EXPECT_EQ(refused.exit_code, 1) << refused.output;
      EXPECT_NE(refused.output.find("{\"operation\":\"fault\""), std::string::npos)
          << refused.output;
      // The fault must be the only outcome; a printed record count would mean that a packet
      // arrived all the same.
      EXPECT_EQ(refused.output.find("RecsOut"), std::string::npos) << refused.output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Auth, BackOfficeTest,
                         ::testing::Values(BackOfficeAuth::kClientCertificate,
                                           BackOfficeAuth::kBasic),
                         [](const ::testing::TestParamInfo<BackOfficeAuth>& param_info) {
                           // Names the two variants in the test output instead of numbering them.
                           return param_info.param == BackOfficeAuth::kClientCertificate
                                      ? "ClientCertificate"
                                      : "Basic";
                         });

// ---------------------------------------------------------------------------
// The suppliers' block.

class SuppliersTest : public ProxyTest {
 protected:
  void SetUp() override { Start(Layout{}); }
};

// Addresses the providers in fourteen ways through the suppliers' block and expects a refusal and
// an unchanged table each time. The second loop then sends those that are proper provider calls to
// the back office, where they must succeed; otherwise a refusal might only mean that the request
// was malformed.
TEST_F(SuppliersTest, NoCallReachesAProviderHoweverItIsAddressed) {
  enum class Refusal {
    kNotFound,          // nginx: no such path here
    kUnknownInterface,  // the instance: as for an interface that does not exist
    kFault,             // the instance: a SOAP fault, whichever
  };
  const std::string ifuncoes_missing = "\"urn:funcoesIntf-Ifuncoes#SAS_ApplyUpdates\"";
  const std::string app_server_soap = "\"urn:example.org:pedidos-types-IAppServerSOAP\"";
  const std::string app_server = "\"urn:example.org:pedidos-appserver\"";
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> actions;
    // The defaults describe a plain providers' call, so a case below states only what sets it
    // apart.
    std::string operation = "SAS_ApplyUpdates";
    std::string namespace_uri = "urn:uDMPedidos-IDMPedidos";
    Refusal refusal = Refusal::kUnknownInterface;
    // Whether the same call through the back office inserts its product: the
    // proof that it would change the database if it got through.
    bool applies_behind_the_back_office = true;
    // Further options for the client, such as --path-as-is, which keeps it from resolving dot
    // segments before sending, so that nginx itself has to deal with them.
    std::vector<std::string> extra = {};
  };
  const std::vector<Case> cases = {
      {.what = "the providers' path",
       .path = "/soap/IDMPedidos",
       .actions = {kProvidersAction},
       .refusal = Refusal::kNotFound},
      {.what = "their path in capitals",
       .path = "/SOAP/IDMPEDIDOS",
       .actions = {kProvidersAction},
       .refusal = Refusal::kNotFound},
      {.what = "a dot segment after Ifuncoes's path",
       .path = "/soap/Ifuncoes/../IDMPedidos",
       .actions = {kProvidersAction},
       .refusal = Refusal::kNotFound,
       .extra = {"--path-as-is"}},
      {.what = "an encoded dot segment",
       .path = "/soap/Ifuncoes/%2e%2e/IDMPedidos",
       .actions = {kProvidersAction},
       .refusal = Refusal::kNotFound,
       .extra = {"--path-as-is"}},
      {.what = "Ifuncoes's path with a slash more",
       .path = "/soap/Ifuncoes/",
       .actions = {kProvidersAction},
       .refusal = Refusal::kNotFound},
      {.what = "Ifuncoes's path, the providers' SOAPAction",
       .path = "/soap/Ifuncoes",
       .actions = {kProvidersAction}},
      {.what = "a query naming the providers",
       .path = "/soap/Ifuncoes?intf=IDMPedidos",
       .actions = {kProvidersAction}},
      {.what = "IAppServerSOAP's SOAPAction",
       .path = "/soap/Ifuncoes",
       .actions = {app_server_soap}},
      {.what = "IAppServer's SOAPAction",
       .path = "/soap/Ifuncoes",
       .actions = {app_server},
       .operation = "AS_ApplyUpdates",
       .namespace_uri = "urn:example.org:pedidos-appserver"},
      {.what = "the providers' namespace and no SOAPAction",
       .path = "/soap/Ifuncoes",
       .actions = {},
       .refusal = Refusal::kFault,
       .applies_behind_the_back_office = false},
      {.what = "the providers' namespace and an empty SOAPAction",
       .path = "/soap/Ifuncoes",
       .actions = {"\"\""},
       .refusal = Refusal::kFault,
       .applies_behind_the_back_office = false},
      {.what = "the providers' namespace and Ifuncoes's SOAPAction",
       .path = "/soap/Ifuncoes",
       .actions = {ifuncoes_missing},
       .refusal = Refusal::kFault,
       .applies_behind_the_back_office = false},
      {.what = "Ifuncoes's SOAPAction, then the providers'",
       .path = "/soap/Ifuncoes",
       .actions = {ifuncoes_missing, kProvidersAction},
       .refusal = Refusal::kFault,
       .applies_behind_the_back_office = false},
      {.what = "the providers' SOAPAction, then Ifuncoes's",
       .path = "/soap/Ifuncoes",
       .actions = {kProvidersAction, ifuncoes_missing},
       .refusal = Refusal::kFault,
       .applies_behind_the_back_office = false},
  };
  const std::string products = database_->Scalar("SELECT COUNT(*) FROM PRODUTOS");
  // Code 899 lies just below the range used by the cases, so this request cannot be confused with
  // one of theirs.
  const RunResult reference =
      Post(Block::kSuppliers, "/soap/Ifuncoes", {kNoInterfaceAction}, ProductInsert(899));
  ASSERT_EQ(StatusOf(reference), "500") << reference.output;
  const int first_code = 900;

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case has a code of its own, 900 to 913, so an inserted product points to the call that
    // let it in: index 3, the encoded dot segment, uses 903.
    const int code = first_code + static_cast<int>(i);
    const RunResult result = Post(Block::kSuppliers, c.path, c.actions,
                                  ProductInsert(code, c.operation, c.namespace_uri), {}, c.extra);
    // Stops here when the client itself failed, since there would be no answer to judge.
    ASSERT_EQ(result.exit_code, 0) << result.output;
    switch (c.refusal) {
      case Refusal::kNotFound:
        EXPECT_EQ(StatusOf(result), "404") << result.output;
        EXPECT_NE(result.output.find("<title>404 Not Found</title>"), std::string::npos)
            << result.output;
        break;
      case Refusal::kUnknownInterface:
        EXPECT_EQ(StatusOf(result), "500") << result.output;
        // Reads the first action, so a case with this refusal must have at least one. Comparing
        // whole bodies also catches a difference in wording that would betray the interface.
        EXPECT_EQ(BodyOf(result), UnknownInterfaceAnswer(BodyOf(reference), c.actions.front()));
        break;
      case Refusal::kFault:
        // The status is left open here, because what matters is that the call ends in a fault.
        EXPECT_NE(result.output.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos)
            << result.output;
        break;
    }
    // A provider's answer to an applied delta carries this element, so its absence is checked
    // whatever the kind of refusal.
    EXPECT_EQ(result.output.find("ErrorCount"), std::string::npos) << result.output;
  }
  // Counted over the whole table, so an insert under an unexpected code would show too.
  EXPECT_EQ(database_->Scalar("SELECT COUNT(*) FROM PRODUTOS"), products);

  // The calls that are provider calls, sent to the back office with its
  // credentials, each insert their product.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Leaves out the five calls whose SOAPAction headers do not clearly name a provider interface;
    // they end in a fault for their own form, not for the block they go through.
    if (!c.applies_behind_the_back_office) continue;
    SCOPED_TRACE(c.what);
    // The same codes as in the first loop. They are still free only because nothing was inserted
    // there, and the count of 1 below relies on that.
    const int code = first_code + static_cast<int>(i);
    const RunResult result =
        Post(Block::kBackOffice, c.path, c.actions,
             ProductInsert(code, c.operation, c.namespace_uri), {.credentials = true}, c.extra);
    EXPECT_NE(result.output.find("<ErrorCount xsi:type=\"xsd:int\">0</ErrorCount>"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(database_->Scalar("SELECT COUNT(*) FROM PRODUTOS WHERE PRO_CODIGO = " +
                                std::to_string(code)),
              "1");
  }
}

TEST_F(SuppliersTest, OnlyIfuncoesIsPublishedAndServed) {
  const struct {
    const char* method;
    const char* path;
    // Paths the block does not publish give 404; the two it does publish give 403 when asked with
    // the wrong method.
    const char* status;
  } refused[] = {
      {"GET", "/", "404"},
      {"GET", "/wsdl", "404"},
      {"GET", "/wsdl/IDMPedidos", "404"},
      {"GET", "/wsdl/IWSDLPublish", "404"},
      {"GET", "/inspection.wsil", "404"},
      {"GET", "/soap/Ifuncoes", "403"},
      {"POST", "/wsdl/Ifuncoes", "403"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    // -X sets only the method, so the POST to the WSDL's address goes out without a body.
    const RunResult result = Fetch(Block::kSuppliers, r.path, {}, {"-X", r.method});
    EXPECT_EQ(StatusOf(result), r.status) << result.output;
  }
  const RunResult wsdl = Fetch(Block::kSuppliers, "/wsdl/Ifuncoes");
  EXPECT_EQ(StatusOf(wsdl), "200") << wsdl.output;
  EXPECT_NE(wsdl.output.find("soapAction=\"urn:funcoesIntf-Ifuncoes#IdentificaFornecedor\""),
            std::string::npos)
      << wsdl.output;
  // The published description must not even mention the interface that is withheld.
  EXPECT_EQ(wsdl.output.find("IDMPedidos"), std::string::npos) << wsdl.output;

  // A provider read by the providers' SOAPAction gets no packet.
  const RunResult reference =
      Post(Block::kSuppliers, "/soap/Ifuncoes", {kNoInterfaceAction}, ProductsFetch());
  const std::string read_action = "\"urn:uDMPedidos-IDMPedidos#SAS_GetRecords\"";
  // Sends the same body as the reference, so the two answers may differ only in the action they
  // quote.
  const RunResult read = Post(Block::kSuppliers, "/soap/Ifuncoes", {read_action}, ProductsFetch());
  EXPECT_EQ(StatusOf(read), "500") << read.output;
  EXPECT_EQ(BodyOf(read), UnknownInterfaceAnswer(BodyOf(reference), read_action));
  EXPECT_EQ(read.output.find("RecsOut"), std::string::npos);
}

// A page in a browser that posts to the suppliers' address carries its
// Origin; the instances answer it 403 and change nothing, while a SOAP
// client (which sends no Origin) is served.
TEST_F(SuppliersTest, ACallFromAWebPageChangesNothing) {
  const std::string stock = Stock(*database_);
  const RunResult page = Post(Block::kSuppliers, "/soap/Ifuncoes", {kStockAction}, StockCall(2, 3),
                              {}, {"-H", "Origin: https://pagina.example"});
  EXPECT_EQ(StatusOf(page), "403") << page.output;
  // Checked before the second call, so that a change made by the page cannot hide behind the
  // client's.
  EXPECT_EQ(Stock(*database_), stock);
  const RunResult client =
      Post(Block::kSuppliers, "/soap/Ifuncoes", {kStockAction}, StockCall(2, 3));
  EXPECT_NE(client.output.find(kTrue), std::string::npos) << client.output;
  // The same call without the Origin header adds its 3, which shows that the header alone made the
  // difference.
  EXPECT_EQ(std::stoi(Stock(*database_)), std::stoi(stock) + 3);
}

// Identifications from 127.0.0.1 as fast as four clients can send them: nginx
// answers 429 beyond 2 a second (after a burst of 10) without passing them
// on, and meanwhile a supplier at 127.0.0.2 is identified at once.
TEST_F(SuppliersTest, AFloodFromOneAddressIsRefusedWhileAnotherIsServed) {
  // The password is wrong on purpose: a call that nginx passes on is answered with false, which
  // tells it apart from a refused one.
  const std::string flood = IdentifyCall(u"central", u"adivinhada");
  // These four are shared by the flooding threads and the test's own thread, hence atomic.
  std::atomic<bool> flooding{true};
  std::atomic<int> limited{0};
  std::atomic<int> passed{0};
  std::atomic<int> other{0};
  const auto started = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      // At most 60 calls per client, 240 in all, so the flood ends by itself even if the flag is
      // never cleared.
      for (int i = 0; i < 60 && flooding.load(); ++i) {
        const RunResult result = Post(Block::kSuppliers, "/soap/Ifuncoes", {kIdentifyAction}, flood,
                                      {.source_address = "127.0.0.1"});
        const std::string status = StatusOf(result);
        if (status == "429") {
          ++limited;
        } else if (status == "200" &&
                   result.output.find("<return xsi:type=\"xsd:boolean\">false</return>") !=
                       std::string::npos) {
          ++passed;
        } else {
          // Failed requests and unexpected answers gather here; the test later demands that there
          // are none, so that the other two counts cover the whole flood.
          ++other;
        }
      }
    });
  }
  // The other address is asked only once five refusals show that the limit is in force; after 20
  // seconds the test goes on, and the check on the count fails.
  for (const auto until = Clock::now() + 20s; limited.load() < 5 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  // Kept so that a later, higher count proves that the flood was still being refused around the
  // other supplier's call.
  const int limited_before = limited.load();
  const auto asked = Clock::now();
  const RunResult elsewhere =
      Post(Block::kSuppliers, "/soap/Ifuncoes", {kIdentifyAction},
           IdentifyCall(u"central", u"central123"), {.source_address = "127.0.0.2"});
  const double answered_in = std::chrono::duration<double>(Clock::now() - asked).count();
  // The flood is still refused after that answer.
  for (const auto until = Clock::now() + 10s;
       limited.load() == limited_before && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  const int limited_after = limited.load();
  // Cleared before the joins, so each client stops after the request it is busy with. The threads
  // use locals of this test by reference and must have ended before it returns, which is why the
  // expectations come after the joins.
  flooding = false;
  for (std::thread& client : clients) client.join();
  // Measured after the joins, so it covers every request of the flood; a shorter time would make
  // the bound on passed calls too strict.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  RecordProperty("passed", passed.load());
  RecordProperty("refused", limited.load());
  RecordProperty("flood_ms", static_cast<int>(seconds * 1000));
  RecordProperty("other_address_ms", static_cast<int>(answered_in * 1000));
  EXPECT_GE(limited_before, 5);
  EXPECT_GT(limited_after, limited_before);
  EXPECT_EQ(StatusOf(elsewhere), "200") << elsewhere.output;
  EXPECT_NE(elsewhere.output.find(kTrue), std::string::npos) << elsewhere.output;
  EXPECT_LT(answered_in, 10.0);
  EXPECT_EQ(other.load(), 0);
  // At most the burst, the first and the rate over the time taken reach an
  // instance.
  EXPECT_LE(passed.load(), 11 + static_cast<int>(2 * seconds) + 1)
      << passed.load() << " passed, " << limited.load() << " refused in " << seconds << " s";
  // Without this, a block that refused every call from the flooding address would pass the bound
  // above.
  EXPECT_GE(passed.load(), 1);
  // nginx's own log must show as many refusals as the clients counted. The other supplier's call
  // does not disturb the comparison, as it was answered with 200.
  EXPECT_EQ(Count(ReadAll(folder_ / "pedidos-access.log"), "\" 429 "),
            static_cast<std::size_t>(limited.load()));
}

}  // namespace
}  // namespace pedidos::testing
