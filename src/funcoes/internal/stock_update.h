// The stock update of one product, guarded against an UPDATE that changed no
// row although the product exists, so that AtualizarEstoqueProduto answers
// True only for an update that counted (or for a product code that no product
// has).
#pragma once

#include <stdexcept>

namespace pedidos {

class SqlQuery;

// An update of an existing product's stock that kept changing no row.
class EStockUpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The runs an update of an existing product's stock gets in all. A run that
// changes no row of a product that exists is one the database skipped under
// concurrent changes of that row; with writes waiting for the row's writer
// that does not happen at all, so the bound only guards against the absurd.
inline constexpr int kMaxStockUpdateRuns = 10;

// Runs `update` (a statement that changes the stock of one product, its
// parameters bound) until a run changes a row. After a run that changes none,
// opens `product` (a query whose cursor yields a row exactly when that product
// exists, its parameters bound), waiting for the writer of a row being
// changed, so that it cannot miss the row the same way: with no row the
// product does not exist and the update is complete, as an update of no
// product is; with a row the update runs again. Fails with EStockUpdateError
// "The stock update changed no row in N runs, though the product exists"
// (N = kMaxStockUpdateRuns) when every run changed no row, and with the
// statements' errors; a failing run has changed nothing. Both queries belong
// to the caller, on one connection, outside an explicit transaction.
void RunStockUpdate(SqlQuery& update, SqlQuery& product);

}  // namespace pedidos
