// Cost of IdentificaFornecedor for a supplier whose password is stored as a
// hash against one whose password is still clear text, with an unknown user
// and with a bare orders data module creation (the step's fixed cost) beside
// them, and the hash alone. Embedded database, kept open by one idle
// attachment throughout, as a server keeps its databases open.
#include <benchmark/benchmark.h>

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

// A clear-text password and the same password hashed, for two suppliers.
BenchDatabase& Database() {
  static const std::unique_ptr<BenchDatabase> db = [] {
    auto made = std::make_unique<BenchDatabase>("identifica-bench");
    made->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_DESCRICAO, FOR_USUARIO, FOR_SENHA) "
               "VALUES (1, 'Claro', 'claro', 'senha-do-fornecedor')");
    made->Exec("INSERT INTO FORNECEDORES (FOR_CODIGO, FOR_DESCRICAO, FOR_USUARIO, FOR_SENHA) "
               "VALUES (2, 'Hash', 'hash', '" + HashPassword("senha-do-fornecedor") + "')");
    return made;
  }();
  return *db;
}

void Identify(benchmark::State& state, const char* usuario, bool expected) {
  Tfuncoes funcoes(FuncoesContext{Database().settings(), std::u16string(kKey)});
  const std::string user = Encipher(Utf8ToUtf16(usuario), kKey);
  const std::string password = Encipher(u"senha-do-fornecedor", kKey);
  for (auto _ : state) {
    std::string codigo;
    std::string nome;
    if (funcoes.IdentificaFornecedor(user, password, codigo, nome) != expected) {
      state.SkipWithError("unexpected identification result");
      break;
    }
  }
}

void BM_IdentificaClearText(benchmark::State& state) { Identify(state, "claro", true); }
void BM_IdentificaHashed(benchmark::State& state) { Identify(state, "hash", true); }
void BM_IdentificaUnknownUser(benchmark::State& state) { Identify(state, "ninguem", false); }

void BM_BareModuleCreation(benchmark::State& state) {
  for (auto _ : state) {
    TDMPedidos module(Database().settings());
    benchmark::DoNotOptimize(&module);
  }
}

void BM_VerifyHash(benchmark::State& state) {
  const std::string stored = HashPassword("senha-do-fornecedor");
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword("senha-do-fornecedor", stored));
}

BENCHMARK(BM_BareModuleCreation)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_IdentificaClearText)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_IdentificaHashed)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_IdentificaUnknownUser)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_VerifyHash)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace pedidos

BENCHMARK_MAIN();
