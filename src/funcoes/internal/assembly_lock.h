// The lock that makes assemblies of orders (MontaPedidos) run one at a time
// on one database, whichever process runs them: the one row of the table
// MONTAGEM_PEDIDOS (see data/schema.h), locked in a transaction of its own
// on a connection of its own for the whole assembly, while the assembly's
// statements run and commit on their own connections as before.
//
// The transaction writes nothing and always ends in a rollback (also when
// the assembly fails, and when its statements are cancelled), which lets the
// next waiter take the row at once. A process that dies leaves the row too:
// the server rolls back the transaction of a connection that went away.
#pragma once

#include <chrono>

#include "data/sql_connection.h"

namespace pedidos {

class AssemblyLock {
 public:
  // Attaches and waits for the row. The wait, like all the work of the
  // lock's connection, is bounded by settings.answer_timeout: a holder that
  // keeps the row longer makes the constructor fail with EAnswerTimeout.
  // Fails with EDatabaseError when the row is missing ("The assembly lock
  // row of MONTAGEM_PEDIDOS is missing: pedidos-admin upgrade adds it") and
  // with the client's text when the table is (a database made before it).
  // On failure nothing stays locked or attached.
  explicit AssemblyLock(const ConnectionSettings& settings);
  // Rolls the transaction back and detaches: the row is free again. Never
  // throws.
  ~AssemblyLock();
  AssemblyLock(const AssemblyLock&) = delete;
  AssemblyLock& operator=(const AssemblyLock&) = delete;

  // False once the assembly should start no more work under this lock. The
  // lock's transaction counts against its connection's bound for its whole
  // life; when the bound runs out, the connection's work is cancelled and a
  // server then drops the connection, and the row with it. So the assembly
  // stops taking new rows a sixth of the bound before that (5 s of the
  // default 30 s), which leaves the rows in progress ample time to finish
  // while the row is still held. Always true for an unbounded connection.
  [[nodiscard]] bool HasTimeLeft() const;

 private:
  SqlConnection connection_;
  bool bounded_ = false;
  std::chrono::steady_clock::time_point stop_at_;
};

}  // namespace pedidos
