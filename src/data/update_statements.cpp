/*
 * Builds the parameterised insert, update, delete and re-read statements for one record. Fields
 * and record values are parallel: values[i] belongs to fields[i], so a record needs a value for
 * each field. The ResolveField tests decide which fields enter which part of a statement, and
 * AddWhere writes the condition for the three statements that need one. Parameters are appended in
 * the order their "?" markers appear in the text, which is what ties values to markers. Column
 * names are quoted here; the table name goes in as the caller wrote it.
 */
#include "data/update_statements.h"

#include "data/db_error.h"

namespace pedidos {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kNoKey = "Unable to find record.  No key specified";

void AddLine(std::string& sql, std::string_view line) {
  sql.append(line);
  sql.append(kLineEnd);
}

SqlParam Param(const ResolveField& field, const PacketValue& value) {
  SqlParam param;
  param.name = field.column;
  param.data_type = field.type;
  param.param_type = ParamType::kInput;
  // A status other than kValue binds NULL, while data_type still carries the field's type.
  param.SetValue(value.status == ValueStatus::kValue ? value.value : DbValue::Null());
  return param;
}

// A new value of the column or SET list.
SqlParam NewValueParam(const ResolveField& field, const PacketValue& value) {
  SqlParam param = Param(field, value);
  // NULL bypasses `seal` and stays NULL. AddWhere calls Param directly, so values in a condition
  // are bound as they are, without `seal`.
  if (field.seal != nullptr && value.status == ValueStatus::kValue && !value.value.IsNull()) {
    param.SetValue(DbValue::Text(field.seal(value.value.ToText())));
  }
  return param;
}

// The WHERE part: "where", then one line per taking part field, " and" after
// all but the last.
void AddWhere(GeneratedStatement& statement, const std::vector<ResolveField>& fields,
              const PacketRecord& values, bool key_only) {
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (key_only ? fields[i].InKey() : fields[i].InWhere()) where.push_back(i);
  }
  // Without this a statement would go out with no condition and reach all rows of the table.
  if (where.empty()) throw EDatabaseError(std::string(kNoKey));
  AddLine(statement.sql, "where");
  for (std::size_t n = 0; n < where.size(); ++n) {
    const ResolveField& field = fields[where[n]];
    // Indexed by the field's position, not by `n`, which counts just the fields taking part.
    const PacketValue& value = values.values[where[n]];
    std::string line(" ");
    line += QuoteName(field.column);
    if (value.status == ValueStatus::kValue) {
      line += " = ?";
      statement.params.push_back(Param(field, value));
    } else {
      // In SQL "= NULL" is not true for any row, so a missing value needs "is null". It has no
      // marker and therefore adds no parameter.
      line += " is null";
    }
    if (n + 1 < where.size()) line += " and";
    AddLine(statement.sql, line);
  }
}

std::string JoinedList(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += items[i];
  }
  return text;
}

}  // namespace

bool ResolveField::InUpdate() const {
  return (provider_flags & kProviderFlagUpdate) != 0 && !server_calc && !read_only && !hidden;
}

bool ResolveField::InRefresh() const { return InUpdate() && !write_only; }

// A field of kMaxWhereFieldSize or wider is left out of the comparison.
bool ResolveField::InWhere() const {
  return (provider_flags & kProviderFlagWhere) != 0 && !server_calc && !write_only &&
         width < kMaxWhereFieldSize;
}

// Same limits as InWhere but a different flag, so a field can be in one condition and not in the
// other.
bool ResolveField::InKey() const {
  return (provider_flags & kProviderFlagKey) != 0 && !server_calc && !write_only &&
         width < kMaxWhereFieldSize;
}

std::string QuoteName(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    // Doubling an inner quote keeps it from ending the name: A"B becomes "A""B".
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return quoted;
}

GeneratedStatement InsertStatement(std::string_view table, const std::vector<ResolveField>& fields,
                                   const PacketRecord& record) {
  GeneratedStatement statement;
  std::vector<std::string> columns;
  std::vector<std::string> markers;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A blank field is left out of the column list, so the database gives it the column's default;
    // a field explicitly set to NULL is listed and bound as NULL.
    if (!fields[i].InUpdate() || record.values[i].status == ValueStatus::kBlank) continue;
    columns.push_back(QuoteName(fields[i].column));
    markers.emplace_back("?");
    statement.params.push_back(NewValueParam(fields[i], record.values[i]));
  }
  AddLine(statement.sql, "insert into " + std::string(table));
  AddLine(statement.sql, "  (" + JoinedList(columns) + ")");
  AddLine(statement.sql, "values");
  AddLine(statement.sql, "  (" + JoinedList(markers) + ")");
  return statement;
}

std::optional<GeneratedStatement> UpdateStatement(std::string_view table,
                                                  const std::vector<ResolveField>& fields,
                                                  const PacketRecord& original,
                                                  const PacketRecord& changes) {
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].InUpdate() && changes.values[i].status != ValueStatus::kBlank) {
      changed.push_back(i);
    }
  }
  // No changed field that may be written means there is no statement to run, which callers must
  // tell apart from a failure.
  if (changed.empty()) return std::nullopt;
  GeneratedStatement statement;
  AddLine(statement.sql, "update " + std::string(table) + "  set");
  for (std::size_t n = 0; n < changed.size(); ++n) {
    const ResolveField& field = fields[changed[n]];
    std::string line(" ");
    line += QuoteName(field.column);
    line += n + 1 < changed.size() ? " = ?," : " = ?";
    AddLine(statement.sql, line);
    // The SET values come before the WHERE values, as in the text: changing NAME where ID is 7
    // gives the parameters new NAME, then 7.
    statement.params.push_back(NewValueParam(field, changes.values[changed[n]]));
  }
  // Compares with the original values, so a row whose compared columns have changed since then no
  // longer matches.
  AddWhere(statement, fields, original, false);
  return statement;
}

GeneratedStatement DeleteStatement(std::string_view table, const std::vector<ResolveField>& fields,
                                   const PacketRecord& original) {
  GeneratedStatement statement;
  AddLine(statement.sql, "delete from " + std::string(table) + " ");
  // Matches on the InWhere fields, as an update does, and throws when there are none.
  AddWhere(statement, fields, original, false);
  return statement;
}

GeneratedStatement RefreshStatement(std::string_view table, const std::vector<ResolveField>& fields,
                                    const PacketRecord& key_values) {
  GeneratedStatement statement;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Maps result columns back to fields: if field 1 of three is write-only and the others
    // qualify, this holds 0 and 2, and the second result column belongs to field 2.
    if (fields[i].InRefresh()) statement.selected_fields.push_back(i);
  }
  AddLine(statement.sql, "select");
  for (std::size_t n = 0; n < statement.selected_fields.size(); ++n) {
    std::string line(" ");
    line += QuoteName(fields[statement.selected_fields[n]].column);
    if (n + 1 < statement.selected_fields.size()) line += ",";
    AddLine(statement.sql, line);
  }
  std::string from(" from ");
  from += table;
  from += " ";
  AddLine(statement.sql, from);
  // Searches by the key fields alone, so the row is found even when its other columns now differ
  // from `key_values`.
  AddWhere(statement, fields, key_values, true);
  return statement;
}

}  // namespace pedidos
