// The explicit transaction of a connection, tied to a scope: whatever way the
// scope ends (an exception, an early return), a transaction the guard started
// and that is still open is rolled back, so no path leaves a transaction, and
// its row locks, behind.
#pragma once

#include "data/sql_connection.h"

namespace pedidos {

class TransactionGuard {
 public:
  explicit TransactionGuard(SqlConnection& connection) : connection_(connection) {}
  // Rolls back the transaction it owns if that is still open; never throws
  // (a failed rollback leaves the transaction to the connection's Close).
  ~TransactionGuard() {
    if (!open()) return;
    try {
      connection_.Rollback();
    } catch (...) {
    }
  }
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

  // Starts the connection's explicit transaction, which the guard then owns;
  // fails as SqlConnection::StartTransaction does.
  void Start() {
    connection_.StartTransaction();
    owned_ = true;
  }
  // Commits the owned transaction. A failed commit leaves it open and owned,
  // so that the guard still rolls it back.
  void Commit() {
    connection_.Commit();
    owned_ = false;
  }
  // Rolls back the owned transaction now; fails as SqlConnection::Rollback
  // does.
  void Rollback() {
    connection_.Rollback();
    owned_ = false;
  }
  // Gives up ownership: the guard no longer ends any transaction.
  void Release() { owned_ = false; }

  // True while the guard owns a transaction that is open.
  [[nodiscard]] bool open() const { return owned_ && connection_.InTransaction(); }

 private:
  SqlConnection& connection_;
  bool owned_ = false;
};

}  // namespace pedidos
