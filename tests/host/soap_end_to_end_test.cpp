// The four Ifuncoes operations through the entry points in pool mode, on an
// embedded demo database: queued, handled by a worker, answered over the
// control block, reported complete with done-with-session. And the packet
// size limit of the settings, as a data client meets it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/base64.h"
#include "host/host_test_support.h"
#include "packets/data_packet.h"
#include "support/test_database.h"

namespace pedidos {
namespace {

using testing::Cifra;
using testing::FakeExchange;
using testing::FuncoesCall;
using testing::Part;
using testing::SoapPost;
using testing::TestDatabase;

// Drives the library through its extension entry points, from the control block down to the
// database and back. SetUp gives each test of the fixture its own demo database and a pool
// application on it, and TearDown ends the pool. In pool mode HttpExtensionProc returns pending
// while a worker answers, so a test must call WaitDone before it reads the exchange or queries the
// effect in the database. The limits test at the end builds an application without a pool, whose
// answer is complete when the call returns.
class SoapEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Embedded(TestDatabase::Content::kDemo);
    application_ = testing::MakeApplication(testing::ServiceSettings(db_->settings()),
                                            /*pool_mode=*/true);
    // The checks start after application_ is assigned because TearDown, which calls it, also runs
    // when a fatal check fails in SetUp.
    ASSERT_EQ(application_->StartupError(), nullptr);
    ExtensionVersion version{};
    // Starts the description as a non-empty text, so the check for an empty one below proves that
    // the call wrote to it.
    version.lpszExtensionDesc[0] = 'x';
    ASSERT_EQ(application_->GetExtensionVersion(&version), 1);
    EXPECT_EQ(version.dwExtensionVersion, 0x00020000u);
    EXPECT_STREQ(version.lpszExtensionDesc, "");
  }
  void TearDown() override { EXPECT_EQ(application_->TerminateExtension(0), 1); }

  // Posts `envelope` to /soap/Ifuncoes and waits for the answer.
  std::unique_ptr<FakeExchange> Call(const std::string& envelope) {
    // Kept on the heap because a FakeExchange cannot be copied or moved and the worker holds the
    // address of its control block; the pointer can be returned while the object stays in place.
    auto exchange = std::make_unique<FakeExchange>(SoapPost("/soap/Ifuncoes", envelope));
    // The checks in this method are EXPECT ones, since the ASSERT macros need a function that
    // returns void.
    EXPECT_EQ(application_->HttpExtensionProc(exchange->Ecb()), PEDIDOS_HSE_STATUS_PENDING);
    exchange->WaitDone();
    EXPECT_EQ(exchange->done_count, 1);
    EXPECT_EQ(exchange->status_text, "200 OK");
    EXPECT_EQ(exchange->HttpStatus(), 200u);
    EXPECT_EQ(exchange->Header("Content-Type"), "text/xml; charset=\"utf-8\"");
    return exchange;
  }

  static std::string Answer(const std::string& operation, const std::string& content) {
    return testing_support::Response(operation, testing::kFuncoesNamespace, content);
  }

  // Declared before the application, so it is destroyed after it: nothing in the application
  // outlives the database it works on.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<TISAPIApplication> application_;
};

// Rows joins the columns of a row with a bar, so "1|1|40" is supplier 1, product 1, quantity 40.
// The rows are compared in order, which is why the query sorts by supplier and product.
TEST_F(SoapEndToEndTest, MontaPedidosOrdersTheDueProducts) {
  const auto exchange = Call(FuncoesCall("MontaPedidos", ""));
  EXPECT_EQ(exchange->written, Answer("MontaPedidos",
                                      "<return xsi:type=\"xsd:string\">Pedidos encaminhados aos "
                                      "fornecedores com sucesso!</return>"));
  // Suppliers 1 and 2 get an open order each; supplier 3's open order 1
  // already holds its due product 5.
  EXPECT_EQ(testing::Rows(*db_,
                          "SELECT P.FOR_CODIGO, I.PRO_CODIGO, I.ITP_QNTDE FROM PEDIDOS P "
                          "JOIN ITENS_PEDIDO I ON I.PED_CODIGO = P.PED_CODIGO "
                          "WHERE P.PED_STATUS = 'A' ORDER BY 1, 2"),
            (std::vector<std::string>{"1|1|40", "2|3|30", "3|5|24", "3|6|10"}));
}

TEST_F(SoapEndToEndTest, AtualizarEstoqueProdutoChangesTheStock) {
  // The product code and the quantity go through Cifra while Operacao is sent as it is. The query
  // after the answer shows that the change was stored and not merely reported.
  const auto raised = Call(FuncoesCall(
      "AtualizarEstoqueProduto",
      Part("CodigoProduto", Cifra("2")) + Part("Qntde", Cifra("5")) + Part("Operacao", "+")));
  EXPECT_EQ(raised->written,
            Answer("AtualizarEstoqueProduto", "<return xsi:type=\"xsd:boolean\">true</return>"));
  EXPECT_EQ(db_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "65");
}

TEST_F(SoapEndToEndTest, AlterarStatusPedidoChangesTheStatus) {
  // Here both parts go through Cifra, the status letter too, unlike Operacao above.
  const auto exchange = Call(FuncoesCall(
      "AlterarStatusPedido", Part("CodigoPedido", Cifra("1")) + Part("Status", Cifra("F"))));
  EXPECT_EQ(exchange->written, Answer("AlterarStatusPedido",
                                      "<return xsi:type=\"xsd:string\">Pedido atualizado com "
                                      "sucesso!</return>"));
  EXPECT_EQ(db_->Scalar("SELECT PED_STATUS FROM PEDIDOS WHERE PED_CODIGO = 1"), "F");
}

TEST_F(SoapEndToEndTest, IdentificaFornecedorAnswersCodeAndName) {
  // Codigo is sent as 77 in both cases and must not come back: a match replaces it with the
  // supplier's code 1, and a wrong password answers false with Codigo and Nome as empty elements.
  // Nome is not sent at all and is answered all the same.
  const struct {
    const char* usuario;
    const char* senha;
    std::string content;
  } cases[] = {
      {"central", "central123",
       "<return xsi:type=\"xsd:boolean\">true</return><Codigo xsi:type=\"xsd:string\">1</Codigo>"
       "<Nome xsi:type=\"xsd:string\">Distribuidora Central</Nome>"},
      {"central", "wrong",
       "<return xsi:type=\"xsd:boolean\">false</return><Codigo xsi:type=\"xsd:string\"/>"
       "<Nome xsi:type=\"xsd:string\"/>"},
  };
  for (const auto& c : cases) {
    const auto exchange = Call(FuncoesCall(
        "IdentificaFornecedor",
        Part("Usuario", Cifra(c.usuario)) + Part("Senha", Cifra(c.senha)) + Part("Codigo", "77")));
    EXPECT_EQ(exchange->written, Answer("IdentificaFornecedor", c.content)) << c.senha;
  }
}

TEST_F(SoapEndToEndTest, DataModuleAnswersThroughAFreshOrdersDataModule) {
  auto exchange = std::make_unique<FakeExchange>(
      SoapPost("/soap/IDMPedidos", testing_support::Request("<NS1:SAS_GetProviderNames xmlns:NS1=\""
                                                            "urn:uDMPedidos-IDMPedidos\"/>")));
  // An ASSERT, so that a request that was not queued ends the test here instead of waiting for a
  // completion that would not be reported.
  ASSERT_EQ(application_->HttpExtensionProc(exchange->Ecb()), PEDIDOS_HSE_STATUS_PENDING);
  exchange->WaitDone();
  EXPECT_EQ(exchange->status_text, "200 OK");
  // The provider names of a module opened on the test database, sorted without
  // regard to case.
  EXPECT_NE(exchange->written.find(
                "<NS1:SAS_GetProviderNamesResponse xmlns:NS1=\"urn:uDMPedidos-IDMPedidos\">"
                "<return xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[5]\">"
                "<item>dspFornecedores</item><item>dspItens_Pedido</item><item>dspPedidos</item>"
                "<item>dspPedidosPorFornecedor</item><item>dspProdutos</item></return>"),
            std::string::npos)
      << exchange->written;
}

// A supplier packet whose name field claims the password column as its
// origin (with the trailing blank the database ignores), base64-encoded.
std::string HostileSupplierPacket(RecordState state) {
  // Builds the same seven fields for both uses: an inserted record travels as the Delta of an
  // update, an unmodified one as the Row of a refresh.
  DataPacket packet;
  const auto field = [&](const char* name, FieldType type, std::int32_t width) {
    PacketField f;
    f.name = name;
    f.type = type;
    f.width = width;
    packet.fields.push_back(f);
  };
  field("FOR_CODIGO", FieldType::kInteger, 0);
  field("FOR_DESCRICAO", FieldType::kString, 100);
  field("FOR_PESSOACONTATO", FieldType::kString, 100);
  field("FOR_TELEFONE", FieldType::kString, 20);
  field("FOR_CELULAR", FieldType::kString, 20);
  field("FOR_USUARIO", FieldType::kString, 50);
  field("FOR_SENHA", FieldType::kString, 50);
  packet.fields[0].required = true;
  // The one field that claims an origin is FOR_DESCRICAO, and it names another column. The
  // qualifier X and the trailing blank keep the text from being equal to FOR_SENHA, so the refusal
  // cannot rest on a plain comparison with that name.
  packet.fields[1].origin = "X.FOR_SENHA ";
  packet.delta = state == RecordState::kInserted;
  // One value per field, in field order, all null at first. Index 0 is FOR_CODIGO and index 5 is
  // FOR_USUARIO; adding or moving a field means adjusting these indexes and the count of 7.
  PacketRecord record{state, std::vector<PacketValue>(7, PacketValue::Null())};
  record.values[0] = PacketValue::Of(DbValue::Integer(state == RecordState::kInserted ? 9 : 1));
  record.values[5] = PacketValue::Of(DbValue::Text("intruso"));
  packet.records.push_back(record);
  const std::string bytes = WritePacket(packet);
  return Base64Encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

TEST_F(SoapEndToEndTest, ANameAPacketMakesUpIsRefusedThroughEveryDataInterface) {
  // The message quotes the origin with its trailing blank, so the text must reach the fault
  // untrimmed to match.
  const std::string message =
      "field FOR_DESCRICAO names the origin \"X.FOR_SENHA \", which is not its origin "
      "FORNECEDORES.FOR_DESCRICAO";
  const std::string apply =
      "<ProviderName>dspFornecedores</ProviderName><Delta xsi:type=\"xsd:base64Binary\">" +
      HostileSupplierPacket(RecordState::kInserted) + "</Delta><MaxErrors>-1</MaxErrors>";
  const std::string refresh =
      "<ProviderName>dspFornecedores</ProviderName><Row xsi:type=\"xsd:base64Binary\">" +
      HostileSupplierPacket(RecordState::kUnmodified) + "</Row><RequestType>1</RequestType>";
  // The parts are pointers to the two strings above, which must outlive the table. The last column
  // is the word the fault begins with, Delta for updates and Row for refreshes.
  const struct {
    const char* path;
    std::string action;
    std::string operation;
    const std::string* parts;
    const char* what;
  } calls[] = {
      {"/soap/IDMPedidos", "urn:uDMPedidos-IDMPedidos#SAS_ApplyUpdates", "SAS_ApplyUpdates", &apply,
       "Delta"},
      {"/soap/IDMPedidos", "urn:uDMPedidos-IDMPedidos#SAS_RowRequest", "SAS_RowRequest", &refresh,
       "Row"},
      {"/soap/IAppServerSOAP", std::string(testing_support::kTypesNamespace) + "-IAppServerSOAP",
       "SAS_ApplyUpdates", &apply, "Delta"},
      {"/soap/IAppServer", testing_support::kAppServerNamespace, "AS_RowRequest", &refresh, "Row"},
      {"/soap/IAppServer", testing_support::kAppServerNamespace, "AS_ApplyUpdates", &apply,
       "Delta"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.action);
    // The operation element has the same namespace urn:x in all calls, so it cannot tell the
    // interfaces apart; the path and the quoted SOAPAction differ.
    auto exchange = std::make_unique<FakeExchange>(
        SoapPost(call.path,
                 testing_support::Request("<NS1:" + call.operation + " xmlns:NS1=\"urn:x\">" +
                                          *call.parts + "</NS1:" + call.operation + ">"),
                 "\"" + call.action + "\""));
    ASSERT_EQ(application_->HttpExtensionProc(exchange->Ecb()), PEDIDOS_HSE_STATUS_PENDING);
    exchange->WaitDone();
    EXPECT_EQ(exchange->written,
              testing_support::Fault(std::string(call.what) +
                                     " for provider dspFornecedores: " + message));
    // Already implied when the comparison above holds; when that fails, this tells whether hash
    // text got into the answer.
    EXPECT_EQ(exchange->written.find("pbkdf2"), std::string::npos);
  }
  // Three of the five calls try to insert supplier 9, and none of them may leave a row behind.
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM FORNECEDORES"), "3");
}

TEST_F(SoapEndToEndTest, TerminateExtensionAgreesWhateverTheFlagsAndEndsThePool) {
  // The call has to be repeatable: it answers 1 four times here and once more in TearDown.
  for (const std::uint32_t flags : {0u, 1u, 2u, 0xFFFFFFFFu}) {
    EXPECT_EQ(application_->TerminateExtension(flags), 1);
  }
  // Once the pool has ended, a request is refused at once with no completion report, so waiting
  // for one would hang. No worker gets the exchange, which can therefore live on the stack.
  FakeExchange late(SoapPost("/soap/Ifuncoes", FuncoesCall("MontaPedidos", "")));
  EXPECT_EQ(application_->HttpExtensionProc(late.Ecb()), PEDIDOS_HSE_STATUS_ERROR);
  EXPECT_EQ(late.done_count, 0);
}

// MaxPacketSize reaches the providers: a fetch of a packet larger than the
// setting is answered with the fault that names it, a smaller one with its
// packet.
TEST(SoapEndToEndLimits, AFetchBeyondMaxPacketSizeIsAFaultNamingTheSetting) {
  const auto db = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  // Adds products 1000 to 2499. With 1500 rows, an average of 44 bytes a row is enough to pass
  // 65536 bytes, while 100 rows stay below it up to 655 bytes each. The blank after the hex escape
  // also ends it, as further hex digits would be read as part of it.
  db->Exec(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 1500) DO BEGIN "
      "INSERT INTO PRODUTOS VALUES (1000 + ::I, 1, 'Parafuso n\xBA ' || ::I, 0.25, 1, 1, 1); "
      "I = I + 1; END END");
  Settings settings = testing::ServiceSettings(db->settings());
  settings.max_packet_size = "65536";
  // Without the pool the request is handled inside HttpExtensionProc, which returns success
  // instead of pending, so the answer is read without WaitDone.
  const auto application = testing::MakeApplication(settings, /*pool_mode=*/false);
  ASSERT_EQ(application->StartupError(), nullptr);
  const auto get_products = [&](int count) {
    const std::string call =
        "<NS1:SAS_GetRecords xmlns:NS1=\"urn:uDMPedidos-IDMPedidos\">"
        "<ProviderName>dspProdutos</ProviderName><Count>" +
        std::to_string(count) +
        "</Count><Options>5</Options><CommandText></CommandText>"
        "<Params xmlns:T=\"urn:example.org:pedidos-types\" T:VarArrayType=\"8204\">"
        "<V T:VarArrayType=\"8204\"><V xsi:type=\"xsd:string\">PDESCRICAO</V>"
        "<V xsi:type=\"xsd:string\">%</V><V xsi:type=\"xsd:int\">1</V><V xsi:type=\"xsd:int\">1</V>"
        "</V></Params><OwnerData xsi:nil=\"true\"/></NS1:SAS_GetRecords>";
    auto exchange = std::make_unique<FakeExchange>(
        SoapPost("/soap/IDMPedidos", testing_support::Request(call)));
    EXPECT_EQ(application->HttpExtensionProc(exchange->Ecb()), PEDIDOS_HSE_STATUS_SUCCESS);
    // Holds for the refused fetch too: the fault arrives with status 200, and a client has to look
    // into the body to see it.
    EXPECT_EQ(exchange->HttpStatus(), 200u);
    return exchange->written;
  };
  // A count of -1 sets no limit, so the whole result would have to fit into one packet.
  const std::string refused = get_products(-1);
  EXPECT_NE(refused.find("<faultcode>SOAP-ENV:Server</faultcode><faultstring>The data packet "
                         "would exceed MaxPacketSize (65536 bytes): fetch the records in parts "
                         "with Count or narrower Params</faultstring>"),
            std::string::npos)
      << refused.substr(0, 2000);
  const std::string part = get_products(100);
  EXPECT_NE(part.find("<return xsi:type=\"xsd:base64Binary\">"), std::string::npos)
      << part.substr(0, 2000);
  // RecsOut equal to Count shows that the limit on the packet did not shorten the part.
  EXPECT_NE(part.find("<RecsOut xsi:type=\"xsd:int\">100</RecsOut>"), std::string::npos)
      << part.substr(0, 2000);
}

}  // namespace
}  // namespace pedidos
