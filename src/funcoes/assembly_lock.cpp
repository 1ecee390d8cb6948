#include "funcoes/internal/assembly_lock.h"

#include "data/db_error.h"
#include "data/sql_query.h"
#include "data/transaction_guard.h"

namespace pedidos {
namespace {

// Locks the row as an update would, without changing it; the lock lasts
// until the transaction ends.
constexpr const char* kLockSql =
    "SELECT MON_CODIGO FROM MONTAGEM_PEDIDOS WHERE MON_CODIGO = 1 WITH LOCK";

}  // namespace

AssemblyLock::AssemblyLock(const ConnectionSettings& settings)
    : connection_("sqlMontagem", settings) {
  connection_.Open();
  const auto bound = settings.answer_timeout;
  bounded_ = bound.count() > 0;
  // The bound counts the transaction's whole life from its start.
  stop_at_ = std::chrono::steady_clock::now() + bound - bound / 6;
  TransactionGuard transaction(connection_);
  transaction.Start();
  SqlQuery lock("sqlMontagem", connection_);
  lock.SetSql(kLockSql);
  // The lock statement runs again after it waited for the row and found it
  // changed by a transaction that committed (an assembly never commits; an
  // administrator's change of the row might).
  for (int attempt = 1;; ++attempt) {
    try {
      lock.Open();
      break;
    } catch (const EFirebirdError& error) {
      if (!RunAgainAfterConflict(error, attempt)) throw;
    }
  }
  const bool found = !lock.Eof();
  lock.Close();
  if (!found) {
    throw EDatabaseError(
        "The assembly lock row of MONTAGEM_PEDIDOS is missing: pedidos-admin upgrade adds it");
  }
  // Held from here on: the transaction, and with it the lock, lasts as long
  // as the connection, which the destructor closes.
  transaction.Release();
}

AssemblyLock::~AssemblyLock() { connection_.Close(); }

bool AssemblyLock::HasTimeLeft() const {
  return !bounded_ || std::chrono::steady_clock::now() < stop_at_;
}

}  // namespace pedidos
