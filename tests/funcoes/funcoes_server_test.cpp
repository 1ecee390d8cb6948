// Cases of the order functions that need the Firebird server: many
// connections at once from many threads, meeting in the database.
#include <gtest/gtest.h>

#include "funcoes/funcoes_test_support.h"

namespace pedidos {
namespace {

using testing::TestDatabase;

TEST(FuncoesServerTest, ConcurrentStockIncrementsAllCount) {
  auto db = TestDatabase::OnServer(TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  testing::ExpectConcurrentStockIncrementsAllCount(*db);
}

TEST(FuncoesServerTest, AssembliesStartedTogetherWriteEachOrderAndItemOnce) {
  auto db = TestDatabase::OnServer(TestDatabase::Content::kSchema);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  testing::ExpectConcurrentAssembliesWriteEachOrderAndItemOnce(*db, 4);
}

}  // namespace
}  // namespace pedidos
