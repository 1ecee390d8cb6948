// Cost of building and freeing one orders data module against the same work
// written directly on the Firebird client library: attach with the same
// connection settings, prepare and execute the five statements with NULL
// parameters, fetch the first order, detach.
//
// Runs on the embedded engine always, and through the server when
// PEDIDOS_TEST_SERVER (and PEDIDOS_TEST_SERVER_PASSWORD) are set.
#include <benchmark/benchmark.h>
#include <firebird/Interface.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "data/dm_pedidos.h"
#include "data/schema.h"
#include "data/sql_text.h"

namespace pedidos {
namespace {

using Firebird::CheckStatusWrapper;
using Firebird::IStatus;

// Ties one database's settings to the duty of dropping it. The instances are static, so the drop
// happens at program exit. The destructor swallows every exception because one leaving it would
// terminate the process.
struct BenchDatabase {
  ConnectionSettings settings;
  bool created = false;
  ~BenchDatabase() {
    if (created) {
      try {
        DropOrdersDatabase(settings);
      } catch (...) {
      }
    }
  }
};

// Returns the settings of the embedded or the server database, creating and filling it on the
// first call for that kind and reusing it afterwards. With server true, PEDIDOS_TEST_SERVER must
// be set, because its value goes into a std::string, which cannot be built from a null pointer.
ConnectionSettings& Database(bool server) {
  static BenchDatabase embedded, remote;
  BenchDatabase& db = server ? remote : embedded;
  if (!db.created) {
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("pedidos-bench-" + std::to_string(getpid()) + (server ? "-server.fdb" : "-embedded.fdb")))
            .string();
    std::filesystem::remove(path);
    db.settings.database =
        server ? std::string(std::getenv("PEDIDOS_TEST_SERVER")) + ":" + path : path;
    db.settings.user_name = "SYSDBA";
    const char* password = std::getenv("PEDIDOS_TEST_SERVER_PASSWORD");
    db.settings.password = server && password != nullptr ? password : "";
    CreateOrdersDatabase(db.settings);
    SqlConnection connection("sqlConexao", db.settings);
    connection.Open();
    InsertDemoData(connection);
    // Set last, so that a setup that throws is tried again on the next call, and the destructor
    // drops only a database whose setup was completed.
    db.created = true;
  }
  return db.settings;
}

// The client reports failures through the status object instead of throwing, so a call whose
// result is used next needs this check right after it. Only the error bit counts; a status holding
// just warnings passes.
void Check(CheckStatusWrapper& status) {
  if (status.getState() & IStatus::STATE_ERRORS) throw std::runtime_error("client call failed");
}

// The five statements, attached, prepared and executed by hand on one
// transaction, with the first order fetched.
void RawModule(const ConnectionSettings& settings) {
  // The master interface and the converted statement texts are made once, in the first call, so
  // later iterations do not pay for them.
  static Firebird::IMaster* master = Firebird::fb_get_master_interface();
  static const std::vector<std::string> statements = {
      ConvertNamedParameters(TDMPedidos::ProdutosSql()).sql,
      ConvertNamedParameters(TDMPedidos::FornecedoresSql()).sql,
      ConvertNamedParameters(TDMPedidos::PedidosSql()).sql,
      ConvertNamedParameters(TDMPedidos::ItensPedidoSql()).sql,
      ConvertNamedParameters(TDMPedidos::PedidosPorFornecedorSql()).sql,
  };
  CheckStatusWrapper status(master->getStatus());
  Firebird::IUtil* util = master->getUtilInterface();
  Firebird::IXpbBuilder* dpb = util->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&status, isc_dpb_user_name, settings.user_name.c_str());
  dpb->insertString(&status, isc_dpb_password, settings.password.c_str());
  dpb->insertString(&status, isc_dpb_sql_role_name, settings.role_name.c_str());
  dpb->insertInt(&status, isc_dpb_sql_dialect, 3);
  Firebird::IProvider* provider = master->getDispatcher();
  Firebird::IAttachment* attachment = provider->attachDatabase(
      &status, settings.database.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
  Check(status);
  dpb->dispose();
  const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read_committed, isc_tpb_rec_version,
                               isc_tpb_wait, isc_tpb_write};
  Firebird::ITransaction* transaction = attachment->startTransaction(&status, sizeof tpb, tpb);
  Check(status);
  std::vector<Firebird::IStatement*> prepared;
  std::vector<Firebird::IResultSet*> cursors;
  for (const std::string& sql : statements) {
    // Length 0 tells the client that the text ends at its null byte. Prefetching brings the
    // parameter and column descriptions along with the prepare, so the two metadata getters below
    // need no request of their own.
    Firebird::IStatement* statement = attachment->prepare(
        &status, transaction, 0, sql.c_str(), 3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    Check(status);
    Firebird::IMessageMetadata* input = statement->getInputMetadata(&status);
    Firebird::IMessageMetadata* output = statement->getOutputMetadata(&status);
    std::vector<unsigned char> in(input->getMessageLength(&status), 0);
    for (unsigned i = 0; i < input->getCount(&status); ++i) {
      // Each parameter has a 16-bit indicator at its null offset in the message; -1 there marks it
      // NULL, whatever its zeroed value bytes say.
      const ISC_SHORT null_flag = -1;
      std::memcpy(in.data() + input->getNullOffset(&status, i), &null_flag, sizeof null_flag);
    }
    Firebird::IResultSet* cursor =
        statement->openCursor(&status, transaction, input, in.data(), output, 0);
    Check(status);
    std::vector<unsigned char> row(output->getMessageLength(&status));
    // Runs for each of the five cursors. A query that matches no row gives a no-data result, not
    // an error, so the check still passes.
    cursor->fetchNext(&status, row.data());
    Check(status);
    benchmark::DoNotOptimize(row.data());
    input->release();
    output->release();
    prepared.push_back(statement);
    cursors.push_back(cursor);
  }
  // All five cursors stay open together until here. They are closed before their statements are
  // freed, and the transaction ends before the detach, since each depends on the next. On success
  // these calls also give up the interface, so no release follows.
  for (auto* cursor : cursors) cursor->close(&status);
  for (auto* statement : prepared) statement->free(&status);
  transaction->commit(&status);
  attachment->detach(&status);
  Check(status);
  provider->release();
  status.dispose();
}

void BM_TDMPedidos(benchmark::State& state) {
  const bool server = state.range(0) == 1;
  // Must come before Database(true), which uses the variable without testing it for null.
  if (server && std::getenv("PEDIDOS_TEST_SERVER") == nullptr) {
    state.SkipWithError("PEDIDOS_TEST_SERVER not set");
    return;
  }
  const ConnectionSettings& settings = Database(server);
  for (auto _ : state) {
    // Built and destroyed inside the loop body, so each iteration times both; creating and filling
    // the database stays outside the loop.
    TDMPedidos module(settings);
    benchmark::DoNotOptimize(module.sqlPedidos().Value(0));
  }
}

void BM_RawClient(benchmark::State& state) {
  const bool server = state.range(0) == 1;
  if (server && std::getenv("PEDIDOS_TEST_SERVER") == nullptr) {
    state.SkipWithError("PEDIDOS_TEST_SERVER not set");
    return;
  }
  const ConnectionSettings& settings = Database(server);
  for (auto _ : state) RawModule(settings);
}

// Interleaved, so that both sides see the same machine state.
BENCHMARK(BM_RawClient)->Arg(0)->ArgName("server")->Unit(benchmark::kMicrosecond)->Repetitions(10);
BENCHMARK(BM_TDMPedidos)->Arg(0)->ArgName("server")->Unit(benchmark::kMicrosecond)->Repetitions(10);
// Argument 1 selects the server database, and shows in the report as server:1. Without
// PEDIDOS_TEST_SERVER these runs report an error instead of times.
BENCHMARK(BM_RawClient)->Arg(1)->ArgName("server")->Unit(benchmark::kMicrosecond)->Repetitions(10);
BENCHMARK(BM_TDMPedidos)->Arg(1)->ArgName("server")->Unit(benchmark::kMicrosecond)->Repetitions(10);

}  // namespace
}  // namespace pedidos

BENCHMARK_MAIN();
