// GeneratedStatement: the SQL statements with which a provider writes a
// client's changes to its table and reads single records back: INSERT for an
// inserted record, UPDATE for a modified one, DELETE for a deleted one, and the
// SELECT that refreshes a record by its key.
//
// Every statement is a list of lines, each followed by CR LF. Names are
// quoted with the double quote and carry no table prefix; values travel as
// positional "?" parameters, never in the text: the new values of the column
// or SET list first, then the old values of the WHERE part. The WHERE part
// compares each field that takes part in it with its old value (" = ?"), or
// tests it with " is null" when the old value was NULL.
//
// The functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/sql_query.h"
#include "packets/data_packet.h"

namespace pedidos {

// Turns the value a client writes to a column into the text stored in it.
using SealFunction = std::string (*)(std::string_view written);

// How one field of a delta takes part in the statements.
struct ResolveField {
  std::string column;  // the table's column the field is written to
  FieldType type = FieldType::kUnknown;
  std::int32_t width = 0;  // text and bytes: size in bytes
  std::int32_t provider_flags = kDefaultProviderFlags;
  bool server_calc = false;
  bool read_only = false;
  bool hidden = false;
  // Written to a column whose stored values are never read back: the field
  // takes part in no WHERE part and no refresh, and `seal` (when set) turns
  // each value it writes into the text stored.
  bool write_only = false;
  SealFunction seal = nullptr;

  // Takes part in the column list of an INSERT and the SET list of an UPDATE.
  [[nodiscard]] bool InUpdate() const;
  // Takes part in the select list of a refresh.
  [[nodiscard]] bool InRefresh() const;
  // Takes part in the WHERE part of an UPDATE or DELETE.
  [[nodiscard]] bool InWhere() const;
  // Takes part in the WHERE part of a refresh.
  [[nodiscard]] bool InKey() const;
};

// Fields of 8192 bytes or more never enter a WHERE part.
inline constexpr std::int32_t kMaxWhereFieldSize = 8192;

struct GeneratedStatement {
  std::string sql;
  // One per "?", in order, each typed by its field's type and bound (a NULL
  // value goes as NULL).
  std::vector<SqlParam> params;
  // For a refresh: the index of the field of each select-list column.
  std::vector<std::size_t> selected_fields;
};

// The name between double quotes, every double quote in it doubled: for names
// as the database keeps them (see NormalIdentifier), whatever they hold.
[[nodiscard]] std::string QuoteName(std::string_view name);

// `table` is the quoted table name; `fields` has one entry per field of the
// records, in field order.

// The INSERT of an inserted record: every InUpdate() field that is not blank,
// NULL included. New values of a field with a `seal` are bound sealed (NULL
// stays NULL), here and in UpdateStatement.
[[nodiscard]] GeneratedStatement InsertStatement(std::string_view table,
                                                 const std::vector<ResolveField>& fields,
                                                 const PacketRecord& record);

// The UPDATE of a modified record: every InUpdate() field whose changes value
// is not blank, then the WHERE part with the original values. nullopt when no
// field changed (nothing to run). Fails with EDatabaseError "Unable to find
// record.  No key specified" when no field takes part in the WHERE part.
[[nodiscard]] std::optional<GeneratedStatement> UpdateStatement(
    std::string_view table, const std::vector<ResolveField>& fields, const PacketRecord& original,
    const PacketRecord& changes);

// The DELETE of a deleted record; fails like UpdateStatement.
[[nodiscard]] GeneratedStatement DeleteStatement(std::string_view table,
                                                 const std::vector<ResolveField>& fields,
                                                 const PacketRecord& original);

// The SELECT of every InRefresh() field of the record with the key values of
// `key_values`; fails like UpdateStatement when no field is InKey().
[[nodiscard]] GeneratedStatement RefreshStatement(std::string_view table,
                                                  const std::vector<ResolveField>& fields,
                                                  const PacketRecord& key_values);

}  // namespace pedidos
