#include "funcoes/assembly_lock.h"

#include "data/db_error.h"
#include "data/sql_query.h"

namespace pedidos {
namespace {

// Locks the row as an update would, without changing it; the lock lasts
// until the transaction ends.
constexpr const char* kLockSql = "SELECT MON_CODIGO FROM MONTAGEM_PEDIDOS WHERE MON_CODIGO = 1 WITH LOCK";

// How often the lock statement runs again after it waited for the row and
// found it changed by a transaction that committed (an assembly never
// commits; an administrator's change of the row might). Each such conflict
// means another transaction ended, and the connection's bound ends the
// waiting anyway; this only guards against the absurd.
constexpr int kMaxConflictRetries = 100;

}  // namespace

AssemblyLock::AssemblyLock(const ConnectionSettings& settings)
    : connection_("sqlMontagem", settings) {
  connection_.Open();
  const auto bound = settings.answer_timeout;
  bounded_ = bound.count() > 0;
  // The bound counts the transaction's whole life from its start.
  stop_at_ = std::chrono::steady_clock::now() + bound - bound / 6;
  connection_.StartTransaction();
  SqlQuery lock("sqlMontagem", connection_);
  lock.SetSql(kLockSql);
  for (int attempt = 1;; ++attempt) {
    try {
      lock.Open();
      break;
    } catch (const EFirebirdError& error) {
      if (!error.update_conflict() || attempt >= kMaxConflictRetries) throw;
    }
  }
  const bool found = !lock.Eof();
  lock.Close();
  if (!found) {
    throw EDatabaseError(
        "The assembly lock row of MONTAGEM_PEDIDOS is missing: pedidos-admin upgrade adds it");
  }
}

AssemblyLock::~AssemblyLock() { connection_.Close(); }

bool AssemblyLock::HasTimeLeft() const {
  return !bounded_ || std::chrono::steady_clock::now() < stop_at_;
}

}  // namespace pedidos
