// Cases that need the Firebird server: the connection's settings as the
// server sees them, authentication, lock waits between transactions and the
// bound on a connection's database work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "data/db_error.h"
#include "data/deadline_support.h"
#include "data/dm_pedidos.h"
#include "support/test_database.h"

namespace pedidos {
namespace {

using testing::TestDatabase;

// Waits until a statement of another connection whose text contains
// `fragment` is running: a statement that waits on a row lock keeps running
// until the lock is released. Fails the test after 30 s.
void AwaitRunningStatement(const TestDatabase& db, const std::string& fragment) {
  const std::string count =
      "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 "
      "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SQL_TEXT CONTAINING '" +
      fragment + "'";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (db.Scalar(count) == "0") {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no running statement " << fragment;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(ServerConnectionTest, SettingsAsTheServerSeesThem) {
  auto db = TestDatabase::OnServer(TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  TDMPedidos module(db->settings());
  SqlQuery query("sqlCheck", module.sqlConexao());
  query.SetSql(
      "SELECT A.MON$CHARACTER_SET_ID, T.MON$ISOLATION_MODE, T.MON$LOCK_TIMEOUT, "
      "T.MON$READ_ONLY, TRIM(A.MON$USER), 1/2, A.MON$REMOTE_PROTOCOL "
      "FROM MON$ATTACHMENTS A JOIN MON$TRANSACTIONS T ON T.MON$ATTACHMENT_ID = A.MON$ATTACHMENT_ID "
      "WHERE A.MON$ATTACHMENT_ID = CURRENT_CONNECTION AND T.MON$TRANSACTION_ID = "
      "CURRENT_TRANSACTION");
  query.Open();
  ASSERT_FALSE(query.Eof());
  EXPECT_EQ(query.Value(0).integer(), 0);   // character set NONE
  EXPECT_EQ(query.Value(1).integer(), 2);   // read committed, record version
  EXPECT_EQ(query.Value(2).integer(), -1);  // waits on locks
  EXPECT_EQ(query.Value(3).integer(), 1);   // a plain SELECT runs read-only
  EXPECT_EQ(query.Value(4).text(), "SYSDBA");
  EXPECT_EQ(query.Value(5).integer(), 0);  // dialect 3: integer division
  EXPECT_FALSE(query.Value(6).IsNull());   // through the network layer
  query.Close();

  // A writing statement records the mode of its own transaction: read
  // committed, waiting for the writer of a row instead of reading its last
  // committed version.
  db->Exec("CREATE TABLE MODES (READ_ONLY INTEGER, ISOLATION INTEGER, LOCK_TIMEOUT INTEGER)");
  SqlQuery insert("sqlCheck", module.sqlConexao());
  insert.SetSql(
      "INSERT INTO MODES SELECT MON$READ_ONLY, MON$ISOLATION_MODE, MON$LOCK_TIMEOUT "
      "FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID = CURRENT_TRANSACTION");
  EXPECT_EQ(insert.ExecSql(), 1u);
  EXPECT_EQ(db->Scalar("SELECT READ_ONLY || ',' || ISOLATION || ',' || LOCK_TIMEOUT FROM MODES"),
            "0,3,-1");
}

TEST(ServerConnectionTest, WrongPasswordFailsWithTheClientTextAndLeavesNoAttachment) {
  auto db = TestDatabase::OnServer();
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  ConnectionSettings wrong = db->settings();
  wrong.password = "not-the-password";
  try {
    TDMPedidos module(wrong);
    ADD_FAILURE() << "opened with a wrong password";
  } catch (const EFirebirdError& e) {
    EXPECT_NE(std::string(e.what()).find("Your user name and password are not defined"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(db->AttachmentsInUse(), 0);
}

TEST(ServerConnectionTest, RowInsertedOnOneConnectionIsVisibleOnTheNext) {
  auto db = TestDatabase::OnServer(TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  {
    TDMPedidos module(db->settings());
    SqlQuery insert("sqlStep", module.sqlConexao());
    insert.SetSql("INSERT INTO PEDIDOS (FOR_CODIGO,PED_DATA,PED_STATUS) VALUES (:F,'TODAY','A')");
    insert.ParamByName("F").SetText("1");
    insert.Execute();
  }
  TDMPedidos next(db->settings());
  SqlQuery& open_orders = next.sqlPedidosPorFornecedor();
  open_orders.Close();
  open_orders.params()[0].SetText("1");
  open_orders.Open();
  ASSERT_FALSE(open_orders.Eof());
  EXPECT_GT(open_orders.FieldByName("PED_CODIGO").integer(), 1);
}

TEST(ServerConnectionTest, StatementWaitsForARowLockedByAnotherTransaction) {
  auto db = TestDatabase::OnServer(TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  SqlConnection holder("sqlHolder", db->settings());
  holder.Open();
  holder.StartTransaction();
  SqlQuery lock("sqlLock", holder);
  lock.SetSql("UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 100 WHERE PRO_CODIGO = 1");
  lock.Execute();

  std::atomic<bool> done{false};
  std::string waiter_error;
  std::thread waiter([&] {
    try {
      SqlConnection connection("sqlWaiter", db->settings());
      connection.Open();
      SqlQuery update("sqlUpdate", connection);
      update.SetSql(
          "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 1");
      update.Execute();
    } catch (const std::exception& e) {
      waiter_error = e.what();
    }
    done = true;
  });
  AwaitRunningStatement(*db, "PRO_ESTOQUEATUAL + 1");
  EXPECT_FALSE(done.load()) << "the update did not wait for the lock";
  holder.Commit();
  waiter.join();
  EXPECT_EQ(waiter_error, "");
  // The waiting statement ran after the commit, on the committed value.
  EXPECT_EQ(db->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1"), "101");
}

}  // namespace
}  // namespace pedidos

namespace pedidos {
namespace {

// Inside an explicit transaction the lost wait is the caller's to handle: the
// statement fails with the server's text and nothing is run again.
TEST(ServerConnectionTest, ExplicitTransactionReportsTheConflictAfterWaiting) {
  auto db = testing::TestDatabase::OnServer(testing::TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  SqlConnection holder("sqlHolder", db->settings());
  holder.Open();
  holder.StartTransaction();
  SqlQuery lock("sqlLock", holder);
  lock.SetSql("UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 100 WHERE PRO_CODIGO = 1");
  lock.Execute();

  std::string waiter_error;
  std::thread waiter([&] {
    SqlConnection connection("sqlWaiter", db->settings());
    connection.Open();
    connection.StartTransaction();
    SqlQuery update("sqlUpdate", connection);
    update.SetSql("UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 7 WHERE PRO_CODIGO = 1");
    try {
      update.Execute();
      connection.Commit();
    } catch (const EFirebirdError& e) {
      waiter_error = e.what();
      connection.Rollback();
    }
  });
  AwaitRunningStatement(*db, "PRO_ESTOQUEATUAL = 7");
  holder.Commit();
  waiter.join();
  EXPECT_NE(waiter_error.find("update conflicts with concurrent update"), std::string::npos)
      << waiter_error;
  EXPECT_EQ(db->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1"), "100");
}

}  // namespace
}  // namespace pedidos

namespace pedidos::testing {
namespace {

// The bound on a connection's database work, on the server: the server's
// lock waits are cancelled as the embedded engine's are (deadline_test.cpp).
class ServerDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::OnServer(TestDatabase::Content::kDemo);
    PEDIDOS_REQUIRE_TEST_SERVER(db_);
  }
  std::unique_ptr<TestDatabase> db_;
};

TEST_F(ServerDeadlineTest, ADeltaBlockedByARowLockFailsAsAWholeAtItsBound) {
  ExpectADeltaBlockedByARowLockFailsAsAWholeAtItsBound(*db_);
}

TEST_F(ServerDeadlineTest, ADeltaIsBoundedAlsoBetweenItsStatements) {
  ExpectADeltaIsBoundedAlsoBetweenItsStatements(*db_);
}

TEST_F(ServerDeadlineTest, AStockUpdateOnALockedRowAnswersFalseAtItsBound) {
  ExpectAStockUpdateOnALockedRowAnswersFalseAtItsBound(*db_);
}

TEST_F(ServerDeadlineTest, LockWaitsThatEachStayUnderTheBoundAddUpToIt) {
  ExpectLockWaitsThatEachStayUnderTheBoundAddUpToIt(*db_);
}

TEST_F(ServerDeadlineTest, AConnectionPastItsBoundStillRollsBackAndCloses) {
  ExpectAConnectionPastItsBoundStillRollsBackAndCloses(*db_);
}

}  // namespace
}  // namespace pedidos::testing
