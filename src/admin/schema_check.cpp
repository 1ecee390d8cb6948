/*
 * Compares an open database's system tables with a fixed list of tables, columns and primary keys,
 * and returns the differences as lines of text. CheckOrdersSchema loads the column names in one
 * query, then goes through the list table by table, asking about keys and the order number only
 * where the columns are complete. The assembly lock comes last, with a separate list for its
 * missing table or row. Differences are collected, not thrown, so one run can report several.
 */
#include "admin/schema_check.h"

#include <map>
#include <set>
#include <string_view>

#include "data/sql_query.h"

namespace pedidos {
namespace {

struct TableNeeds {
  const char* name;
  std::vector<std::string> columns;
  // In key order, since the whole vector is compared: a key on (PRO_CODIGO, PED_CODIGO) would not
  // match that of ITENS_PEDIDO.
  std::vector<std::string> primary_key;
};

// The columns every statement, query and provider of the service names.
const std::vector<TableNeeds>& ServiceTables() {
  static const std::vector<TableNeeds> tables = {
      {"FORNECEDORES",
       {"FOR_CODIGO", "FOR_DESCRICAO", "FOR_PESSOACONTATO", "FOR_TELEFONE", "FOR_CELULAR",
        "FOR_USUARIO", "FOR_SENHA"},
       {"FOR_CODIGO"}},
      {"PRODUTOS",
       {"PRO_CODIGO", "FOR_CODIGO", "PRO_DESCRICAO", "PRO_VALOR", "PRO_ESTOQUEATUAL",
        "PRO_ESTOQUEMINIMO", "PRO_QNTDECOMPRAAUTO"},
       {"PRO_CODIGO"}},
      {"PEDIDOS", {"PED_CODIGO", "FOR_CODIGO", "PED_DATA", "PED_STATUS"}, {"PED_CODIGO"}},
      {"ITENS_PEDIDO", {"PED_CODIGO", "PRO_CODIGO", "ITP_QNTDE"}, {"PED_CODIGO", "PRO_CODIGO"}},
  };
  return tables;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Every column of the service's tables and of the lock table, by table.
std::map<std::string, std::set<std::string>> Columns(SqlConnection& connection) {
  SqlQuery query("sqlSchema", connection);
  // The system tables pad names with blanks, so without TRIM the lookups by plain name would fail.
  // A table the database lacks gives no row and so no entry in the map.
  query.SetSql(
      "SELECT TRIM(RDB$RELATION_NAME), TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE "
      "RDB$RELATION_NAME IN ('FORNECEDORES', 'PRODUTOS', 'PEDIDOS', 'ITENS_PEDIDO', "
      "'MONTAGEM_PEDIDOS')");
  std::map<std::string, std::set<std::string>> columns;
  for (query.Open(); !query.Eof(); query.Next()) {
    columns[query.Value(0).ToText()].insert(query.Value(1).ToText());
  }
  return columns;
}

// True when the database gives PEDIDOS.PED_CODIGO a value on an insert that
// leaves it out: an identity column, or an active trigger that runs before
// inserts (of the types that include an insert).
bool OrderNumberAssigned(SqlConnection& connection) {
  SqlQuery query("sqlSchema", connection);
  // Adds two counts: an identity column without a trigger gives 1 + 0 = 1, and anything but 0
  // passes. A null inactive flag counts as active. RDB$DATABASE holds one row, so exactly one sum
  // comes back.
  query.SetSql(
      "SELECT (SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'PEDIDOS' AND "
      "RDB$FIELD_NAME = 'PED_CODIGO' AND RDB$IDENTITY_TYPE IS NOT NULL) + (SELECT COUNT(*) FROM "
      "RDB$TRIGGERS WHERE RDB$RELATION_NAME = 'PEDIDOS' AND RDB$TRIGGER_TYPE IN (1, 17, 25, 113) "
      "AND "
      "COALESCE(RDB$TRIGGER_INACTIVE, 0) = 0) FROM RDB$DATABASE");
  query.Open();
  return query.Value(0).ToText() != "0";
}

}  // namespace

SchemaFindings CheckOrdersSchema(SqlConnection& connection) {
  SchemaFindings findings;
  const std::map<std::string, std::set<std::string>> columns = Columns(connection);
  for (const TableNeeds& table : ServiceTables()) {
    const auto found = columns.find(table.name);
    if (found == columns.end()) {
      findings.missing.push_back(std::string("table ") + table.name + " is missing");
      // A missing table is reported once, not again for each of its columns.
      continue;
    }
    bool complete = true;
    for (const std::string& column : table.columns) {
      if (found->second.count(column) == 0) {
        findings.missing.push_back(std::string("column ") + table.name + "." + column +
                                   " is missing");
        complete = false;
      }
    }
    // A key or order number check on missing columns would only report the same lack twice.
    if (!complete) continue;
    bool keyed = false;
    for (const TableIndex& index : connection.TableIndexes(table.name)) {
      // A unique index on the same columns is not enough; it must be the primary key.
      keyed = keyed || (index.primary && index.columns == table.primary_key);
    }
    if (!keyed) {
      findings.missing.push_back(std::string("table ") + table.name + " has no primary key (" +
                                 Joined(table.primary_key) + ")");
    }
    // The name is a char pointer; the string_view makes this compare text, not addresses.
    if (std::string_view(table.name) == "PEDIDOS" && !OrderNumberAssigned(connection)) {
      findings.missing.push_back(
          "column PEDIDOS.PED_CODIGO is not assigned by the database (neither an identity column "
          "nor set "
          "by a trigger before inserts), so no order can be created");
    }
  }

  const auto lock = columns.find("MONTAGEM_PEDIDOS");
  if (lock == columns.end()) {
    findings.missing_lock.push_back("table MONTAGEM_PEDIDOS (the assembly lock) is missing");
  } else if (lock->second.count("MON_CODIGO") == 0) {
    // Goes to `missing`, unlike an absent table or row. The row count below names MON_CODIGO, so
    // it runs only once that column is known to exist.
    findings.missing.push_back("column MONTAGEM_PEDIDOS.MON_CODIGO is missing");
  } else {
    SqlQuery row("sqlSchema", connection);
    row.SetSql("SELECT COUNT(*) FROM MONTAGEM_PEDIDOS WHERE MON_CODIGO = 1");
    row.Open();
    if (row.Value(0).ToText() == "0") {
      findings.missing_lock.push_back("table MONTAGEM_PEDIDOS (the assembly lock) has no row 1");
    }
  }
  return findings;
}

}  // namespace pedidos
