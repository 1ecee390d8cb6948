// The assembly lock: MontaPedidos waits for the lock row that another
// transaction holds (as an assembly in another process would), for at most
// its connection's bound on database work, finds what was committed while it
// waited, and leaves the row free however it ends.
#include "funcoes/internal/assembly_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "data/db_error.h"
#include "funcoes/funcoes_test_support.h"
#include "support/assembly_lock_holder.h"

namespace pedidos::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kSuccess[] = "Pedidos encaminhados aos fornecedores com sucesso!";
constexpr char kFailure[] = "Problemas na montagem dos pedidos!";

// True when the lock row can be had within a second: nothing holds it.
bool LockIsFree(const TestDatabase& db) {
  ConnectionSettings settings = db.settings();
  settings.answer_timeout = 1s;
  try {
    const AssemblyLock lock(settings);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void AddDueProducts(const TestDatabase& db) {
  db.Exec("INSERT INTO FORNECEDORES (FOR_CODIGO) VALUES (1)");
  db.Exec(
      "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO, "
      "PRO_QNTDECOMPRAAUTO) VALUES (11, 1, 0, 5, 7)");
  db.Exec(
      "INSERT INTO PRODUTOS (PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO, "
      "PRO_QNTDECOMPRAAUTO) VALUES (12, 1, 2, 2, 9)");
}

TEST(AssemblyLockTest, AnAssemblyWaitsForTheLockAndThenFindsWhatWasCommittedMeanwhile) {
  const auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
  AddDueProducts(*db);
  AssemblyLockHolder holder(*db);
  auto assembly =
      std::async(std::launch::async, [&] { return Tfuncoes(ContextFor(*db)).MontaPedidos(); });
  // Left long enough to have written its orders, had it not waited.
  ASSERT_EQ(assembly.wait_for(500ms), std::future_status::timeout);
  // What the holder's assembly would have written.
  db->Exec("INSERT INTO PEDIDOS (PED_CODIGO, FOR_CODIGO, PED_STATUS) VALUES (500, 1, 'A')");
  db->Exec("INSERT INTO ITENS_PEDIDO (PED_CODIGO, PRO_CODIGO, ITP_QNTDE) VALUES (500, 11, 7)");
  holder.Release();
  EXPECT_EQ(assembly.get(), kSuccess);
  EXPECT_EQ(Rows(*db, "SELECT PED_CODIGO, FOR_CODIGO, PED_STATUS FROM PEDIDOS"),
            std::vector<std::string>{"500|1|A"});
  EXPECT_EQ(Items(*db), (std::vector<std::string>{"500|11|7", "500|12|9"}));
}

// The wait is bounded by the connection's bound on database work; the
// cancelled wait leaves nothing behind, and the next assembly runs.
TEST(AssemblyLockTest, AWaitBeyondTheBoundFailsAndWritesNothing) {
  const auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
  AddDueProducts(*db);
  FuncoesContext context = ContextFor(*db);
  context.connection.answer_timeout = 1s;
  AssemblyLockHolder holder(*db);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Tfuncoes(context).MontaPedidos(), kFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM PEDIDOS"), "0");
  holder.Release();
  EXPECT_EQ(Tfuncoes(context).MontaPedidos(), kSuccess);
  EXPECT_EQ(Items(*db), (std::vector<std::string>{"1|11|7", "1|12|9"}));
}

TEST(AssemblyLockTest, TheRowIsFreeHoweverTheAssemblyEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;  // on a database with two due products
    const char* result;
  } cases[] = {
      {"success", {}, kSuccess},
      {"the scan fails", {"DROP TABLE ITENS_PEDIDO", "DROP TABLE PRODUTOS"}, kFailure},
      {"every order insert fails",
       {"ALTER TABLE PEDIDOS ADD CONSTRAINT CK_NADA CHECK (PED_STATUS <> 'A')"},
       kFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
    AddDueProducts(*db);
    for (const std::string& statement : c.statements) db->Exec(statement);
    EXPECT_EQ(Tfuncoes(ContextFor(*db)).MontaPedidos(), c.result);
    EXPECT_TRUE(LockIsFree(*db));
  }
}

// A database whose lock row or table is gone: the assembly refuses to run
// unserialised, writes nothing and answers its failure.
TEST(AssemblyLockTest, WithoutTheLockRowNothingIsAssembled) {
  for (const char* removal : {"DELETE FROM MONTAGEM_PEDIDOS", "DROP TABLE MONTAGEM_PEDIDOS"}) {
    SCOPED_TRACE(removal);
    const auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
    AddDueProducts(*db);
    db->Exec(removal);
    EXPECT_EQ(Tfuncoes(ContextFor(*db)).MontaPedidos(), kFailure);
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM PEDIDOS"), "0");
  }
  const auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
  db->Exec("DELETE FROM MONTAGEM_PEDIDOS");
  try {
    const AssemblyLock lock(db->settings());
    ADD_FAILURE() << "a lock without its row";
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(
        error.what(),
        "The assembly lock row of MONTAGEM_PEDIDOS is missing: pedidos-admin upgrade adds it");
  }
}

// An assembly takes no new row once its hold is within a sixth of the
// bound of its end; unbounded, it always may.
TEST(AssemblyLockTest, TheHoldHasTimeLeftUntilASixthOfTheBoundRemains) {
  const auto db = TestDatabase::Embedded(TestDatabase::Content::kSchema);
  ConnectionSettings settings = db->settings();
  settings.answer_timeout = 3s;
  {
    const AssemblyLock lock(settings);
    EXPECT_TRUE(lock.HasTimeLeft());
    std::this_thread::sleep_for(2600ms);
    EXPECT_FALSE(lock.HasTimeLeft());
  }
  settings.answer_timeout = 0s;
  const AssemblyLock unbounded(settings);
  EXPECT_TRUE(unbounded.HasTimeLeft());
}

}  // namespace
}  // namespace pedidos::testing
