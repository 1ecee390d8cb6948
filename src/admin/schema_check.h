// SchemaFindings: what an orders database must hold for the service to work on
// it: the tables and columns its statements name, the primary keys, an order
// number the database assigns, and the assembly lock (see data/schema.h).
#pragma once

#include <string>
#include <vector>

#include "data/sql_connection.h"

namespace pedidos {

struct SchemaFindings {
  // What the service's own statements need, each as a line such as "table
  // PEDIDOS is missing" or "column PRODUTOS.PRO_VALOR is missing". A
  // database with any of these is not an orders database the service can
  // use: half made, or another one.
  std::vector<std::string> missing;
  // The assembly lock, missing from databases made before it:
  // AddAssemblyLock (pedidos-admin upgrade) adds it.
  std::vector<std::string> missing_lock;

  [[nodiscard]] bool complete() const { return missing.empty() && missing_lock.empty(); }
};

// Reads the database's metadata on the open `connection`; writes nothing.
[[nodiscard]] SchemaFindings CheckOrdersSchema(SqlConnection& connection);

}  // namespace pedidos
