// Cost of MontaPedidos over N due products against the raw cost of the orders
// data modules it has to create: one for the scan, then five per product when
// its supplier needs a new order (lookup, order insert, lookup, presence
// check, item insert), three when only the item is missing, two when nothing
// is to be added. Each iteration times the assembly, then, on the same
// database, as many bare module creations as the assembly needed; the
// counters report both per due product and their ratio, in wall-clock time
// and in the calling thread's CPU time.
//
// Every due product has a supplier of its own. The database is the embedded
// engine's, kept open by one idle attachment throughout, as a server keeps
// its databases open.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_database.h"
#include "data/dm_pedidos.h"
#include "data/schema.h"
#include "data/sql_query.h"
#include "funcoes/funcoes_impl.h"

namespace pedidos {
namespace {

using Clock = std::chrono::steady_clock;

enum class Work { kNewOrders, kNewItems, kNothingToAdd };

int ModulesPerProduct(Work work) {
  switch (work) {
    case Work::kNewOrders:
      return 5;
    case Work::kNewItems:
      return 3;
    case Work::kNothingToAdd:
      return 2;
  }
  return 0;
}

// A fresh database with n suppliers and one due product each.
std::unique_ptr<BenchDatabase> MakeDatabase(int n, Work work) {
  auto db = std::make_unique<BenchDatabase>("funcoes-bench");
  // "::" is a literal colon: the block's own variable, not a parameter.
  const std::string count = std::to_string(n);
  db->Exec("EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= " + count +
           ") DO BEGIN INSERT INTO FORNECEDORES (FOR_CODIGO) VALUES (::i); INSERT INTO PRODUTOS "
           "(PRO_CODIGO, FOR_CODIGO, PRO_ESTOQUEATUAL, PRO_ESTOQUEMINIMO, PRO_QNTDECOMPRAAUTO) "
           "VALUES (::i, ::i, 0, 5, 10); i = i + 1; END END");
  if (work == Work::kNewItems) {
    db->Exec(
        "INSERT INTO PEDIDOS (FOR_CODIGO, PED_DATA, PED_STATUS) "
        "SELECT FOR_CODIGO, CURRENT_DATE, 'A' FROM FORNECEDORES");
  }
  return db;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread, which runs the embedded engine's work for
// its own attachments: the cost without the waits for the disk.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

void BM_MontaPedidos(benchmark::State& state, Work work) {
  const int n = static_cast<int>(state.range(0));
  const int modules = 1 + ModulesPerProduct(work) * n;
  std::unique_ptr<BenchDatabase> db;
  if (work == Work::kNothingToAdd) {
    db = MakeDatabase(n, work);
    if (Tfuncoes(FuncoesContext{db->settings(), u"Ch4v", {}}).MontaPedidos() !=
        Tfuncoes::kPedidosEncaminhados) {
      state.SkipWithError("the preparing assembly failed");
      return;
    }
  }
  double assembly_seconds = 0;
  double raw_seconds = 0;
  double assembly_cpu_seconds = 0;
  double raw_cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (work != Work::kNothingToAdd) {
      db.reset();
      db = MakeDatabase(n, work);
    }
    Tfuncoes funcoes(FuncoesContext{db->settings(), u"Ch4v", {}});
    state.ResumeTiming();

    const double cpu_start = ThreadCpuSeconds();
    const Clock::time_point start = Clock::now();
    const std::string result = funcoes.MontaPedidos();
    const Clock::duration assembly = Clock::now() - start;
    assembly_cpu_seconds += ThreadCpuSeconds() - cpu_start;

    state.PauseTiming();
    if (result != Tfuncoes::kPedidosEncaminhados) {
      state.SkipWithError("the assembly failed");
      break;
    }
    // The same number of module creations, the first one (the scan's) held
    // open while the others come and go.
    const double raw_cpu_start = ThreadCpuSeconds();
    const Clock::time_point raw_start = Clock::now();
    {
      TDMPedidos scan(db->settings());
      for (int i = 1; i < modules; ++i) TDMPedidos module(db->settings());
    }
    const Clock::duration raw = Clock::now() - raw_start;
    raw_cpu_seconds += ThreadCpuSeconds() - raw_cpu_start;
    state.ResumeTiming();

    assembly_seconds += Seconds(assembly);
    raw_seconds += Seconds(raw);
    state.SetIterationTime(Seconds(assembly));
  }
  if (state.iterations() == 0 || raw_seconds == 0) return;
  const double products = static_cast<double>(state.iterations()) * n;
  state.counters["us_per_product"] = 1e6 * assembly_seconds / products;
  state.counters["raw_us_per_product"] = 1e6 * raw_seconds / products;
  state.counters["ratio"] = assembly_seconds / raw_seconds;
  state.counters["cpu_us_per_product"] = 1e6 * assembly_cpu_seconds / products;
  state.counters["raw_cpu_us_per_product"] = 1e6 * raw_cpu_seconds / products;
  state.counters["cpu_ratio"] = assembly_cpu_seconds / raw_cpu_seconds;
  state.counters["modules_per_product"] = ModulesPerProduct(work);
}

BENCHMARK_CAPTURE(BM_MontaPedidos, NewOrders, Work::kNewOrders)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MontaPedidos, NewItems, Work::kNewItems)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MontaPedidos, NothingToAdd, Work::kNothingToAdd)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pedidos

BENCHMARK_MAIN();
