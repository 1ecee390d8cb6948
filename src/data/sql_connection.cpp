#include "data/sql_connection.h"

#include <ibase.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ascii_text.h"
#include "data/attachment_pool.h"
#include "data/internal/database_attachment.h"
#include "data/internal/firebird_client.h"
#include "data/sql_query.h"

namespace pedidos {
namespace {

constexpr unsigned kSqlDialect = 3;

Firebird::IProvider* Dispatcher() {
  static Firebird::IProvider* dispatcher = firebird::Master()->getDispatcher();
  return dispatcher;
}

// Read committed, waiting on locks; reads see the last committed version of a
// row instead of waiting for a writer, unless they are to wait for it.
std::vector<unsigned char> TransactionParameters(bool read_only, bool wait_for_writer) {
  const auto versions =
      static_cast<unsigned char>(wait_for_writer ? isc_tpb_no_rec_version : isc_tpb_rec_version);
  const auto access = static_cast<unsigned char>(read_only ? isc_tpb_read : isc_tpb_write);
  return {isc_tpb_version3, isc_tpb_read_committed, versions, isc_tpb_wait, access};
}

std::string CanonicalIdentifier(std::string_view identifier) {
  if (identifier.size() >= 2 && identifier.front() == '"' && identifier.back() == '"') {
    std::string inner;
    for (std::size_t i = 1; i + 1 < identifier.size(); ++i) {
      inner.push_back(identifier[i]);
      if (identifier[i] == '"' && i + 2 < identifier.size() && identifier[i + 1] == '"') ++i;
    }
    return inner;
  }
  return AsciiUppercase(identifier);
}

}  // namespace

bool IsLocalDatabase(std::string_view database) {
  // "host:path" and "host/port:path" name a server; so do the "inet://" and
  // similar URL forms. What stands before the first colon is a host, with at
  // most one slash (before the port), or else part of a file path: a path
  // that begins with a slash, or that has two slashes before a colon in a
  // file name.
  const auto colon = database.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view before = database.substr(0, colon);
  if (before.empty() || before.front() == '/') return true;
  const auto slash = before.find('/');
  return slash != std::string_view::npos && before.find('/', slash + 1) != std::string_view::npos;
}

firebird::Ref<Firebird::IXpbBuilder> DatabaseParameters(const ConnectionSettings& settings,
                                                        DpbPurpose purpose) {
  firebird::Status status;
  Firebird::IUtil* util = firebird::Master()->getUtilInterface();
  firebird::Ref<Firebird::IXpbBuilder> dpb(
      util->getXpbBuilder(status.get(), Firebird::IXpbBuilder::DPB, nullptr, 0));
  status.Check();
  dpb->insertString(status.get(), isc_dpb_user_name, settings.user_name.c_str());
  dpb->insertString(status.get(), isc_dpb_password, settings.password.c_str());
  if (purpose == DpbPurpose::kAttach && !settings.role_name.empty()) {
    dpb->insertString(status.get(), isc_dpb_sql_role_name, settings.role_name.c_str());
  }
  if (purpose != DpbPurpose::kDrop) dpb->insertInt(status.get(), isc_dpb_sql_dialect, kSqlDialect);
  if (purpose == DpbPurpose::kCreate) {
    dpb->insertInt(status.get(), isc_dpb_page_size, 8192);
    dpb->insertString(status.get(), isc_dpb_set_db_charset, "WIN1252");
  }
  if (IsLocalDatabase(settings.database)) {
    // A plain path is for the embedded engine only. Left to the default
    // provider list, a path that fails to open is tried once more through a
    // server on this machine, which answers a login it cannot check with a
    // delay of seconds.
    dpb->insertString(status.get(), isc_dpb_config, "Providers = Engine12");
  } else if (settings.connect_timeout.count() > 0) {
    // Without it the client waits up to the client library's default of
    // 180 s for a server process that accepts connections but does not run.
    dpb->insertInt(status.get(), isc_dpb_connect_timeout,
                   static_cast<int>(settings.connect_timeout.count()));
  }
  status.Check();
  return dpb;
}

bool IsUnreachableServer(const std::exception& error) {
  const auto* firebird = dynamic_cast<const EFirebirdError*>(&error);
  if (firebird == nullptr) return false;
  switch (firebird->error_code()) {
    case isc_network_error:
    case isc_net_connect_err:
    case isc_net_connect_listen_err:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_connect_reject:
    case isc_shutdown:
    case isc_shutinprog:
      return true;
    default:
      return false;
  }
}

void ShutdownDatabaseClient() noexcept {
  firebird::Status status;
  Dispatcher()->shutdown(status.get(), 0, fb_shutrsn_app_stopped);
}

namespace {

int RefuseShutdownOnSignal(const int reason, const int mask, void*) {
  return mask == fb_shut_confirmation && reason == fb_shutrsn_signal ? 1 : 0;
}

}  // namespace

void RefuseDatabaseClientShutdownOnSignals() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    ISC_STATUS_ARRAY status{};
    fb_shutdown_callback(status, RefuseShutdownOnSignal, fb_shut_confirmation, nullptr);
  });
}

ConnectionSettings ConnectionSettings::FromSettings(const Settings& settings) {
  ConnectionSettings out;
  out.database = settings.database;
  out.user_name = settings.user_name;
  out.password = settings.password;
  return out;
}

std::unique_ptr<DatabaseAttachment> Attach(const ConnectionSettings& settings,
                                           std::size_t statement_capacity) {
  if (settings.database.empty()) throw EDatabaseError("Missing Database property");
  firebird::Status status;
  firebird::Ref<Firebird::IXpbBuilder> dpb = DatabaseParameters(settings, DpbPurpose::kAttach);
  Firebird::IAttachment* handle = Dispatcher()->attachDatabase(
      status.get(), settings.database.c_str(), dpb->getBufferLength(status.get()),
      dpb->getBuffer(status.get()));
  if (status.Failed() && handle != nullptr) handle->release();
  status.Check();
  auto attachment = std::make_unique<DatabaseAttachment>(statement_capacity);
  attachment->handle.reset(handle);
  return attachment;
}

SqlConnection::SqlConnection(std::string name, ConnectionSettings settings)
    : name_(std::move(name)),
      settings_(std::move(settings)),
      pool_(settings_.attachments && settings_.attachments->Serves(settings_)
                ? settings_.attachments.get()
                : nullptr) {}

SqlConnection::~SqlConnection() { Close(); }

Firebird::IAttachment* SqlConnection::attachment() const {
  return attachment_ ? attachment_->handle.get() : nullptr;
}

void SqlConnection::Open() {
  if (Connected()) return;
  if (settings_.database.empty()) throw EDatabaseError("Missing Database property");
  if (pool_ != nullptr) {
    attachment_ = pool_->Take(settings_.answer_timeout);
  } else {
    attachment_ = Attach(settings_, 0);
  }
  try {
    WatchAttachment();
  } catch (...) {
    ReleaseAttachment(false);
    throw;
  }
}

void SqlConnection::WatchAttachment() {
  const bool server = !IsLocalDatabase(settings_.database);
  // The first call on an attachment that served before checks that its
  // server is still there, within the time an attach may take.
  const std::chrono::milliseconds probe_limit =
      attachment_->served_before ? std::chrono::milliseconds(settings_.connect_timeout)
                                 : std::chrono::milliseconds::zero();
  watch_ = firebird::AttachmentWatch(attachment_->handle.get(), settings_.answer_timeout,
                                     settings_.cancel_timeout, server, probe_limit);
  first_call_on_kept_ = attachment_->served_before;
}

void SqlConnection::ReleaseAttachment(bool reusable) noexcept {
  if (!attachment_) return;
  if (!reusable) {
    attachment_->statements.Clear(watch_);
    if (attachment_->handle) {
      firebird::Status status(watch_, firebird::Status::Use::kCleanup);
      firebird::RunCleanup(status, [&](auto* vector) { attachment_->handle->detach(vector); });
      // A successful detach already released the interface.
      if (!status.Failed()) static_cast<void>(attachment_->handle.release());
      attachment_->handle.reset();
    }
  }
  watch_.reset();
  if (pool_ != nullptr) {
    pool_->Give(std::move(attachment_), reusable);
  } else {
    attachment_.reset();
  }
}

void SqlConnection::Close() noexcept {
  // Copy first: closing a query unregisters nothing, but keep the walk safe.
  std::vector<SqlQuery*> open_queries(queries_.begin(), queries_.end());
  for (SqlQuery* query : open_queries) query->Close();
  if (transaction_) {
    firebird::Status status(watch_, firebird::Status::Use::kCleanup);
    firebird::RunCleanup(status, [&](auto* vector) { transaction_->rollback(vector); });
    if (!status.Failed()) static_cast<void>(transaction_.release());
    transaction_.reset();
  }
  transaction_work_.reset();
  // Every statement goes back to the attachment (kept there, or freed)
  // before the attachment goes.
  for (SqlQuery* query : open_queries) query->ReleaseStatement();
  // What failed on the attachment, clean-up included, shows in its watch.
  ReleaseAttachment(pool_ != nullptr && pool_->keeps() && watch_.reusable());
}

void SqlConnection::RequireConnected() const {
  if (!Connected()) throw EDatabaseError(name_ + ": Connection is not open");
}

void SqlConnection::StartTransaction() {
  RequireConnected();
  if (InTransaction()) throw EDatabaseError(name_ + ": A transaction is already active");
  // An open transaction holds its row locks whether or not a call runs, so
  // its whole life counts as database work.
  firebird::Ref<Firebird::ITransaction> transaction = StartImplicitTransaction(false);
  try {
    transaction_work_ = std::make_unique<firebird::Status>(watch_);
  } catch (...) {
    firebird::Status status(watch_, firebird::Status::Use::kCleanup);
    firebird::RunCleanup(status, [&](auto* vector) { transaction->rollback(vector); });
    if (!status.Failed()) static_cast<void>(transaction.release());
    throw;
  }
  transaction_ = std::move(transaction);
}

void SqlConnection::Commit() {
  if (!InTransaction()) throw EDatabaseError(name_ + ": No transaction is active");
  firebird::Status status(watch_);
  transaction_->commit(status.get());
  status.Check();
  static_cast<void>(transaction_.release());
  transaction_work_.reset();
}

void SqlConnection::Rollback() {
  if (!InTransaction()) throw EDatabaseError(name_ + ": No transaction is active");
  firebird::Status status(watch_, firebird::Status::Use::kCleanup);
  firebird::RunCleanup(status, [&](auto* vector) { transaction_->rollback(vector); });
  transaction_work_.reset();
  if (status.Failed()) {
    // The transaction is unusable either way; let go of it and report.
    transaction_.reset();
    status.Check();
  }
  static_cast<void>(transaction_.release());
}

firebird::Ref<Firebird::ITransaction> SqlConnection::StartImplicitTransaction(
    bool read_only, UncommittedRows rows) {
  RequireConnected();
  return BeginTransaction(
      TransactionParameters(read_only, rows == UncommittedRows::kWaitForWriter));
}

firebird::Ref<Firebird::ITransaction> SqlConnection::BeginTransaction(
    const std::vector<unsigned char>& tpb) {
  for (;;) {
    const bool first_call_on_kept = first_call_on_kept_;
    try {
      firebird::Status status(watch_);
      Firebird::ITransaction* transaction = attachment_->handle->startTransaction(
          status.get(), static_cast<unsigned>(tpb.size()), tpb.data());
      status.Check();
      first_call_on_kept_ = false;
      watch_.EndProbe();
      return firebird::Ref<Firebird::ITransaction>(transaction);
    } catch (const EFirebirdError&) {
      // Only a connection found gone at its first call is replaced; a
      // connection out of time stays out of time.
      if (!first_call_on_kept || pool_ == nullptr || watch_.expired() || watch_.reusable()) {
        first_call_on_kept_ = false;
        throw;
      }
    }
    // The kept attachment's connection is gone: nothing of this connection
    // has run on it yet, since this was its first call. Its queries give up
    // their statements, which belong to it, and prepare again on the next.
    for (SqlQuery* query : queries_) query->DropStatement();
    ReleaseAttachment(false);
    attachment_ = pool_->Take(settings_.answer_timeout);
    try {
      WatchAttachment();
    } catch (...) {
      ReleaseAttachment(false);
      throw;
    }
  }
}

firebird::Ref<Firebird::IStatement> SqlConnection::TakeStatement(std::string_view sql) {
  if (!attachment_) return {};
  firebird::Ref<Firebird::IStatement> statement = attachment_->statements.Take(sql);
  if (statement && pool_ != nullptr) pool_->CountStatement(true);
  return statement;
}

void SqlConnection::KeepStatement(std::string sql,
                                  firebird::Ref<Firebird::IStatement> statement) noexcept {
  if (!statement) return;
  if (!attachment_ || !watch_.reusable()) {
    FreeStatement(statement, watch_);
    return;
  }
  attachment_->statements.Keep(std::move(sql), std::move(statement), watch_);
}

void SqlConnection::CountPrepare() noexcept {
  if (pool_ != nullptr) pool_->CountStatement(false);
}

std::vector<TableIndex> SqlConnection::TableIndexes(std::string_view table) {
  RequireConnected();
  const std::string canonical = CanonicalIdentifier(table);
  // A kept attachment reads a table's keys once, as it prepares a statement
  // once: both are of the schema it was made with.
  const bool keeps = pool_ != nullptr && pool_->keeps();
  if (keeps) {
    const auto known = attachment_->table_indexes.find(canonical);
    if (known != attachment_->table_indexes.end()) return known->second;
  }
  SqlQuery query(name_, *this);
  query.SetSql(
      "SELECT I.RDB$INDEX_NAME, C.RDB$CONSTRAINT_TYPE, S.RDB$FIELD_NAME, S.RDB$FIELD_POSITION "
      "FROM RDB$INDICES I "
      "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME "
      "LEFT JOIN RDB$RELATION_CONSTRAINTS C ON C.RDB$INDEX_NAME = I.RDB$INDEX_NAME "
      "WHERE I.RDB$RELATION_NAME = :PTABLE AND I.RDB$UNIQUE_FLAG = 1 "
      "AND COALESCE(I.RDB$INDEX_INACTIVE, 0) = 0 "
      "ORDER BY I.RDB$INDEX_NAME, S.RDB$FIELD_POSITION");
  query.SetParamText("PTABLE", canonical);
  query.Open();
  std::vector<TableIndex> indexes;
  for (; !query.Eof(); query.Next()) {
    std::string index_name = std::string(TrimRight(query.Value(0).ToText(), kSpaces));
    if (indexes.empty() || indexes.back().name != index_name) {
      TableIndex index;
      index.name = index_name;
      index.primary = TrimRight(query.Value(1).ToText(), kSpaces) == "PRIMARY KEY";
      indexes.push_back(std::move(index));
    }
    indexes.back().columns.push_back(std::string(TrimRight(query.Value(2).ToText(), kSpaces)));
  }
  query.Close();
  std::stable_partition(indexes.begin(), indexes.end(),
                        [](const TableIndex& index) { return index.primary; });
  // Bounded: only the service's statements name tables here.
  if (keeps && attachment_->table_indexes.size() < 16) {
    attachment_->table_indexes.emplace(canonical, indexes);
  }
  return indexes;
}

}  // namespace pedidos
