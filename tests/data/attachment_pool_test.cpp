// Kept attachments (AttachmentPool) on the embedded engine and on the
// server: what a connection leaves on a kept attachment (nothing but what it
// committed), which attachments are never kept again, how a kept one that
// lost its connection is replaced, how many exist under load, the waits for
// one, the statements kept on them, and the deferred queries and modules
// that run on them.
#include "data/attachment_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/ansi_text.h"
#include "data/db_error.h"
#include "data/deadline_support.h"
#include "data/dm_pedidos.h"
#include "data/sql_connection.h"
#include "data/sql_query.h"
#include "support/test_database.h"

namespace pedidos::testing {
namespace {

using namespace std::chrono_literals;

enum class Engine { kEmbedded, kServer };

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kEmbedded ? "Embedded" : "Server";
}

// The attachment a connection is on, as the database numbers it.
std::string AttachmentOf(SqlConnection& connection) {
  SqlQuery query("sqlTeste", connection);
  query.SetSql("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  query.Open();
  return query.Value(0).ToText();
}

class AttachmentPoolTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    db_ = GetParam() == Engine::kEmbedded ? TestDatabase::Embedded(TestDatabase::Content::kDemo)
                                          : TestDatabase::OnServer(TestDatabase::Content::kDemo);
    PEDIDOS_REQUIRE_TEST_SERVER(db_);
  }
  void TearDown() override {
    // The pools' attachments go before the database is dropped.
    for (const auto& pool : pools_) pool->Close();
  }

  // Connection settings with a pool of `capacity` kept attachments of their
  // own, and `answer_timeout` as the bound on each connection's work.
  ConnectionSettings Kept(std::size_t capacity, std::chrono::milliseconds answer_timeout =
                                                    ConnectionSettings().answer_timeout) {
    ConnectionSettings settings = db_->settings();
    settings.attachments.reset();
    settings.answer_timeout = answer_timeout;
    settings.attachments = std::make_shared<AttachmentPool>(settings, capacity);
    pools_.push_back(settings.attachments);
    return settings;
  }
  // Whether the database shows an open transaction on attachment `id`.
  [[nodiscard]] std::string OpenTransactionsOf(const std::string& id) const {
    return db_->Scalar("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = " + id +
                       " AND MON$STATE = 1");
  }
  [[nodiscard]] std::string Stock(int product) const {
    return db_->Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = " +
                       std::to_string(product));
  }
  // Ends attachment `id` from another attachment, as a server shut down or
  // an administrator would: its connection's next call fails.
  void Kill(const std::string& id) const {
    db_->Exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + id);
  }

  std::unique_ptr<TestDatabase> db_;
  std::vector<std::shared_ptr<AttachmentPool>> pools_;
};

INSTANTIATE_TEST_SUITE_P(Engines, AttachmentPoolTest,
                         ::testing::Values(Engine::kEmbedded, Engine::kServer), EngineName);

TEST_P(AttachmentPoolTest, AKeptAttachmentServesTheNextConnectionAndNoneIsKeptAtZero) {
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{2}}) {
    const ConnectionSettings settings = Kept(capacity);
    std::vector<std::string> attachments;
    for (int call = 0; call < 3; ++call) {
      SqlConnection connection("sqlConexao", settings);
      connection.Open();
      attachments.push_back(AttachmentOf(connection));
    }
    const AttachmentPool::Counts counts = settings.attachments->counts();
    EXPECT_EQ(counts.busy, 0u);
    if (capacity == 0) {
      EXPECT_NE(attachments[0], attachments[1]);
      EXPECT_NE(attachments[1], attachments[2]);
      EXPECT_EQ(counts.attaches, 3u);
      EXPECT_EQ(counts.idle, 0u);
    } else {
      EXPECT_EQ(attachments[0], attachments[1]);
      EXPECT_EQ(attachments[1], attachments[2]);
      EXPECT_EQ(counts.attaches, 1u);
      EXPECT_EQ(counts.idle, 1u);
    }
  }
}

// Whatever a connection leaves open is ended when it closes: the kept
// attachment serves the next connection with no transaction of the earlier
// one, no row lock held and nothing uncommitted applied.
TEST_P(AttachmentPoolTest, NothingButWhatWasCommittedSurvivesOnAKeptAttachment) {
  const struct {
    const char* what;
    // What a failing step leaves open; a query it leaves open goes in `left`.
    std::function<void(SqlConnection&, std::unique_ptr<SqlQuery>& left)> leave;
  } cases[] = {
      {"an explicit transaction with an uncommitted update",
       [](SqlConnection& c, std::unique_ptr<SqlQuery>&) {
         c.StartTransaction();
         RunSql(c, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 999 WHERE PRO_CODIGO = 1");
       }},
      {"a cursor that locks the row, open",
       [](SqlConnection& c, std::unique_ptr<SqlQuery>& left) {
         left = std::make_unique<SqlQuery>("sqlTeste", c);
         left->SetSql("SELECT PRO_CODIGO FROM PRODUTOS WHERE PRO_CODIGO = 1 WITH LOCK");
         left->Open();
         ASSERT_FALSE(left->Eof());
       }},
      {"an update that failed in an explicit transaction",
       [](SqlConnection& c, std::unique_ptr<SqlQuery>&) {
         c.StartTransaction();
         RunSql(c, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 999 WHERE PRO_CODIGO = 1");
         EXPECT_THROW(RunSql(c, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 'x' WHERE PRO_CODIGO = 2"),
                      EDatabaseError);
       }},
  };
  const std::string before = Stock(1);
  for (const auto& c : cases) {
    const ConnectionSettings settings = Kept(1);
    std::string first;
    {
      SqlConnection connection("sqlConexao", settings);
      std::unique_ptr<SqlQuery> left;
      connection.Open();
      first = AttachmentOf(connection);
      c.leave(connection, left);
      EXPECT_EQ(
          RunWithoutWaiting(*db_, "UPDATE PRODUTOS SET PRO_VALOR = PRO_VALOR WHERE PRO_CODIGO = 1")
              .empty(),
          false)
          << c.what << ": the row was not locked to begin with";
      connection.Close();
    }
    EXPECT_EQ(OpenTransactionsOf(first), "0") << c.what;
    EXPECT_EQ(
        RunWithoutWaiting(*db_, "UPDATE PRODUTOS SET PRO_VALOR = PRO_VALOR WHERE PRO_CODIGO = 1"),
        "")
        << c.what << ": the row lock outlived the connection";
    EXPECT_EQ(Stock(1), before) << c.what;
    SqlConnection next("sqlConexao", settings);
    next.Open();
    EXPECT_EQ(AttachmentOf(next), first) << c.what << ": the attachment was not kept";
    EXPECT_EQ(settings.attachments->counts().attaches, 1u) << c.what;
  }
}

// A delta that fails and is rolled back through the providers leaves its
// kept attachment as clean as a delta that commits.
TEST_P(AttachmentPoolTest, AFailedDeltaLeavesNothingOnItsKeptAttachment) {
  const ConnectionSettings settings = Kept(1);
  const DataPacket products = ReadProducts(*db_);
  OleVariant delta = StockDelta(products, {1, 2});
  // The second record's product is changed by someone else meanwhile: with
  // MaxErrors 0 the whole delta is rolled back.
  db_->Exec("UPDATE PRODUTOS SET PRO_VALOR = PRO_VALOR + 1 WHERE PRO_CODIGO = 2");
  std::string attachment;
  {
    TDMPedidos module(settings, ProviderLimits{}, ModuleLoading::kAtFirstUse);
    OleVariant owner;
    std::int32_t errors = -1;
    const OleVariant result = module.SAS_ApplyUpdates(u"dspProdutos", delta, 0, errors, owner);
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(result.IsNull());
    attachment = AttachmentOf(module.sqlConexao());
  }
  EXPECT_EQ(OpenTransactionsOf(attachment), "0");
  EXPECT_EQ(Stock(1), "4") << "the rolled-back delta's first record stayed";
  EXPECT_EQ(RunWithoutWaiting(
                *db_, "UPDATE PRODUTOS SET PRO_VALOR = PRO_VALOR WHERE PRO_CODIGO IN (1, 2)"),
            "");
  EXPECT_EQ(settings.attachments->counts().idle, 1u);
}

TEST_P(AttachmentPoolTest, AnAttachmentPastItsBoundIsNeverKept) {
  const ConnectionSettings settings = Kept(1, 300ms);
  RowLock lock(*db_, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 5 WHERE PRO_CODIGO = 3");
  std::string first;
  const Outcome outcome = BoundedCall(lock, [&] {
    SqlConnection connection("sqlConexao", settings);
    connection.Open();
    first = AttachmentOf(connection);
    RunSql(connection, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 6 WHERE PRO_CODIGO = 3");
  });
  EXPECT_TRUE(outcome.timed_out) << outcome.error;
  EXPECT_EQ(settings.attachments->counts().idle, 0u);
  lock.Release();
  SqlConnection next("sqlConexao", settings);
  next.Open();
  EXPECT_NE(AttachmentOf(next), first);
  EXPECT_EQ(settings.attachments->counts().attaches, 2u);
}

// A kept attachment whose connection ended while it was idle (a server
// restarted or shut down) is found out at the first call of the next
// connection and replaced before any statement of it runs: the call
// succeeds and its statement runs once.
TEST_P(AttachmentPoolTest, AKeptAttachmentEndedWhileIdleIsReplacedBeforeTheFirstStatement) {
  const ConnectionSettings settings = Kept(2);
  std::string first;
  {
    SqlConnection connection("sqlConexao", settings);
    connection.Open();
    first = AttachmentOf(connection);
    RunSql(connection,
           "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 1");
  }
  Kill(first);
  SqlConnection next("sqlConexao", settings);
  next.Open();
  RunSql(next, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 1");
  EXPECT_EQ(Stock(1), "6");
  EXPECT_NE(AttachmentOf(next), first);
  EXPECT_EQ(settings.attachments->counts().attaches, 2u);
}

// One that ends while a connection uses it fails that connection's next
// call, as any lost connection does, and is never kept again.
TEST_P(AttachmentPoolTest, AKeptAttachmentEndedInUseFailsTheCallAndIsNotKept) {
  const ConnectionSettings settings = Kept(1);
  std::string first;
  {
    SqlConnection connection("sqlConexao", settings);
    connection.Open();
    first = AttachmentOf(connection);
    Kill(first);
    EXPECT_THROW(
        RunSql(connection, "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 0 WHERE PRO_CODIGO = 1"),
        EFirebirdError);
  }
  EXPECT_EQ(settings.attachments->counts().idle, 0u);
  EXPECT_EQ(Stock(1), "4");
  SqlConnection next("sqlConexao", settings);
  next.Open();
  EXPECT_NE(AttachmentOf(next), first);
}

// A thread that holds every kept attachment (an assembly holds its lock's,
// its scan's and a step's) never waits for itself: it gets an extra one,
// detached when its connection closes.
TEST_P(AttachmentPoolTest, AThreadHoldingEveryKeptAttachmentGetsAnExtraOne) {
  const ConnectionSettings settings = Kept(1);
  SqlConnection outer("sqlConexao", settings);
  outer.Open();
  const std::string kept = AttachmentOf(outer);
  {
    SqlConnection inner("sqlConexao", settings);
    inner.Open();
    EXPECT_NE(AttachmentOf(inner), kept);
    EXPECT_EQ(settings.attachments->counts().busy, 2u);
  }
  EXPECT_EQ(settings.attachments->counts().idle, 0u);
  outer.Close();
  const AttachmentPool::Counts counts = settings.attachments->counts();
  EXPECT_EQ(counts.idle, 1u);
  EXPECT_EQ(counts.busy, 0u);
  EXPECT_EQ(counts.attaches, 2u);
}

// Another thread waits for a kept attachment to come back, at most its
// connection's answer timeout.
TEST_P(AttachmentPoolTest, OtherThreadsWaitForAKeptAttachmentWithinTheirBound) {
  for (const auto bound : {5000ms, 100ms}) {
    const ConnectionSettings settings = Kept(1, bound);
    auto holder = std::make_unique<SqlConnection>("sqlConexao", settings);
    holder->Open();
    const std::string kept = AttachmentOf(*holder);
    auto waiter = std::async(std::launch::async, [&] {
      SqlConnection connection("sqlConexao", settings);
      connection.Open();
      return AttachmentOf(connection);
    });
    if (bound == 5000ms) {
      EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "it did not wait";
    } else {
      // It gives up while the holder still holds.
      EXPECT_EQ(waiter.wait_for(3000ms), std::future_status::ready);
    }
    holder.reset();
    if (bound == 5000ms) {
      EXPECT_EQ(waiter.get(), kept);
    } else {
      try {
        static_cast<void>(waiter.get());
        ADD_FAILURE() << "waited past its bound";
      } catch (const EDatabaseError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No kept database attachment came free within 100 ms (KeptAttachments = 1)");
      }
    }
  }
}

// Under a load of more threads than kept attachments, no more attachments
// than the capacity ever exist, every call is served, and every write counts.
TEST_P(AttachmentPoolTest, TheAttachmentCountStaysAtTheCapacityUnderLoad) {
  constexpr std::size_t kCapacity = 3;
  constexpr int kThreads = 12;
  constexpr int kCalls = 30;
  const ConnectionSettings settings = Kept(kCapacity);
  const int before = std::stoi(Stock(1));
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread monitor([&] {
    while (!done) {
      const int now = std::stoi(db_->Scalar(
          "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
          "AND MON$SYSTEM_FLAG = 0"));
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int call = 0; call < kCalls; ++call) {
        try {
          SqlConnection connection("sqlConexao", settings);
          connection.Open();
          RunSql(
              connection,
              "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 1");
          static_cast<void>(AttachmentOf(connection));
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done = true;
  monitor.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most, static_cast<int>(kCapacity));
  const AttachmentPool::Counts counts = settings.attachments->counts();
  EXPECT_EQ(counts.attaches, kCapacity);
  EXPECT_EQ(counts.idle, kCapacity);
  EXPECT_EQ(counts.busy, 0u);
  EXPECT_EQ(std::stoi(Stock(1)), before + kThreads * kCalls);
}

// A statement is prepared once per attachment and taken over by later
// queries of the same text; an attachment keeps a bounded number of them.
TEST_P(AttachmentPoolTest, StatementsArePreparedOncePerAttachmentAndKeptWithinABound) {
  const ConnectionSettings settings = Kept(1);
  std::string attachment;
  for (int call = 0; call < 5; ++call) {
    SqlConnection connection("sqlConexao", settings);
    connection.Open();
    SqlQuery query("sqlTeste", connection);
    query.SetSql("SELECT PRO_DESCRICAO FROM PRODUTOS WHERE PRO_CODIGO = :CODIGO");
    query.SetParamText("CODIGO", std::to_string(call + 1));
    query.Open();
    EXPECT_FALSE(query.Eof());
  }
  AttachmentPool::Counts counts = settings.attachments->counts();
  // The first connection also prepared nothing else.
  EXPECT_EQ(counts.statements_prepared, 1u);
  EXPECT_EQ(counts.statements_reused, 4u);
  {
    SqlConnection connection("sqlConexao", settings);
    connection.Open();
    attachment = AttachmentOf(connection);
    for (int n = 0; n < 100; ++n) {
      SqlQuery query("sqlTeste", connection);
      query.SetSql("SELECT " + std::to_string(n) + " FROM RDB$DATABASE");
      query.Open();
    }
  }
  {
    // Freeing a statement travels with the attachment's next call.
    SqlConnection connection("sqlConexao", settings);
    connection.Open();
    EXPECT_EQ(AttachmentOf(connection), attachment);
  }
  const int kept = std::stoi(
      db_->Scalar("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = " + attachment));
  EXPECT_LE(kept, static_cast<int>(AttachmentPool::kStatementsPerAttachment) + 1);
}

// A query that defers its execution runs its statement only when its rows
// are first read: opened and closed unread, it runs nothing.
TEST_P(AttachmentPoolTest, ADeferredQueryRunsItsStatementOnlyWhenItsRowsAreRead) {
  const ConnectionSettings settings = Kept(1);
  const auto open = [&](const char* divisor, bool read) {
    SqlConnection connection("sqlConexao", settings);
    connection.Open();
    SqlQuery query("sqlTeste", connection);
    query.set_defers_execution(true);
    query.SetSql("SELECT 10 / CAST(:D AS INTEGER) FROM RDB$DATABASE");
    query.SetParamText("D", divisor);
    query.Open();
    EXPECT_TRUE(query.Active());
    EXPECT_TRUE(query.Bof());
    if (read) {
      EXPECT_FALSE(query.Eof());
      EXPECT_EQ(query.Value(0).ToText(), "5");
    }
  };
  // Not prepared yet: the first open runs the statement at once.
  EXPECT_THROW(open("0", false), EDatabaseError);
  open("2", true);
  // Prepared now: the execution waits for a read, which never comes.
  EXPECT_NO_THROW(open("0", false));
  SqlConnection connection("sqlConexao", settings);
  connection.Open();
  SqlQuery query("sqlTeste", connection);
  query.set_defers_execution(true);
  query.SetSql("SELECT 10 / CAST(:D AS INTEGER) FROM RDB$DATABASE");
  query.SetParamText("D", "0");
  query.Open();
  EXPECT_THROW(static_cast<void>(query.Eof()), EDatabaseError);
  EXPECT_FALSE(query.Active());
  // And an open deferred query refuses ExecSql as an open one does.
  query.SetParamText("D", "1");
  query.Open();
  try {
    query.Execute();
    ADD_FAILURE() << "executed an open query";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "sqlTeste: Cannot perform this operation on an open dataset");
  }
}

// A right granted after a kept attachment was made is not that attachment's
// (rights are read at the attach): a call refused for a missing right does
// not keep its attachment, so the next call, on a fresh one, has the right.
TEST(AttachmentPoolRightsTest, AnAttachmentRefusedForAMissingRightIsNotKept) {
  auto db = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  ConnectionSettings settings = db->settings();
  settings.attachments.reset();
  settings.user_name = "NOBODY";
  settings.attachments = std::make_shared<AttachmentPool>(settings, 2);
  const auto read = [&] {
    SqlConnection connection("sqlConexao", settings);
    connection.Open();
    SqlQuery query("sqlTeste", connection);
    query.SetSql("SELECT COUNT(*) FROM PRODUTOS");
    query.Open();
    return query.Value(0).ToText();
  };
  EXPECT_THROW(static_cast<void>(read()), EFirebirdError);
  EXPECT_EQ(settings.attachments->counts().idle, 0u);
  db->Exec("GRANT SELECT ON PRODUTOS TO USER NOBODY");
  EXPECT_EQ(read(), "6");
  EXPECT_EQ(settings.attachments->counts().idle, 1u);
  settings.attachments->Close();
}

// A module that loads at its first use does no database work when it is
// created, and each operation then fails as the creation of a module that
// loads at once would.
TEST(AttachmentPoolModuleTest, AModuleLoadedAtFirstUseFailsEachOperationAsCreationWould) {
  auto db = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  ConnectionSettings settings = db->settings();
  settings.attachments.reset();
  settings.database = db->path() + ".missing";
  settings.attachments = std::make_shared<AttachmentPool>(settings, 2);
  std::string expected;
  try {
    TDMPedidos module(settings);
    ADD_FAILURE() << "created on a missing database";
  } catch (const EDatabaseError& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  const std::vector<std::pair<const char*, std::function<void(TDMPedidos&)>>> operations = {
      {"SAS_GetProviderNames", [](TDMPedidos& m) { static_cast<void>(m.SAS_GetProviderNames()); }},
      {"SAS_GetRecords",
       [](TDMPedidos& m) {
         OleVariant params, owner;
         std::int32_t records = 0;
         static_cast<void>(m.SAS_GetRecords(u"dspPedidos", -1, records, 1, u"", params, owner));
       }},
      {"SAS_GetParams",
       [](TDMPedidos& m) {
         OleVariant owner;
         static_cast<void>(m.SAS_GetParams(u"dspProdutos", owner));
       }},
      {"SAS_DataRequest",
       [](TDMPedidos& m) { static_cast<void>(m.SAS_DataRequest(u"dspProdutos", OleVariant())); }},
      {"SAS_Execute",
       [](TDMPedidos& m) {
         OleVariant params, owner;
         m.SAS_Execute(u"dspPedidos", u"", params, owner);
       }},
      {"SAS_ApplyUpdates",
       [](TDMPedidos& m) {
         OleVariant owner;
         std::int32_t errors = 0;
         static_cast<void>(
             m.SAS_ApplyUpdates(u"dspProdutos", OleVariant::Null(), -1, errors, owner));
       }},
      {"SAS_RowRequest",
       [](TDMPedidos& m) {
         OleVariant owner;
         static_cast<void>(m.SAS_RowRequest(u"dspProdutos", OleVariant::Null(), 1, owner));
       }},
  };
  for (const auto& [name, call] : operations) {
    TDMPedidos module(settings, ProviderLimits{}, ModuleLoading::kAtFirstUse);
    try {
      call(module);
      ADD_FAILURE() << name << " ran on a missing database";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), expected) << name;
    }
  }
  EXPECT_EQ(settings.attachments->counts().attaches, 0u);
  settings.attachments->Close();
}

}  // namespace
}  // namespace pedidos::testing
