// Stress of concurrent stock updates on one product, on the embedded engine
// and on the server: many order-function calls and many lone UPDATE
// statements on the same row at once, on two CPUs shared with two threads
// that only spin, the way a loaded two-core machine runs them. Every call that
// answers True must have counted, no call may answer False, and every lone
// UPDATE must change its row. Each case runs for a minute or more, so they
// carry the label "long" (scripts/test -L long).
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/db_error.h"
#include "data/sql_connection.h"
#include "data/sql_query.h"
#include "funcoes/funcoes_test_support.h"

namespace pedidos {
namespace {

using testing::Cifra;
using testing::ContextFor;
using testing::TestDatabase;

// Restricts the calling thread, and so every thread it starts from then on,
// to the first `cpus` CPUs it may run on, and starts one spinning thread per
// CPU; undoes both when it goes. Threads started before keep their CPUs.
class CrowdedCpus {
 public:
  explicit CrowdedCpus(int cpus) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    saved_ = allowed;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &chosen);
        ++taken;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof chosen, &chosen) == 0;
    for (int i = 0; i < taken; ++i) {
      spinners_.emplace_back([this] {
        std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) ++spins;
        sink_.fetch_add(spins, std::memory_order_relaxed);
      });
    }
  }
  ~CrowdedCpus() {
    stop_ = true;
    for (std::thread& spinner : spinners_) spinner.join();
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  CrowdedCpus(const CrowdedCpus&) = delete;
  CrowdedCpus& operator=(const CrowdedCpus&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> spinners_;
};

// What went wrong in one round, by kind, with a count each.
class Faults {
 public:
  void Add(const std::string& kind) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[kind];
  }
  [[nodiscard]] std::string Text() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& [kind, count] : counts_) text += std::to_string(count) + " x " + kind + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;  // guards counts_
  std::map<std::string, int> counts_;
};

// Per round: kCallers threads each make kCallsPerCaller calls of
// AtualizarEstoqueProduto "+" "1" on product 1 (a fresh object, module and
// connection per call, as the service does), while kWriters threads each run
// kUpdatesPerWriter lone "+ 1" UPDATEs of the same row on one connection of
// their own. The stock must end exactly as many units higher as there were
// calls and updates.
void ExpectConcurrentStockUpdatesAllCount(const TestDatabase& db) {
  constexpr int kRounds = 4;
  constexpr int kCallers = 25;
  constexpr int kCallsPerCaller = 40;
  constexpr int kWriters = 25;
  constexpr int kUpdatesPerWriter = 200;
  const CrowdedCpus crowded(2);
  const FuncoesContext context = ContextFor(db);
  ConnectionSettings writer_settings = db.settings();
  // A writer's connection lives for the whole round; its lock waits add up.
  writer_settings.answer_timeout = std::chrono::milliseconds(0);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    db.Exec("UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = 7 WHERE PRO_CODIGO = 1");
    Faults faults;
    std::atomic<int> calls_true{0};
    std::atomic<std::uint64_t> rows_changed{0};
    std::latch start(kCallers + kWriters);
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kCallsPerCaller; ++i) {
          Tfuncoes funcoes(context);
          if (funcoes.AtualizarEstoqueProduto(Cifra("1"), Cifra("1"), "+")) {
            ++calls_true;
          } else {
            faults.Add("AtualizarEstoqueProduto answered False");
          }
        }
      });
    }
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&] {
        SqlConnection connection("sqlWriter", writer_settings);
        connection.Open();
        SqlQuery update("sqlWriter", connection);
        update.SetSql(
            "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + 1 WHERE PRO_CODIGO = 1");
        start.arrive_and_wait();
        for (int i = 0; i < kUpdatesPerWriter; ++i) {
          try {
            const std::uint64_t changed = update.ExecSql();
            rows_changed += changed;
            if (changed != 1) faults.Add("UPDATE changed " + std::to_string(changed) + " rows");
          } catch (const EDatabaseError& e) {
            faults.Add(std::string("UPDATE failed: ") + e.what());
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults.Text(), "");
    EXPECT_EQ(calls_true.load(), kCallers * kCallsPerCaller);
    EXPECT_EQ(rows_changed.load(), static_cast<std::uint64_t>(kWriters * kUpdatesPerWriter));
    // Whatever failed is reported above; here every call that answered True
    // and every row an UPDATE reported changed must show in the stock.
    EXPECT_EQ(db.Scalar("SELECT PRO_ESTOQUEATUAL FROM PRODUTOS WHERE PRO_CODIGO = 1"),
              std::to_string(7 + calls_true.load() + rows_changed.load()));
  }
}

TEST(StockStressTest, ConcurrentStockUpdatesAllCountOnTheEmbeddedEngine) {
  auto db = TestDatabase::Embedded(TestDatabase::Content::kDemo);
  ExpectConcurrentStockUpdatesAllCount(*db);
}

TEST(StockStressTest, ConcurrentStockUpdatesAllCountOnTheServer) {
  auto db = TestDatabase::OnServer(TestDatabase::Content::kDemo);
  PEDIDOS_REQUIRE_TEST_SERVER(db);
  ExpectConcurrentStockUpdatesAllCount(*db);
}

}  // namespace
}  // namespace pedidos
