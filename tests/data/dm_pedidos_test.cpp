/*
 * Checks that creating a TDMPedidos opens its connection and its queries, and that opening a query
 * binds the declared fields to the columns the database returns. Every test except the one on
 * statement texts builds an embedded database of its own, adjusts the schema or rows first, and
 * only then creates the module or a bare query, because that is the step which reads them. Failure
 * tests compare the exception text and then look for what is left behind: attachments still in
 * use, or a query still active.
 */
#include "data/dm_pedidos.h"

#include <gtest/gtest.h>

#include "data/db_error.h"
#include "support/test_database.h"

namespace pedidos {
namespace {

using testing::TestDatabase;

// The module lives only inside the try block, so it is gone before the caller counts attachments.
// Exceptions of types other than EDatabaseError pass through and fail the test.
std::string CreationError(const ConnectionSettings& settings) {
  try {
    TDMPedidos module(settings);
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  // Differs from each expected message, so a creation that wrongly succeeds shows up as a readable
  // mismatch.
  return "(no error)";
}

// Attachments to the database other than the asking one.
int OtherAttachments(const TestDatabase& db) { return db.AttachmentsInUse(); }

TEST(TDMPedidosTest, StatementTextsAreTheDeclaredLinesJoinedByCrLf) {
  EXPECT_EQ(TDMPedidos::PedidosSql(),
            "SELECT\r\n  PEDIDOS.PED_CODIGO, PEDIDOS.FOR_CODIGO, PEDIDOS.PED_DATA, "
            "PEDIDOS.PED_STATUS\r\nFROM\r\n  PEDIDOS\r\nORDER BY\r\n  PEDIDOS.PED_DATA\r\n");
  const std::string& items = TDMPedidos::ItensPedidoSql();
  // The blank before the line break belongs to the declared line and has to survive the joining,
  // as does the CRLF after the last line.
  const std::string tail = "ORDER BY\r\n  PRODUTOS.PRO_DESCRICAO \r\n";
  EXPECT_EQ(items.substr(items.size() - tail.size()), tail);
  EXPECT_NE(TDMPedidos::PedidosPorFornecedorSql().find(
                "  (PEDIDOS.FOR_CODIGO = :PFOR_CODIGO) AND (PEDIDOS.PED_STATUS = 'A')\r\n"),
            std::string::npos);
}

TEST(TDMPedidosTest, CreationOpensEveryQueryWithNullParameters) {
  auto db = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  TDMPedidos module(db->settings());
  EXPECT_TRUE(module.sqlConexao().Connected());

  // sqlPedidos is left out because it takes no parameters and so returns rows at once. The others
  // compare a column with a null parameter, which is not true for any row, so they open but stand
  // at the end.
  SqlQuery* empty_queries[] = {&module.sqlProdutos(), &module.sqlFornecedores(),
                               &module.sqlItens_Pedido(), &module.sqlPedidosPorFornecedor()};
  for (SqlQuery* query : empty_queries) {
    EXPECT_TRUE(query->Active()) << query->name();
    EXPECT_TRUE(query->Eof()) << query->name();
  }
  SqlQuery& pedidos = module.sqlPedidos();
  ASSERT_TRUE(pedidos.Active());
  ASSERT_FALSE(pedidos.Eof());
  EXPECT_EQ(pedidos.FieldByName("PED_CODIGO").integer(), 1);
  EXPECT_EQ(pedidos.FieldByName("PED_STATUS").text(), "A");
  EXPECT_EQ(pedidos.FieldByName("PED_DATA").date(), (DateValue{2026, 12, 1}));

  std::vector<std::string> names;
  for (const TDataSetProvider* provider : module.providers()) {
    names.push_back(provider->name());
    EXPECT_TRUE(provider->exported());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dspProdutos", "dspFornecedores", "dspPedidos",
                                             "dspItens_Pedido", "dspPedidosPorFornecedor"}));
  // Index 3 is dspItens_Pedido in the list above. Comparing addresses proves that the provider
  // reads the module's own query object and not a copy of it.
  EXPECT_EQ(&module.providers()[3]->dataset(), &module.sqlItens_Pedido());
}

TEST(TDMPedidosTest, DeclaredFieldsAndParameters) {
  auto db = TestDatabase::Embedded();
  TDMPedidos module(db->settings());
  const auto& produtos = module.sqlProdutos().fields();
  ASSERT_EQ(produtos.size(), 7u);
  EXPECT_EQ(produtos[3].name, "PRO_VALOR");
  EXPECT_EQ(produtos[3].type, FieldType::kFMTBcd);
  // Precision 15 and size 2 correspond to NUMERIC(15,2): for this type the size is the number of
  // decimals.
  EXPECT_EQ(produtos[3].precision, 15);
  EXPECT_EQ(produtos[3].size, 2);
  EXPECT_TRUE(produtos[1].required);
  EXPECT_FALSE(produtos[2].required);
  EXPECT_EQ(module.sqlFornecedores().fields()[6].name, "FOR_SENHA");
  EXPECT_EQ(module.sqlFornecedores().fields()[6].size, 50);
  const auto& status = module.sqlPedidosPorFornecedor().fields()[3];
  EXPECT_EQ(status.type, FieldType::kFixedChar);
  EXPECT_EQ(status.size, 1);
  EXPECT_EQ(module.sqlItens_Pedido().fields()[3].name, "PRO_DESCRICAO");

  const SqlParam& item = module.sqlItens_Pedido().params().at(0);
  EXPECT_EQ(item.name, "PPED_CODIGO");
  EXPECT_EQ(item.data_type, FieldType::kInteger);
  EXPECT_EQ(item.param_type, ParamType::kInput);
  // Creation has already opened the query, yet its parameter still counts as having no value.
  EXPECT_FALSE(item.bound);
  EXPECT_EQ(module.sqlProdutos().params().at(0).data_type, FieldType::kString);
  EXPECT_TRUE(module.sqlPedidos().params().empty());
}

TEST(TDMPedidosTest, QueriesReopenWithNewParameterValues) {
  auto db = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  db->Exec("INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO) VALUES (7, 1)");  // no description
  // The foreign key must go before the next insert, which refers to a product 99 that has no row.
  db->Exec("ALTER TABLE ITENS_PEDIDO DROP CONSTRAINT FK_ITENS_PEDIDO_PRODUTOS");
  db->Exec("INSERT INTO ITENS_PEDIDO (PED_CODIGO, PRO_CODIGO, ITP_QNTDE) VALUES (1, 99, 1)");
  TDMPedidos module(db->settings());

  SqlQuery& produtos = module.sqlProdutos();
  // Creation left the query open on a null parameter, so it is closed, given its value and opened
  // again to run with it.
  produtos.Close();
  produtos.params()[0].SetText("%");
  produtos.Open();
  std::vector<std::string> descriptions;
  for (; !produtos.Eof(); produtos.Next()) {
    descriptions.push_back(produtos.FieldByName("PRO_DESCRICAO").text());
  }
  // "%" matches every description but never a NULL one; ordered by description.
  ASSERT_EQ(descriptions.size(), 6u);
  EXPECT_TRUE(std::is_sorted(descriptions.begin(), descriptions.end()));

  SqlQuery& itens = module.sqlItens_Pedido();
  itens.Close();
  // This integer parameter is given its value as text, while the supplier code further down is set
  // as a typed integer; both ways must select the right rows.
  itens.params()[0].SetText("1");
  itens.Open();
  std::vector<std::int64_t> products;
  for (; !itens.Eof(); itens.Next()) products.push_back(itens.FieldByName("PRO_CODIGO").integer());
  // Product 99 does not exist: the inner join leaves its item out.
  EXPECT_EQ(products, (std::vector<std::int64_t>{5, 6}));

  SqlQuery& abertos = module.sqlPedidosPorFornecedor();
  abertos.Close();
  abertos.params()[0].SetValue(DbValue::Integer(3));
  abertos.Open();
  ASSERT_FALSE(abertos.Eof());
  EXPECT_EQ(abertos.FieldByName("PED_CODIGO").integer(), 1);
}

TEST(TDMPedidosTest, CreationOnEmptyTablesSucceeds) {
  auto db = TestDatabase::Embedded();
  TDMPedidos module(db->settings());
  EXPECT_TRUE(module.sqlPedidos().Active());
  EXPECT_TRUE(module.sqlPedidos().Eof());
}

// `ddl` is a complete CREATE TABLE that replaces one of the standard ones, and `message` is the
// entire expected exception text, starting with the query's name.
struct BindingFailureCase {
  const char* ddl;
  const char* message;
};

class TDMPedidosBindingTest : public ::testing::TestWithParam<BindingFailureCase> {};

// Each case builds the four tables with one column changed.
TEST_P(TDMPedidosBindingTest, FieldBindingFailuresNameTheQuery) {
  auto db = TestDatabase::Embedded(TestDatabase::Content::kEmptyFile);
  // These four definitions satisfy the declared fields, so the column changed by the case is the
  // only reason for creation to fail. They carry no foreign keys, so the order of creation does
  // not matter.
  std::string fornecedores =
      "CREATE TABLE FORNECEDORES (FOR_CODIGO INTEGER NOT NULL, FOR_DESCRICAO VARCHAR(100), "
      "FOR_PESSOACONTATO VARCHAR(100), FOR_TELEFONE VARCHAR(20), FOR_CELULAR VARCHAR(20), "
      "FOR_USUARIO VARCHAR(50), FOR_SENHA VARCHAR(50))";
  std::string produtos =
      "CREATE TABLE PRODUTOS (PRO_CODIGO INTEGER NOT NULL, FOR_CODIGO INTEGER NOT NULL, "
      "PRO_DESCRICAO VARCHAR(100), PRO_VALOR NUMERIC(15,2), PRO_ESTOQUEATUAL INTEGER, "
      "PRO_ESTOQUEMINIMO INTEGER, PRO_QNTDECOMPRAAUTO INTEGER)";
  std::string pedidos =
      "CREATE TABLE PEDIDOS (PED_CODIGO INTEGER NOT NULL, FOR_CODIGO INTEGER NOT NULL, "
      "PED_DATA DATE, PED_STATUS CHAR(1))";
  std::string itens =
      "CREATE TABLE ITENS_PEDIDO (PED_CODIGO INTEGER NOT NULL, PRO_CODIGO INTEGER NOT NULL, "
      "ITP_QNTDE INTEGER)";
  const std::string ddl = GetParam().ddl;
  for (std::string* table : {&fornecedores, &produtos, &pedidos, &itens}) {
    // "CREATE TABLE " takes 13 characters, which leaves 12 to tell the tables apart: exactly
    // FORNECEDORES or ITENS_PEDIDO, or "PRODUTOS (PR" for a shorter name. A case must keep this
    // spacing, or it replaces nothing and the standard table is created.
    if (ddl.substr(0, 25) == table->substr(0, 25)) *table = ddl;
    db->Exec(*table);
  }
  EXPECT_EQ(CreationError(db->settings()), GetParam().message);
  // When a constructor throws, the object's own destructor does not run, so the connection opened
  // before the failed binding has to be closed by other means.
  EXPECT_EQ(OtherAttachments(*db), 0);
}

// "Expecting" is the declared field and "actual" the database column. Wider columns are refused
// too: BIGINT for an Integer field, TIMESTAMP for a Date field, three decimals where two are
// declared.
INSTANTIATE_TEST_SUITE_P(
    Cases, TDMPedidosBindingTest,
    ::testing::Values(
        BindingFailureCase{
            "CREATE TABLE PRODUTOS (PRO_CODIGO INTEGER NOT NULL, FOR_CODIGO INTEGER "
            "NOT NULL, PRO_DESCRICAO VARCHAR(100), PRO_VALOR NUMERIC(15,3), "
            "PRO_ESTOQUEATUAL INTEGER, PRO_ESTOQUEMINIMO INTEGER, "
            "PRO_QNTDECOMPRAAUTO INTEGER)",
            "sqlProdutos: Size mismatch for field 'PRO_VALOR', expecting: 2 actual: 3"},
        BindingFailureCase{"CREATE TABLE FORNECEDORES (FOR_CODIGO BIGINT NOT NULL, FOR_DESCRICAO "
                           "VARCHAR(100), FOR_PESSOACONTATO VARCHAR(100), FOR_TELEFONE "
                           "VARCHAR(20), FOR_CELULAR VARCHAR(20), FOR_USUARIO VARCHAR(50), "
                           "FOR_SENHA VARCHAR(50))",
                           "sqlFornecedores: Type mismatch for field 'FOR_CODIGO', expecting: "
                           "Integer actual: LargeInt"},
        BindingFailureCase{"CREATE TABLE PEDIDOS (PED_CODIGO INTEGER NOT NULL, FOR_CODIGO INTEGER "
                           "NOT NULL, PED_DATA TIMESTAMP, PED_STATUS CHAR(1))",
                           "sqlPedidos: Type mismatch for field 'PED_DATA', expecting: Date "
                           "actual: TimeStamp"}));

TEST(TDMPedidosTest, MissingTableFailsCreationAndLeavesNothingOpen) {
  auto db = TestDatabase::Embedded();
  db->Exec("DROP TABLE ITENS_PEDIDO");
  const std::string error = CreationError(db->settings());
  // Only fragments are looked for, since the engine's message holds more text around them.
  EXPECT_NE(error.find("Table unknown"), std::string::npos) << error;
  EXPECT_NE(error.find("ITENS_PEDIDO"), std::string::npos) << error;
  EXPECT_EQ(OtherAttachments(*db), 0);
}

TEST(TDMPedidosTest, PersistentFieldMissingFromTheResult) {
  auto db = TestDatabase::Embedded();
  // Uses a bare connection and query because the module's statements are fixed, while this case
  // needs a SELECT that lacks a declared field.
  SqlConnection connection("sqlConexao", db->settings());
  connection.Open();
  SqlQuery query("sqlPedidos", connection);
  query.SetSql("SELECT PED_CODIGO FROM PEDIDOS");
  query.AddField(FieldDef{"PED_CODIGO", FieldType::kInteger, 0, 0, true});
  query.AddField(FieldDef{"PED_DATA", FieldType::kDate, 0, 0, false});
  try {
    query.Open();
    // Reached only when Open did not throw; without it a missing exception would go unnoticed.
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "sqlPedidos: Field 'PED_DATA' not found");
  }
  // The statement is valid and PED_CODIGO binds, but the failure on the second field must still
  // leave the query closed.
  EXPECT_FALSE(query.Active());
}

}  // namespace
}  // namespace pedidos
