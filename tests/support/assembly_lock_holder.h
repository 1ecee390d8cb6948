// The assembly lock row held by a test's own transaction, as a running
// assembly holds it: every MontaPedidos waits for it until Release().
#pragma once

#include <gtest/gtest.h>

#include "data/sql_connection.h"
#include "data/sql_query.h"
#include "support/test_database.h"

namespace pedidos::testing {

class AssemblyLockHolder {
 public:
  explicit AssemblyLockHolder(const TestDatabase& db) : connection_("sqlHolder", db.settings()) {
    connection_.Open();
    connection_.StartTransaction();
    SqlQuery lock("sqlHolder", connection_);
    lock.SetSql("SELECT MON_CODIGO FROM MONTAGEM_PEDIDOS WHERE MON_CODIGO = 1 WITH LOCK");
    lock.Open();
    EXPECT_FALSE(lock.Eof());
  }
  void Release() { connection_.Rollback(); }

 private:
  SqlConnection connection_;
};

}  // namespace pedidos::testing
