// The service's own database user on the Firebird server: made with
// pedidos-admin create-user and grant, it runs every operation of the service
// through the real code paths, and can do nothing beyond them: no change to
// the schema, no user management, no grant, and no sight of other users.
// Every user made here has a name of its own and is dropped at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin_tool.h"
#include "admin/database_rights.h"
#include "common/ansi_text.h"
#include "data/attachment_pool.h"
#include "data/db_error.h"
#include "data/dm_pedidos.h"
#include "data/internal/packed_params.h"
#include "funcoes/funcoes_test_support.h"
#include "packets/data_packet.h"

namespace pedidos {
namespace {

using testing::TestDatabase;

struct Result {
  int code;
  std::string out;
  std::string err;
};

// A password with the characters a literal must survive.
constexpr const char* kServicePassword = "Senha 'do' servico: 42;\"x\" --";

class ServiceUserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(kNewUserPasswordVariable);
    db_ = TestDatabase::OnServer(TestDatabase::Content::kDemo);
    PEDIDOS_REQUIRE_TEST_SERVER(db_);
    admin_.database = db_->settings().database;
    admin_.user_name = db_->settings().user_name;
    admin_.password = db_->settings().password;
    admin_.cipher_key = "k";
  }

  void TearDown() override {
    if (!db_) return;
    for (const std::string& user : created_) {
      try {
        db_->Exec("DROP USER " + QuotedIdentifier(user));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "user " << user << " left behind: " << e.what();
      }
    }
  }

  // A user name no other test (or test process) uses.
  std::string UniqueName(const char* tag) {
    static std::atomic<int> counter{0};
    return "PEDIDOS_" + std::string(tag) + "_" + std::to_string(getpid()) + "_" +
           std::to_string(counter.fetch_add(1));
  }

  Result Tool(const std::vector<std::string>& args, const Settings& settings,
              const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int code = RunAdminCommand(args, settings, in, out, err);
    return {code, out.str(), err.str()};
  }

  // Creates `user` with kServicePassword through pedidos-admin.
  void CreateUser(const std::string& user) {
    const Result created =
        Tool({"create-user", user}, admin_, std::string(kServicePassword) + "\n");
    ASSERT_EQ(created.code, kExitOk) << created.err;
    created_.push_back(user);
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(created.out, "Created the user " + user +
                               "; give it the service's rights with pedidos-admin grant " + user +
                               ".\n");
  }

  // Creates `user` and grants it the service's role through pedidos-admin.
  void CreateServiceUser(const std::string& user) {
    CreateUser(user);
    const Result granted = Tool({"grant", user}, admin_);
    ASSERT_EQ(granted.code, kExitOk) << granted.err;
    EXPECT_NE(granted.out.find("Granted the role ROLENAME to " + user + ".\n"), std::string::npos)
        << granted.out;
    EXPECT_EQ(granted.out.find("warning"), std::string::npos) << granted.out;
  }

  ConnectionSettings As(const std::string& user) const {
    ConnectionSettings settings = db_->settings();
    settings.user_name = user;
    settings.password = kServicePassword;
    return settings;
  }

  Settings ToolSettingsAs(const std::string& user) const {
    Settings settings = admin_;
    settings.user_name = user;
    settings.password = kServicePassword;
    return settings;
  }

  std::unique_ptr<TestDatabase> db_;
  Settings admin_;
  std::vector<std::string> created_;
};

// --- Providers as clients call them ----------------------------------------

OleVariant OneParam(std::string_view name, OleVariant value, FieldType type) {
  return OleVariant::VariantArray({OleVariant::VariantArray(
      {OleVariant::WideString(Utf8ToUtf16(name)), std::move(value),
       OleVariant::Integer(static_cast<std::int32_t>(type)),
       OleVariant::Integer(static_cast<std::int32_t>(ParamType::kInput))})});
}

DataPacket Fetch(const ConnectionSettings& settings, std::string_view provider, OleVariant params) {
  TDMPedidos module(settings);
  std::int32_t recs_out = 0;
  OleVariant owner;
  const OleVariant packet =
      module.SAS_GetRecords(Utf8ToUtf16(provider), -1, recs_out, 1, u"", params, owner);
  const auto& bytes = packet.ArrayData().Bytes();
  return ReadPacket(std::string(bytes.begin(), bytes.end()));
}

// Applies `delta` on a fresh module and expects it to go through whole.
void Apply(const ConnectionSettings& settings, std::string_view provider, const DataPacket& delta) {
  TDMPedidos module(settings);
  const std::string bytes = WritePacket(delta, PacketForm::kBinary);
  std::int32_t errors = -1;
  OleVariant owner;
  const OleVariant result = module.SAS_ApplyUpdates(
      Utf8ToUtf16(provider),
      OleVariant::ByteArray(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), 0, errors,
      owner);
  EXPECT_EQ(errors, 0) << provider;
  EXPECT_TRUE(result.IsNull()) << provider;
}

PacketValue Int(std::int64_t v) { return PacketValue::Of(DbValue::Integer(v)); }
PacketValue Text(std::string v) { return PacketValue::Of(DbValue::Text(std::move(v))); }

DataPacket DeltaOf(const DataPacket& data) {
  DataPacket delta;
  delta.fields = data.fields;
  delta.delta = true;
  return delta;
}

// The first record of `data` changed in field `field` to `value`.
DataPacket Modification(const DataPacket& data, std::size_t field, PacketValue value) {
  DataPacket delta = DeltaOf(data);
  PacketRecord original = data.records.at(0);
  original.state = RecordState::kOriginal;
  PacketRecord changed{RecordState::kModified,
                       std::vector<PacketValue>(original.values.size(), PacketValue::Blank())};
  changed.values[field] = std::move(value);
  delta.records.push_back(std::move(original));
  delta.records.push_back(std::move(changed));
  return delta;
}

TEST_F(ServiceUserServerTest, TheServiceUserRunsEveryOperation) {
  const std::string user = UniqueName("SVC");
  CreateServiceUser(user);
  // Both commands again: nothing changes, and they say so.
  const Result again = Tool({"create-user", user}, admin_, "another password\n");
  EXPECT_EQ(again.code, kExitOk) << again.err;
  EXPECT_EQ(again.out, "The user " + user + " exists already; its password is left as it was.\n");
  const Result regrant = Tool({"grant", user}, admin_);
  EXPECT_EQ(regrant.out,
            "The role ROLENAME exists already.\n"
            "The role ROLENAME holds every right the service needs already.\n" +
                user + " holds the role ROLENAME already.\n");

  const Result checked = Tool({"check"}, ToolSettingsAs(user));
  ASSERT_EQ(checked.code, kExitOk) << checked.err;
  EXPECT_NE(checked.out.find("\nDatabase user: " + user +
                             " with the role ROLENAME holds the rights the service needs.\n"),
            std::string::npos)
      << checked.out;

  const ConnectionSettings service = As(user);
  {
    SqlConnection connection("sqlTest", service);
    connection.Open();
    const ConnectionIdentity identity = IdentityOf(connection);
    EXPECT_EQ(identity.user, user);
    EXPECT_EQ(identity.role, "ROLENAME");
    EXPECT_FALSE(identity.Privileged());
  }

  // The order functions, each step on a connection of the service's user.
  Tfuncoes funcoes(FuncoesContext{service, testing::kTestKey, {}});
  EXPECT_EQ(funcoes.MontaPedidos(), Tfuncoes::kPedidosEncaminhados);
  // Products 1 and 3 are due and got an order each (new numbers from the
  // identity column); product 5 stood in the open order 1 already.
  EXPECT_EQ(testing::Items(*db_),
            (std::vector<std::string>{"1|5|24", "1|6|10", "2|1|40", "3|3|30"}));
  EXPECT_TRUE(funcoes.AtualizarEstoqueProduto(testing::Cifra("2"), testing::Cifra("5"), "+"));
  EXPECT_EQ(db_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "65");
  EXPECT_EQ(funcoes.AlterarStatusPedido(testing::Cifra("2"), testing::Cifra("F")),
            Tfuncoes::kPedidoAtualizado);
  EXPECT_EQ(db_->Scalar("SELECT PED_STATUS FROM PEDIDOS WHERE PED_CODIGO = 2"), "F");
  std::string codigo, nome;
  EXPECT_TRUE(funcoes.IdentificaFornecedor(testing::Cifra("central"), testing::Cifra("central123"),
                                           codigo, nome));
  EXPECT_EQ(codigo, "1");

  // Every provider: a fetch, and a delta applied (each reads the table's
  // keys from the system tables, as every user may).
  const OleVariant all = OneParam("PDESCRICAO", OleVariant::WideString(u"%"), FieldType::kString);
  const DataPacket products = Fetch(service, "dspProdutos", all);
  ASSERT_EQ(products.records.size(), 6u);
  DataPacket product_delta = Modification(products, 4, Int(77));
  product_delta.records.push_back(
      {RecordState::kInserted,
       {Int(20), Int(1), Text("Cola"), PacketValue::Of(DbValue::Decimal(150, 2)), Int(5),
        PacketValue::Null(), PacketValue::Null()}});
  Apply(service, "dspProdutos", product_delta);
  EXPECT_EQ(
      db_->Scalar("SELECT COUNT(*) FROM PRODUTOS WHERE PRO_CODIGO = 20 OR PRO_ESTOQUEATUAL = 77"),
      "2");

  const DataPacket suppliers =
      Fetch(service, "dspFornecedores",
            OneParam("PFOR_DESCRICAO", OleVariant::WideString(u"%"), FieldType::kString));
  ASSERT_EQ(suppliers.records.size(), 3u);
  Apply(service, "dspFornecedores", Modification(suppliers, 3, Text("(11) 4444-0000")));
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM FORNECEDORES WHERE FOR_TELEFONE = '(11) 4444-0000'"),
            "1");

  const DataPacket orders = Fetch(service, "dspPedidos", OleVariant::Null());
  ASSERT_EQ(orders.records.size(), 3u);
  Apply(service, "dspPedidos", Modification(orders, 3, Text("E")));
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PEDIDOS WHERE PED_STATUS = 'E'"), "1");

  const DataPacket items =
      Fetch(service, "dspItens_Pedido",
            OneParam("PPED_CODIGO", OleVariant::Integer(1), FieldType::kInteger));
  ASSERT_EQ(items.records.size(), 2u);
  DataPacket item_delta = DeltaOf(items);
  PacketRecord deleted = items.records[0];
  deleted.state = RecordState::kDeleted;
  item_delta.records.push_back(deleted);
  Apply(service, "dspItens_Pedido", item_delta);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM ITENS_PEDIDO WHERE PED_CODIGO = 1"), "1");

  const DataPacket open_orders =
      Fetch(service, "dspPedidosPorFornecedor",
            OneParam("PFOR_CODIGO", OleVariant::Integer(2), FieldType::kInteger));
  ASSERT_EQ(open_orders.records.size(), 1u);
  Apply(service, "dspPedidosPorFornecedor", Modification(open_orders, 3, Text("F")));
  EXPECT_EQ(db_->Scalar("SELECT PED_STATUS FROM PEDIDOS WHERE FOR_CODIGO = 2"), "F");

  // Deleting an order takes its items with it (the cascade needs no right
  // of the user's on the items).
  TDMPedidos module(service);
  SqlQuery remove("sqlTest", module.sqlConexao());
  remove.SetSql("DELETE FROM PEDIDOS WHERE PED_CODIGO = 1");
  EXPECT_EQ(remove.ExecSql(), 1u);
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM ITENS_PEDIDO WHERE PED_CODIGO = 1"), "0");
}

TEST_F(ServiceUserServerTest, TheServiceUserCannotChangeTheSchemaUsersOrRights) {
  const std::string user = UniqueName("SVC");
  CreateServiceUser(user);
  const std::string identity_generator = db_->Scalar(
      "SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = "
      "'PEDIDOS' AND RDB$FIELD_NAME = 'PED_CODIGO'");
  ASSERT_FALSE(identity_generator.empty());
  struct Case {
    std::string sql;
    std::string error_part;
  } cases[] = {
      {"CREATE TABLE INTRUSO (X INTEGER)", "There is no privilege for this operation"},
      {"ALTER TABLE PEDIDOS ADD INTRUSO INTEGER",
       "no permission for ALTER access to TABLE PEDIDOS"},
      {"DROP TABLE ITENS_PEDIDO", "no permission for DROP access to TABLE ITENS_PEDIDO"},
      {"CREATE INDEX IX_INTRUSO ON PRODUTOS (PRO_VALOR)",
       "no permission for ALTER access to TABLE PRODUTOS"},
      {"CREATE VIEW V_INTRUSO AS SELECT * FROM FORNECEDORES",
       "There is no privilege for this operation"},
      {"CREATE PROCEDURE P_INTRUSO AS BEGIN END", "There is no privilege for this operation"},
      {"CREATE SEQUENCE S_INTRUSO", "There is no privilege for this operation"},
      {"CREATE ROLE R_INTRUSO", "There is no privilege for this operation"},
      {"ALTER SEQUENCE " + identity_generator + " RESTART WITH 1000",
       "no permission for ALTER access to GENERATOR " + identity_generator},
      {"SELECT GEN_ID(" + identity_generator + ", 1000) FROM RDB$DATABASE",
       "no permission for USAGE access to GENERATOR " + identity_generator},
      {"CREATE USER INTRUSO PASSWORD 'x'", "no permission for INSERT access to TABLE PLG$SRP_VIEW"},
      // The security view shows a user only itself, so SYSDBA is not there.
      {"ALTER USER SYSDBA PASSWORD 'x'", "record not found for user: SYSDBA"},
      {"DROP USER SYSDBA", "no permission for DELETE access to TABLE PLG$SRP_VIEW"},
      {"GRANT SELECT ON FORNECEDORES TO PUBLIC",
       "no grant option for privilege SELECT on table/view FORNECEDORES"},
      {"GRANT ROLENAME TO PUBLIC",
       "user " + user + " has no grant admin option on SQL role ROLENAME"},
      {"REVOKE ROLENAME FROM " + user, user + " is not grantor of ROLE on ROLENAME to " + user},
      {"UPDATE RDB$RELATIONS SET RDB$DESCRIPTION = NULL",
       "no permission for UPDATE access to TABLE RDB$RELATIONS"},
  };
  TDMPedidos module(As(user));
  for (const Case& c : cases) {
    SqlQuery statement("sqlTest", module.sqlConexao());
    statement.SetSql(c.sql);
    try {
      if (c.sql.starts_with("SELECT")) {
        statement.Open();
      } else {
        statement.Execute();
      }
      ADD_FAILURE() << "ran: " << c.sql;
    } catch (const EFirebirdError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << c.sql << "\n"
                                                                             << e.what();
    }
  }
  // Nothing changed: five tables, PEDIDOS with its four columns, the
  // generator where it was, the role's eighteen rights.
  EXPECT_EQ(
      db_->Scalar("SELECT COUNT(*) FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0"),
      "5");
  EXPECT_EQ(
      db_->Scalar("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'PEDIDOS'"),
      "4");
  EXPECT_EQ(db_->Scalar("SELECT GEN_ID(" + identity_generator + ", 0) FROM RDB$DATABASE"), "1");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE RDB$USER = 'ROLENAME'"),
            "18");
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM SEC$USERS WHERE SEC$USER_NAME = 'INTRUSO'"), "0");
}

// What Firebird 3 shows a user who is not an administrator: of the security
// tables only its own row (SEC$USERS) and nothing of the other users'
// attributes, and of the monitoring tables only its own attachments. The
// metadata tables (RDB$...), the grant table included, stay readable by every
// user, as the engine makes them; they hold the schema and who may do what,
// no password or verifier (those live in the security database), and check
// reads the grant table as the service's user.
TEST_F(ServiceUserServerTest, TheServiceUserSeesOnlyItselfOfUsersAndAttachments) {
  const std::string user = UniqueName("SVC");
  CreateServiceUser(user);
  const std::string other = UniqueName("TAG");
  db_->Exec("CREATE USER " + QuotedIdentifier(other) +
            " PASSWORD 'outra' TAGS (setor = 'compras')");
  created_.push_back(other);

  SqlConnection owner("sqlTest", db_->settings());
  owner.Open();  // an attachment of another user, open meanwhile
  SqlConnection service("sqlTest", As(user));
  service.Open();
  const auto rows = [](SqlConnection& connection, const std::string& sql) {
    SqlQuery query("sqlTest", connection);
    query.SetSql(sql);
    std::vector<std::string> values;
    for (query.Open(); !query.Eof(); query.Next()) values.push_back(query.Value(0).ToText());
    return values;
  };
  EXPECT_EQ(rows(service, "SELECT TRIM(SEC$USER_NAME) FROM SEC$USERS"),
            std::vector<std::string>{user});
  EXPECT_EQ(rows(service, "SELECT TRIM(SEC$USER_NAME) FROM SEC$USER_ATTRIBUTES"),
            std::vector<std::string>{});
  EXPECT_EQ(rows(service, "SELECT DISTINCT TRIM(MON$USER) FROM MON$ATTACHMENTS"),
            std::vector<std::string>{user});
  EXPECT_EQ(rows(service,
                 "SELECT COUNT(*) FROM MON$STATEMENTS S JOIN MON$ATTACHMENTS A ON "
                 "A.MON$ATTACHMENT_ID = S.MON$ATTACHMENT_ID WHERE A.MON$USER <> CURRENT_USER"),
            std::vector<std::string>{"0"});
  // The administrator sees them all, so the rows above were really there.
  const std::vector<std::string> all_users =
      rows(owner, "SELECT TRIM(SEC$USER_NAME) FROM SEC$USERS");
  EXPECT_NE(std::find(all_users.begin(), all_users.end(), other), all_users.end());
  EXPECT_NE(std::find(all_users.begin(), all_users.end(), "SYSDBA"), all_users.end());
  EXPECT_EQ(rows(owner, "SELECT TRIM(SEC$VALUE) FROM SEC$USER_ATTRIBUTES WHERE SEC$USER_NAME = '" +
                            other + "'"),
            std::vector<std::string>{"compras"});
  EXPECT_EQ(rows(owner, "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$USER = '" + user + "'"),
            std::vector<std::string>{"1"});
  // Readable by every user, as the engine keeps it.
  EXPECT_EQ(rows(service, "SELECT COUNT(*) FROM RDB$USER_PRIVILEGES WHERE RDB$USER = 'ROLENAME'"),
            std::vector<std::string>{"18"});
}

// A user never given the role attaches all the same, with no role and no
// right: every data call fails with the server's permission error, and check
// names what is missing, instead of the service answering as if there were
// no data.
// An instance keeps its attachments with the rights they were made with:
// grant tells of the attachments opened before its change, and check names
// them (an instance to restart) as long as they stay open.
TEST_F(ServiceUserServerTest, CheckNamesKeptAttachmentsOpenedBeforeTheLastGrant) {
  const std::string user = UniqueName("KEPT");
  CreateServiceUser(user);
  ConnectionSettings service = As(user);
  service.attachments = std::make_shared<AttachmentPool>(service, 2);
  {
    SqlConnection connection("sqlConexao", service);
    connection.Open();
    SqlQuery query("sqlTeste", connection);
    query.SetSql("SELECT COUNT(*) FROM PRODUTOS");
    query.Open();
  }
  ASSERT_EQ(service.attachments->counts().idle, 1u);
  db_->Exec("REVOKE UPDATE ON MONTAGEM_PEDIDOS FROM ROLENAME");
  const Result granted = Tool({"grant", user}, admin_);
  ASSERT_EQ(granted.code, kExitOk) << granted.err;
  EXPECT_NE(granted.out.find("Granted to the role ROLENAME: UPDATE on MONTAGEM_PEDIDOS.\n"),
            std::string::npos)
      << granted.out;
  EXPECT_NE(granted.out.find("\nnote: attachments opened before this change are still open:\n  1 "
                             "attachment of "),
            std::string::npos)
      << granted.out;
  EXPECT_NE(granted.out.find(" as " + user + "\n"), std::string::npos) << granted.out;

  Settings tool = ToolSettingsAs(user);
  tool.kept_attachments = "2";
  Result checked = Tool({"check"}, tool);
  ASSERT_EQ(checked.code, kExitOk) << checked.err;
  EXPECT_NE(checked.out.find("  warning: pedidos-admin grant changed the schema or rights at "),
            std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("    1 attachment of "), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("restart each instance they belong to.\n"), std::string::npos)
      << checked.out;

  // Once the instance lets them go (a restart), check finds nothing to say.
  service.attachments->Close();
  checked = Tool({"check"}, tool);
  ASSERT_EQ(checked.code, kExitOk) << checked.err;
  EXPECT_EQ(checked.out.find("warning: pedidos-admin grant"), std::string::npos) << checked.out;
}

// The tool's own words where the server's would leave an operator guessing:
// a create of a database that exists, a refused login.
TEST_F(ServiceUserServerTest, TheToolSaysWhatTheServerLeavesOut) {
  const Result again = Tool({"create"}, admin_);
  EXPECT_EQ(again.code, kExitFailure);
  EXPECT_EQ(again.err, "pedidos-admin: Database " + admin_.database +
                           " already exists; create --if-missing leaves a complete one as it is\n");
  Settings wrong = admin_;
  wrong.password = "not-the-password";
  const Result refused = Tool({"check"}, wrong);
  EXPECT_EQ(refused.code, kExitFailure);
  EXPECT_EQ(refused.err.rfind("pedidos-admin: cannot attach to the database " + admin_.database +
                                  " as " + admin_.user_name +
                                  ": the server knows no such user, or the password is not that "
                                  "user's (User_Name and Password of the settings",
                              0),
            0u)
      << refused.err;
  EXPECT_EQ(refused.err.find("not-the-password"), std::string::npos);
}

TEST_F(ServiceUserServerTest, WithoutTheRoleTheServiceFailsClearly) {
  const std::string user = UniqueName("NOROLE");
  CreateUser(user);
  try {
    TDMPedidos module(As(user));
    ADD_FAILURE() << "opened without the role";
  } catch (const EFirebirdError& e) {
    EXPECT_NE(std::string(e.what()).find("no permission for SELECT access to TABLE PRODUTOS"),
              std::string::npos)
        << e.what();
  }
  const Result checked = Tool({"check"}, ToolSettingsAs(user));
  EXPECT_EQ(checked.code, kExitFailure);
  EXPECT_EQ(checked.err,
            "pedidos-admin: the database user " + user +
                " lacks rights the service needs: SELECT, INSERT, UPDATE, DELETE on PRODUTOS; "
                "SELECT, INSERT, UPDATE, DELETE on FORNECEDORES; SELECT, INSERT, UPDATE, DELETE on "
                "PEDIDOS; SELECT, INSERT, UPDATE, DELETE on ITENS_PEDIDO; SELECT, UPDATE on "
                "MONTAGEM_PEDIDOS; it attaches without the "
                "role ROLENAME (the role is missing or not granted to " +
                user + "); grant them with pedidos-admin grant " + user +
                ", run with the database owner's settings\n");

  // grant on the server warns of a user the server does not know.
  const std::string unknown = UniqueName("NOUSER");
  const Result granted = Tool({"grant", unknown}, admin_);
  EXPECT_EQ(granted.code, kExitOk) << granted.err;
  EXPECT_NE(granted.out.find("\nwarning: the server has no user " + unknown +
                             " yet; create it with pedidos-admin create-user " + unknown + ".\n"),
            std::string::npos)
      << granted.out;
}

TEST_F(ServiceUserServerTest, TheOwnerIsWarnedOf) {
  const Result checked = Tool({"check"}, admin_);
  ASSERT_EQ(checked.code, kExitOk) << checked.err;
  EXPECT_NE(checked.out.find(
                "\nDatabase user: warning: the service runs as the database owner (SYSDBA), with "
                "every right on the database; create a service user with pedidos-admin "
                "create-user NAME, give it the service's rights with pedidos-admin grant NAME, "
                "and set User_Name to NAME.\n"),
            std::string::npos)
      << checked.out;
}

}  // namespace
}  // namespace pedidos
