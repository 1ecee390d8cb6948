// One attachment to the orders database as a connection holds it: the
// client's handle and the statements prepared on it that are kept for reuse.
// Shared by the connection, its queries and the pool of kept attachments.
#pragma once

#include <firebird/Interface.h>

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/firebird_handles.h"
#include "data/sql_connection.h"

namespace pedidos {

// Prepared statements of one attachment kept by their exact text, the most
// recently kept first. A statement is taken out while a query uses it, so two
// queries never share one; beyond `capacity` the least recently kept one is
// freed. With a capacity of 0 nothing is kept: every statement handed back
// is freed at once. Belongs to the attachment's connection, one thread at a
// time.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { Clear(firebird::AttachmentWatch()); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement kept for `sql`, now the caller's; empty when none is kept.
  [[nodiscard]] firebird::Ref<Firebird::IStatement> Take(std::string_view sql);
  // Keeps `statement`, prepared from `sql`, for a later Take; frees what no
  // longer fits. Frees go through `watch` (its clean-up calls). Never throws.
  void Keep(std::string sql, firebird::Ref<Firebird::IStatement> statement,
            const firebird::AttachmentWatch& watch) noexcept;
  // Frees every kept statement. Never throws.
  void Clear(const firebird::AttachmentWatch& watch) noexcept;

 private:
  struct Entry {
    std::string sql;
    firebird::Ref<Firebird::IStatement> statement;
  };
  using Entries = std::list<Entry>;

  void Erase(Entries::iterator entry) noexcept;

  const std::size_t capacity_;
  Entries entries_;                                                      // most recently kept first
  std::unordered_multimap<std::string_view, Entries::iterator> by_sql_;  // views into entries_
};

// Frees `statement` on its attachment, through the clean-up calls of
// `watch`. Never throws.
void FreeStatement(firebird::Ref<Firebird::IStatement>& statement,
                   const firebird::AttachmentWatch& watch) noexcept;

struct DatabaseAttachment {
  explicit DatabaseAttachment(std::size_t statement_capacity) : statements(statement_capacity) {}

  firebird::Ref<Firebird::IAttachment> handle;
  StatementCache statements;
  // The primary and unique keys of the tables asked for on a kept
  // attachment, by the table's name as the database keeps it: read once,
  // like the statements prepared on it.
  std::map<std::string, std::vector<TableIndex>, std::less<>> table_indexes;
  // Served a connection before: the next one's first call checks that the
  // server still answers (see SqlConnection::Open).
  bool served_before = false;
  // Attached past the pool's capacity, for one connection only.
  bool extra = false;
  // The thread of the connection that holds it, while one does.
  std::thread::id holder;
};

// A new attachment to the database of `settings` (never from its pool),
// keeping up to `statement_capacity` prepared statements. Fails with
// EDatabaseError "Missing Database property" for an empty database setting
// and with EFirebirdError carrying the client library's text when the attach
// fails.
[[nodiscard]] std::unique_ptr<DatabaseAttachment> Attach(const ConnectionSettings& settings,
                                                         std::size_t statement_capacity);

// Frees the kept statements and detaches. Never throws.
void Detach(DatabaseAttachment& attachment) noexcept;

}  // namespace pedidos
