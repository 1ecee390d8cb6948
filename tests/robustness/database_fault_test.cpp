// Connections to a Firebird server that dies or stops answering, on a private
// server instance: every wait is bounded (the connect timeout for an attach,
// the answer timeout for a connection's calls, a row-lock wait included, and
// the cancel timeout for a server that answers not even the cancel), an
// explicit transaction cut off by the fault leaves nothing behind, the bound
// measures time in calls and not the life of a connection, a connection past
// its bound sends nothing but its clean-up, and a fresh connection works as
// soon as the server is back. The bounds are shortened here; the service runs
// with the defaults of ConnectionSettings.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "admin/admin_tool.h"
#include "data/attachment_pool.h"
#include "data/db_error.h"
#include "data/schema.h"
#include "data/sql_connection.h"
#include "data/sql_query.h"
#include "robustness/private_firebird_server.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous against a loaded machine; the point is "no hang", not speed.
constexpr auto kSlack = 8s;

class DatabaseFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = PrivateFirebirdServer::Start(why);
    if (!server_) {
      if (TestDatabase::ServerRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    settings_ = server_->DatabaseSettings("faults.fdb");
    settings_.connect_timeout = 2s;
    settings_.answer_timeout = 1500ms;
    own_ = settings_;
    own_.answer_timeout = ConnectionSettings().answer_timeout;
    CreateOrdersDatabase(settings_);
    SqlConnection connection("sqlConexao", own_);
    connection.Open();
    InsertDemoData(connection);
  }
  void TearDown() override {
    if (server_) server_->Continue();
  }

  static void Run(SqlConnection& connection, const std::string& sql) {
    SqlQuery query("sqlTeste", connection);
    query.SetSql(sql);
    query.Execute();
  }
  [[nodiscard]] std::string Scalar(const std::string& sql) const {
    SqlConnection connection("sqlTeste", own_);
    connection.Open();
    SqlQuery query("sqlTeste", connection);
    query.SetSql(sql);
    query.Open();
    return query.Eof() ? std::string() : query.Value(0).ToText();
  }
  // Waits until the server has ended every attachment but the one asking:
  // an attachment closed on this side while the server was stopped ends
  // there (committing what it was asked to commit, rolling back the rest)
  // only once the server runs and notices.
  void WaitForClosedAttachmentsToEnd() const {
    const auto deadline = Clock::now() + 20s;
    while (
        Scalar("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
               "AND MON$SYSTEM_FLAG = 0") != "0") {
      ASSERT_LT(Clock::now(), deadline)
          << "the server kept an attachment that was closed on this side";
      std::this_thread::sleep_for(20ms);
    }
  }
  [[nodiscard]] std::string ProductCount() const {
    return Scalar("SELECT COUNT(*) FROM PRODUTOS WHERE PRO_CODIGO >= 100");
  }

  std::unique_ptr<PrivateFirebirdServer> server_;
  ConnectionSettings settings_;
  // For the test's own connections (loading the data, checks, clean-up):
  // the service's bound on database work, which a loaded machine does not
  // reach, while settings_ bounds a whole connection to 1500 ms.
  ConnectionSettings own_;
};

// The private server is reached with "host/port:path"; so are servers on
// other ports in deployments.
TEST(ConnectionStringTest, ServerFormsGoToTheServerAndPathsToTheEmbeddedEngine) {
  const struct {
    const char* database;
    bool local;
  } cases[] = {
      {"/var/lib/pedidos/pedidos.fdb", true},
      {"pedidos.fdb", true},
      {"var/pedidos.fdb", true},
      {"/data/odd:name.fdb", true},
      {"a/b/odd:name.fdb", true},
      {"localhost:/var/lib/pedidos/pedidos.fdb", false},
      {"localhost/3055:/var/lib/pedidos/pedidos.fdb", false},
      {"127.0.0.1/3055:/tmp/x.fdb", false},
      {"db.example.org/gds_db:pedidos", false},
      {"inet://localhost/var/lib/pedidos/pedidos.fdb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalDatabase(c.database), c.local) << c.database;
}

// Two products in one explicit transaction that is not committed yet.
void InsertTwoProducts(SqlConnection& connection) {
  connection.StartTransaction();
  for (const char* code : {"100", "101"}) {
    SqlQuery insert("sqlTeste", connection);
    insert.SetSql(
        "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_DESCRICAO) VALUES (:C, 1, 'falha')");
    insert.SetParamText("C", code);
    insert.Execute();
  }
}

// The error text of `action`, "" when it throws nothing.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  return {};
}

TEST_F(DatabaseFaultTest, EveryWaitOnAStoppedServerEndsWithinItsBound) {
  const std::string no_answer = "The database server did not answer within 1500 ms: ";
  struct Case {
    const char* what;
    std::function<void(SqlConnection&)> before_stop;
    std::function<void(SqlConnection&)> while_stopped;
    std::chrono::milliseconds bound;
    std::string error_start;  // "" when the action reports nothing
    bool may_commit;          // a commit was on its way when the connection closed
  } cases[] = {
      {"attach", [](SqlConnection&) {}, [](SqlConnection& c) { c.Open(); },
       settings_.connect_timeout, "connection rejected by remote interface", false},
      {"statement", [](SqlConnection& c) { c.Open(); },
       [](SqlConnection& c) {
         Run(c, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 2");
       },
       settings_.answer_timeout, no_answer + "Error reading data from the connection", false},
      {"statement in a transaction",
       [](SqlConnection& c) {
         c.Open();
         InsertTwoProducts(c);
       },
       [](SqlConnection& c) {
         Run(c, "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO) VALUES (102, 1)");
       },
       settings_.answer_timeout, no_answer, false},
      {"commit",
       [](SqlConnection& c) {
         c.Open();
         InsertTwoProducts(c);
       },
       [](SqlConnection& c) { c.Commit(); }, settings_.answer_timeout, no_answer, true},
      {"rollback and detach",
       [](SqlConnection& c) {
         c.Open();
         InsertTwoProducts(c);
       },
       [](SqlConnection& c) { c.Close(); }, settings_.answer_timeout, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SqlConnection connection("sqlConexao", settings_);
    c.before_stop(connection);
    server_->Stop();
    const auto start = Clock::now();
    const std::string error = ErrorOf([&] { c.while_stopped(connection); });
    const auto took = Clock::now() - start;
    connection.Close();  // at once: the connection is closed on this side
    EXPECT_LT(Clock::now() - start, c.bound + kSlack);
    server_->Continue();
    WaitForClosedAttachmentsToEnd();
    EXPECT_LT(took, c.bound + kSlack) << "bound " << c.bound.count() << " ms";
    EXPECT_GE(took, c.bound - 100ms) << "ended before its bound, while the server could not answer";
    if (c.error_start.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    }
    // A commit on its way when the connection closed may still be carried
    // out once the server runs again; either way the transaction is whole.
    const std::string count = ProductCount();
    EXPECT_TRUE(count == "0" || (c.may_commit && count == "2")) << count << " of 2 products";
    EXPECT_EQ(Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "60");
    SqlConnection cleanup("sqlTeste", own_);
    cleanup.Open();
    Run(cleanup, "DELETE FROM PRODUTOS WHERE PRO_CODIGO >= 100");
  }
}

TEST_F(DatabaseFaultTest, AKilledServerFailsEveryCallAtOnceAndTheRestartedOneServesNewConnections) {
  SqlConnection connection("sqlConexao", settings_);
  connection.Open();
  InsertTwoProducts(connection);
  server_->Kill();
  const auto start = Clock::now();
  EXPECT_THROW(Run(connection, "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO) VALUES (102, 1)"),
               EFirebirdError);
  EXPECT_THROW(connection.Commit(), EFirebirdError);
  connection.Close();
  SqlConnection refused("sqlConexao", settings_);
  try {
    refused.Open();
    ADD_FAILURE() << "attached to a server that is not running";
  } catch (const EFirebirdError& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to complete network request"), std::string::npos)
        << e.what();
  }
  // Failures of a dead server come from the connection's end, not from a bound.
  EXPECT_LT(Clock::now() - start, settings_.answer_timeout);

  server_->Restart();
  SqlConnection again("sqlConexao", settings_);
  again.Open();
  Run(again, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 61 WHERE PRO_CODIGO = 2");
  EXPECT_EQ(ProductCount(), "0");
  EXPECT_EQ(Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "61");
}

TEST_F(DatabaseFaultTest, TheBoundCountsTimeInsideACallOnlyAndOnlyOnTheWaitingThread) {
  // Open and idle for longer than the bound between calls: nothing is cut.
  SqlConnection idle("sqlConexao", settings_);
  idle.Open();
  std::this_thread::sleep_for(settings_.answer_timeout + 1s);
  EXPECT_NO_THROW(Run(idle, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 70 WHERE PRO_CODIGO = 2"));

  // A row-lock wait is a wait for the server: it ends at the bound, and the
  // holder of the lock, on another thread and a connection of the service's
  // own bound, keeps its connection. (An explicit transaction's whole life
  // counts against its connection's bound: a holder on the short bound would
  // be cut off too.)
  SqlConnection holder("sqlConexao", own_);
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holding([&] {
    holder.Open();
    holder.StartTransaction();
    Run(holder, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 80 WHERE PRO_CODIGO = 2");
    locked.set_value();
    release.get_future().wait();
    holder.Commit();
    holder.Close();
  });
  locked.get_future().wait();
  const auto start = Clock::now();
  try {
    Run(idle, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 90 WHERE PRO_CODIGO = 2");
    ADD_FAILURE() << "the update did not wait for the row lock";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The database server did not answer within 1500 ms: ", 0),
              0u)
        << e.what();
  }
  EXPECT_LT(Clock::now() - start, settings_.answer_timeout + kSlack);
  release.set_value();
  holding.join();
  EXPECT_EQ(Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "80");
}

// Past its bound a connection refuses work at once, without waiting for a
// server that has stopped since; its rollback and detach still go to the
// server, and are bounded by the cancel timeout.
TEST_F(DatabaseFaultTest, PastItsBoundAConnectionSendsOnlyItsCleanUpAndThatIsBoundedToo) {
  ConnectionSettings settings = settings_;
  settings.cancel_timeout = 6s;
  SqlConnection holder("sqlConexao", own_);
  holder.Open();
  holder.StartTransaction();
  Run(holder, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 80 WHERE PRO_CODIGO = 2");
  SqlConnection connection("sqlConexao", settings);
  connection.Open();
  InsertTwoProducts(connection);
  EXPECT_EQ(ErrorOf([&] {
              Run(connection, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 90 WHERE PRO_CODIGO = 2");
            }),
            "The database server did not answer within 1500 ms: operation was cancelled");

  server_->Stop();
  const std::string refused =
      "The database server did not answer within 1500 ms: operation not sent: the connection has "
      "used up its time for database work";
  auto start = Clock::now();
  EXPECT_EQ(ErrorOf([&] {
              Run(connection, "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO) VALUES (102, 1)");
            }),
            refused);
  EXPECT_EQ(ErrorOf([&] { connection.Commit(); }), refused);
  EXPECT_LT(Clock::now() - start, settings.cancel_timeout / 2)
      << "a refused call waited for the server";
  start = Clock::now();
  connection.Close();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, settings.cancel_timeout - 100ms) << "the rollback did not go to the server";
  EXPECT_LT(took, settings.cancel_timeout + kSlack);

  server_->Continue();
  holder.Rollback();
  holder.Close();
  WaitForClosedAttachmentsToEnd();
  EXPECT_EQ(ProductCount(), "0");
  EXPECT_EQ(Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "60");
}

// Kept attachments through a server that restarts: the kept ones die with
// it, and each is replaced at the first call of its next connection, before
// any statement, so the first calls after the restart succeed and none runs
// twice.
TEST_F(DatabaseFaultTest, KeptAttachmentsOfARestartedServerAreReplacedAndTheNextCallsSucceed) {
  ConnectionSettings kept = settings_;
  kept.attachments = std::make_shared<AttachmentPool>(settings_, 2);
  {
    // Two kept, each with statements prepared on it.
    SqlConnection first("sqlConexao", kept);
    SqlConnection second("sqlConexao", kept);
    first.Open();
    second.Open();
    Run(first, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 2");
    Run(second, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 2");
  }
  ASSERT_EQ(kept.attachments->counts().idle, 2u);
  server_->Kill();
  server_->Restart();
  for (int call = 0; call < 3; ++call) {
    SqlConnection connection("sqlConexao", kept);
    connection.Open();
    EXPECT_NO_THROW(
        Run(connection,
            "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 2"))
        << "call " << call;
  }
  EXPECT_EQ(Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "65");
  const AttachmentPool::Counts counts = kept.attachments->counts();
  EXPECT_EQ(counts.attaches, 3u) << "the two dead ones replaced by one";
  EXPECT_EQ(counts.idle, 1u);
  kept.attachments->Close();
}

// A kept attachment whose server stopped answering (a vanished host, a
// stopped process) costs its next connection no more than an attach to it
// would: the first call waits at most the connect timeout before the
// attachment is closed from this side, and the attach that replaces it is
// bounded the same way.
TEST_F(DatabaseFaultTest, AKeptAttachmentWhoseServerStoppedAnsweringFailsWithinTheConnectTimeouts) {
  ConnectionSettings kept = settings_;
  kept.answer_timeout = ConnectionSettings().answer_timeout;
  kept.attachments = std::make_shared<AttachmentPool>(kept, 1);
  {
    SqlConnection connection("sqlConexao", kept);
    connection.Open();
    Run(connection, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 61 WHERE PRO_CODIGO = 2");
  }
  server_->Stop();
  const auto start = Clock::now();
  const std::string error = ErrorOf([&] {
    SqlConnection connection("sqlConexao", kept);
    connection.Open();
    Run(connection, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 62 WHERE PRO_CODIGO = 2");
  });
  const auto took = Clock::now() - start;
  server_->Continue();
  EXPECT_FALSE(error.empty());
  EXPECT_GE(took, kept.connect_timeout - 100ms);
  EXPECT_LT(took, 2 * kept.connect_timeout + kSlack) << error;
  WaitForClosedAttachmentsToEnd();
  EXPECT_EQ(Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 2"), "61");
  SqlConnection again("sqlConexao", kept);
  again.Open();
  EXPECT_NO_THROW(Run(again, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 63 WHERE PRO_CODIGO = 2"));
  again.Close();
  kept.attachments->Close();
}

// check --wait, as the systemd unit runs it before a start: a database
// server that answers within the wait (still starting at boot, or stopped
// for a moment) lets the check go on; one that never answers fails it when
// the wait has run out; without --wait the first failure is the answer.
TEST_F(DatabaseFaultTest, CheckWaitsForADatabaseServerThatAnswersLate) {
  Settings tool;
  tool.database = settings_.database;
  tool.user_name = settings_.user_name;
  tool.password = settings_.password;
  tool.cipher_key = "k";
  const auto check = [&](std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = RunAdminCommand(args, tool, out, err);
    return std::make_pair(code, out.str() + err.str());
  };
  server_->Stop();
  auto waited = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    auto result = check({"check", "--wait", "30"});
    return std::make_pair(result, Clock::now() - start);
  });
  // Longer than the tool's connect timeout: the first attach gives up.
  const auto stopped_for = ConnectionSettings().connect_timeout + 2s;
  std::this_thread::sleep_for(stopped_for);
  server_->Continue();
  const auto [result, took] = waited.get();
  EXPECT_EQ(result.first, kExitOk) << result.second;
  EXPECT_NE(result.second.find("pedidos-admin: waiting up to 30 s for the database server of " +
                               settings_.database),
            std::string::npos)
      << result.second;
  EXPECT_GE(took, stopped_for);

  server_->Kill();
  auto start = Clock::now();
  const auto at_once = check({"check"});
  EXPECT_EQ(at_once.first, kExitFailure);
  EXPECT_NE(at_once.second.find("Unable to complete network request"), std::string::npos)
      << at_once.second;
  EXPECT_LT(Clock::now() - start, 2s);
  start = Clock::now();
  const auto given_up = check({"check", "--wait", "3"});
  EXPECT_EQ(given_up.first, kExitFailure);
  EXPECT_NE(given_up.second.find("Unable to complete network request"), std::string::npos)
      << given_up.second;
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_LT(Clock::now() - start, 3s + kSlack);
  server_->Restart();
}

}  // namespace
}  // namespace pedidos::testing
