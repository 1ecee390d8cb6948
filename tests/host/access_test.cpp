// Who reaches the service, through the entry points on an embedded demo
// database: an interface that an instance does not serve is refused by every
// route exactly as one that does not exist, and described nowhere; a request
// from a web page of a foreign origin is answered 403 before any work; and
// the published addresses come from PublicBaseUrl when it is set.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/base64.h"
#include "host/description_publisher.h"
#include "host/host_test_support.h"
#include "host/origin_gate.h"
#include "host/wsdl_publish.h"
#include "packets/data_packet.h"
#include "support/test_database.h"

namespace pedidos {
namespace {

using testing::Cifra;
using testing::FakeExchange;
using testing::FakeRequest;
using testing::FuncoesCall;
using testing::Part;
using testing::SoapPost;
using testing::TestDatabase;

// Start puts these two namespaces into the settings, and the routes below build their actions and
// elements from them, so the requests match what the application was configured with.
const std::string kTypes = testing_support::kTypesNamespace;
const std::string kAppServer = testing_support::kAppServerNamespace;

// Searching resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What one request got: HttpExtensionProc's status and what the server saw.
struct Outcome {
  std::uint32_t proc_status = 0;
  // Held by pointer, so the exchange behind Ecb() stays at one address when the Outcome is
  // returned or moved.
  std::unique_ptr<FakeExchange> exchange;
};

// Runs one request to its end on the calling thread. The request is taken by value, so a caller
// can pass a copy and go on using its own.
Outcome Serve(TISAPIApplication& application, FakeRequest request) {
  Outcome outcome;
  outcome.exchange = std::make_unique<FakeExchange>(std::move(request));
  outcome.proc_status = application.HttpExtensionProc(outcome.exchange->Ecb());
  // A pending status means the answer is completed later through the exchange, so its fields may
  // be read only after the wait. With another status the answer is already there, and waiting for
  // a completion would be wrong: the origin gate's 403 reports none.
  if (outcome.proc_status == PEDIDOS_HSE_STATUS_PENDING) outcome.exchange->WaitDone();
  return outcome;
}

// Leaves the method at FakeRequest's default, which the log line expected for a refused page shows
// to be GET.
FakeRequest Get(const std::string& path, const std::string& query = "") {
  FakeRequest request;
  request.path_info = path;
  request.query = query;
  return request;
}

// A delta that inserts supplier `code`, base64-encoded.
std::string SupplierInsert(int code) {
  DataPacket packet;
  // The order of this list fixes the indices used below: 0 is the code, 1 the description, 5 the
  // user. A column added or moved here needs those indices, and the count of seven values, changed
  // with it.
  for (const auto& [name, type, width] : std::vector<std::tuple<const char*, FieldType, int>>{
           {"FOR_CODIGO", FieldType::kInteger, 0},
           {"FOR_DESCRICAO", FieldType::kString, 100},
           {"FOR_PESSOACONTATO", FieldType::kString, 100},
           {"FOR_TELEFONE", FieldType::kString, 20},
           {"FOR_CELULAR", FieldType::kString, 20},
           {"FOR_USUARIO", FieldType::kString, 50},
           {"FOR_SENHA", FieldType::kString, 50}}) {
    PacketField field;
    field.name = name;
    field.type = type;
    field.width = width;
    packet.fields.push_back(field);
  }
  packet.fields[0].required = true;
  // Marks the packet as a set of changes rather than plain rows; the record's kInserted state then
  // says which change it is.
  packet.delta = true;
  // Starts with one null per field, so the columns not set below are sent as null.
  PacketRecord record{RecordState::kInserted, std::vector<PacketValue>(7, PacketValue::Null())};
  record.values[0] = PacketValue::Of(DbValue::Integer(code));
  record.values[1] = PacketValue::Of(DbValue::Text("Intruso Ltda"));
  // The user name carries the code, so two inserts differ in it too: code 10 gives "intruso10".
  record.values[5] = PacketValue::Of(DbValue::Text("intruso" + std::to_string(code)));
  packet.records.push_back(record);
  const std::string bytes = WritePacket(packet);
  return Base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Builds the request body shared by the provider routes. Operation and namespace are parameters
// because the same update is called SAS_ApplyUpdates or AS_ApplyUpdates depending on the
// interface.
std::string ApplyUpdates(const std::string& operation, const std::string& element_namespace,
                         int code) {
  return testing_support::Request("<NS1:" + operation + " xmlns:NS1=\"" + element_namespace +
                                  "\"><ProviderName>dspFornecedores</ProviderName>"
                                  "<Delta xsi:type=\"xsd:base64Binary\">" +
                                  SupplierInsert(code) +
                                  "</Delta><MaxErrors>-1</MaxErrors></NS1:" + operation + ">");
}

// Gives each test its own demo database. Applications started within one test share that database
// and the refusal log, so a test that starts several must allow for the rows, stock and log lines
// left by the one before.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = TestDatabase::Embedded(TestDatabase::Content::kDemo); }

  // An application in pool mode on the demo database; `change` adjusts its
  // settings. Refusals of the origin gate are collected in log_.
  std::unique_ptr<TISAPIApplication> Start(const std::function<void(Settings&)>& change,
                                           bool pool_mode = true) {
    // The namespaces are set before `change` runs, so a test can still override them. The settings
    // are moved into the options afterwards, which is why nothing may adjust them later.
    Settings settings = testing::ServiceSettings(db_->settings());
    settings.types_namespace = kTypes;
    settings.app_server_namespace = kAppServer;
    change(settings);
    ApplicationOptions options;
    options.settings = std::move(settings);
    options.pool_mode = pool_mode;
    options.library_path = "/opt/pedidos/pedidos.so";
    // The callback keeps a pointer to the fixture, so the application must not outlive the test.
    // It locks because a line may be written while another thread reads the log.
    options.refusal_log = [this](std::string_view line) {
      const std::lock_guard<std::mutex> lock(log_mutex_);
      log_.emplace_back(line);
    };
    auto application = std::make_unique<TISAPIApplication>(std::move(options));
    EXPECT_EQ(application->StartupError(), nullptr);
    // An ISAPI server calls GetExtensionVersion once before the first request, and 1 means the
    // extension agreed to load. Doing the same here hands the test an application that is ready
    // for Serve.
    ExtensionVersion version{};
    EXPECT_EQ(application->GetExtensionVersion(&version), 1);
    return application;
  }

  // Returns a copy made under the lock, so the caller can inspect it while the application goes on
  // logging.
  std::vector<std::string> Log() {
    const std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  // Reads product 2, the one StockRaise changes; the demo data gives it a stock of 60.
  std::string Stock() const {
    return db_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2");
  }

  std::unique_ptr<TestDatabase> db_;
  std::mutex log_mutex_;
  // Guarded by log_mutex_ when the callback adds to it or Log() copies it.
  std::vector<std::string> log_;
};

// The calls of the data interfaces that insert a supplier, by every route
// that reaches the orders data module when all interfaces are served.
struct ProviderRoute {
  const char* what;
  std::string path;
  std::string action;  // empty: none
  std::string operation;
  std::string element_namespace;
  // What names the interface in this route, and a name of the same length
  // that names no interface: the call with one replaced by the other must
  // get the same answer, the name aside.
  std::string name;
  // The equal length matters beyond the text: a header that states the length of the body stays
  // the same too, so the header blocks can be compared as they are.
  std::string stand_in;
};

// The rows cover an interface chosen by the SOAPAction header and one chosen by the last part of
// the path. Where both name an interface the action decides, so the first row reaches the data
// module although its path says Ifuncoes. The tests count on the number of rows and on the names,
// so a new row may change their expected totals.
std::vector<ProviderRoute> ProviderRoutes() {
  const std::string dm = "urn:uDMPedidos-IDMPedidos";
  return {
      {"IDMPedidos action, Ifuncoes path", "/soap/Ifuncoes", dm + "#SAS_ApplyUpdates",
       "SAS_ApplyUpdates", dm, "uDMPedidos-IDMPedidos", "uZZZZZZZZZ-IZZZZZZZZZ"},
      {"IDMPedidos action, no path", "/soap", dm + "#SAS_ApplyUpdates", "SAS_ApplyUpdates", dm,
       "uDMPedidos-IDMPedidos", "uZZZZZZZZZ-IZZZZZZZZZ"},
      {"IDMPedidos path", "/soap/IDMPedidos", "", "SAS_ApplyUpdates", dm, "IDMPedidos",
       "IZZZZZZZZZ"},
      {"IDMPedidos path, other case", "/soap/idmpedidos", "", "SAS_ApplyUpdates", dm, "idmpedidos",
       "izzzzzzzzz"},
      {"IDMPedidos path, empty action", "/soap/x/IDMPedidos", "\"\"", "SAS_ApplyUpdates", dm,
       "IDMPedidos", "IZZZZZZZZZ"},
      {"IAppServerSOAP action", "/soap/Ifuncoes", "\"" + kTypes + "-IAppServerSOAP\"",
       "SAS_ApplyUpdates", kTypes, "IAppServerSOAP", "IZZZZZZZZZZZZZ"},
      {"IAppServerSOAP path", "/soap/IAppServerSOAP", "", "SAS_ApplyUpdates", kTypes,
       "IAppServerSOAP", "IZZZZZZZZZZZZZ"},
      {"IAppServer action", "/soap/IDMPedidos", kAppServer + "#AS_ApplyUpdates", "AS_ApplyUpdates",
       kAppServer, "pedidos-appserver", "pedidos-zzzzzzzzz"},
      {"IAppServer path", "/soap/IAppServer", "", "AS_ApplyUpdates", kAppServer, "IAppServer",
       "IZZZZZZZZZ"},
  };
}

// With `stand_in` set, the name is replaced in path, body and action alike, so the two variants of
// a call differ in nothing else as long as they use the same code.
Outcome Call(TISAPIApplication& application, const ProviderRoute& route, int code, bool stand_in) {
  const auto named = [&](const std::string& text) {
    return stand_in ? ReplaceAll(text, route.name, route.stand_in) : text;
  };
  FakeRequest request = SoapPost(
      named(route.path), named(ApplyUpdates(route.operation, route.element_namespace, code)));
  // A row with an empty action sends no SOAPAction header, while the row holding two quote
  // characters sends a header whose value is an empty quoted string. Both must fall back to the
  // path.
  if (!route.action.empty()) request.variables["HTTP_SOAPACTION"] = named(route.action);
  request.pre_read = 100;  // the rest of the body through ReadClient
  return Serve(application, std::move(request));
}

TEST_F(AccessTest, EveryRouteToTheProvidersIsRefusedAsForAnInterfaceThatDoesNotExist) {
  // Served, each route inserts its supplier.
  {
    // This pass proves that the requests are well formed and do insert when allowed. Without it,
    // the refusals below could come from a broken body and the test would still pass.
    const auto all = Start([](Settings&) {});
    int code = 10;
    for (const ProviderRoute& route : ProviderRoutes()) {
      SCOPED_TRACE(route.what);
      const Outcome served = Call(*all, route, code++, false);
      EXPECT_EQ(served.exchange->status_text, "200 OK");
      // The status is not enough, since this service also sends a fault with 200 OK, as the
      // unsupported-method case further down shows.
      EXPECT_EQ(served.exchange->written.find("Fault"), std::string::npos)
          << served.exchange->written;
    }
    ASSERT_EQ(all->TerminateExtension(0), 1);
  }
  const std::string suppliers = db_->Scalar("SELECT COUNT(*) FROM FORNECEDORES");
  // Three suppliers from the demo data plus one per route, so nine routes give 12. It must hold
  // before the refusals are tested, as the final count is compared with it.
  ASSERT_EQ(suppliers, std::to_string(3 + ProviderRoutes().size()));

  for (const char* served : {"Ifuncoes", "Ifuncoes, IWSDLPublish"}) {
    SCOPED_TRACE(served);
    const auto application = Start([&](Settings& s) { s.served_interfaces = served; });
    // Each pair of calls shares one code, so their bodies are equal apart from the name. The
    // second setting can start at 30 again because nothing was inserted in the first.
    int code = 30;
    for (const ProviderRoute& route : ProviderRoutes()) {
      SCOPED_TRACE(route.what);
      const Outcome refused = Call(*application, route, code, false);
      const Outcome unknown = Call(*application, route, code, true);
      ++code;
      // The refusal takes the ordinary pending path of a SOAP call, unlike that of the origin
      // gate, which is answered at once.
      EXPECT_EQ(refused.proc_status, PEDIDOS_HSE_STATUS_PENDING);
      EXPECT_EQ(refused.exchange->status_text, "500 Internal Server Error");
      EXPECT_NE(refused.exchange->written.find("No interface  registered for "), std::string::npos)
          << refused.exchange->written;
      EXPECT_EQ(refused.exchange->status_text, unknown.exchange->status_text);
      EXPECT_EQ(refused.exchange->header_block, unknown.exchange->header_block);
      EXPECT_EQ(refused.exchange->written,
                ReplaceAll(unknown.exchange->written, route.stand_in, route.name));
      // Equal counts of reads show that both calls took in the body in the same way, so neither
      // was cut short earlier than the other.
      EXPECT_EQ(refused.exchange->read_calls, unknown.exchange->read_calls);
    }
    // The platform's never-implemented interface is no other answer either.
    const Outcome inquire = Serve(*application, SoapPost("/soap/InquireSoap", "<x/>"));
    const Outcome nothing = Serve(*application, SoapPost("/soap/IZZZZZZZZZZ", "<x/>"));
    EXPECT_EQ(inquire.exchange->written,
              ReplaceAll(nothing.exchange->written, "IZZZZZZZZZZ", "InquireSoap"));

    // The operation element's namespace picks nothing: a call bound to
    // Ifuncoes with a provider operation in the data module's namespace gets
    // the answer of one in a namespace of no interface.
    FakeRequest by_namespace = SoapPost(
        "/soap/IDMPedidos", ApplyUpdates("SAS_ApplyUpdates", "urn:uDMPedidos-IDMPedidos", 50),
        "\"urn:funcoesIntf-Ifuncoes#SAS_ApplyUpdates\"");
    // The copy keeps the action that names Ifuncoes. Changing both the namespace in the body and
    // the path then shows that neither has a say once the action has chosen the interface.
    FakeRequest by_no_namespace = by_namespace;
    by_no_namespace.body =
        ReplaceAll(by_no_namespace.body, "uDMPedidos-IDMPedidos", "uZZZZZZZZZ-IZZZZZZZZZ");
    by_no_namespace.path_info = "/soap/IZZZZZZZZZ";
    const Outcome namespaced = Serve(*application, by_namespace);
    const Outcome plain = Serve(*application, by_no_namespace);
    EXPECT_EQ(namespaced.exchange->status_text, "200 OK");
    EXPECT_EQ(namespaced.exchange->written,
              testing_support::Fault(
                  "No method named 'SAS_ApplyUpdates' is supported by interface 'Ifuncoes'"));
    EXPECT_EQ(namespaced.exchange->written, plain.exchange->written);

    // The served interface still answers.
    const Outcome stock =
        Serve(*application, SoapPost("/soap/Ifuncoes", testing::RefusedStockUpdate()));
    EXPECT_EQ(stock.exchange->written, testing::RefusedStockUpdateAnswer());
    EXPECT_EQ(application->TerminateExtension(0), 1);
  }
  // Neither setting let a refused call insert a row: the count is still the one taken after the
  // first pass.
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM FORNECEDORES"), suppliers);
}

TEST_F(AccessTest, OnlyIDMPedidosLeavesTheOtherDataDoorsClosed) {
  // Written in lower case on purpose: the setting must match the interface name whatever its case.
  const auto application = Start([](Settings& s) { s.served_interfaces = "idmpedidos"; });
  int code = 60;
  for (const ProviderRoute& route : ProviderRoutes()) {
    SCOPED_TRACE(route.what);
    const Outcome outcome = Call(*application, route, code++, false);
    // The first test finds the four rows that spell the name in its usual case, the second the
    // lower-case row. The name "pedidos-appserver" matches neither, so its row counts as closed
    // even though its path is /soap/IDMPedidos.
    const bool through_idmpedidos =
        route.name.find("DMPedidos") != std::string::npos || route.name == "idmpedidos";
    EXPECT_EQ(outcome.exchange->status_text,
              through_idmpedidos ? "200 OK" : "500 Internal Server Error")
        << outcome.exchange->written;
  }
  const Outcome funcoes =
      Serve(*application, SoapPost("/soap/Ifuncoes", testing::RefusedStockUpdate()));
  EXPECT_EQ(funcoes.exchange->status_text, "500 Internal Server Error");
  EXPECT_NE(funcoes.exchange->written.find("No interface  registered for URL '/soap/Ifuncoes'"),
            std::string::npos);
  // Codes from 60 up were used only in this test, and five of the nine routes lead to IDMPedidos,
  // so exactly five rows must have arrived.
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM FORNECEDORES WHERE FOR_CODIGO >= 60"), "5");
  EXPECT_EQ(application->TerminateExtension(0), 1);
}

TEST_F(AccessTest, TheDescriptionNamesOnlyServedInterfaces) {
  // The names are separated by a space here and by a comma and a space in the earlier test; the
  // setting takes both.
  const auto application =
      Start([](Settings& s) { s.served_interfaces = "Ifuncoes IWSDLPublish"; });
  // Searched as parts of the text, so "IAppServer" also catches IAppServerSOAP, and "uDMPedidos"
  // catches the namespace of the data module.
  const std::vector<std::string> hidden = {"IDMPedidos", "IAppServer", "InquireSoap", "uDMPedidos"};
  const auto expect_only_served = [&](const Outcome& outcome, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(outcome.exchange->status_text, "200 OK");
    const std::string& text = outcome.exchange->written;
    // The served names must be present, or an empty page would pass the search for hidden ones.
    EXPECT_NE(text.find("Ifuncoes"), std::string::npos) << text;
    EXPECT_NE(text.find("IWSDLPublish"), std::string::npos) << text;
    for (const std::string& name : hidden) EXPECT_EQ(text.find(name), std::string::npos) << name;
  };
  expect_only_served(Serve(*application, Get("/")), "service page");
  expect_only_served(Serve(*application, Get("/wsdl")), "listing");
  expect_only_served(Serve(*application, Get("/inspection.wsil")), "WS-Inspection");
  const Outcome page = Serve(*application, Get("/"));
  // Asking the service page for an interface that is not served gives the same page as asking for
  // none, so the query does not show that the name is known.
  EXPECT_EQ(Serve(*application, Get("/", "intf=IDMPedidos")).exchange->written,
            page.exchange->written);

  for (const char* name : {"IDMPedidos", "IAppServer", "IAppServerSOAP", "InquireSoap"}) {
    SCOPED_TRACE(name);
    // As long as the real name, so that the header blocks compared below can be equal.
    const std::string stand_in(std::string(name).size(), 'Z');
    const Outcome wsdl = Serve(*application, Get(std::string("/wsdl/") + name));
    const Outcome unknown = Serve(*application, Get("/wsdl/" + stand_in));
    EXPECT_EQ(wsdl.exchange->written, ReplaceAll(unknown.exchange->written, stand_in, name));
    EXPECT_EQ(wsdl.exchange->written, InterfaceNotFoundPage(name));
    EXPECT_EQ(wsdl.exchange->header_block, unknown.exchange->header_block);
  }
  EXPECT_NE(Serve(*application, Get("/wsdl/Ifuncoes")).exchange->written.find("<definitions "),
            std::string::npos);

  // IWSDLPublish over SOAP: the same list, and no document for the others.
  const std::string action = "\"" + kTypes + "-IWSDLPublish\"";
  // `element` is the opening tag without its "<NS1:" prefix, followed by the content. The closing
  // tag is made from the text up to the first space or ">", so "GetPortTypeList xmlns:NS1=..." is
  // closed as GetPortTypeList.
  const auto publish_call = [&](const std::string& element) {
    return Serve(
        *application,
        SoapPost("/soap/IWSDLPublish",
                 testing_support::Request("<NS1:" + element + "</NS1:" +
                                          element.substr(0, element.find_first_of(" >")) + ">"),
                 action));
  };
  const Outcome list = publish_call("GetPortTypeList xmlns:NS1=\"" + kTypes + "\">");
  // The closing return tag is part of the search, so nothing can follow Ifuncoes in the list.
  EXPECT_NE(list.exchange->written.find("<item>IWSDLPublish</item><item>Ifuncoes</item></return>"),
            std::string::npos)
      << list.exchange->written;
  for (const std::string& name : hidden)
    EXPECT_EQ(list.exchange->written.find(name), std::string::npos) << name;
  const Outcome hidden_wsdl = publish_call("GetWSDLForPortType xmlns:NS1=\"" + kTypes +
                                           "\"><PortType>IDMPedidos</PortType>");
  const Outcome unknown_wsdl = publish_call("GetWSDLForPortType xmlns:NS1=\"" + kTypes +
                                            "\"><PortType>IZZZZZZZZZ</PortType>");
  // Compared without putting the name back, so the answer may not repeat the port type it was
  // asked for.
  EXPECT_EQ(hidden_wsdl.exchange->written, unknown_wsdl.exchange->written);
  EXPECT_EQ(application->TerminateExtension(0), 1);
}

TEST_F(AccessTest, EveryNameASettingMayListIsAPublishedInterface) {
  const auto application = Start([](Settings&) {});
  std::vector<std::string> published;
  // With the default settings all interfaces are served, so the registry holds the full set to
  // compare with the names the setting accepts. An interface added to one side must be added to
  // the other.
  for (const InvRegIntfEntry& entry : PublishedInterfaces(*application->Services().registry)) {
    published.push_back(entry.info->name);
  }
  std::vector<std::string> servable(std::begin(kServableInterfaces), std::end(kServableInterfaces));
  // Both lists are sorted because only their content has to agree, not their order. Comparing them
  // as vectors also shows a name that appears twice.
  std::sort(published.begin(), published.end());
  std::sort(servable.begin(), servable.end());
  EXPECT_EQ(published, servable);
  EXPECT_EQ(application->TerminateExtension(0), 1);
}

// A valid call that would raise the stock of product 2 if it were carried out, so an unchanged
// stock shows that a refusal came before the work.
FakeRequest StockRaise(const std::string& quantity) {
  FakeRequest request = SoapPost(
      "/soap/Ifuncoes", FuncoesCall("AtualizarEstoqueProduto", Part("CodigoProduto", Cifra("2")) +
                                                                   Part("Qntde", Cifra(quantity)) +
                                                                   Part("Operacao", "+")));
  request.pre_read = 0;  // the whole body through ReadClient
  return request;
}

TEST_F(AccessTest, AForeignOriginIsAnswered403BeforeAnyWork) {
  for (const bool pool_mode : {true, false}) {
    SCOPED_TRACE(pool_mode ? "pool mode" : "direct mode");
    // The counts of log lines below are per mode, so the lines of the previous mode must go first.
    // Its application has already been terminated and destroyed by then.
    log_.clear();
    const auto application =
        Start([](Settings& s) { s.allowed_origins = "https://app.example, http://127.0.0.1:8080"; },
              pool_mode);
    const std::string long_origin = "https://evil.example/" + std::string(1000, 'a');
    // `logged` is the expected end of the log line. Quotes and backslashes gain a backslash, and
    // control and non-ASCII bytes become \x with two upper-case hex digits, so an origin cannot
    // break or colour the line. A long value is cut after 200 bytes and marked with dots, and the
    // huge one is given by size alone: 21 bytes of prefix and 70000 letters make 70021.
    const struct {
      std::string origin;
      std::string logged;
    } refused[] = {
        {"https://evil.example", "\"https://evil.example\""},
        {"null", "\"null\""},
        {"", "\"\""},
        {"http://app.example", "\"http://app.example\""},
        {"http://127.0.0.1:8081", "\"http://127.0.0.1:8081\""},
        // Two Origin fields, as the server joins them.
        {"https://app.example, https://app.example",
         "\"https://app.example, https://app.example\""},
        {"https://app.example/", "\"https://app.example/\""},
        {"https://evil.example\x01\x1b[31m\"\\\x7f\xc3\xa9",
         "\"https://evil.example\\x01\\x1B[31m\\\"\\\\\\x7F\\xC3\\xA9\""},
        {long_origin, "\"" + long_origin.substr(0, 200) + "\"..."},
        {"https://evil.example/" + std::string(70000, 'b'), "of 70021 bytes"},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.logged);
      FakeRequest request = StockRaise("5");
      request.variables["HTTP_ORIGIN"] = c.origin;
      const Outcome outcome = Serve(*application, std::move(request));
      // Answered within the call itself, so no completion is signalled and done_count below stays
      // 0.
      EXPECT_EQ(outcome.proc_status, PEDIDOS_HSE_STATUS_SUCCESS);
      EXPECT_EQ(outcome.exchange->HttpStatus(), 403u);
      EXPECT_EQ(outcome.exchange->status_text, "403 Forbidden");
      EXPECT_EQ(outcome.exchange->header_block,
                "Content-Type: text/plain\r\nContent-Length: 81\r\n\r\n");
      EXPECT_EQ(
          outcome.exchange->written,
          "Forbidden: this service does not answer requests from web pages of other origins\n");
      // StockRaise leaves the whole body to ReadClient, so zero reads means that no byte of it was
      // taken in.
      EXPECT_EQ(outcome.exchange->read_calls, 0);
      EXPECT_EQ(outcome.exchange->done_count, 0);
      const std::vector<std::string> log = Log();
      // Stops the test here, because back() on an empty vector is undefined.
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(
          log.back(),
          "pedidos: refused a request from a foreign origin: \"POST\" \"/soap/Ifuncoes\" Origin " +
              c.logged);
    }
    // One line per refusal, no more and no fewer.
    EXPECT_EQ(Log().size(), std::size(refused));
    EXPECT_EQ(Stock(), "60");

    // Any method, any route.
    FakeRequest page = Get("/wsdl/Ifuncoes");
    page.variables["HTTP_ORIGIN"] = "https://evil.example";
    const Outcome refused_page = Serve(*application, page);
    EXPECT_EQ(refused_page.exchange->status_text, "403 Forbidden");
    EXPECT_EQ(Log().back(),
              "pedidos: refused a request from a foreign origin: \"GET\" \"/wsdl/Ifuncoes\" Origin "
              "\"https://evil.example\"");

    // An allowed origin, in whatever case and with the default port, and no
    // Origin at all are served.
    const std::string expected_after[] = {"65", "70"};
    int step = 0;
    // The cast gives both list elements the type const char*, which the loop needs to deduce its
    // list. Null stands for a request without the header, which is served, whereas the empty value
    // in the table above is refused.
    for (const char* origin : {"HTTPS://App.Example:443", static_cast<const char*>(nullptr)}) {
      FakeRequest request = StockRaise("5");
      if (origin != nullptr) request.variables["HTTP_ORIGIN"] = origin;
      const Outcome served = Serve(*application, std::move(request));
      EXPECT_EQ(served.exchange->status_text, "200 OK");
      EXPECT_NE(served.exchange->written.find(">true</return>"), std::string::npos)
          << served.exchange->written;
      // Starting from 60, each served call adds 5: first 65, then 70.
      EXPECT_EQ(Stock(), expected_after[step++]);
    }
    // The one extra line is the refused page; the two served calls logged nothing.
    EXPECT_EQ(Log().size(), std::size(refused) + 1);
    EXPECT_EQ(application->TerminateExtension(0), 1);
    // Both modes work on the same database, so the stock goes back to 60, the value the next pass
    // expects.
    db_->Exec("UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 60 WHERE PRO_CODIGO = 2");
  }
}

TEST_F(AccessTest, PublicBaseUrlBuildsEveryPublishedAddress) {
  // Adds a Host that differs from the configured address, so a document built from the request
  // would give itself away.
  const auto with_host = [](FakeRequest request) {
    request.variables["HTTP_HOST"] = "rebound.example:8080";
    return request;
  };
  const auto application = Start([](Settings& s) {
    // Mixed case, the default port and a trailing slash are all given to show that they are
    // normalised: the published base has a lower-case host, no :443 and no slash at the end.
    s.public_base_url = "HTTPS://Shop.Example.com:443/compras/";
    s.publish_location_as_secure = "False";
  });
  const std::string base = "https://shop.example.com/compras";
  const struct {
    const char* path;
    std::vector<std::string> addresses;
  } documents[] = {
      {"/", {base + "?intf=Ifuncoes", base + "/wsdl/Ifuncoes", base + "/inspection.wsil"}},
      {"/wsdl", {base + "/wsdl/Ifuncoes"}},
      {"/wsdl/Ifuncoes", {"location=\"" + base + "/soap/Ifuncoes\""}},
      {"/inspection.wsil", {"location=\"" + base + "/wsdl/Ifuncoes\""}},
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document.path);
    const Outcome outcome = Serve(*application, with_host(Get(document.path)));
    const std::string& text = outcome.exchange->written;
    for (const std::string& address : document.addresses) {
      EXPECT_NE(text.find(address), std::string::npos) << address << "\n" << text;
    }
    EXPECT_EQ(text.find("rebound.example"), std::string::npos) << text;
    EXPECT_EQ(text.find("http://shop"), std::string::npos) << text;
  }
  EXPECT_EQ(application->TerminateExtension(0), 1);

  // Without it, the request's host is what the documents name.
  const auto plain = Start([](Settings&) {});
  // The same foreign Host now appears in the location, port included, which also proves that the
  // header does reach the code that builds addresses.
  const Outcome page = Serve(*plain, with_host(Get("/wsdl/Ifuncoes")));
  EXPECT_NE(page.exchange->written.find("location=\"http://rebound.example:8080/soap/Ifuncoes\""),
            std::string::npos);
  EXPECT_EQ(plain->TerminateExtension(0), 1);
}

TEST(AccessStartupTest, InvalidAccessSettingsRefuseTheStart) {
  // The member pointer names the setting to spoil, so one loop covers all three. The rest of the
  // settings stay valid, which ties the message to that one value.
  const struct {
    std::string Settings::*member;
    const char* value;
    const char* message;
  } cases[] = {
      {&Settings::served_interfaces, "Ifuncoes Tfuncoes",
       "The service cannot start: ServedInterfaces: unknown interface 'Tfuncoes' (the service "
       "publishes "
       "IAppServer, IAppServerSOAP, IDMPedidos, Ifuncoes, IWSDLPublish)"},
      {&Settings::allowed_origins, "https://a.example/",
       "The service cannot start: AllowedOrigins: 'https://a.example/' is not an origin of the "
       "form "
       "http://host[:port] or https://host[:port]"},
      {&Settings::public_base_url, "https://u@a.example",
       "The service cannot start: PublicBaseUrl: 'https://u@a.example' is not an http or https URL "
       "of the "
       "form scheme://host[:port][/path] (no user, query or fragment)"},
  };
  for (const auto& c : cases) {
    Settings settings = testing::ServiceSettings();
    settings.*c.member = c.value;
    // Construction does not throw for a bad setting; the application keeps the reason as its
    // startup error.
    const auto application = testing::MakeApplication(settings, /*pool_mode=*/true);
    ASSERT_NE(application->StartupError(), nullptr);
    EXPECT_STREQ(application->StartupError(), c.message);
    ExtensionVersion version{};
    // 0 tells the server that the extension will not load, so a bad access setting stops the
    // service instead of being ignored.
    EXPECT_EQ(application->GetExtensionVersion(&version), 0);
  }
}

}  // namespace
}  // namespace pedidos
