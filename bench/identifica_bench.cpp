// Cost of IdentificaFornecedor for a supplier whose password is stored as a
// hash against one whose password is still clear text, with an unknown user
// and with a bare orders data module creation (the step's fixed cost) beside
// them, and the hash alone. The worst cases a database can hold follow: many
// rows of one user name whose hashes claim the most iterations the form
// allows (never verified), or the most the service verifies (the login's
// derivation bound applies); each reports the PBKDF2 derivations per call.
// Embedded database, kept open by one idle attachment throughout, as a server
// keeps its databases open.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "bench_database.h"
#include "common/ansi_text.h"
#include "data/dm_pedidos.h"
#include "data/password_hash.h"
#include "funcoes/criptografia.h"
#include "funcoes/funcoes_impl.h"

namespace pedidos {
namespace {

constexpr std::u16string_view kKey = u"Ch4v";

// Rows holding each of the costly user names.
constexpr int kCostlyRows = 50;

// A clear-text password and the same password hashed, for two suppliers; and
// kCostlyRows suppliers under each of two user names whose hashes (of the
// password the benchmark gives) cost 999 999 iterations, above the service's
// maximum, or exactly kMaxPasswordHashIterations, of another password.
BenchDatabase& Database() {
  static const std::unique_ptr<BenchDatabase> db = [] {
    auto made = std::make_unique<BenchDatabase>("identifica-bench");
    made->Exec(
        "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_DESCRICAO, FOR_USUARIO, FOR_SENHA) "
        "VALUES (1, 'Claro', 'claro', 'senha-do-fornecedor')");
    made->Exec(
        "INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_DESCRICAO, FOR_USUARIO, FOR_SENHA) "
        "VALUES (2, 'Hash', 'hash', '" +
        HashPassword("senha-do-fornecedor") + "')");
    constexpr std::array<std::uint8_t, kPasswordSaltSize> kSalt{'c', 'a', 'r', 'o',
                                                                '-', '0', '0', '1'};
    const std::string above_maximum = HashPassword("senha-do-fornecedor", 999999, kSalt);
    const std::string at_maximum = HashPassword("outra", kMaxPasswordHashIterations, kSalt);
    for (int i = 0; i < kCostlyRows; ++i) {
      made->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO, FOR_SENHA) VALUES (" +
                 std::to_string(100 + i) + ", 'acima', '" + above_maximum + "')");
      made->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_USUARIO, FOR_SENHA) VALUES (" +
                 std::to_string(1000 + i) + ", 'limite', '" + at_maximum + "')");
    }
    return made;
  }();
  return *db;
}

void Identify(benchmark::State& state, const char* usuario, bool expected) {
  Tfuncoes funcoes(FuncoesContext{Database().settings(), std::u16string(kKey), {}});
  const std::string user = Encipher(Utf8ToUtf16(usuario), kKey);
  const std::string password = Encipher(u"senha-do-fornecedor", kKey);
  const PasswordWork before = PasswordWorkOnThisThread();
  for (auto _ : state) {
    std::string codigo;
    std::string nome;
    if (funcoes.IdentificaFornecedor(user, password, codigo, nome) != expected) {
      state.SkipWithError("unexpected identification result");
      break;
    }
  }
  const PasswordWork after = PasswordWorkOnThisThread();
  state.counters["derivations"] =
      benchmark::Counter(static_cast<double>(after.derivations - before.derivations),
                         benchmark::Counter::kAvgIterations);
  state.counters["kiterations"] =
      benchmark::Counter(static_cast<double>(after.iterations - before.iterations) / 1000.0,
                         benchmark::Counter::kAvgIterations);
}

void BM_IdentificaClearText(benchmark::State& state) { Identify(state, "claro", true); }
void BM_IdentificaHashed(benchmark::State& state) { Identify(state, "hash", true); }
void BM_IdentificaUnknownUser(benchmark::State& state) { Identify(state, "ninguem", false); }
// The worst cases: many rows of one user name with the costliest hashes.
void BM_IdentificaManyRowsAboveMaximum(benchmark::State& state) { Identify(state, "acima", false); }
void BM_IdentificaManyRowsAtMaximum(benchmark::State& state) { Identify(state, "limite", false); }

void BM_BareModuleCreation(benchmark::State& state) {
  const ConnectionSettings& settings = Database().settings();  // made before the clock runs
  for (auto _ : state) {
    TDMPedidos module(settings);
    benchmark::DoNotOptimize(&module);
  }
}

void BM_VerifyHash(benchmark::State& state) {
  const std::string stored = HashPassword("senha-do-fornecedor");
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword("senha-do-fornecedor", stored));
}

BENCHMARK(BM_BareModuleCreation)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_IdentificaClearText)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_IdentificaHashed)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_IdentificaUnknownUser)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_IdentificaManyRowsAboveMaximum)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_IdentificaManyRowsAtMaximum)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_VerifyHash)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace pedidos

BENCHMARK_MAIN();
