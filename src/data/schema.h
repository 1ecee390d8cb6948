// The orders database: creating a database file with the four tables of the
// service, and an optional small demo data set.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "data/sql_connection.h"

namespace pedidos {

// The statements of the schema, in the order they run. Each table has a
// primary key; an order holds at most one item per product. Text columns use
// the database's default character set WIN1252; PED_CODIGO is an identity
// column, assigned by the database when an insert leaves it out. The last
// ones are AssemblyLockStatements().
[[nodiscard]] const std::vector<std::string>& SchemaStatements();

// The table MONTAGEM_PEDIDOS and its one row (MON_CODIGO = 1), which every
// MontaPedidos locks for its whole run, so that assemblies on one database
// run one at a time whichever process runs them.
[[nodiscard]] const std::vector<std::string>& AssemblyLockStatements();

// Called after each statement that builds a database; may throw to stop the
// build (the database is then dropped).
using BuildStep = std::function<void()>;

// Creates a new database at `settings.database` (SQL dialect 3, default
// character set WIN1252, page size 8192) and runs the schema statements,
// calling `after_statement` (when set) after each. Fails with EFirebirdError
// when the database exists or cannot be created; a failure after the file was
// created (a throw of `after_statement` included) drops it again.
void CreateOrdersDatabase(const ConnectionSettings& settings,
                          const BuildStep& after_statement = {});

// Adds the assembly lock (AssemblyLockStatements) to a database made before
// it: the table when it is missing, its row when that is missing. Returns
// false when both were there and nothing was written.
bool AddAssemblyLock(SqlConnection& connection);

// Drops the database at `settings.database`. Fails with the client library's
// text when it cannot be attached or is in use.
void DropOrdersDatabase(const ConnectionSettings& settings);

// Inserts the demo data set: three suppliers with user names and (hashed)
// passwords,
// six products of which three are due for ordering, and one open order with
// two items. Each statement commits by itself; `after_statement` (when set)
// is called after each.
void InsertDemoData(SqlConnection& connection, const BuildStep& after_statement = {});

// What ConvertClearPasswords found among the suppliers.
struct PasswordConversion {
  std::size_t converted = 0;         // clear-text passwords now stored hashed
  std::size_t already_hashed = 0;    // left as they were
  std::size_t without_password = 0;  // FOR_SENHA NULL: left NULL
};

// Replaces every supplier password kept in the clear by its hash (see
// data/password_hash.h), in one transaction on the open `connection`, which
// must have none open. A password changed by someone else meanwhile is left
// to that change. Idempotent: a second run converts nothing.
[[nodiscard]] PasswordConversion ConvertClearPasswords(SqlConnection& connection);

}  // namespace pedidos
