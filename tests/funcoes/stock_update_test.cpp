#include "funcoes/internal/stock_update.h"

#include <gtest/gtest.h>

#include <string>

#include "data/sql_connection.h"
#include "data/sql_query.h"
#include "support/test_database.h"

namespace pedidos {
namespace {

using testing::TestDatabase;

// Demo data: product 1 has stock 4 and minimum 10; no product 999. Each open
// of the product query counts itself in the sequence LOOKUPS.
TEST(StockUpdateTest, RunsAgainOnlyWhileTheProductExistsAndOnlyBoundedly) {
  struct Case {
    const char* name;
    const char* update;  // the change of product 1's stock, or of none
    const char* product;
    const char* error;
    int lookups;
    const char* stock;  // product 1's afterwards
  } cases[] = {
      {"changed",
       "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 1", "1", "",
       0, "5"},
      {"no such product",
       "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 999", "999",
       "", 1, "4"},
      // Stands for a run the database skipped: the product is there, the
      // update changes nothing.
      {"skipped",
       "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 1 "
       "AND PRO_ESTOQUEMINIMO < 0",
       "1", "The stock update changed no row in 10 runs, though the product exists",
       kMaxStockUpdateRuns, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = TestDatabase::Embedded(TestDatabase::Content::kDemo);
    db->Exec("CREATE SEQUENCE LOOKUPS");
    SqlConnection connection("sqlConexao", db->settings());
    connection.Open();
    SqlQuery update("sqlFuncoes", connection);
    update.SetSql(c.update);
    SqlQuery product("sqlFuncoes", connection);
    // The first part yields no row; reading past it counts the open.
    product.SetSql(
        "SELECT CAST(NULL AS INTEGER) FROM RDB$DATABASE WHERE NEXT VALUE FOR LOOKUPS < 0 "
        "UNION ALL SELECT PRO_CODIGO FROM PRODUTOS WHERE PRO_CODIGO = :PRO_CODIGO");
    product.SetParamText("PRO_CODIGO", c.product);
    std::string error;
    try {
      RunStockUpdate(update, product);
    } catch (const EStockUpdateError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(db->Scalar("SELECT GEN_ID(LOOKUPS, 0) FROM RDB$DATABASE"), std::to_string(c.lookups));
    EXPECT_EQ(db->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1"), c.stock);
  }
}

}  // namespace
}  // namespace pedidos
