// SqlConnection: a connection to the orders database over the Firebird client
// library.
//
// Every connection attaches with SQL dialect 3, no connection character set
// (text passes as single bytes, unchanged), the role "RoleName" and the user
// name and password of its settings. Statements that run while no explicit
// transaction is open get an implicit transaction of their own: read committed,
// waiting on locks, committed (never retained) when the statement completes, or
// for a SELECT when its cursor is closed. One explicit transaction at a time can
// be started for work that must be atomic.
//
// A connection belongs to one thread at a time; it is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "data/firebird_handles.h"

namespace pedidos {

class AttachmentPool;
class SqlQuery;
struct DatabaseAttachment;

struct ConnectionSettings {
  std::string database;
  std::string user_name = "sysdba";
  std::string password;
  std::string role_name = "RoleName";
  // The bound on the wait for a database server's answer to an attach (the
  // embedded engine has none).
  std::chrono::seconds connect_timeout{5};
  // The bound on one connection's database work, embedded engine and server
  // alike: the time spent inside calls into the client library on it,
  // statements, fetches, commits and row-lock waits alike, and the whole life
  // of an explicit transaction (which holds its row locks between calls
  // too), summed from the open (after the attach) to the close; time between
  // calls outside a transaction does not count.
  // When it runs out the running statement is cancelled and every later call
  // but a rollback and the detach is refused: see firebird::AttachmentWatch.
  // Zero: no bound.
  std::chrono::milliseconds answer_timeout{30000};
  // How long a server gets to answer that cancel (and, afterwards, each
  // rollback and detach) before the connection is closed from this side.
  std::chrono::milliseconds cancel_timeout{2000};
  // Where connections take their attachments (see attachment_pool.h); null:
  // each connection attaches and detaches again. Shared by every copy.
  std::shared_ptr<AttachmentPool> attachments;

  // The connection settings of `settings`, without a pool.
  [[nodiscard]] static ConnectionSettings FromSettings(const Settings& settings);
};

// True when `database` is a plain file path, opened by the embedded engine;
// false for a server connection string ("host:path", "host/port:path").
[[nodiscard]] bool IsLocalDatabase(std::string_view database);

// The database parameter block for attaching to, creating or dropping the
// database of `settings`: user name and password always; for an attach also
// the role and dialect 3, for a create dialect 3, page size 8192 and default
// character set WIN1252. No connection character set. A plain path is limited
// to the embedded engine; a server connection string carries the connect
// timeout.
enum class DpbPurpose { kAttach, kCreate, kDrop };
[[nodiscard]] firebird::Ref<Firebird::IXpbBuilder> DatabaseParameters(
    const ConnectionSettings& settings, DpbPurpose purpose);

// Shuts the client library down: ends whatever attachments remain and stops
// the embedded engine's threads, so that the process can exit without engine
// threads running while the libraries unload. Call once, when the process is
// done with the database; nothing may be opened afterwards. Never throws.
void ShutdownDatabaseClient() noexcept;

// On its first attach the Firebird client puts a handler of its own in front
// of the process's SIGINT and SIGTERM handlers; when one of those signals
// arrives it still passes it on, but also shuts itself down from a thread of
// its own, ending every attachment at once. A program that handles those
// signals itself, and needs its attachments until it is done, calls this
// before the first attach: from then on the client refuses every shutdown it
// would make because of a signal (ShutdownDatabaseClient still shuts it
// down). Further calls do nothing. Never throws.
void RefuseDatabaseClientShutdownOnSignals() noexcept;

// True when `error` is a failure to reach a database server at all (nothing
// listens, the network is down, the server does not answer the attach within
// the connect timeout): one that a later attach may not meet, unlike a
// refused login or a missing database.
[[nodiscard]] bool IsUnreachableServer(const std::exception& error);

// A primary-key or unique index of a table, as the database reports it.
struct TableIndex {
  std::string name;
  bool primary = false;
  std::vector<std::string> columns;  // in index order
};

class SqlConnection {
 public:
  SqlConnection(std::string name, ConnectionSettings settings);
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Attaches to the database, or takes an attachment kept by the settings'
  // pool (AttachmentPool) when it serves them. Does nothing when already
  // open. Fails with EDatabaseError "Missing Database property" for an empty
  // database setting, with EFirebirdError carrying the client library's text
  // when the attach fails (also when a server does not answer within the
  // connect timeout), and with the pool's error when no kept attachment came
  // free in time; a failed open leaves nothing attached.
  //
  // A kept attachment that served an earlier connection may have lost its
  // server meanwhile. So the first call on it (always the start of a
  // transaction, which changes nothing) is bounded by the connect timeout,
  // and when it fails because the connection is gone the attachment is
  // detached and the call runs again on another one (kept, or newly
  // attached): a restarted server costs no call, and no statement ever runs
  // twice.
  //
  // From then on the connection's database work is bounded as a whole by the
  // answer timeout (firebird::AttachmentWatch): the call that is running when
  // the sum of time spent in calls reaches it is cancelled and fails with
  // EAnswerTimeout, "The database server did not answer within N s: " and the
  // client's text ("operation was cancelled"; for a server that answers not
  // even the cancel, within the cancel timeout, the connection is closed from
  // this side and the text is the client's connection error). Afterwards
  // every call fails at once with EAnswerTimeout ("...: operation not sent:
  // the connection has used up its time for database work"), without going
  // to the database, except Rollback and Close, which still roll back (so the
  // connection's locks go at once) and detach. So a connection's explicit
  // transaction holds its row locks for at most the bound and the work its
  // thread does before its next call; on a server, for at most the bound and
  // the cancel timeout (the connection is then closed from this side and the
  // server rolls back).
  void Open();
  // Closes every open query of this connection (ending its transaction as
  // SqlQuery::Close does), rolls back an open explicit transaction, hands
  // every query's prepared statement back, and detaches, also once the
  // answer timeout has run out. An attachment of a pool goes back to the
  // pool instead when nothing failed on it (see AttachmentPool). Never
  // throws.
  void Close() noexcept;
  [[nodiscard]] bool Connected() const { return attachment_ != nullptr; }

  // The explicit transaction. StartTransaction fails when one is already open or
  // the connection is closed; Commit and Rollback fail when none is open. A
  // failed commit leaves the transaction open so that it can be rolled back.
  // Rollback goes to the database also after the answer timeout has run out;
  // StartTransaction and Commit then fail with EAnswerTimeout.
  void StartTransaction();
  void Commit();
  void Rollback();
  [[nodiscard]] bool InTransaction() const { return transaction_.get() != nullptr; }

  // The primary-key index first, then the unique indexes by name, of `table`
  // (an identifier as written in SQL: unquoted names compare in upper case,
  // quoted ones exactly). Empty when the table has none or does not exist.
  // A kept attachment reads them once and answers from what it read, as it
  // prepares each statement once.
  [[nodiscard]] std::vector<TableIndex> TableIndexes(std::string_view table);

 private:
  friend class SqlQuery;

  Firebird::IAttachment* attachment() const;
  // The bound on this connection's database work; every Status for a call on
  // the attachment or its objects is made for it.
  const firebird::AttachmentWatch& watch() const { return watch_; }
  Firebird::ITransaction* explicit_transaction() const { return transaction_.get(); }
  // How a transaction's statements read a row whose newest version another
  // transaction has written and not yet committed: as it was last committed,
  // without waiting, or by waiting for that transaction to end and reading
  // what it left.
  enum class UncommittedRows { kReadLastCommitted, kWaitForWriter };
  // Starts a transaction with the connection's settings; the caller owns it.
  // A read-only one serves query statements: it ends with no work for the
  // server, which matters since every cursor has a transaction of its own.
  [[nodiscard]] firebird::Ref<Firebird::ITransaction> StartImplicitTransaction(
      bool read_only, UncommittedRows rows = UncommittedRows::kReadLastCommitted);
  // Starts a transaction with `tpb`; when the first call on a kept attachment
  // finds its connection gone, replaces the attachment and starts again.
  [[nodiscard]] firebird::Ref<Firebird::ITransaction> BeginTransaction(
      const std::vector<unsigned char>& tpb);
  void RequireConnected() const;
  void Register(SqlQuery* query) { queries_.insert(query); }
  void Unregister(SqlQuery* query) { queries_.erase(query); }
  // The statement kept on the attachment for `sql`, now the caller's; empty
  // when none is kept.
  [[nodiscard]] firebird::Ref<Firebird::IStatement> TakeStatement(std::string_view sql);
  // Hands a query's statement back: kept for reuse on a kept attachment,
  // else freed. Never throws.
  void KeepStatement(std::string sql, firebird::Ref<Firebird::IStatement> statement) noexcept;
  // Counts a statement prepared on the attachment.
  void CountPrepare() noexcept;
  // Watches the attachment just opened or taken.
  void WatchAttachment();
  // Ends the use of the attachment: detached, or handed back to the pool
  // when `reusable`. Never throws.
  void ReleaseAttachment(bool reusable) noexcept;

  // Fixed after construction.
  const std::string name_;
  const ConnectionSettings settings_;
  AttachmentPool* const pool_;  // settings_.attachments when it serves them, else null

  std::unique_ptr<DatabaseAttachment> attachment_;
  firebird::AttachmentWatch watch_;  // while attached; ends after the detach
  // The attachment served an earlier connection and this one has not yet
  // made a call on it.
  bool first_call_on_kept_ = false;
  firebird::Ref<Firebird::ITransaction> transaction_;
  // Alive while the explicit transaction is open: its whole life counts
  // against the bound, calls or not.
  std::unique_ptr<firebird::Status> transaction_work_;
  std::set<SqlQuery*> queries_;  // queries bound to this connection
};

}  // namespace pedidos
