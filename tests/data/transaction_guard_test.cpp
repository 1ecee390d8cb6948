/*
 * Runs a transaction guard against an embedded test database and checks that work begun through it
 * is kept only after a commit, and that a transaction begun directly on the connection is left
 * alone. The fixture gives each guard test its own database and open connection; inserted supplier
 * codes act as markers, and the sorted list of codes shows at the end which transactions lasted.
 * Two further tests need no database and check which errors permit another attempt, and up to
 * which attempt number.
 */
#include "data/transaction_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "data/db_error.h"
#include "data/sql_query.h"
#include "support/test_database.h"

namespace pedidos {
namespace {

using testing::TestDatabase;

class TransactionGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Embedded(TestDatabase::Content::kSchema);
    connection_ = std::make_unique<SqlConnection>("sqlConexao", db_->settings());
    connection_->Open();
  }

  void Insert(int code) {
    SqlQuery insert("sqlInsert", *connection_);
    insert.SetSql("INSERT INTO FORNECEDORES (FOR_CODIGO) VALUES (:CODE)");
    insert.ParamByName("CODE").SetText(std::to_string(code));
    insert.ExecSql();
  }

  // Sorts in the inner query so that the joined text can be compared exactly, for example "1,2".
  std::string Suppliers() const {
    return db_->Scalar(
        "SELECT LIST(FOR_CODIGO, ',') FROM (SELECT FOR_CODIGO FROM FORNECEDORES ORDER BY "
        "FOR_CODIGO)");
  }

  // Declared before the connection, so it is destroyed after it.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<SqlConnection> connection_;
};

TEST_F(TransactionGuardTest, WorkIsKeptOnlyWhenCommitted) {
  {
    TransactionGuard transaction(*connection_);
    transaction.Start();
    Insert(1);
    transaction.Commit();
    EXPECT_FALSE(transaction.open());
  }
  try {
    TransactionGuard transaction(*connection_);
    transaction.Start();
    Insert(2);
    // Unwinding destroys the guard before the handler runs, which is why the connection is already
    // free of a transaction afterwards.
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(connection_->InTransaction());
  {
    TransactionGuard transaction(*connection_);
    transaction.Start();
    Insert(3);
    EXPECT_TRUE(transaction.open());
  }  // an early return: rolled back
  EXPECT_FALSE(connection_->InTransaction());
  EXPECT_EQ(Suppliers(), "1");
}

TEST_F(TransactionGuardTest, LeavesTransactionsItDoesNotOwnAlone) {
  connection_->StartTransaction();
  Insert(1);
  {
    TransactionGuard inner(*connection_);
    EXPECT_FALSE(inner.open());
  }
  EXPECT_TRUE(connection_->InTransaction());
  {
    TransactionGuard released(*connection_);
    // Ends the outer transaction while the guard exists but has not started, which frees the
    // connection for Start.
    connection_->Commit();
    released.Start();
    Insert(2);
    // After the release the guard's end no longer rolls back, so code 2 stays pending until the
    // commit below.
    released.Release();
  }
  ASSERT_TRUE(connection_->InTransaction());
  connection_->Commit();
  EXPECT_EQ(Suppliers(), "1,2");
}

TEST_F(TransactionGuardTest, StartingBesideAnOpenTransactionFailsAndOwnsNothing) {
  connection_->StartTransaction();
  Insert(1);
  {
    TransactionGuard second(*connection_);
    EXPECT_THROW(second.Start(), EDatabaseError);
    EXPECT_FALSE(second.open());
  }
  ASSERT_TRUE(connection_->InTransaction());
  connection_->Commit();
  EXPECT_EQ(Suppliers(), "1");
}

TEST(ConflictRetryTest, OnlyUpdateConflictsRunAgainAndOnlyBoundedly) {
  const EFirebirdError conflict("update conflicts with concurrent update", -913, 335544345, true);
  const EFirebirdError other("violation of PRIMARY or UNIQUE KEY constraint", -803, 335544665);
  EXPECT_TRUE(RunAgainAfterConflict(conflict, 1));
  EXPECT_TRUE(RunAgainAfterConflict(conflict, kMaxConflictAttempts - 1));
  // Attempts count from 1, and the last permitted one gets no successor.
  EXPECT_FALSE(RunAgainAfterConflict(conflict, kMaxConflictAttempts));
  EXPECT_FALSE(RunAgainAfterConflict(other, 1));
}

// A statement whose row version went away under it, as a concurrent change
// of the row was committed, has had no effect either.
TEST(ConflictRetryTest, ARowGoneFromUnderTheStatementRunsAgainBoundedly) {
  const EFirebirdError gone("no current record for fetch operation", -508, 335544348);
  EXPECT_TRUE(RunAgainAfterConflict(gone, 1));
  EXPECT_TRUE(RunAgainAfterConflict(gone, kMaxConflictAttempts - 1));
  EXPECT_FALSE(RunAgainAfterConflict(gone, kMaxConflictAttempts));
}

}  // namespace
}  // namespace pedidos
