#include "data/sql_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "data/db_error.h"
#include "data/sql_connection.h"
#include "support/test_database.h"

namespace pedidos {
namespace {

using testing::TestDatabase;

// Waits until a statement of another attachment whose text contains
// `fragment` is running (one that waits for a row's writer keeps running
// until that writer's transaction ends), or `finished` is set. Fails the test
// after 30 s.
void AwaitRunningStatement(const TestDatabase& db, const std::string& fragment,
                           const std::atomic<bool>& finished) {
  const std::string count =
      "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 "
      "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SQL_TEXT CONTAINING '" +
      fragment + "'";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!finished && db.Scalar(count) == "0") {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no running statement " << fragment;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class SqlQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Embedded(TestDatabase::Content::kDemo);
    connection_ = std::make_unique<SqlConnection>("sqlConexao", db_->settings());
    connection_->Open();
  }

  std::string ErrorOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const EDatabaseError& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<SqlConnection> connection_;
};

TEST_F(SqlQueryTest, TextBindsToIntegerColumnAndBadTextFailsThatStatementOnly) {
  SqlQuery query("sqlStep", *connection_);
  query.SetSql("SELECT FOR_DESCRICAO FROM FORNECEDORES WHERE FOR_CODIGO = :PFOR_CODIGO");
  query.ParamByName("PFOR_CODIGO").SetText("2");
  query.Open();
  ASSERT_FALSE(query.Eof());
  EXPECT_EQ(query.FieldByName("FOR_DESCRICAO").text(), "Papelaria Ipiranga");
  query.Close();

  query.ParamByName("PFOR_CODIGO").SetText("dois");
  const std::string error = ErrorOf([&] { query.Open(); });
  EXPECT_NE(error.find("conversion error from string \"dois\""), std::string::npos) << error;
  EXPECT_FALSE(query.Active());

  // The connection goes on working after the failed statement.
  query.ParamByName("PFOR_CODIGO").SetText("3");
  query.Open();
  EXPECT_EQ(query.FieldByName("FOR_DESCRICAO").text(), "Limpeza Total");
}

TEST_F(SqlQueryTest, ParameterBindingRules) {
  SqlQuery query("sqlStep", *connection_);
  query.SetSql("SELECT PRO_CODIGO FROM PRODUTOS WHERE PRO_DESCRICAO LIKE :PDESCRICAO");
  // Neither a type nor a value.
  EXPECT_EQ(ErrorOf([&] { query.Open(); }), "No value for parameter 'PDESCRICAO'");
  // A type and no value: NULL, which matches no row.
  query.params()[0].data_type = FieldType::kString;
  query.Open();
  EXPECT_TRUE(query.Eof());
  query.Close();
  // Bound by position.
  query.params()[0].SetText("%");
  query.Open();
  int rows = 0;
  for (; !query.Eof(); query.Next()) ++rows;
  EXPECT_EQ(rows, 6);
  query.Close();
  // A pattern without wildcards matches only equal text.
  query.ParamByName("pdescricao").SetText("Detergente");
  query.Open();
  EXPECT_TRUE(query.Eof());
  EXPECT_EQ(ErrorOf([&] { static_cast<void>(query.ParamByName("NOPE")); }),
            "Parameter 'NOPE' not found");
}

TEST_F(SqlQueryTest, RepeatedNameBindsEveryOccurrence) {
  SqlQuery query("sqlStep", *connection_);
  query.SetSql("SELECT COUNT(*) FROM PRODUTOS WHERE FOR_CODIGO = :F OR PRO_CODIGO = :F");
  ASSERT_EQ(query.params().size(), 2u);
  query.SetParamText("F", "3");
  query.Open();
  EXPECT_EQ(query.Value(0).integer(), 3);  // products 3, 5 and 6
}

TEST_F(SqlQueryTest, RowsAffectedAndTypedValues) {
  SqlQuery update("sqlStep", *connection_);
  update.SetSql("UPDATE PRODUTOS SET PRO_VALOR = :V, PRO_ESTOQUEATUAL = :E WHERE FOR_CODIGO = :F");
  update.ParamByName("V").SetValue(DbValue::Decimal(1999, 2));
  update.ParamByName("E").SetValue(DbValue::Null());
  update.ParamByName("F").SetValue(DbValue::Integer(1));
  EXPECT_EQ(update.ExecSql(), 2u);
  update.ParamByName("F").SetValue(DbValue::Integer(99));
  EXPECT_EQ(update.ExecSql(), 0u);

  SqlQuery select("sqlStep", *connection_);
  select.SetSql("SELECT PRO_VALOR, PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1");
  select.Open();
  EXPECT_EQ(select.Value(0), DbValue::Decimal(1999, 2));
  EXPECT_EQ(select.Value(0).ToText(), "19.99");
  EXPECT_TRUE(select.Value(1).IsNull());
}

TEST_F(SqlQueryTest, ColumnMetadata) {
  SqlQuery query("sqlStep", *connection_);
  query.SetSql(
      "SELECT P.PRO_CODIGO, P.PRO_DESCRICAO, P.PRO_VALOR, D.PED_DATA, D.PED_STATUS "
      "FROM PRODUTOS P, PEDIDOS D");
  query.Open();
  const auto& c = query.columns();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].field_type, FieldType::kInteger);
  EXPECT_FALSE(c[0].nullable);
  EXPECT_EQ(c[0].relation, "PRODUTOS");
  EXPECT_EQ(c[1].field_type, FieldType::kString);
  EXPECT_EQ(c[1].size, 100);
  EXPECT_TRUE(c[1].nullable);
  EXPECT_EQ(c[2].field_type, FieldType::kFMTBcd);
  EXPECT_EQ(c[2].scale, -2);
  EXPECT_EQ(c[2].size, 2);
  EXPECT_EQ(c[2].precision, 18);
  EXPECT_EQ(c[3].field_type, FieldType::kDate);
  EXPECT_EQ(c[4].field_type, FieldType::kFixedChar);
  EXPECT_EQ(c[4].size, 1);
  // Without persistent fields the columns are the fields.
  ASSERT_EQ(query.fields().size(), 5u);
  EXPECT_EQ(query.fields()[0].name, "PRO_CODIGO");
  EXPECT_TRUE(query.fields()[0].required);
}

TEST_F(SqlQueryTest, CharStatusKeepsItsExactCharacterAndTextPassesAsSingleBytes) {
  db_->Exec("INSERT INTO PEDIDOS (FOR_CODIGO, PED_DATA, PED_STATUS) VALUES (1, '2026-01-02', 'F')");
  SqlQuery query("sqlStep", *connection_);
  query.SetSql("SELECT PED_STATUS FROM PEDIDOS WHERE PED_STATUS = :S");
  query.ParamByName("S").SetText("A");
  query.Open();
  ASSERT_FALSE(query.Eof());
  EXPECT_EQ(query.Value(0).text(), "A");
  query.Close();

  SqlQuery text("sqlStep", *connection_);
  text.SetSql("SELECT PRO_DESCRICAO FROM PRODUTOS WHERE PRO_CODIGO = 2");
  text.Open();
  EXPECT_EQ(text.Value(0).text(),
            "A\xe7\xfa"
            "car refinado 1 kg");
}

TEST_F(SqlQueryTest, StatusLongerThanColumnIsRejectedAndChangesNothing) {
  SqlQuery update("sqlStep", *connection_);
  update.SetSql("UPDATE PEDIDOS SET PED_STATUS = :S WHERE PED_CODIGO = 1");
  update.ParamByName("S").SetText("AB");
  const std::string error = ErrorOf([&] { update.Execute(); });
  EXPECT_NE(error.find("string right truncation"), std::string::npos) << error;
  EXPECT_EQ(db_->Scalar("SELECT PED_STATUS FROM PEDIDOS WHERE PED_CODIGO = 1"), "A");
}

TEST_F(SqlQueryTest, InsertWithoutOrderNumberGetsOneAndGivenNumberIsKept) {
  SqlQuery insert("sqlStep", *connection_);
  insert.SetSql("INSERT INTO PEDIDOS (FOR_CODIGO,PED_DATA,PED_STATUS) VALUES (:F,'TODAY','A')");
  insert.ParamByName("F").SetText("2");
  insert.Execute();
  // Seen by a fresh connection: the insert committed by itself.
  EXPECT_EQ(db_->Scalar("SELECT COUNT(*) FROM PEDIDOS WHERE FOR_CODIGO = 2 AND PED_STATUS = 'A' "
                        "AND PED_DATA = CURRENT_DATE AND PED_CODIGO > 1"),
            "1");
  db_->Exec("INSERT INTO PEDIDOS (PED_CODIGO, FOR_CODIGO, PED_STATUS) VALUES (500, 1, 'A')");
  EXPECT_EQ(db_->Scalar("SELECT FOR_CODIGO FROM PEDIDOS WHERE PED_CODIGO = 500"), "1");
}

TEST_F(SqlQueryTest, ExplicitTransactionCommitsOrRollsBackTogether) {
  SqlQuery update("sqlStep", *connection_);
  update.SetSql(
      "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = :P");
  connection_->StartTransaction();
  update.ParamByName("P").SetText("1");
  update.Execute();
  update.ParamByName("P").SetText("2");
  update.Execute();
  EXPECT_EQ(db_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1"), "4");
  connection_->Rollback();
  EXPECT_FALSE(connection_->InTransaction());
  EXPECT_EQ(db_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1"), "4");

  connection_->StartTransaction();
  EXPECT_EQ(ErrorOf([&] { connection_->StartTransaction(); }),
            "sqlConexao: A transaction is already active");
  update.ParamByName("P").SetText("1");
  update.Execute();
  connection_->Commit();
  EXPECT_EQ(db_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1"), "5");
  EXPECT_EQ(ErrorOf([&] { connection_->Commit(); }), "sqlConexao: No transaction is active");
}

// A statement whose first fetch fails leaves nothing committed: the open rolls
// its implicit transaction back. The statement marks its transaction before it
// fails, and a database trigger on commit records marked transactions, so a
// commit on the way out shows as a row.
TEST_F(SqlQueryTest, OpenWhoseFirstFetchFailsRollsItsTransactionBack) {
  SqlQuery ddl("sqlDdl", *connection_);
  ddl.SetSql("CREATE TABLE MARKED_COMMITS (TRANSACTION_ID BIGINT)");
  ddl.Execute();
  ddl.SetSql(
      "CREATE TRIGGER RECORD_MARKED_COMMITS ON TRANSACTION COMMIT AS BEGIN "
      "IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'MARK') = '1') THEN "
      "INSERT INTO MARKED_COMMITS VALUES (CURRENT_TRANSACTION); END");
  ddl.Execute();

  ddl.SetSql("CREATE TABLE ONE_ROW (N INTEGER)");
  ddl.Execute();
  ddl.SetSql("INSERT INTO ONE_ROW VALUES (1)");
  ddl.Execute();

  // A SELECT FOR UPDATE runs in a read-write transaction, which a commit
  // would make count; its row is computed, and fails, at the first fetch.
  SqlQuery failing("sqlFailing", *connection_);
  failing.SetSql(
      "SELECT N FROM ONE_ROW "
      "WHERE RDB$SET_CONTEXT('USER_TRANSACTION', 'MARK', '1') = 0 AND 1 / (N - N) = 0 "
      "FOR UPDATE WITH LOCK");
  const std::string error = ErrorOf([&] { failing.Open(); });
  EXPECT_NE(error.find("divide by zero"), std::string::npos) << error;
  EXPECT_FALSE(failing.Active());

  SqlQuery count("sqlCount", *connection_);
  count.SetSql("SELECT COUNT(*) FROM MARKED_COMMITS");
  count.Open();
  EXPECT_EQ(count.Value(0).integer(), 0);
  count.Close();

  // The same statement without the failure commits, and the trigger counts it.
  SqlQuery succeeding("sqlSucceeding", *connection_);
  succeeding.SetSql(
      "SELECT N FROM ONE_ROW WHERE RDB$SET_CONTEXT('USER_TRANSACTION', 'MARK', '1') = 0 "
      "FOR UPDATE WITH LOCK");
  succeeding.Open();
  succeeding.Close();
  count.Open();
  EXPECT_EQ(count.Value(0).integer(), 1);
}

// A SELECT ... WITH LOCK runs in a read-write transaction (the database
// reports it as a plain SELECT), and holds its row lock until it is closed.
TEST_F(SqlQueryTest, SelectWithLockTakesTheRowLockUntilClosed) {
  SqlQuery locking("sqlLock", *connection_);
  locking.SetSql("SELECT FOR_CODIGO FROM FORNECEDORES WHERE FOR_CODIGO = 2 WITH LOCK");
  locking.Open();
  ASSERT_FALSE(locking.Eof());

  // Another connection waits for the lock until its bound on database work
  // runs out.
  ConnectionSettings bounded = db_->settings();
  bounded.answer_timeout = std::chrono::milliseconds(1000);
  SqlConnection waiting_connection("sqlWaiting", bounded);
  waiting_connection.Open();
  SqlQuery waiting("sqlWaitingLock", waiting_connection);
  waiting.SetSql(locking.sql());
  EXPECT_THROW(waiting.Open(), EAnswerTimeout);

  locking.Close();
  SqlConnection later_connection("sqlLater", bounded);
  later_connection.Open();
  SqlQuery later("sqlLaterLock", later_connection);
  later.SetSql(locking.sql());
  later.Open();
  EXPECT_FALSE(later.Eof());
}

// A row whose change another transaction has not committed yet. A plain
// cursor reads it as last committed, at once. A lone UPDATE waits for the
// writer and then works on what it left, and so does a cursor set to wait for
// writers: after a commit the UPDATE's condition on the new value matches and
// the cursor reads that value; after a rollback neither sees it. (Reading the
// version committed before is what let a lone UPDATE miss a row under
// concurrent changes.)
TEST_F(SqlQueryTest, LoneWritesAndWaitingCursorsSeeARowAsItsWriterLeavesIt) {
  struct Case {
    bool commit;
    const char* update_changes;
    const char* waiting_cursor_reads;
    const char* stock;
  } cases[] = {
      {true, "1", "99", "0"},
      {false, "0", "10", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit ? "commit" : "rollback");
    db_->Exec(
        "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 4, PRO_ESTOQUEMINIMO = 10 WHERE PRO_CODIGO = 1");
    connection_->StartTransaction();
    SqlQuery change("sqlChange", *connection_);
    change.SetSql("UPDATE PRODUTOS SET PRO_ESTOQUEMINIMO = 99 WHERE PRO_CODIGO = 1");
    ASSERT_EQ(change.ExecSql(), 1u);

    SqlConnection reader("sqlReader", db_->settings());
    reader.Open();
    SqlQuery plain("sqlPlain", reader);
    plain.SetSql("SELECT PRO_ESTOQUEMINIMO FROM PRODUTOS WHERE PRO_CODIGO = 1");
    plain.Open();
    EXPECT_EQ(plain.Value(0).ToText(), "10");
    plain.Close();

    // What each statement gave, or its error; set when its thread ends.
    std::string update_changes;
    std::string waiting_read;
    std::atomic<bool> update_done{false};
    std::atomic<bool> read_done{false};
    const auto outcome = [&](std::string& out, std::atomic<bool>& done, auto statement) {
      try {
        out = statement();
      } catch (const EDatabaseError& e) {
        out = e.what();
      }
      done = true;
    };
    std::thread lone_update(outcome, std::ref(update_changes), std::ref(update_done), [&] {
      SqlConnection connection("sqlLone", db_->settings());
      connection.Open();
      SqlQuery update("sqlLone", connection);
      update.SetSql(
          "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 0 "
          "WHERE PRO_CODIGO = 1 AND PRO_ESTOQUEMINIMO = 99");
      return std::to_string(update.ExecSql());
    });
    std::thread waiting_cursor(outcome, std::ref(waiting_read), std::ref(read_done), [&] {
      SqlConnection connection("sqlWaiting", db_->settings());
      connection.Open();
      SqlQuery waiting("sqlWaiting", connection);
      waiting.SetSql("SELECT PRO_ESTOQUEMINIMO AS WAITING FROM PRODUTOS WHERE PRO_CODIGO = 1");
      waiting.set_waits_for_writers(true);
      waiting.Open();
      return waiting.Value(0).ToText();
    });
    AwaitRunningStatement(*db_, "PRO_ESTOQUEATUAL = 0", update_done);
    AwaitRunningStatement(*db_, "AS WAITING", read_done);
    EXPECT_FALSE(update_done.load()) << "the UPDATE did not wait for the row's writer";
    EXPECT_FALSE(read_done.load()) << "the cursor did not wait for the row's writer";
    if (c.commit) {
      connection_->Commit();
    } else {
      connection_->Rollback();
    }
    lone_update.join();
    waiting_cursor.join();
    EXPECT_EQ(update_changes, c.update_changes);
    EXPECT_EQ(waiting_read, c.waiting_cursor_reads);
    EXPECT_EQ(db_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1"), c.stock);
  }
}

TEST_F(SqlQueryTest, ExecutingAnOpenQueryFailsWithItsName) {
  SqlQuery query("sqlPedidos", *connection_);
  query.SetSql("SELECT PED_CODIGO FROM PEDIDOS");
  query.Open();
  EXPECT_EQ(ErrorOf([&] { query.Execute(); }),
            "sqlPedidos: Cannot perform this operation on an open dataset");
  query.Close();
  query.Execute();  // a query statement runs without fetching
}

TEST_F(SqlQueryTest, TableIndexesAsTheDatabaseReportsThem) {
  db_->Exec(
      "CREATE TABLE T2 (A INTEGER NOT NULL, B INTEGER NOT NULL, C INTEGER, "
      "CONSTRAINT PK_T2 PRIMARY KEY (B, A), CONSTRAINT UQ_T2 UNIQUE (C))");
  db_->Exec("CREATE UNIQUE INDEX AX_T2 ON T2 (C, A)");
  const auto indexes = connection_->TableIndexes("t2");
  ASSERT_EQ(indexes.size(), 3u);
  EXPECT_EQ(indexes[0].name, "PK_T2");
  EXPECT_TRUE(indexes[0].primary);
  EXPECT_EQ(indexes[0].columns, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(indexes[1].name, "AX_T2");
  EXPECT_EQ(indexes[1].columns, (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(indexes[2].name, "UQ_T2");
  EXPECT_FALSE(indexes[2].primary);

  const auto items = connection_->TableIndexes("ITENS_PEDIDO");
  ASSERT_EQ(items.size(), 1u);  // plain indexes and foreign keys are no keys
  EXPECT_EQ(items[0].columns, (std::vector<std::string>{"PED_CODIGO", "PRO_CODIGO"}));
  EXPECT_TRUE(connection_->TableIndexes("NO_SUCH_TABLE").empty());
  EXPECT_EQ(connection_->TableIndexes("PRODUTOS")[0].columns,
            (std::vector<std::string>{"PRO_CODIGO"}));
  EXPECT_TRUE(connection_->TableIndexes("\"t2\"").empty());
}

// A parameter list that does not match the statement (a client's list
// replaces the one made from the text) fails the statement by its counts.
TEST_F(SqlQueryTest, ParameterCountMismatchNamesBothCounts) {
  struct Case {
    const char* sql;
    std::size_t given;
    const char* message;
  };
  for (const Case& c : {
           Case{"SELECT PRO_CODIGO FROM PRODUTOS WHERE PRO_CODIGO = :A", 2,
                "Statement expects 1 parameter, 2 given"},
           Case{"SELECT PRO_CODIGO FROM PRODUTOS WHERE PRO_CODIGO = :A OR PRO_CODIGO = :B", 1,
                "Statement expects 2 parameters, 1 given"},
           Case{"SELECT PRO_CODIGO FROM PRODUTOS", 1, "Statement expects 0 parameters, 1 given"},
       }) {
    SqlQuery query("sqlStep", *connection_);
    query.SetSql(c.sql);
    query.params().clear();
    for (std::size_t i = 0; i < c.given; ++i) {
      SqlParam param;
      param.name = "P" + std::to_string(i);
      param.SetText("1");
      query.params().push_back(std::move(param));
    }
    EXPECT_EQ(ErrorOf([&] { query.Open(); }), c.message) << c.sql;
  }
}

TEST(SqlConnectionTest, OpenFailures) {
  struct Case {
    std::string database;
    std::string message_part;
  } cases[] = {
      {"", "Missing Database property"},
      {"/nonexistent/dir/none.fdb", "/nonexistent/dir/none.fdb"},
  };
  for (const auto& c : cases) {
    ConnectionSettings settings;
    settings.database = c.database;
    SqlConnection connection("sqlConexao", settings);
    try {
      connection.Open();
      ADD_FAILURE() << "opened " << c.database;
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      if (c.database.empty()) {
        EXPECT_STREQ(e.what(), "Missing Database property");
      }
    }
    EXPECT_FALSE(connection.Connected());
  }
}

TEST(SqlConnectionTest, StatementOnClosedConnectionFails) {
  ConnectionSettings settings;
  settings.database = "/tmp/unused.fdb";
  SqlConnection connection("sqlConexao", settings);
  SqlQuery query("sqlStep", connection);
  query.SetSql("SELECT 1 FROM RDB$DATABASE");
  try {
    query.Open();
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "sqlConexao: Connection is not open");
  }
}

}  // namespace
}  // namespace pedidos
