/*
 * Alternates the update with an existence check, so a run that changed nothing counts as complete
 * only when the product is absent.
 */
#include "funcoes/internal/stock_update.h"

#include <string>

#include "data/sql_query.h"

namespace pedidos {

void RunStockUpdate(SqlQuery& update, SqlQuery& product) {
  product.set_waits_for_writers(true);
  for (int run = 1;; ++run) {
    if (update.ExecSql() > 0) return;
    product.Open();
    const bool exists = !product.Eof();
    product.Close();
    if (!exists) return;
    // Tested after the existence check, so even the tenth fruitless run returns normally when no
    // product exists.
    if (run == kMaxStockUpdateRuns) {
      throw EStockUpdateError("The stock update changed no row in " +
                              std::to_string(kMaxStockUpdateRuns) +
                              " runs, though the product exists");
    }
  }
}

}  // namespace pedidos
